#pragma once
// The native behaviour around Orvane's windows, written against DesktopShell so
// that the GTK shell runs it and the headless shell tests it: the companion
// window's saved position and click-through watcher, the chat window and its
// delayed re-show, the memory-recovery window, the tray and second-launch
// handlers, and the two page commands these need.
//
// What lies in higher layers (the Store's meta table, trips, the persona's
// name, erasing the store) arrives through ShellHooks, which the start-up
// fills in. A hook left empty behaves as described at its field.
//
// Ownership and threads: ShellWindows is shared (std::shared_ptr); the threads
// it starts hold a reference, so it outlives them. Handlers run on the main
// thread; the watcher and the one-shot threads call the shell from their own
// threads, which posts to the main thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/dispatcher.h"
#include "platform/desktop_shell.h"
#include "util/result.h"

namespace orvane::app {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kChatWindowLabel = "chat";
inline constexpr std::string_view kRecoveryWindowLabel = "memory-recovery";
// A first start whose keyring cannot give the key yet: no memory to recover.
inline constexpr std::string_view kKeyStoreWaitWindowLabel = "keyring-wait";
inline constexpr std::string_view kWinPosKey = "win_pos";
// Among the embedded data files (util/resources.h): the tray icon (44 x 44,
// black on transparent).
inline constexpr std::string_view kTrayIconResource = "ui/data/tray-icon.png";

// The companion page's interactive rectangle in its CSS pixels from the
// window's top-left corner, as set_interactive_region reports it.
using Region = commands::InteractiveRegion;

// Thread-safe; the lock is held only to copy.
class RegionState {
public:
    void set(const Region& region);
    std::optional<Region> get() const;

private:
    mutable std::mutex mutex_;
    std::optional<Region> region_;
};

struct ShellHooks {
    // Store::get_meta: none for an absent key and for any failure. Empty hook: always none.
    std::function<std::optional<std::string>(std::string_view key)> get_meta;
    // Store::set_meta; a failure is dropped. Empty hook: nothing is stored.
    std::function<void(std::string_view key, std::string_view value)> set_meta;
    // Whether the active persona is on a trip now; a failed query is false. Empty hook: false.
    std::function<bool()> trip_active_now;
    // The active persona's display name. Empty hook: the product name.
    std::function<std::string()> current_persona_name;
    // Erases the unreadable store in place (marker, key, database files).
    // Empty hook: the erase fails with kEraseNotAvailable.
    std::function<util::Result<void, std::string>()> erase_store_in_place;
};

inline constexpr std::string_view kEraseNotAvailable = "清空记忆的功能还没装好，这一次清不了";

struct ShellTiming {
    std::chrono::milliseconds watcher_period{40};
    // While her window is hidden or nothing of her is drawn: no pointer to follow.
    std::chrono::milliseconds watcher_rest_period{500};
    std::chrono::milliseconds chat_open_delay{1200};
    std::chrono::milliseconds chat_reshow_delay{3000};
    std::chrono::milliseconds log_dir_recheck_delay{3000};
};

// Fixed window declarations.
platform::WindowSpec companion_window_spec();
platform::WindowSpec chat_window_spec(std::string title);
// A small grey window of the companion page that shows `message` at the
// route named by `label` (the memory-recovery and the key-store windows).
platform::WindowSpec message_window_spec(std::string_view label, std::string_view message, int height);

// "x,y": split at the first comma, each part trimmed of Unicode white space and
// read as a signed 32-bit decimal integer with an optional sign.
std::optional<platform::PhysicalPosition> parse_win_pos(std::string_view text);
std::string format_win_pos(platform::PhysicalPosition position);

// The pointer and the rectangle on screen, both in points: inside the rectangle
// grown by `margin` on every side (edges count as inside).
bool pointer_near(platform::PointerPoint pointer, double left, double top, const Region& region,
                  double margin);

class ShellWindows : public std::enable_shared_from_this<ShellWindows> {
public:
    using Clock = std::function<std::uint64_t()>;  // milliseconds since 1970

    static std::shared_ptr<ShellWindows> create(platform::DesktopShell& shell, ShellHooks hooks,
                                                ShellTiming timing = {}, Clock clock = {});

    RegionState& region() { return region_; }
    bool recovery_mode() const { return recovery_mode_.load(); }

    // Installs the page commands into the shell's registry, with the window
    // services (shell, region, chat window, recovery erase) filled in here.
    void register_commands(commands::CommandServices services = {});
    // The body of memory_recovery_erase: only in recovery mode, only from the
    // recovery window; on success the process ends.
    platform::CommandResult erase_memory(const std::string& window_label);

    // Creates the hidden companion window on "index.html".
    platform::ShellResult<void> create_companion_window();

    // Moves the companion window to meta "win_pos", or to the work area's
    // bottom-right corner 24 px in (stored) when the value is missing, does not
    // parse, or would put the window's centre outside every work area; then
    // saves later moves (at most one a second).
    void restore_window_position();
    void on_main_window_event(const platform::WindowEvent& event);

    // One 40 ms round of the watcher; `through` is the watcher's state. Says
    // whether the next round has a pointer to follow.
    enum class Watch { Pointer, Nothing };
    Watch click_through_tick(bool& through);
    // Starts the watcher thread (runs for the life of the process).
    void start_click_through_watcher();

    // Asks the threads started here to end: a sleeping one wakes at once, one
    // inside a shell call ends when the call returns (the main loop must run
    // for that); none touches the shell again. running_threads() tells when
    // they have. The application calls it before the shell goes away.
    void stop_threads();
    int running_threads() const { return running_threads_.load(); }
    // Joins the threads once running_threads() is 0; with one still inside a
    // shell call it joins none (that one keeps this object alive until it
    // returns) and says so.
    void join_threads();
    ~ShellWindows();

    // Shows and focuses the chat window, creating it with the title when it
    // does not exist (then re-shown 3 s later when hidden).
    platform::ShellResult<void> show_chat_window(const std::string& title);
    // The start-up thread that opens the chat window 1.2 s later.
    void start_chat_opener();
    // The log-directory thread: 3 s later the log directory and the files
    // directly in it are made private once more (the logger may have created
    // them after the start-up's own pass).
    void start_log_dir_hardening();

    // Enters recovery mode and opens the recovery window with the text; closing it exits with 0.
    platform::ShellResult<void> open_memory_recovery_window(std::string_view message);
    // The window that says why the key store cannot be used yet, with no
    // erase (not recovery mode); closing it exits with 0. Closed again once
    // the store opens.
    platform::ShellResult<void> open_key_store_wait_window(std::string_view message);
    void close_key_store_wait_window();

    // The window steps of the start-up, in its order. After the store opened:
    // shows the companion window and restores its position.
    void show_companion_at_saved_position();
    // Later in the start-up: the tray (its icon must decode), the companion
    // window on top, transparent and floating, the click-through watcher, the
    // companion hidden while she is on a trip, and the chat opener. A failure
    // is the start-up's end: "托盘图标" or "failed to patch webview transparency".
    util::Result<void, std::string> finish_shell_setup(std::string tray_icon_png);

    // "show", or a launcher action: a tray item's id.
    void on_second_launch(const std::string& request);
    void on_tray_menu_event(const std::string& item_id);
    void on_tray_left_click();
    // The tray of three items with its handlers.
    platform::TraySpec tray_spec(std::string icon_png);

private:
    ShellWindows(platform::DesktopShell& shell, ShellHooks hooks, ShellTiming timing, Clock clock);

    std::string persona_name() const;
    bool trip_active() const;
    std::optional<std::string> meta(std::string_view key) const;
    void store_meta(std::string_view key, std::string_view value) const;
    void start_delayed_chat_show();
    platform::ShellResult<void> open_message_window(const std::string& label, std::string_view message,
                                                    int height);
    // Runs the body on a thread of its own, counted in running_threads_ and
    // joined by join_threads() or the destructor.
    void spawn(std::function<void(ShellWindows&)> body);
    // Sleeps unless stopped first; false when stop_threads() was called.
    bool pause_for(std::chrono::milliseconds duration);
    bool placement_visible(platform::PhysicalPosition position, platform::PhysicalSize size) const;

    platform::DesktopShell& shell_;
    ShellHooks hooks_;
    ShellTiming timing_;
    Clock clock_;
    RegionState region_;
    std::atomic<bool> recovery_mode_{false};
    std::mutex stop_mutex_;  // pairs with stop_wake_ for the threads' sleeps
    std::condition_variable stop_wake_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> running_threads_{0};
    std::mutex threads_mutex_;  // guards threads_
    std::vector<std::thread> threads_;
    std::uint64_t last_position_save_ms_ = 0;  // main thread only
};

}  // namespace orvane::app
