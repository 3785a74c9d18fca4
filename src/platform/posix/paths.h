#pragma once
// Where Orvane keeps its files, following the XDG base directories. Each call
// reads the environment afresh, so tests can point HOME and XDG_* at a
// temporary directory. Thread-safe as long as nobody changes the environment
// concurrently.

#include <filesystem>

namespace orvane::platform {

// $XDG_DATA_HOME/com.orvane.app (default ~/.local/share/com.orvane.app).
std::filesystem::path data_dir();
// $XDG_STATE_HOME/com.orvane.app/logs (default ~/.local/state/...): Orvane.log and panic.log.
std::filesystem::path log_dir();
// $XDG_CACHE_HOME/com.orvane.app (default ~/.cache/com.orvane.app).
std::filesystem::path cache_dir();
// $XDG_CONFIG_HOME/com.orvane.app (default ~/.config/com.orvane.app).
std::filesystem::path config_dir();
// $XDG_DATA_HOME (default ~/.local/share), the base of the menu's entries.
std::filesystem::path data_home();
// $XDG_CONFIG_HOME (default ~/.config), the base of autostart entries.
std::filesystem::path config_home();
// $XDG_RUNTIME_DIR, or the folder "instance" in the data directory when unset
// (the single-instance guard's place either way).
std::filesystem::path runtime_dir();
// <exe>/../share/orvane when it exists; for a build-tree run the build's share/orvane
// (her drawn packs and portraits), else the source tree's src/ui.
std::filesystem::path resource_dir();

// $HOME, "/tmp" when unset.
std::filesystem::path home_dir();

}  // namespace orvane::platform
