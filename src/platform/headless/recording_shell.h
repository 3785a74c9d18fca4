#pragma once
// A DesktopShell without a display for the core's tests: windows are records,
// every call is appended to a log ("show main", "set_position main 1,2", ...),
// and tests set the pointer, the screens and failures.
//
// Thread-safe (one mutex over all state). There is no main loop: the calling
// thread counts as the main thread, tasks posted with run_on_main run at once,
// and handlers run on the thread that caused them, outside the lock.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/desktop_shell.h"
#include "util/result.h"

namespace orvane::platform::headless {

struct RecordedWindow {
    WindowSpec declared;
    bool visible = false;
    bool minimized = false;
    bool always_on_top = false;
    bool transparent = false;
    bool ignore_cursor_events = false;
    PhysicalPosition position;
    PhysicalSize size;
    std::function<void(const WindowEvent&)> handler;
};

struct EmittedEvent {
    std::string name;
    nlohmann::ordered_json payload;
};

class RecordingShell : public DesktopShell {
public:
    RecordingShell();

    // Test controls.
    void set_pointer(std::optional<PointerPoint> pointer);
    void set_work_areas(std::vector<PhysicalRect> areas);  // the first is the primary one
    void set_scale(double scale);
    // Monitors as monitors() reports them; until set, one per work area (its
    // bounds the work area, the shell's scale, the first one primary).
    void set_monitors(std::vector<Monitor> monitors);
    // Window operations by name ("show", "is_visible", "outer_position", "create_window", ...) that fail.
    void fail(std::string operation);
    // Delivers a window event to the window's handler, as the window system would.
    void deliver(std::string_view label, const WindowEvent& event);

    // What happened.
    std::vector<std::string> log() const;
    void clear_log();
    std::optional<RecordedWindow> window(std::string_view label) const;
    std::vector<EmittedEvent> events() const;
    // The events of one name, in order.
    std::vector<EmittedEvent> events_named(std::string_view name) const;
    // Waits until `count` events of that name were emitted; false on time-out.
    bool wait_for_events(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const;
    std::optional<TraySpec> tray() const;
    std::optional<int> exit_code() const;
    int front_count() const;
    int chime_count() const;

    // DesktopShell
    CommandRegistry& commands() override { return commands_; }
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
    ShellResult<PhysicalRect> primary_work_area() override;
    ShellResult<std::vector<PhysicalRect>> work_areas() override;
    ShellResult<std::vector<Monitor>> monitors() override;
    void play_note_chime() override;
    ShellResult<void> create_tray(const TraySpec& declared) override;
    void bring_app_to_front() override;
    void exit(int code) override;
    void run_on_main(std::function<void()> task) override;
    bool on_main_thread() const override { return true; }

private:
    // Looks the window up for an operation, logging "op label[ detail]"; null with the error set on failure.
    RecordedWindow* find(std::string_view operation, std::string_view label, std::string_view detail,
                         ShellError& error);

    mutable std::mutex mutex_;
    mutable std::condition_variable emitted_;
    CommandRegistry commands_;
    std::map<std::string, RecordedWindow, std::less<>> windows_;
    std::vector<std::string> log_;
    std::vector<EmittedEvent> events_;
    std::optional<TraySpec> tray_;
    std::optional<PointerPoint> pointer_;
    std::vector<PhysicalRect> work_areas_;
    double scale_ = 1.0;
    std::set<std::string, std::less<>> failing_;
    std::optional<int> exit_code_;
    int front_count_ = 0;
    std::optional<std::vector<Monitor>> monitors_;
    int chime_count_ = 0;
};

}  // namespace orvane::platform::headless
