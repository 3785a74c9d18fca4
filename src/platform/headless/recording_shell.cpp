#include "platform/headless/recording_shell.h"
#include "util/result.h"

#include <fmt/format.h>
#include <algorithm>

namespace orvane::platform::headless {

RecordingShell::RecordingShell() : work_areas_{{0, 0, 1280, 800}} {}

void RecordingShell::set_pointer(std::optional<PointerPoint> pointer) {
    std::lock_guard lock(mutex_);
    pointer_ = pointer;
}

void RecordingShell::set_work_areas(std::vector<PhysicalRect> areas) {
    std::lock_guard lock(mutex_);
    work_areas_ = std::move(areas);
}

void RecordingShell::set_scale(double scale) {
    std::lock_guard lock(mutex_);
    scale_ = scale;
}

void RecordingShell::set_monitors(std::vector<Monitor> monitors) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
}

int RecordingShell::chime_count() const {
    std::lock_guard lock(mutex_);
    return chime_count_;
}

void RecordingShell::fail(std::string operation) {
    std::lock_guard lock(mutex_);
    failing_.insert(std::move(operation));
}

void RecordingShell::deliver(std::string_view label, const WindowEvent& event) {
    std::function<void(const WindowEvent&)> handler;
    {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end()) {
            return;
        }
        if (event.kind == WindowEventKind::Moved) {
            it->second.position = event.position;
        }
        handler = it->second.handler;
    }
    if (handler) {
        handler(event);
    }
}

std::vector<std::string> RecordingShell::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

void RecordingShell::clear_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

std::optional<RecordedWindow> RecordingShell::window(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::vector<EmittedEvent> RecordingShell::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<EmittedEvent> RecordingShell::events_named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<EmittedEvent> named;
    for (const EmittedEvent& event : events_) {
        if (event.name == name) {
            named.push_back(event);
        }
    }
    return named;
}

bool RecordingShell::wait_for_events(std::string_view name, std::size_t count,
                                     std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return emitted_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::ranges::count_if(
                   events_, [&](const EmittedEvent& event) { return event.name == name; })) >= count;
    });
}

std::optional<TraySpec> RecordingShell::tray() const {
    std::lock_guard lock(mutex_);
    return tray_;
}

std::optional<int> RecordingShell::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

int RecordingShell::front_count() const {
    std::lock_guard lock(mutex_);
    return front_count_;
}

RecordedWindow* RecordingShell::find(std::string_view operation, std::string_view label,
                                     std::string_view detail, ShellError& error) {
    log_.push_back(detail.empty() ? fmt::format("{} {}", operation, label)
                                  : fmt::format("{} {} {}", operation, label, detail));
    if (failing_.contains(operation)) {
        error.text = fmt::format("{} failed", operation);
        return nullptr;
    }
    auto it = windows_.find(label);
    if (it == windows_.end()) {
        error.text = fmt::format("window not found: {}", label);
        error.kind = ShellError::Kind::NoWindow;
        return nullptr;
    }
    return &it->second;
}

ShellResult<void> RecordingShell::create_window(const WindowSpec& declared) {
    std::lock_guard lock(mutex_);
    log_.push_back(fmt::format("create_window {} {}", declared.label, declared.page));
    if (failing_.contains("create_window")) {
        return std::unexpected(ShellError{"create_window failed"});
    }
    if (windows_.contains(declared.label)) {
        return std::unexpected(
            ShellError{fmt::format("a window labelled {} already exists", declared.label)});
    }
    RecordedWindow window;
    window.declared = declared;
    window.visible = declared.visible;
    window.size = {static_cast<std::int32_t>(declared.width * scale_),
                   static_cast<std::int32_t>(declared.height * scale_)};
    windows_.emplace(declared.label, std::move(window));
    return {};
}

bool RecordingShell::window_exists(std::string_view label) {
    std::lock_guard lock(mutex_);
    return windows_.contains(label);
}

#define ORVANE_WINDOW_CHANGE(operation, detail, change)             \
    std::lock_guard lock(mutex_);                                   \
    ShellError error;                                               \
    RecordedWindow* window = find(operation, label, detail, error); \
    if (window == nullptr) {                                        \
        return std::unexpected(error);                              \
    }                                                               \
    change;                                                         \
    return {};

ShellResult<void> RecordingShell::show(std::string_view label){
    ORVANE_WINDOW_CHANGE("show", "", window->visible = true)}

ShellResult<void> RecordingShell::hide(std::string_view label){
    ORVANE_WINDOW_CHANGE("hide", "", window->visible = false)}

ShellResult<void> RecordingShell::focus(std::string_view label){ORVANE_WINDOW_CHANGE("focus", "", (void)0)}

ShellResult<void> RecordingShell::unminimize(std::string_view label){
    ORVANE_WINDOW_CHANGE("unminimize", "", window->minimized = false)}

ShellResult<void> RecordingShell::close(std::string_view label) {
    std::lock_guard lock(mutex_);
    ShellError error;
    if (find("close", label, "", error) == nullptr) {
        return std::unexpected(error);
    }
    windows_.erase(windows_.find(label));
    return {};
}

ShellResult<void> RecordingShell::set_always_on_top(std::string_view label, bool on_top){
    ORVANE_WINDOW_CHANGE("set_always_on_top", on_top ? "true" : "false", window->always_on_top = on_top)}

ShellResult<void> RecordingShell::set_position(std::string_view label, PhysicalPosition position){
    ORVANE_WINDOW_CHANGE("set_position", fmt::format("{},{}", position.x, position.y),
                         window->position = position)}

ShellResult<void> RecordingShell::set_ignore_cursor_events(std::string_view label, bool ignore){
    ORVANE_WINDOW_CHANGE("set_ignore_cursor_events", ignore ? "true" : "false",
                         window->ignore_cursor_events = ignore)}

ShellResult<void> RecordingShell::make_window_transparent(std::string_view label){
    ORVANE_WINDOW_CHANGE("make_window_transparent", "", window->transparent = true)}
#undef ORVANE_WINDOW_CHANGE

#define ORVANE_WINDOW_QUERY(operation, value)                   \
    std::lock_guard lock(mutex_);                               \
    ShellError error;                                           \
    RecordedWindow* window = find(operation, label, "", error); \
    if (window == nullptr) {                                    \
        return std::unexpected(error);                          \
    }                                                           \
    return value;

ShellResult<bool> RecordingShell::is_visible(std::string_view label){
    ORVANE_WINDOW_QUERY("is_visible", window->visible)}

ShellResult<PhysicalPosition> RecordingShell::outer_position(std::string_view label){
    ORVANE_WINDOW_QUERY("outer_position", window->position)}

ShellResult<PhysicalSize> RecordingShell::outer_size(std::string_view label){
    ORVANE_WINDOW_QUERY("outer_size", window->size)}

ShellResult<double> RecordingShell::scale_factor(std::string_view label) {
    ORVANE_WINDOW_QUERY("scale_factor", (static_cast<void>(window), scale_))
}

#undef ORVANE_WINDOW_QUERY

void RecordingShell::on_window_event(std::string_view label,
                                     std::function<void(const WindowEvent&)> handler) {
    std::lock_guard lock(mutex_);
    log_.push_back(fmt::format("on_window_event {}", label));
    if (auto it = windows_.find(label); it != windows_.end()) {
        it->second.handler = std::move(handler);
    }
}

util::Result<void, std::string> RecordingShell::emit(std::string_view event,
                                                     const nlohmann::ordered_json& payload) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
    emitted_.notify_all();
    if (windows_.empty()) {
        return std::unexpected(std::string("no window to hear the event"));
    }
    return {};
}

ShellResult<PointerPoint> RecordingShell::pointer_position() {
    std::lock_guard lock(mutex_);
    if (!pointer_ || failing_.contains("pointer_position")) {
        return std::unexpected(ShellError{"no pointer"});
    }
    return *pointer_;
}

ShellResult<PhysicalRect> RecordingShell::primary_work_area() {
    std::lock_guard lock(mutex_);
    if (work_areas_.empty()) {
        return std::unexpected(ShellError{"no monitor"});
    }
    return work_areas_.front();
}

ShellResult<std::vector<PhysicalRect>> RecordingShell::work_areas() {
    std::lock_guard lock(mutex_);
    return work_areas_;
}

ShellResult<std::vector<Monitor>> RecordingShell::monitors() {
    std::lock_guard lock(mutex_);
    log_.push_back("monitors");
    std::vector<Monitor> found;
    if (monitors_) {
        found = *monitors_;
    } else {
        for (const PhysicalRect& area : work_areas_) {
            found.push_back({area, area, scale_, found.empty()});
        }
    }
    if (failing_.contains("monitors") || found.empty()) {
        return std::unexpected(ShellError{"no monitor"});
    }
    return found;
}

void RecordingShell::play_note_chime() {
    std::lock_guard lock(mutex_);
    log_.push_back("play_note_chime");
    ++chime_count_;
}

ShellResult<void> RecordingShell::create_tray(const TraySpec& declared) {
    std::lock_guard lock(mutex_);
    log_.push_back("create_tray");
    if (failing_.contains("create_tray")) {
        return std::unexpected(ShellError{"create_tray failed"});
    }
    tray_ = declared;
    return {};
}

void RecordingShell::bring_app_to_front() {
    std::lock_guard lock(mutex_);
    log_.push_back("bring_app_to_front");
    ++front_count_;
}

void RecordingShell::exit(int code) {
    std::lock_guard lock(mutex_);
    log_.push_back(fmt::format("exit {}", code));
    exit_code_ = code;
}

void RecordingShell::run_on_main(std::function<void()> task) {
    task();
}

}  // namespace orvane::platform::headless
