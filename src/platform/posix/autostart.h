#pragma once
// Launch at login as an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/com.orvane.app.desktop, starting the program
// with no arguments; and the application menu's entry
// $XDG_DATA_HOME/applications/com.orvane.app.desktop. Both offer the tray's
// items as desktop actions ("--action=open_chat", "show_companion", "quit"),
// and name her picture as their icon, which the menu's entry installs in the
// user's hicolor icon theme ($XDG_DATA_HOME/icons/hicolor/<size>/apps/).
//
// Threading: no shared state; concurrent enable/disable calls race only on
// the file itself (each write is a temp file renamed into place).

#include <expected>
#include <filesystem>
#include <string>

#include "util/result.h"

namespace orvane::platform {

struct AutostartError {
    std::filesystem::path path;
    std::string message;
};

class Autostart {
public:
    // `program` is the executable the entry starts.
    explicit Autostart(std::filesystem::path program);

    util::Result<void, AutostartError> enable() const;
    util::Result<void, AutostartError> disable() const;
    // An entry exists and is not hidden or switched off.
    util::Result<bool, AutostartError> is_enabled() const;

    // platform::config_home()/autostart/com.orvane.app.desktop, read afresh.
    static std::filesystem::path entry_path();
    // platform::data_home()/applications/com.orvane.app.desktop.
    static std::filesystem::path menu_entry_path();
    // Writes the menu's entry for the program (again at each start, so it
    // follows a moved program) and the icon at 512, 256, 128, 64 and 48 px
    // square (drawn again only when the built-in picture changed or one is missing).
    util::Result<void, AutostartError> install_menu_entry() const;
    // The running executable (/proc/self/exe).
    static std::filesystem::path current_program();

private:
    std::filesystem::path program_;
};

// The Exec value for a program path, quoted as desktop entries require.
std::string desktop_exec_value(const std::filesystem::path& program);

}  // namespace orvane::platform
