#include "reply/notes.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "memory/transcript.h"
#include "storage/store.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "util/clock.h"
#include "util/dotenv.h"
#include "util/local_dates.h"
#include "util/private_files.h"
#include "util/random.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::reply {

const std::string_view kNoteStyleGuide =
    "纸条是走心的交流：是你想让 TA 一抬头就能看见、愿意留着的一件事，不像微信消息那样刷过去就没了。"
    "写之前先问自己：这是一句说完就结束的通知（那就别写纸条），还是你想让 TA 留着的心里话？\n"
    "- 100~300 字，可以分成 2~3 个短段；\n"
    "- 不写「我在」「不急」这类交代自己在哪、在干嘛的话，不写通知和提醒；\n"
    "- 不解释你为什么写这张纸条；\n"
    "- 不提问，也不要求 TA 回复。";

namespace {

constexpr std::size_t kUnreadNotesBudget = 6000;
constexpr std::array<std::string_view, 6> kStickyColors = {"#FFF7D1", "#E0F8D8", "#FCE0EC",
                                                           "#CFE8FA", "#E9D9F7", "#EDEDED"};
constexpr int kStickyWidth = 300;
constexpr int kStickyHeight = 280;

std::int64_t clock_secs() {
    return std::max<std::int64_t>(util::now_secs(), 0);
}

std::int64_t wall_nanos() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count(), 0);
}

bool is_unsafe_in_file_name(char32_t c) {
    if (c < 32 || (c >= 127 && c <= 159)) {
        return true;
    }
    return std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos;
}

std::int32_t round_half_away(double value) {
    return static_cast<std::int32_t>(std::lround(value));
}

const platform::Monitor* primary_of(const std::vector<platform::Monitor>& monitors) {
    for (const auto& monitor : monitors) {
        if (monitor.primary) {
            return &monitor;
        }
    }
    return monitors.empty() ? nullptr : &monitors.front();
}

bool contains(const platform::PhysicalRect& rect, std::int64_t x, std::int64_t y) {
    return x >= rect.x && x < std::int64_t{rect.x} + rect.width && y >= rect.y &&
           y < std::int64_t{rect.y} + rect.height;
}

std::optional<platform::PhysicalRect> companion_rect(platform::DesktopShell& shell) {
    auto position = shell.outer_position("main");
    if (!position) {
        return std::nullopt;
    }
    auto size = shell.outer_size("main");
    if (!size) {
        return std::nullopt;
    }
    return platform::PhysicalRect{position->x, position->y, size->width, size->height};
}

std::string sticky_extra(std::string_view file_name, std::string_view surface) {
    nlohmann::json extra = {{"file_name", file_name}, {"surface", surface}};
    return extra.dump();
}

// The extension as the purge reads it: after the last full stop, none for a
// name whose only full stop leads it and for "..".
std::string_view extension_of(std::string_view name) {
    if (name == "..") {
        return {};
    }
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return {};
    }
    return name.substr(dot + 1);
}

}  // namespace

std::string note_watermark_key(std::string_view persona_id) {
    return fmt::format("note_read_{}", persona_id);
}

std::int64_t note_read_watermark(storage::Store& store, std::string_view persona_id) {
    auto stored = store.meta().get_meta(note_watermark_key(persona_id));
    return stored ? util::parse_i64_text(*stored).value_or(0) : 0;
}

std::string note_label(const storage::StoredMessage& note) {
    auto file_name = memory::parse_message_extra(note.extra, "file_name");
    return file_name ? fmt::format("一张纸条（{}）", *file_name) : std::string("一张纸条");
}

std::vector<storage::StoredMessage> unread_user_notes(const std::vector<storage::StoredMessage>& session,
                                                      std::int64_t watermark) {
    std::vector<storage::StoredMessage> notes;
    for (const auto& message : session) {
        if (message.id > watermark && message.channel == "note" && message.kind == "note" &&
            message.role == "user") {
            notes.push_back(message);
        }
    }
    return notes;
}

std::string unread_notes_text(storage::Store& store, std::string_view persona_id, bool mark_read) {
    const std::int64_t watermark = note_read_watermark(store, persona_id);
    auto session = store.messages().current_session_id(persona_id);
    if (!session) {
        return {};
    }
    auto messages = store.messages().session_messages(*session);
    if (!messages) {
        return {};
    }
    std::vector<std::string> entries;
    std::size_t total = 0;
    std::int64_t newest = 0;
    for (const auto& note : unread_user_notes(*messages, watermark)) {
        std::string_view text = util::trim_white_space(note.content);
        total += util::utf8_char_count(text);
        if (total > kUnreadNotesBudget) {
            if (!entries.empty()) {
                break;  // this one and the later ones wait for the next reading
            }
            // A first note beyond the budget is read clipped: otherwise it
            // would hold every later note unread for good.
            text = util::utf8_prefix(text, kUnreadNotesBudget);
        }
        entries.push_back(fmt::format("TA 塞给你{}：\n{}", note_label(note), text));
        newest = std::max(newest, note.id);
    }
    if (mark_read && !entries.empty()) {
        // Not moved: the same notes are offered again, nothing is lost.
        util::warn_if_failed(store.meta().set_meta(note_watermark_key(persona_id), std::to_string(newest)),
                             "[note] 纸条已读水位没存上");
    }
    return fmt::format("{}", fmt::join(entries, "\n\n"));
}

std::string_view sticky_note_color(std::string_view author) {
    std::uint64_t h = 0;
    for (unsigned char b : author) {
        h = h * 31 + b;
    }
    return kStickyColors[h % kStickyColors.size()];
}

std::string sticky_note_file_name(std::string_view author) {
    std::string cleaned;
    for (std::size_t pos = 0; pos < author.size();) {
        char32_t c = util::utf8_next(author, pos);
        util::utf8_append(cleaned, is_unsafe_in_file_name(c) ? U'_' : c);
    }
    std::string_view name = util::trim_white_space(cleaned);
    while (!name.empty() && name.front() == '.') {
        name.remove_prefix(1);
    }
    while (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    return fmt::format("{}-便签", name);
}

std::string sticky_note_page(std::string_view text, std::string_view color, std::string_view author) {
    return fmt::format("index.html#/sticky?text={}&bg={}&author={}", util::percent_encode(text),
                       util::percent_encode(color), util::percent_encode(author));
}

platform::LogicalPosition sticky_note_position(const std::optional<platform::PhysicalRect>& companion,
                                               const std::vector<platform::Monitor>& monitors, double u) {
    const platform::Monitor* monitor = nullptr;
    if (companion) {
        const std::int64_t cx = std::int64_t{companion->x} + companion->width / 2;
        const std::int64_t cy = std::int64_t{companion->y} + companion->height / 2;
        for (const auto& candidate : monitors) {
            if (contains(candidate.bounds, cx, cy)) {
                monitor = &candidate;
                break;
            }
        }
    }
    if (monitor == nullptr) {
        monitor = primary_of(monitors);
    }
    if (monitor == nullptr) {
        return {1000, 540};
    }
    const double s = monitor->scale > 0 ? monitor->scale : 1;
    const auto& area = monitor->work_area;
    const std::int32_t m = round_half_away(16 * s);
    const std::int32_t h = round_half_away(kStickyHeight * s);
    const std::int32_t w = round_half_away(kStickyWidth * s);
    std::int32_t x = 0;
    std::int32_t y = 0;
    if (companion) {
        const auto& c = *companion;
        const std::int32_t left = c.x - w - m;
        x = left < area.x + m ? c.x + c.width + m : left;
        y = c.y + round_half_away(24 * s) + round_half_away(s * (60 * u - 30));
        if (x + w > area.x + area.width - m) {
            // Fits on neither side: centred above the window.
            x = c.x + c.width / 2 - w / 2;
            y = c.y - (h + m);
        }
    } else {
        x = area.x + m;
        y = area.y + area.height - h - m;
    }
    const std::int32_t xmin = area.x + m;
    const std::int32_t xmax = std::max(xmin, area.x + area.width - m - w);
    const std::int32_t ymin = area.y + m;
    const std::int32_t ymax = std::max(ymin, area.y + area.height - h - m);
    x = x < xmin ? xmin : std::min(x, xmax);
    y = y < ymin ? ymin : std::min(y, ymax);
    return {x / s, y / s};
}

util::Result<ShownNote, std::string> show_sticky_note(platform::DesktopShell* shell, std::string_view author,
                                                      std::string_view text) {
    const std::string_view trimmed = util::trim_white_space(text);
    if (trimmed.empty()) {
        return std::unexpected(std::string("便签内容是空的"));
    }
    const std::string_view color = sticky_note_color(author);
    std::string surface = "in_app";
    std::string failure;
    std::optional<std::string> window;
    if (shell == nullptr) {
        failure = "没有桌面窗口系统";
    } else {
        platform::WindowSpec declared;
        declared.label = fmt::format("sticky-{}-{}", ::getpid(), wall_nanos());
        declared.page = sticky_note_page(trimmed, color, author);
        declared.title = fmt::format("便签 · {}", author);
        declared.width = kStickyWidth;
        declared.height = kStickyHeight;
        declared.kind = platform::WindowKind::Note;
        declared.take_focus = false;
        std::vector<platform::Monitor> monitors;
        if (auto found = shell->monitors()) {
            monitors = std::move(*found);
        }
        declared.position = sticky_note_position(companion_rect(*shell), monitors, util::random_unit());
        if (auto created = shell->create_window(declared)) {
            shell->play_note_chime();
            surface = "sticky_window";
            window = declared.label;
        } else {
            failure = created.error().text;
        }
    }
    if (surface == "in_app") {
        spdlog::warn("[note] 便签窗创建失败，改走应用内展示：{}", fmt::format("显示便签窗失败：{}", failure));
    }
    ShownNote shown;
    shown.created_at = clock_secs();
    shown.file_name = sticky_note_file_name(author);
    shown.extra = sticky_extra(shown.file_name, surface);
    shown.window = std::move(window);
    return shown;
}

std::string note_week_key(std::string_view persona_id, std::int64_t now) {
    std::string week;
    if (auto tm = util::local_tm(now)) {
        std::array<char, 32> buffer{};
        std::size_t n = std::strftime(buffer.data(), buffer.size(), "%G-W%V", &*tm);
        week.assign(buffer.data(), n);
    }
    return fmt::format("expr_note_week_{}_{}", persona_id, week);
}

std::uint32_t notes_this_week(storage::Store& store, std::string_view persona_id) {
    auto stored = store.meta().get_meta(note_week_key(persona_id, util::now_secs()));
    if (!stored) {
        return 0;
    }
    std::uint32_t count = 0;
    auto [end, ec] = std::from_chars(stored->data(), stored->data() + stored->size(), count);
    return ec == std::errc() && end == stored->data() + stored->size() ? count : 0;
}

void purge_note_copies(const std::filesystem::path& data_dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(data_dir / "notes", ec);
    if (ec) {
        return;
    }
    std::size_t destroyed = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        const std::string name = it->path().filename().string();
        if (extension_of(name) != "txt") {
            continue;
        }
        // A copy that cannot be destroyed is tried again at the next start.
        if (util::shred_file(it->path())) {
            ++destroyed;
        }
    }
    if (destroyed > 0) {
        spdlog::info("[note] 清理历史明文纸条副本 {} 个", destroyed);
    }
}

}  // namespace orvane::reply
