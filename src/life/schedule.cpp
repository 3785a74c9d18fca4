#include "life/schedule.h"

#include <algorithm>
#include <string>

#include "storage/store.h"
#include "storage/store_plans.h"
#include "util/local_dates.h"
#include "util/textutil.h"

namespace orvane::life {

namespace {

// "%Y-%m-%d" with exactly those digits.
std::optional<util::CalendarDate> parse_day(std::string_view day) {
    if (day.size() != 10 || day[4] != '-' || day[7] != '-') {
        return std::nullopt;
    }
    auto digits = [&](std::size_t at, std::size_t count) -> std::optional<unsigned> {
        std::string_view part = day.substr(at, count);
        if (!util::is_digit_string(part)) {
            return std::nullopt;
        }
        return static_cast<unsigned>(std::stoul(std::string(part)));
    };
    auto year = digits(0, 4);
    auto month = digits(5, 2);
    auto date = digits(8, 2);
    if (!year || !month || !date) {
        return std::nullopt;
    }
    util::CalendarDate parsed{static_cast<std::int32_t>(*year), *month, *date};
    if (!parsed.is_valid()) {
        return std::nullopt;
    }
    return parsed;
}

}  // namespace

bool asleep_by_plan(storage::Store& store, std::string_view persona_id, std::string_view day,
                    std::uint32_t hour, std::uint32_t wake_hour) {
    if (auto plan = store.plans().get_schedule_day(persona_id, day)) {
        if (auto slot = storage::current_slot(*plan, hour)) {
            return slot->intent.sleep;
        }
    }
    if (hour >= wake_hour) {
        return false;
    }
    auto date = parse_day(day);
    auto before = date ? util::add_days(*date, -1) : std::nullopt;
    if (!before) {
        return false;
    }
    auto last_night = store.plans().get_schedule_day(persona_id, util::date_string(*before));
    return last_night && std::any_of(last_night->begin(), last_night->end(),
                                     [](const storage::Intent& i) { return i.sleep; });
}

}  // namespace orvane::life
