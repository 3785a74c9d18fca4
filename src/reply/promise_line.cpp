#include "reply/promise_line.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "reply/relation_words.h"
#include "util/textutil.h"

namespace orvane::reply {

namespace {

constexpr std::int64_t kHour = 3'600;
constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kSixtyDays = 5'184'000;
constexpr std::int64_t kThirtyDays = 2'592'000;

constexpr auto kRestWords = std::to_array<std::string_view>(
    {"发呆", "放空", "休息", "歇", "躺", "睡", "打盹", "刷手机", "上网", "喝", "吃", "散步", "逛"});
static_assert(kRestWords.size() == 13);

std::string distance_text(std::int64_t d) {
    if (d < kHour) {
        return fmt::format("还有{}分钟", std::max<std::int64_t>(1, d / 60));
    }
    if (d < kDay) {
        return fmt::format("还有{}小时", d / kHour);
    }
    if (d < kSixtyDays) {
        return fmt::format("还有{}天", d / kDay);
    }
    return fmt::format("还有{}个月", d / kThirtyDays);
}

std::string when_text(std::int64_t now, std::int64_t trigger_at) {
    const auto at = util::local_tm(trigger_at);
    if (!at) {
        return "到点";
    }
    const auto now_tm = util::local_tm(now);
    std::string date =
        now_tm && now_tm->tm_year == at->tm_year
            ? fmt::format("{:02}月{:02}日", at->tm_mon + 1, at->tm_mday)
            : fmt::format("{}年{:02}月{:02}日", at->tm_year + 1900, at->tm_mon + 1, at->tm_mday);
    // Both come from i64 seconds the store holds; the difference of two such
    // values cannot overflow in practice, but saturate rather than wrap.
    std::int64_t d = 0;
    if (__builtin_sub_overflow(trigger_at, now, &d)) {
        d = trigger_at > now ? INT64_MAX : INT64_MIN;
    }
    return fmt::format("{} {:02}:{:02}（{}）", date, at->tm_hour, at->tm_min, distance_text(d));
}

}  // namespace

std::string format_promise_line(std::int64_t now, const storage::Promise& promise) {
    std::string_view repeat_mark;
    if (promise.repeat == "daily") {
        repeat_mark = "（每天，到点自动续）";
    } else if (promise.repeat == "weekly") {
        repeat_mark = "（每周，到点自动续）";
    }
    return fmt::format("{}：{}{}", when_text(now, promise.trigger_at), promise.text, repeat_mark);
}

std::optional<storage::Intent> slot_at_hour(std::vector<storage::Intent> plan, std::uint32_t hour) {
    auto slot = storage::current_slot(plan, hour);
    if (!slot) {
        return std::nullopt;
    }
    return std::move(slot->intent);
}

bool is_busy_activity(const storage::Intent& intent) {
    const std::string_view text = util::trim_white_space(intent.text);
    if (text.empty()) {
        return true;
    }
    return !contains_any_of(text, kRestWords);
}

std::optional<std::string> non_empty_trimmed(std::optional<std::string> text) {
    if (!text || util::trim_white_space(*text).empty()) {
        return std::nullopt;
    }
    return text;
}

}  // namespace orvane::reply
