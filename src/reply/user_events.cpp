#include "reply/user_events.h"

#include <fmt/format.h>

#include <string>

#include "storage/records/user_events.h"
#include "storage/store.h"
#include "storage/store_user_events.h"
#include "util/local_dates.h"
#include "util/textutil.h"

namespace orvane::reply {

namespace {

std::string_view without_trailing_full_stops(std::string_view text) {
    constexpr std::string_view kFullStop = "。";
    while (text.ends_with(kFullStop)) {
        text.remove_suffix(kFullStop.size());
    }
    return text;
}

std::string urgency(const storage::UserEvent& event, const std::optional<util::CalendarDate>& today) {
    if (!event.event_at) {
        return "等结果";
    }
    const auto due = util::local_date(*event.event_at);
    if (due && today) {
        if (*due == *today) {
            return "就是今天";
        }
        if (const auto tomorrow = util::next_day(*today); tomorrow && *due == *tomorrow) {
            return "就在明天";
        }
    }
    if (!due) {
        // A date the calendar cannot show says no more than an undated event.
        return "等结果";
    }
    return fmt::format("{:02}月{:02}日", due->month, due->day);
}

}  // namespace

std::vector<UserEventLine> pending_user_events_text(storage::Store& store, std::string_view persona_id,
                                                    std::int64_t now) {
    std::vector<UserEventLine> lines;
    auto events = store.user_events().open_user_events(persona_id);
    if (!events) {
        return lines;
    }
    const auto today = util::local_date(now);
    const std::size_t count = std::min(events->size(), kUserEventsShown);
    for (std::size_t i = 0; i < count; ++i) {
        const storage::UserEvent& event = (*events)[i];
        const std::string_view text = without_trailing_full_stops(util::trim_white_space(event.content));
        if (text.empty()) {
            continue;
        }
        lines.push_back({fmt::format("- {}（{}）", text, urgency(event, today)), event.status == "asked"});
    }
    return lines;
}

}  // namespace orvane::reply
