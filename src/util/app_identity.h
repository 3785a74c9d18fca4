#pragma once
// The application's identity as the build fixes it: every layer may read it.

#include <string_view>

namespace orvane {

inline constexpr std::string_view kAppIdentifier = "com.orvane.app";
inline constexpr std::string_view kAppName = "Orvane";
// Her windows' WM_CLASS, instance and class: a dock matches them to the menu
// entry by its StartupWMClass, so both come from here.
inline constexpr std::string_view kWindowInstance = "orvane";
inline constexpr std::string_view kWindowClass = "Orvane";
inline constexpr std::string_view kAppVersion = ORVANE_VERSION;
// Empty unless the build names a gateway.
inline constexpr std::string_view kBuildGatewayUrl = ORVANE_GATEWAY_URL;
// The update host's URL template and the minisign public key its packages are
// signed with; empty unless the build names them (no updates then).
inline constexpr std::string_view kBuildUpdateEndpoint = ORVANE_UPDATE_ENDPOINT;
inline constexpr std::string_view kBuildUpdatePublicKey = ORVANE_UPDATE_PUBLIC_KEY;

}  // namespace orvane
