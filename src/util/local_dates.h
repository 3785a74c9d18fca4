#pragma once
// Local dates: calendar dates of Unix times, the Chinese time labels of
// prompts and messages, the reading of time expressions, festival days.
//
// Threading: any thread. Local time is read through tzset/localtime_r/mktime
// on each call, so a change of TZ followed by tzset() is seen at once.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::util {

// A proleptic Gregorian date. Years outside [-32767, 32767] are out of range.
struct CalendarDate {
    std::int32_t year = 1970;
    unsigned month = 1;
    unsigned day = 1;

    bool is_valid() const;
    friend bool operator==(const CalendarDate&, const CalendarDate&) = default;
};

// The local wall-clock reading of a Unix time (TZ read again on each call);
// none when its year is out of range.
std::optional<std::tm> local_tm(std::int64_t t);

// The local calendar date of a Unix time; none when out of range.
std::optional<CalendarDate> local_date(std::int64_t t);

// The instant at which the local wall clock reads `date` at hour:minute:second,
// when exactly one instant does (none for a time skipped or repeated by a
// daylight-saving change, an invalid date or fields out of range).
std::optional<std::int64_t> unique_local_time(const CalendarDate& date, int hour, int minute, int second);

// The first instant at which the local wall clock reads `date` at
// hour:minute:second (the earlier one when a clock set back repeats it); none
// when that time is skipped, the date is invalid or a field is out of range.
std::optional<std::int64_t> earliest_local_time(const CalendarDate& date, int hour, int minute, int second);

// Local date as "%Y-%m-%d"; empty when out of range.
std::string local_date_string(std::int64_t t);

// Local "%m-%d %H:%M"; empty when out of range.
std::string format_month_day_time(std::int64_t t);

// Label of a past moment: "3月5日 07:05" within now's local year, else with
// the year in front ("2025年12月31日 23:59"). Empty when either is out of range.
std::string date_time_label(std::int64_t t, std::int64_t now);

// When something will happen: "7点05分" for today or earlier, "明天",
// a weekday name within six days, "3月12日" further out; "过几天" when `t`
// is out of range. Compares with now_secs().
std::string day_label(std::int64_t t);

// "2026年3月5日（周四）早上 07:05"; empty when out of range.
std::string local_time_line(std::int64_t t);

// Reads a time expression written by the model: a local date-time
// ("2026-03-05 07:05", with "T", seconds or slashes), a date (taken at 09:00),
// a relative "90m" / "2h" / "3d" (1 to 999 units), or a clock "7:05" (the
// next such time after `now`). None for anything else and for local times
// that are not unique.
std::optional<std::int64_t> parse_datetime(std::string_view text, std::int64_t now);

// Unix time of local midnight on day 1 of the month; none for a month outside
// 1..12 or when that midnight is not unique.
std::optional<std::int64_t> month_start_secs(std::int32_t year, unsigned month);

// The following calendar date; none for an invalid date or past the last
// representable one.
std::optional<CalendarDate> next_day(const CalendarDate& date);

// The date `days` days later (earlier when negative); none for an invalid date
// or a result out of range.
std::optional<CalendarDate> add_days(const CalendarDate& date, std::int64_t days);

// ISO weekday of a date: 1 Monday .. 7 Sunday; none for an invalid date.
std::optional<unsigned> iso_weekday(const CalendarDate& date);

// "%Y-%m-%d" of a date, as local_date_string writes it; empty when invalid.
std::string date_string(const CalendarDate& date);

// Name of the festival day, or none. Lunar festivals are known for 2026 to
// 2028 only; later years get the fixed-date days alone.
std::optional<std::string_view> holiday_name(const CalendarDate& date);
// The same for the local date of a Unix time (none when out of range).
std::optional<std::string_view> holiday_name(std::int64_t t);

// The meta key of a persona's one greeting slot of today:
// "greeting_done_{persona}_{%Y-%m-%d}".
std::string greeting_done_key(std::string_view persona_id);

}  // namespace orvane::util
