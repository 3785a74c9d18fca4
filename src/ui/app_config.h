#pragma once
// The fixed configuration of the application beyond its identity
// (util/app_identity.h): the self-update settings, kept here for the updater.
// The windows and what their pages may call are declared with the shell
// (platform/shell_windows.h, platform/linux/gtk/gtk_shell.cpp).

#include <string_view>

namespace orvane::ui {

// Filled in by the updater with the target system, the processor and the running version.
inline constexpr std::string_view kUpdateEndpointPath = "/update/{{target}}/{{arch}}/{{current_version}}";
// The update host and the minisign public key (Base64 of the two-line key
// file) come with the signing key pair; until then both are empty and an
// updater must refuse every package.
inline constexpr std::string_view kUpdateHost = "";
inline constexpr std::string_view kUpdatePublicKey = "";

}  // namespace orvane::ui
