#include "life/desktop_context.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <utility>

#include "character/event_bus.h"
#include "life/life_loop.h"
#include "storage/store.h"
#include "storage/store_ledgers.h"
#include "storage/store_trips.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/redact.h"
#include "util/textutil.h"

namespace orvane::life {

namespace {

using C = DesktopClass;

struct ClassRule {
    std::string_view pattern;
    DesktopClass desktop_class;
};

// Matched against the bundle identifier: equal, or the pattern and a dot.
constexpr auto kBundleRules = std::to_array<ClassRule>({
    {"com.apple.dt.xcode", C::Office},
    {"com.apple.Notes", C::Office},
    {"com.apple.iWork.Keynote", C::Office},
    {"com.apple.iWork.Pages", C::Office},
    {"com.apple.iWork.Numbers", C::Office},
    {"com.microsoft.Word", C::Office},
    {"com.microsoft.Powerpoint", C::Office},
    {"com.microsoft.Excel", C::Office},
    {"com.microsoft.onenote.mac", C::Office},
    {"com.microsoft.VSCode", C::Office},
    {"com.microsoft.edgemac", C::Unknown},
    {"com.tinyspeck.slackmacgap", C::Comm},
    {"notion.id", C::Office},
    {"md.obsidian", C::Office},
    {"com.figma.Desktop", C::Office},
    {"com.sketch.sketch3", C::Office},
    {"com.adobe", C::Office},
    {"com.audacityteam.audacity", C::Office},
    {"com.jetbrains", C::Office},
    {"com.google.android.studio", C::Office},
    {"com.sublimetext", C::Office},
    {"com.sublimehq.sublimetext", C::Office},
    {"dev.warp.Warp-Stable", C::Office},
    {"com.todesktop.230313mzl4w4u92", C::Office},
    {"com.github.atom", C::Office},
    {"net.kovidgoyal.kitty", C::Office},
    {"com.todesktop", C::Office},
    {"cc.qclaim", C::Office},
    {"net.ankiweb.dsync", C::Study},
    {"com.hong.kong.dsncat", C::Study},
    {"org.anki", C::Study},
    {"net.ankiweb", C::Study},
    {"com.apple.iBooksX", C::Study},
    {"com.dedalo", C::Study},
    {"com.youdao", C::Study},
    {"com.eusoft.eudic", C::Study},
    {"io.edraw", C::Study},
    {"com.tencent.xinWeChat", C::Comm},
    {"com.tencent.qq", C::Comm},
    {"com.tencent.WeWork", C::Comm},
    {"com.alibaba.DingTalk", C::Comm},
    {"com.electron.lark", C::Comm},
    {"com.bytedance.maci18n", C::Comm},
    {"com.apple.MobileSMS", C::Comm},
    {"com.apple.FaceTime", C::Comm},
    {"com.readdle", C::Office},
    {"com.cisco", C::Comm},
    {"us.zoom.xos", C::Comm},
    {"net.nukepilot.Telegram", C::Comm},
    {"org.telegram.desktop", C::Comm},
    {"com.apple.Safari", C::Unknown},
    {"com.google.Chrome", C::Unknown},
    {"org.mozilla.firefox", C::Unknown},
    {"com.brave.Browser", C::Unknown},
    {"com.operasoftware.Opera", C::Unknown},
    {"com.valvesoftware", C::Entertainment},
    {"com.blizzard", C::Entertainment},
    {"netease.games", C::Entertainment},
    {"com.netease.163", C::Entertainment},
    {"com.tencent", C::Entertainment},
    {"com.miHoYo", C::Entertainment},
    {"com.kedou", C::Entertainment},
    {"com.apple.Music", C::Entertainment},
    {"com.apple.Movies", C::Entertainment},
    {"com.apple.podcasts", C::Entertainment},
    {"com.spotify.client", C::Entertainment},
    {"com.qq", C::Entertainment},
    {"com.netease.163music", C::Entertainment},
    {"com.kugou", C::Entertainment},
    {"cn.kuwo.player", C::Entertainment},
    {"com.bilibili", C::Entertainment},
    {"com.leaveszx", C::Entertainment},
    {"tv.plex", C::Entertainment},
    {"com.colliderli.iina", C::Entertainment},
    {"org.videolan.vlc", C::Entertainment},
});

// Contained in the display name.
constexpr auto kNameRules = std::to_array<ClassRule>({
    {"code", C::Office},
    {"xcode", C::Office},
    {"终端", C::Office},
    {"terminal", C::Office},
    {"iterm", C::Office},
    {"word", C::Office},
    {"powerpoint", C::Office},
    {"keynote", C::Office},
    {"excel", C::Office},
    {"numbers", C::Office},
    {"pages", C::Office},
    {"notes", C::Office},
    {"备忘录", C::Office},
    {"notion", C::Office},
    {"obsidian", C::Office},
    {"figma", C::Office},
    {"sketch", C::Office},
    {"photoshop", C::Office},
    {"photoshop lightroom", C::Office},
    {"indesign", C::Office},
    {"premiere", C::Office},
    {"ai", C::Office},
    {"ppt", C::Office},
    {"文档", C::Office},
    {"anki", C::Study},
    {"pdf", C::Study},
    {"词典", C::Study},
    {"books", C::Study},
    {"图书", C::Study},
    {"微信", C::Comm},
    {"wechat", C::Comm},
    {"钉钉", C::Comm},
    {"dingtalk", C::Comm},
    {"飞书", C::Comm},
    {"lark", C::Comm},
    {"slack", C::Comm},
    {"qq", C::Comm},
    {"telegram", C::Comm},
    {"消息", C::Comm},
    {"facetime", C::Comm},
    {"zoom", C::Comm},
    {"steam", C::Entertainment},
    {"music", C::Entertainment},
    {"音乐", C::Entertainment},
    {"网易云", C::Entertainment},
    {"qq音乐", C::Entertainment},
    {"spotify", C::Entertainment},
    {"bilibili", C::Entertainment},
    {"哔哩", C::Entertainment},
    {"tv", C::Entertainment},
    {"视频", C::Entertainment},
    {"vlc", C::Entertainment},
    {"iina", C::Entertainment},
    {"safari", C::Unknown},
    {"chrome", C::Unknown},
    {"edge", C::Unknown},
    {"firefox", C::Unknown},
    {"浏览器", C::Unknown},
    {"browser", C::Unknown},
    // Common Linux programs whose window class no rule above catches.
    {"konsole", C::Office},
    {"xterm", C::Office},
    {"alacritty", C::Office},
    {"tilix", C::Office},
    {"terminator", C::Office},
    {"libreoffice", C::Office},
    {"soffice", C::Office},
    {"thunderbird", C::Office},
    {"evince", C::Study},
    {"okular", C::Study},
    {"zathura", C::Study},
});

std::string ascii_lower(std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lowered;
}

std::string desktop_key(const FrontmostApp& app) {
    return app.title.empty() ? app.app : fmt::format("{} | {}", app.app, app.title);
}

void publish(LifePass& pass, expression::ExpressionEvent event) {
    if (pass.services.expression) {
        expression::publish_event(*pass.services.expression, std::move(event));
    }
}

std::optional<std::int64_t> local_midnight(std::int64_t now) {
    auto today = util::local_date(now);
    return today ? util::earliest_local_time(*today, 0, 0, 0) : std::nullopt;
}

// After a stretch closed: the day's minutes by class.
void log_day_distribution(storage::Store& store, std::string_view persona_id, std::int64_t now) {
    auto midnight = local_midnight(now);
    if (!midnight) {
        return;
    }
    auto minutes = store.trips().activity_minutes_by_class(persona_id, *midnight);
    if (!minutes) {
        return;
    }
    std::int64_t total = 0;
    std::int64_t unknown = 0;
    std::string items;
    for (const auto& entry : *minutes) {
        total += entry.minutes;
        if (entry.activity_class == desktop_class_name(DesktopClass::Unknown)) {
            unknown += entry.minutes;
        }
        items += fmt::format("{}{}:{}m", items.empty() ? "" : " ", entry.activity_class, entry.minutes);
    }
    if (total >= 1) {
        spdlog::info("[ctx] 今日语境分布：{}｜unknown {}%", items, unknown * 100 / total);
    }
}

}  // namespace

std::string_view desktop_class_name(DesktopClass desktop_class) {
    switch (desktop_class) {
        case C::Office:
            return "office";
        case C::Study:
            return "study";
        case C::Comm:
            return "comm";
        case C::Entertainment:
            return "entertainment";
        case C::Unknown:
            return "unknown";
    }
    return "unknown";
}

DesktopClass desktop_class_of(std::string_view bundle_id, std::string_view name) {
    const std::string bundle = ascii_lower(util::trim_white_space(bundle_id));
    if (!bundle.empty()) {
        for (const auto& rule : kBundleRules) {
            const std::string pattern = ascii_lower(rule.pattern);
            if (bundle == pattern || (bundle.starts_with(pattern) && bundle.size() > pattern.size() &&
                                      bundle[pattern.size()] == '.')) {
                return rule.desktop_class;
            }
        }
    }
    const std::string display = ascii_lower(util::trim_white_space(name));
    if (display.empty()) {
        return C::Unknown;
    }
    for (const auto& rule : kNameRules) {
        if (display.find(rule.pattern) != std::string::npos) {
            return rule.desktop_class;
        }
    }
    return C::Unknown;
}

bool covers_desktop(const std::optional<platform::DesktopRect>& frame,
                    const std::optional<platform::DesktopRect>& desktop) {
    if (!frame || !desktop) {
        return false;
    }
    return frame->x <= 5 && frame->y <= 30 && frame->width >= desktop->width - 10 &&
           frame->height >= desktop->height - 80;
}

std::string redact_window_title(std::string_view desktop_key) {
    constexpr std::string_view kSeparator = " | ";
    const auto at = desktop_key.find(kSeparator);
    if (at == std::string_view::npos) {
        return std::string(desktop_key);
    }
    return fmt::format("{} | {}", desktop_key.substr(0, at),
                       util::redact_for_log(desktop_key.substr(at + kSeparator.size())));
}

DesktopContext::DesktopContext(std::shared_ptr<platform::DesktopProbe> probe) : probe_(std::move(probe)) {}

std::optional<FrontmostApp> DesktopContext::frontmost_app() {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(cache_mutex_);
        if (cached_ && now - cached_->probed_at < std::chrono::seconds(30)) {
            return cached_->app;
        }
    }
    if (!probe_) {
        return std::nullopt;
    }
    auto window = probe_->active_window();
    if (!window) {
        return std::nullopt;
    }
    FrontmostApp found{std::string(util::trim_white_space(window->app)),
                       std::string(util::trim_white_space(window->title)),
                       covers_desktop(window->frame, window->desktop)};
    if (found.app.empty()) {
        return std::nullopt;
    }
    std::lock_guard lock(cache_mutex_);
    cached_ = Cached{found, std::chrono::steady_clock::now()};
    return found;
}

std::optional<platform::ActiveApplication> DesktopContext::active_application() {
    return probe_ ? probe_->active_application() : std::nullopt;
}

std::optional<std::uint64_t> DesktopContext::idle_seconds() {
    return probe_ ? probe_->idle_seconds() : std::nullopt;
}

StretchReading DesktopContext::frontmost_state(std::int64_t now) {
    std::lock_guard lock(stretch_mutex_);
    if (stretch_.desktop_class == kNoStretch || now - stretch_.last_sample > kStaleSecs) {
        return {};
    }
    return {stretch_.desktop_class, std::max<std::int64_t>(now - stretch_.since, 0) / 60};
}

bool DesktopContext::sample(DesktopClass sampled, std::int64_t now,
                            const std::function<void(const ClosedStretch&)>& record) {
    std::lock_guard lock(stretch_mutex_);
    const auto sampled_value = static_cast<std::uint8_t>(sampled);
    if (stretch_.desktop_class == kNoStretch) {
        stretch_ = {sampled_value, now, now};
        return false;
    }
    const bool gap = now - stretch_.last_sample > kStaleSecs;
    if (stretch_.desktop_class == sampled_value && !gap) {
        stretch_.last_sample = now;
        return false;
    }
    const ClosedStretch closed{static_cast<DesktopClass>(stretch_.desktop_class), stretch_.since,
                               gap ? stretch_.last_sample : now};
    if (closed.end - closed.since >= kMinRecordedSecs && record) {
        record(closed);
    }
    stretch_ = {sampled_value, now, now};
    return true;
}

void update_desktop_context(LifePass& pass) {
    DesktopContext& desktop = *pass.services.desktop;
    if (auto front = desktop.frontmost_app()) {
        const std::string key = desktop_key(*front);
        LifeLoopState& state = pass.state;
        if (key != state.last_desktop_key) {
            spdlog::info("[env] 桌面感知: {} → {}",
                         state.last_desktop_key.empty() ? std::string("(启动)")
                                                        : redact_window_title(state.last_desktop_key),
                         redact_window_title(key));
            if (!state.last_desktop_key.empty()) {
                publish(pass, {expression::events::FrontmostApp{front->app}});
            }
            state.last_desktop_key = key;
        }
        if (front->fullscreen != state.last_fullscreen) {
            if (front->fullscreen) {
                publish(pass, {expression::events::EnterFullscreen{front->app}});
            } else {
                publish(pass, {expression::events::ExitFullscreen{}});
            }
            state.last_fullscreen = front->fullscreen;
        }
    }
    pass.now = util::now_secs();
    auto application = desktop.active_application();
    if (!application || (application->bundle_id.empty() && application->name.empty())) {
        return;
    }
    storage::Store& store = *pass.services.store;
    bool closed = false;
    {
        std::lock_guard persona_lock(pass.services.persona->mutex);
        const std::string& persona_id = pass.services.persona->persona.id;
        const DesktopClass sampled = desktop_class_of(application->bundle_id, application->name);
        closed = desktop.sample(sampled, pass.now, [&](const ClosedStretch& stretch) {
            const std::string_view name = desktop_class_name(stretch.desktop_class);
            if (auto added = store.ledgers().add_activity_run(persona_id, name, stretch.since, stretch.end);
                !added) {
                spdlog::warn("[ctx] 专注段落账失败（{} {}~{}）: {}", name, stretch.since, stretch.end,
                             added.error().display());
            }
        });
        if (closed) {
            log_day_distribution(store, persona_id, pass.now);
        }
    }
    if (closed) {
        spdlog::info("[ctx] 专注段闭合落账（前台类别切换）");
    }
}

bool is_late_night(std::int64_t local_secs, std::uint32_t bed_hour) {
    const std::int64_t hour = local_secs / 3600;
    const bool small_hours = local_secs < 18'000;
    if (bed_hour > 4) {
        return small_hours || hour >= bed_hour;
    }
    return small_hours && hour >= bed_hour;
}

void update_night_state(LifePass& pass) {
    auto tm = util::local_tm(pass.now);
    if (!tm) {
        return;
    }
    const std::int64_t local_secs = tm->tm_hour * 3600 + tm->tm_min * 60 + tm->tm_sec;
    const std::uint32_t bed = pass.persona.sleep_window ? pass.persona.sleep_window->start_hour : 23;
    const bool late = is_late_night(local_secs, bed);
    StretchReading reading = pass.services.desktop->frontmost_state(pass.now);
    const DesktopClass current = reading.desktop_class == kNoStretch
                                     ? DesktopClass::Unknown
                                     : static_cast<DesktopClass>(reading.desktop_class);
    const std::int64_t minutes = reading.desktop_class == kNoStretch ? 0 : reading.minutes;
    const bool working_late =
        late && (current == DesktopClass::Office || current == DesktopClass::Study) && minutes > 0;
    const bool recreational_late = late && current == DesktopClass::Entertainment && minutes >= 30;
    LifeLoopState& state = pass.state;
    if (working_late == state.working_late && recreational_late == state.recreational_late) {
        return;
    }
    spdlog::info("[ctx] 夜间双态 → working_late={} recreational_late={}（{}，{} 分钟）", working_late,
                 recreational_late, desktop_class_name(current), minutes);
    publish(pass, {expression::events::NightState{
                      working_late ? static_cast<std::uint32_t>(std::max<std::int64_t>(minutes, 0)) : 0,
                      working_late, recreational_late}});
    state.working_late = working_late;
    state.recreational_late = recreational_late;
}

}  // namespace orvane::life
