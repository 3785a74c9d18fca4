#include "app/shell_windows.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "character/notify_gate.h"
#include "platform/posix/paths.h"
#include "util/app_identity.h"
#include "util/private_files.h"
#include "util/result.h"
#include "util/textutil.h"

// The window calls whose results are cast to void below fail only for a
// window that is not there (ShellError::Kind::NoWindow: not built yet, or
// closed), and then leave the screen as it was: there is nothing to undo.

namespace orvane::app {

using namespace platform;

namespace {

constexpr int kDefaultWindowWidth = 300;
constexpr int kDefaultWindowHeight = 520;
constexpr std::int32_t kCornerInset = 24;
constexpr std::uint64_t kPositionSaveIntervalMs = 1000;
constexpr double kEnterMargin = 2;
constexpr double kLeaveMargin = 14;
constexpr Rgb kPageGrey{245, 245, 245};

std::optional<std::int32_t> parse_i32(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
        if (value > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) {
            return std::nullopt;
        }
    }
    if (negative) {
        value = -value;
    }
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

std::uint64_t system_now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

void RegionState::set(const Region& region) {
    std::lock_guard lock(mutex_);
    region_ = region;
}

std::optional<Region> RegionState::get() const {
    std::lock_guard lock(mutex_);
    return region_;
}

WindowSpec companion_window_spec() {
    WindowSpec declared;
    declared.label = std::string(kMainWindowLabel);
    declared.page = "index.html";
    declared.title = std::string(kAppName);
    declared.width = kDefaultWindowWidth;
    declared.height = kDefaultWindowHeight;
    declared.kind = WindowKind::Companion;
    declared.visible = false;
    return declared;
}

WindowSpec chat_window_spec(std::string title) {
    WindowSpec declared;
    declared.label = std::string(kChatWindowLabel);
    declared.page = "chat.html";
    declared.title = std::move(title);
    declared.width = 720;
    declared.height = 620;
    declared.min_width = 600;
    declared.min_height = 500;
    declared.background = kPageGrey;
    // The user types into it as soon as it shows: its page takes the keys by then.
    declared.visible = false;
    declared.show_once_loaded = true;
    return declared;
}

WindowSpec message_window_spec(std::string_view label, std::string_view message, int height) {
    WindowSpec declared;
    declared.label = std::string(label);
    declared.page = fmt::format("index.html#/{}?msg={}", label, util::percent_encode(message));
    declared.title = std::string(kAppName);
    declared.width = 360;
    declared.height = height;
    declared.background = kPageGrey;
    return declared;
}

std::optional<PhysicalPosition> parse_win_pos(std::string_view text) {
    auto comma = text.find(',');
    if (comma == std::string_view::npos) {
        return std::nullopt;
    }
    auto x = parse_i32(util::trim_white_space(text.substr(0, comma)));
    auto y = parse_i32(util::trim_white_space(text.substr(comma + 1)));
    if (!x || !y) {
        return std::nullopt;
    }
    return PhysicalPosition{*x, *y};
}

std::string format_win_pos(PhysicalPosition position) {
    return fmt::format("{},{}", position.x, position.y);
}

bool pointer_near(PointerPoint pointer, double left, double top, const Region& region, double margin) {
    return left - margin <= pointer.x && pointer.x <= left + region.width + margin &&
           top - margin <= pointer.y && pointer.y <= top + region.height + margin;
}

std::shared_ptr<ShellWindows> ShellWindows::create(DesktopShell& shell, ShellHooks hooks, ShellTiming timing,
                                                   Clock clock) {
    return std::shared_ptr<ShellWindows>(
        new ShellWindows(shell, std::move(hooks), timing, clock ? std::move(clock) : Clock(system_now_ms)));
}

ShellWindows::ShellWindows(DesktopShell& shell, ShellHooks hooks, ShellTiming timing, Clock clock)
    : shell_(shell), hooks_(std::move(hooks)), timing_(timing), clock_(std::move(clock)) {}

std::string ShellWindows::persona_name() const {
    return hooks_.current_persona_name ? hooks_.current_persona_name() : std::string(kAppName);
}

bool ShellWindows::trip_active() const {
    return hooks_.trip_active_now && hooks_.trip_active_now();
}

std::optional<std::string> ShellWindows::meta(std::string_view key) const {
    return hooks_.get_meta ? hooks_.get_meta(key) : std::nullopt;
}

void ShellWindows::store_meta(std::string_view key, std::string_view value) const {
    if (hooks_.set_meta) {
        hooks_.set_meta(key, value);
    }
}

void ShellWindows::register_commands(commands::CommandServices services) {
    std::weak_ptr<ShellWindows> weak = weak_from_this();
    services.shell = &shell_;
    services.store_region = [weak](const commands::InteractiveRegion& region) {
        if (auto self = weak.lock()) {
            self->region_.set(region);
        }
    };
    services.show_chat_window = [weak](const std::string& title) -> ShellResult<void> {
        auto self = weak.lock();
        if (!self) {
            return std::unexpected(ShellError{"the windows are gone"});
        }
        return self->show_chat_window(title);
    };
    services.memory_recovery_erase = [weak](const std::string& label) -> CommandResult {
        auto self = weak.lock();
        if (!self) {
            return std::unexpected(std::string("当前不是恢复模式，不该在这里清库"));
        }
        return self->erase_memory(label);
    };
    commands::install_commands(shell_.commands(),
                               std::make_shared<commands::CommandServices>(std::move(services)));
}

CommandResult ShellWindows::erase_memory(const std::string& label) {
    if (!recovery_mode_.load()) {
        return std::unexpected(std::string("当前不是恢复模式，不该在这里清库"));
    }
    if (label != kRecoveryWindowLabel) {
        return std::unexpected(std::string("只有恢复窗可以请求清空记忆"));
    }
    if (!hooks_.erase_store_in_place) {
        spdlog::error("[storage] 恢复模式：清空记忆没做完: {}", kEraseNotAvailable);
        return std::unexpected(std::string(kEraseNotAvailable));
    }
    auto erased = hooks_.erase_store_in_place();
    if (!erased) {
        spdlog::error("[storage] 恢复模式：清空记忆没做完: {}", erased.error());
        return std::unexpected(erased.error());
    }
    spdlog::warn("[storage] 恢复模式：记忆已就地清空，退出以便下次以全新数据库启动");
    shell_.exit(0);
    return nlohmann::json(nullptr);
}

ShellResult<void> ShellWindows::create_companion_window() {
    return shell_.create_window(companion_window_spec());
}

bool ShellWindows::placement_visible(PhysicalPosition position, PhysicalSize size) const {
    auto areas = shell_.work_areas();
    if (!areas || areas->empty()) {
        return true;  // nothing to judge against: keep the user's choice
    }
    std::int64_t centre_x = std::int64_t{position.x} + size.width / 2;
    std::int64_t centre_y = std::int64_t{position.y} + size.height / 2;
    for (const PhysicalRect& area : *areas) {
        if (centre_x >= area.x && centre_x < std::int64_t{area.x} + area.width && centre_y >= area.y &&
            centre_y < std::int64_t{area.y} + area.height) {
            return true;
        }
    }
    return false;
}

void ShellWindows::restore_window_position() {
    const std::string label(kMainWindowLabel);
    if (!shell_.window_exists(label)) {
        return;
    }
    PhysicalSize size{kDefaultWindowWidth, kDefaultWindowHeight};
    if (auto outer = shell_.outer_size(label)) {
        size = *outer;
    }
    std::optional<PhysicalPosition> stored;
    if (auto text = meta(kWinPosKey)) {
        stored = parse_win_pos(*text);
    }
    if (stored && placement_visible(*stored, size)) {
        (void)shell_.set_position(label, *stored);
    } else if (auto area = shell_.primary_work_area()) {
        PhysicalPosition position{area->x + area->width - size.width - kCornerInset,
                                  area->y + area->height - size.height - kCornerInset};
        (void)shell_.set_position(label, position);
        store_meta(kWinPosKey, format_win_pos(position));
    }
    last_position_save_ms_ = 0;
    std::weak_ptr<ShellWindows> weak = weak_from_this();
    shell_.on_window_event(label, [weak](const WindowEvent& event) {
        if (auto self = weak.lock()) {
            self->on_main_window_event(event);
        }
    });
}

void ShellWindows::on_main_window_event(const WindowEvent& event) {
    if (event.kind != WindowEventKind::Moved) {
        return;
    }
    std::uint64_t now = clock_();
    std::uint64_t since = now >= last_position_save_ms_ ? now - last_position_save_ms_ : 0;
    if (since < kPositionSaveIntervalMs) {
        return;
    }
    last_position_save_ms_ = now;
    store_meta(kWinPosKey, format_win_pos(event.position));
}

ShellWindows::Watch ShellWindows::click_through_tick(bool& through) {
    const std::string label(kMainWindowLabel);
    // One read of everything per tick: with GTK each read is a trip to the main thread.
    auto watch = shell_.watch_pointer(label);
    if (!watch) {
        return Watch::Pointer;
    }
    if (!watch->visible) {
        // Nobody sees her: her rectangle must not swallow clicks.
        if (!through) {
            (void)shell_.set_ignore_cursor_events(label, true);
            through = true;
        }
        return Watch::Nothing;
    }
    std::optional<Region> region = region_.get();
    if (!region) {
        if (through) {
            (void)shell_.set_ignore_cursor_events(label, false);
            through = false;
        }
        return Watch::Pointer;
    }
    if (region->width <= 0 || region->height <= 0) {
        // The page reports an empty rectangle while nothing of her is drawn.
        if (!through) {
            (void)shell_.set_ignore_cursor_events(label, true);
            through = true;
        }
        return Watch::Nothing;
    }
    const auto& pointer = watch->pointer;
    const auto& position = watch->position;
    if (!pointer || !position) {
        return Watch::Pointer;
    }
    double scale = watch->scale.value_or(1.0);
    if (scale <= 0) {
        scale = 1.0;
    }
    double left = position->x / scale + region->x;
    double top = position->y / scale + region->y;
    if (through) {
        if (pointer_near(*pointer, left, top, *region, kEnterMargin)) {
            (void)shell_.set_ignore_cursor_events(label, false);
            spdlog::info("[click-through] 鼠标进入角色区域 → 恢复接收事件");
            through = false;
        }
    } else if (!pointer_near(*pointer, left, top, *region, kLeaveMargin)) {
        (void)shell_.set_ignore_cursor_events(label, true);
        spdlog::info("[click-through] 鼠标离开角色区域 → 透明区点击穿透");
        through = true;
    }
    return Watch::Pointer;
}

void ShellWindows::spawn(std::function<void(ShellWindows&)> body) {
    ++running_threads_;
    std::lock_guard lock(threads_mutex_);
    threads_.emplace_back([self = shared_from_this(), body = std::move(body)] {
        body(*self);
        --self->running_threads_;
    });
}

void ShellWindows::join_threads() {
    if (running_threads_.load() != 0) {
        spdlog::warn("[app] {} 个后台线程仍在等主线程，未等它们结束", running_threads_.load());
        return;
    }
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(threads_mutex_);
        threads.swap(threads_);
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

ShellWindows::~ShellWindows() {
    // Each thread holds this object, so the last owner may be one of them,
    // destroying it on its way out: that one has nothing left to run and
    // cannot join itself. Every other has finished its body already.
    for (auto& thread : threads_) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else if (thread.joinable()) {
            thread.join();
        }
    }
}

bool ShellWindows::pause_for(std::chrono::milliseconds duration) {
    std::unique_lock lock(stop_mutex_);
    return !stop_wake_.wait_for(lock, duration, [this] { return stopping_.load(); });
}

void ShellWindows::stop_threads() {
    {
        std::lock_guard lock(stop_mutex_);
        stopping_.store(true);
    }
    stop_wake_.notify_all();
}

void ShellWindows::start_click_through_watcher() {
    spawn([](ShellWindows& self) {
        bool through = false;
        Watch next = Watch::Pointer;
        for (;;) {
            // Hidden or with nothing of her drawn, she waits to be shown or drawn at a slower pace.
            if (!self.pause_for(next == Watch::Pointer ? self.timing_.watcher_period
                                                       : self.timing_.watcher_rest_period)) {
                return;
            }
            next = self.click_through_tick(through);
        }
    });
}

ShellResult<void> ShellWindows::show_chat_window(const std::string& title) {
    const std::string label(kChatWindowLabel);
    if (shell_.window_exists(label)) {
        (void)shell_.unminimize(label);
        (void)shell_.focus(label);
        shell_.bring_app_to_front();
        return {};
    }
    if (auto created = shell_.create_window(chat_window_spec(title)); !created) {
        return created;
    }
    // The page's own "not viewing" on leaving cannot reach us once its window
    // is going: without this the flag would keep her notifications back.
    shell_.on_window_event(label, [](const WindowEvent& event) {
        if (event.kind == WindowEventKind::CloseRequested) {
            character::set_chat_viewing(false);
        }
    });
    start_delayed_chat_show();
    shell_.bring_app_to_front();
    return {};
}

void ShellWindows::start_delayed_chat_show() {
    spawn([](ShellWindows& self) {
        if (!self.pause_for(self.timing_.chat_reshow_delay)) {
            return;
        }
        const std::string label(kChatWindowLabel);
        if (self.shell_.window_exists(label)) {
            auto visible = self.shell_.is_visible(label);
            if (visible && !*visible) {
                (void)self.shell_.show(label);
                (void)self.shell_.focus(label);
            }
        }
        self.shell_.bring_app_to_front();
    });
}

void ShellWindows::start_chat_opener() {
    spawn([](ShellWindows& self) {
        if (!self.pause_for(self.timing_.chat_open_delay)) {
            return;
        }
        (void)self.show_chat_window(self.persona_name());
    });
}

void ShellWindows::start_log_dir_hardening() {
    spawn([](ShellWindows& self) {
        if (self.pause_for(self.timing_.log_dir_recheck_delay)) {
            util::harden_tree(log_dir());
        }
    });
}

ShellResult<void> ShellWindows::open_memory_recovery_window(std::string_view message) {
    recovery_mode_.store(true);
    const std::string label(kRecoveryWindowLabel);
    if (shell_.window_exists(label)) {
        return {};
    }
    return open_message_window(label, message, 210);
}

ShellResult<void> ShellWindows::open_key_store_wait_window(std::string_view message) {
    const std::string label(kKeyStoreWaitWindowLabel);
    if (shell_.window_exists(label)) {
        return {};
    }
    return open_message_window(label, message, 250);
}

void ShellWindows::close_key_store_wait_window() {
    const std::string label(kKeyStoreWaitWindowLabel);
    if (shell_.window_exists(label)) {
        // Its close must not end the program now that the store is open.
        shell_.on_window_event(label, [](const WindowEvent&) {});
        util::warn_if_failed(shell_.close(label), "[window] 钥匙串提示窗没关上");
    }
}

ShellResult<void> ShellWindows::open_message_window(const std::string& label, std::string_view message,
                                                    int height) {
    if (auto created = shell_.create_window(message_window_spec(label, message, height)); !created) {
        return created;
    }
    DesktopShell* shell = &shell_;
    shell_.on_window_event(label, [shell](const WindowEvent& event) {
        if (event.kind == WindowEventKind::CloseRequested) {
            shell->exit(0);
        }
    });
    (void)shell_.focus(label);
    return {};
}

void ShellWindows::show_companion_at_saved_position() {
    const std::string main(kMainWindowLabel);
    if (shell_.window_exists(main)) {
        (void)shell_.show(main);
    }
    restore_window_position();
}

util::Result<void, std::string> ShellWindows::finish_shell_setup(std::string tray_icon_png) {
    if (auto tray = shell_.create_tray(tray_spec(std::move(tray_icon_png))); !tray) {
        return std::unexpected(fmt::format("托盘图标: {}", tray.error().text));
    }
    const std::string main(kMainWindowLabel);
    if (!shell_.window_exists(main)) {
        return std::unexpected(std::string("failed to patch webview transparency: no main window"));
    }
    (void)shell_.set_always_on_top(main, true);
    if (auto patched = shell_.make_window_transparent(main); !patched) {
        return std::unexpected(fmt::format("failed to patch webview transparency: {}", patched.error().text));
    }
    start_click_through_watcher();
    if (trip_active()) {
        (void)shell_.hide(main);
    }
    start_chat_opener();
    return {};
}

void ShellWindows::on_second_launch(const std::string& request) {
    // The launcher's actions are the tray's items, for desktops that show no tray.
    if (request == "quit" || request == "open_chat" || request == "show_companion") {
        on_tray_menu_event(request);
        return;
    }
    const std::string recovery(kRecoveryWindowLabel);
    if (shell_.window_exists(recovery)) {
        (void)shell_.unminimize(recovery);
        (void)shell_.focus(recovery);
        shell_.bring_app_to_front();
        return;
    }
    if (trip_active()) {
        return;
    }
    const std::string main(kMainWindowLabel);
    if (shell_.window_exists(main)) {
        (void)shell_.show(main);
        (void)shell_.unminimize(main);
        (void)shell_.focus(main);
        shell_.bring_app_to_front();
    }
}

void ShellWindows::on_tray_menu_event(const std::string& item_id) {
    if (item_id == "open_chat") {
        (void)show_chat_window(persona_name());
    } else if (item_id == "show_companion") {
        const std::string main(kMainWindowLabel);
        if (!trip_active() && shell_.window_exists(main)) {
            (void)shell_.show(main);
            (void)shell_.set_always_on_top(main, true);
            (void)shell_.focus(main);
        }
    } else if (item_id == "quit") {
        shell_.exit(0);
    }
}

void ShellWindows::on_tray_left_click() {
    (void)show_chat_window(persona_name());
}

TraySpec ShellWindows::tray_spec(std::string icon_png) {
    TraySpec declared;
    declared.tooltip = std::string(kAppName);
    declared.icon_png = std::move(icon_png);
    declared.items = {{"open_chat", "打开聊天"}, {"show_companion", "显示搭子"}, {"quit", "退出"}};
    std::weak_ptr<ShellWindows> weak = weak_from_this();
    declared.on_menu_item = [weak](const std::string& id) {
        if (auto self = weak.lock()) {
            self->on_tray_menu_event(id);
        }
    };
    declared.on_left_click = [weak] {
        if (auto self = weak.lock()) {
            self->on_tray_left_click();
        }
    };
    return declared;
}

}  // namespace orvane::app
