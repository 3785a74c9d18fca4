#pragma once
// The desktop shell as the core sees it: windows addressed by label, events to
// every page, the commands pages invoke, the tray, the pointer and the screen,
// and the main thread. The GTK shell (platform/linux/gtk) and the recording
// headless shell (platform/headless) implement it.
//
// Threading: every method may be called from any thread. Window operations run
// on the shell's main thread; called from another thread they are posted there
// and wait for the outcome (changes as well as queries, so a caller sees its
// own failure). On the main thread they run inline. Everything the shell calls
// back (command handlers, window-event and tray handlers) runs on the main
// thread. A handler must not wait for another thread that waits for the main
// thread.
//
// Units: positions and sizes of windows are physical pixels with the origin at
// the top-left of the screen; the pointer is in points (logical pixels), same
// origin; the scale factor converts one into the other.

#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/event_sink.h"
#include "util/result.h"

namespace orvane::platform {

// The shell's own error text, handed to pages and logs as it is.
struct ShellError {
    enum class Kind {
        Failed,
        NoWindow,  // no window has the label (not built, or closed)
    };
    std::string text;
    Kind kind = Kind::Failed;
};

template <class T>
using ShellResult = util::Result<T, ShellError>;

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

struct PhysicalRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const PhysicalRect&) const = default;
};

struct PointerPoint {
    double x = 0;
    double y = 0;
};

// A position in logical pixels (points), origin at the top-left of the screen.
struct LogicalPosition {
    double x = 0;
    double y = 0;
    bool operator==(const LogicalPosition&) const = default;
};

// One monitor: its whole rectangle, its work area (without panels) and its
// scale factor.
struct Monitor {
    PhysicalRect bounds;
    PhysicalRect work_area;
    double scale = 1;
    bool primary = false;
    bool operator==(const Monitor&) const = default;
};

// What the click-through watcher reads at each tick. Pointer, position and
// scale are read only while the window is visible; each is none when its read
// failed.
struct PointerWatch {
    bool visible = false;
    std::optional<PointerPoint> pointer;
    std::optional<PhysicalPosition> position;
    std::optional<double> scale;
};

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    bool operator==(const Rgb&) const = default;
};

enum class WindowKind {
    Regular,    // framed, opaque
    Companion,  // transparent, undecorated, above others, on every workspace, no taskbar entry
    Note,       // transparent, undecorated, above others, no taskbar entry (sticky notes)
};

struct WindowSpec {
    std::string label;
    // Below the pages' root, with query and fragment: "index.html", "index.html#/memory-recovery?msg=..".
    std::string page;
    std::string title;
    int width = 0;  // logical inner size
    int height = 0;
    int min_width = 0;  // 0: no minimum
    int min_height = 0;
    WindowKind kind = WindowKind::Regular;
    bool visible = true;                      // shown as soon as it is created
    bool show_once_loaded = false;            // not visible: shown and focused once its page has loaded
    bool take_focus = true;                   // false: shown in front without taking the keyboard focus
    std::optional<LogicalPosition> position;  // none: where the window manager puts it
    std::optional<Rgb> background;            // opaque background of the window and its web view
};

enum class WindowEventKind { Moved, Resized, CloseRequested, Focused, Unfocused };

struct WindowEvent {
    WindowEventKind kind = WindowEventKind::Moved;
    PhysicalPosition position;  // Moved: the new outer position
    PhysicalSize size;          // Resized: the new outer size
};

// A page command's answer: a JSON value, or the user-facing text of its failure.
using CommandResult = util::Result<nlohmann::json, std::string>;
// Called on the main thread with the command's arguments (an object, possibly
// empty) and the label of the window whose page sent it. The arguments are
// handed over, not copied: a picture's bytes as JSON run to hundreds of MB.
using CommandHandler = std::function<CommandResult(nlohmann::json args, const std::string& window_label)>;
// Answers the page's call. Callable from any thread; only the first call
// counts, so an answer is never sent twice.
using CommandReply = std::function<void(CommandResult)>;
// A command that answers later (from a task): called on the main thread like
// a CommandHandler, it must see to it that `reply` is called once.
using AsyncCommandHandler =
    std::function<void(nlohmann::json args, const std::string& window_label, CommandReply reply)>;

// Named page commands. Thread-safe; handlers are called without the lock held.
class CommandRegistry {
public:
    // Each replaces an earlier handler of the same name.
    void add(std::string name, CommandHandler handler);
    void add_async(std::string name, AsyncCommandHandler handler);
    bool contains(std::string_view name) const;
    // An unknown name answers "Command {name} not found"; an exception thrown
    // by a handler becomes "命令执行出错: {what}" so one command never takes the
    // shell down. `reply` is called once, at once for a synchronous command.
    void dispatch(std::string_view name, nlohmann::json args, const std::string& window_label,
                  CommandReply reply) const;
    // The same, waiting for the answer: for tests and tools, never on a
    // thread that an asynchronous command's task needs.
    CommandResult dispatch(std::string_view name, nlohmann::json args, const std::string& window_label) const;

private:
    struct Entry {
        CommandHandler sync;
        AsyncCommandHandler async;
    };
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const Entry>, std::less<>> handlers_;
};

struct TrayMenuItem {
    std::string id;
    std::string text;
};

struct TraySpec {
    std::string tooltip;
    std::string icon_png;  // PNG bytes
    std::vector<TrayMenuItem> items;
    std::function<void(const std::string& item_id)> on_menu_item;  // main thread
    std::function<void()> on_left_click;                           // main thread; no menu on a left click
};

class DesktopShell : public EventSink {
public:
    virtual ~DesktopShell() = default;

    virtual CommandRegistry& commands() = 0;

    // Creates a window and its web view on the page. Fails when the label is taken.
    virtual ShellResult<void> create_window(const WindowSpec& declared) = 0;
    virtual bool window_exists(std::string_view label) = 0;

    virtual ShellResult<void> show(std::string_view label) = 0;
    virtual ShellResult<void> hide(std::string_view label) = 0;
    virtual ShellResult<void> focus(std::string_view label) = 0;
    virtual ShellResult<void> unminimize(std::string_view label) = 0;
    // Destroys the window; its close handlers are not asked.
    virtual ShellResult<void> close(std::string_view label) = 0;
    virtual ShellResult<void> set_always_on_top(std::string_view label, bool on_top) = 0;
    virtual ShellResult<void> set_position(std::string_view label, PhysicalPosition position) = 0;
    // true: clicks pass through the whole window (an empty input shape).
    virtual ShellResult<void> set_ignore_cursor_events(std::string_view label, bool ignore) = 0;
    // Transparent, shadowless, above others and on every workspace.
    virtual ShellResult<void> make_window_transparent(std::string_view label) = 0;

    virtual ShellResult<bool> is_visible(std::string_view label) = 0;
    virtual ShellResult<PhysicalPosition> outer_position(std::string_view label) = 0;
    virtual ShellResult<PhysicalSize> outer_size(std::string_view label) = 0;
    virtual ShellResult<double> scale_factor(std::string_view label) = 0;

    // One handler per window; a later call replaces it. Dropped with the window.
    virtual void on_window_event(std::string_view label, std::function<void(const WindowEvent&)> handler) = 0;

    // EventSink: sends the event to the pages of every window; an error when
    // there is no window to hear it.

    virtual ShellResult<PointerPoint> pointer_position() = 0;
    // The window's visibility and, while it is visible, the pointer, its
    // outer position and its scale. This default asks each in turn; a shell
    // whose every read is a trip to its main thread reads them in one.
    virtual ShellResult<PointerWatch> watch_pointer(std::string_view label) {
        auto visible = is_visible(label);
        if (!visible) {
            return std::unexpected(visible.error());
        }
        PointerWatch watch{*visible, {}, {}, {}};
        if (watch.visible) {
            if (auto pointer = pointer_position()) {
                watch.pointer = *pointer;
            }
            if (auto position = outer_position(label)) {
                watch.position = *position;
            }
            if (auto scale = scale_factor(label)) {
                watch.scale = *scale;
            }
        }
        return watch;
    }
    // The primary monitor's work area (without panels), then every monitor's.
    virtual ShellResult<PhysicalRect> primary_work_area() = 0;
    virtual ShellResult<std::vector<PhysicalRect>> work_areas() = 0;
    // Every monitor in the display's order; an error when there is none.
    virtual ShellResult<std::vector<Monitor>> monitors() = 0;

    // Starts the sticky-note chime and returns at once; a sound that cannot
    // play is dropped silently.
    virtual void play_note_chime() = 0;

    // No tray host is an error value, never fatal.
    virtual ShellResult<void> create_tray(const TraySpec& declared) = 0;

    virtual void bring_app_to_front() = 0;

    // Ends the main loop; the loop's runner returns `code`.
    virtual void exit(int code) = 0;

    // Posts the task to the main thread and returns at once.
    virtual void run_on_main(std::function<void()> task) = 0;
    virtual bool on_main_thread() const = 0;

    // Runs the function on the main thread and waits for its result (inline
    // when already there). An exception thrown by it is rethrown here.
    template <class F>
    std::invoke_result_t<F> query_on_main(F&& function) {
        using R = std::invoke_result_t<F>;
        if (on_main_thread()) {
            return function();
        }
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(function));
        std::future<R> result = task->get_future();
        run_on_main([task] { (*task)(); });
        return result.get();
    }
};

}  // namespace orvane::platform
