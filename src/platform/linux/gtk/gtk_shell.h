#pragma once
// The desktop shell on GTK3 and WebKitGTK 4.1 (X11; under Wayland it asks GDK
// for the X11 backend, because click-through needs the global pointer and
// window placement).
//
// All windows share one web context whose data directory persists, so the
// pages share their local storage. Pages are served from the orvane:// scheme
// (page_server.h) and talk to the native side through the injected bridge:
// commands go to commands(), events come back through emit().
//
// Threading: create the shell and run the loop on the thread that becomes the
// main thread; every DesktopShell method may then be called from any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_shell.h"
#include "util/result.h"

namespace orvane::platform::linux_gtk {

struct GtkShellOptions {
    std::filesystem::path web_data_dir;   // the web view's persistent data (local storage)
    std::filesystem::path web_cache_dir;  // the web view's cache
    std::filesystem::path sprites_dir;    // with images_dir, the only folders of the disk that pages may read
    std::filesystem::path images_dir;     // the stored pictures, served under /images/
    std::filesystem::path tray_icon_dir;  // where the tray icon file goes for the status-notifier host
};

// Below the data and cache directories of paths.h.
GtkShellOptions default_gtk_shell_options();

class GtkShell final : public DesktopShell {
public:
    struct Impl;
    explicit GtkShell(std::unique_ptr<Impl> impl);
    ~GtkShell() override;

    CommandRegistry& commands() override;
    ShellResult<void> create_window(const WindowSpec& declared) override;
    bool window_exists(std::string_view label) override;
    ShellResult<void> show(std::string_view label) override;
    ShellResult<void> hide(std::string_view label) override;
    ShellResult<void> focus(std::string_view label) override;
    ShellResult<void> unminimize(std::string_view label) override;
    ShellResult<void> close(std::string_view label) override;
    ShellResult<void> set_always_on_top(std::string_view label, bool on_top) override;
    ShellResult<void> set_position(std::string_view label, PhysicalPosition position) override;
    ShellResult<void> set_ignore_cursor_events(std::string_view label, bool ignore) override;
    ShellResult<void> make_window_transparent(std::string_view label) override;
    ShellResult<bool> is_visible(std::string_view label) override;
    ShellResult<PhysicalPosition> outer_position(std::string_view label) override;
    ShellResult<PhysicalSize> outer_size(std::string_view label) override;
    ShellResult<double> scale_factor(std::string_view label) override;
    void on_window_event(std::string_view label, std::function<void(const WindowEvent&)> handler) override;
    util::Result<void, std::string> emit(std::string_view event,
                                         const nlohmann::ordered_json& payload) override;
    ShellResult<PointerPoint> pointer_position() override;
    ShellResult<PointerWatch> watch_pointer(std::string_view label) override;
    ShellResult<PhysicalRect> primary_work_area() override;
    ShellResult<std::vector<PhysicalRect>> work_areas() override;
    ShellResult<std::vector<Monitor>> monitors() override;
    void play_note_chime() override;
    ShellResult<void> create_tray(const TraySpec& declared) override;
    void bring_app_to_front() override;
    void exit(int code) override;
    void run_on_main(std::function<void()> task) override;
    bool on_main_thread() const override;

    // Runs the GLib main loop until exit(); returns exit's code.
    int run();

    // Diagnostics and tests. Runs `body` as the body of an async function in
    // the window's page and returns its result as JSON text; on the main
    // thread it iterates the main loop while it waits. A stop (exit()) ends
    // the wait with an error, whatever the page is doing.
    ShellResult<std::string> evaluate_in_page(std::string_view label, const std::string& body);
    // Diagnostics and tests, main thread only: the visible part of the
    // window's page as 32-bit ARGB pixels, row after row; a stop ends the
    // wait for it as above.
    struct Snapshot {
        int width = 0;
        int height = 0;
        std::vector<std::uint32_t> pixels;
    };
    ShellResult<Snapshot> snapshot(std::string_view label);
    // The X11 window id of the window's top-level GDK window.
    std::optional<unsigned long> x11_window(std::string_view label);

private:
    std::unique_ptr<Impl> impl_;
};

// Initialises GTK on the calling thread (gtk_init_check), which becomes the
// main thread. Fails without a display. Logs one warning when no compositing
// manager runs (the companion window cannot be transparent then).
util::Result<std::unique_ptr<GtkShell>, ShellError> create_gtk_shell(const GtkShellOptions& options);

// Runs the main loop until the shell's exit(code); returns that code.
int run_main_loop(GtkShell& shell);

}  // namespace orvane::platform::linux_gtk
