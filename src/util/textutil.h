#pragma once
// Clock readings, local dates, the Chinese time labels of prompts and
// messages, the reading of time expressions, festival days, a cheap random
// number, and the cutting and loose comparison of texts.
//
// Threading: every function may run on any thread. Local time is read through
// tzset/localtime_r/mktime on each call, so a change of TZ followed by tzset()
// is seen at once. The clock and random overrides are process-wide; they are
// meant for tests, which set them before starting the code under test.

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::util {

// ---- Clock ---------------------------------------------------------------

// Now in Unix seconds; 0 when the system clock reads a time before 1970.
// Returns the override instead while one is set.
std::int64_t now_secs();

// Sets (or, with nullopt, clears) the process-wide clock override. Atomic.
void set_now_override(std::optional<std::int64_t> secs);
std::optional<std::int64_t> now_override();

// Pins the clock for a scope and puts the previous override back afterwards.
class ScopedNow {
public:
    explicit ScopedNow(std::int64_t secs) : previous_(now_override()) { set_now_override(secs); }
    ~ScopedNow() { set_now_override(previous_); }
    ScopedNow(const ScopedNow&) = delete;
    ScopedNow& operator=(const ScopedNow&) = delete;

    void set(std::int64_t secs) { set_now_override(secs); }

private:
    std::optional<std::int64_t> previous_;
};

// ---- Local dates ---------------------------------------------------------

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

// ---- Random --------------------------------------------------------------

// A 64-bit float in [0, 1): SplitMix64 over the clock's nanoseconds and a
// process-wide call counter. Cheap, not for anything that must be
// unpredictable. While a random override is set, its values are returned
// instead (the override must itself give values in [0, 1)).
double random_unit();

// Sets (or, with an empty function, clears) the process-wide random source.
// The function may be called from any thread that calls random_unit().
void set_random_override(std::function<double()> source);

// Installs a random source for a scope; clears it afterwards.
class ScopedRandom {
public:
    explicit ScopedRandom(std::function<double()> source) { set_random_override(std::move(source)); }
    ~ScopedRandom() { set_random_override({}); }
    ScopedRandom(const ScopedRandom&) = delete;
    ScopedRandom& operator=(const ScopedRandom&) = delete;
};

// ---- Texts ---------------------------------------------------------------

// Unicode White_Space.
bool is_white_space(char32_t c);

std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
std::u32string_view trim_white_space(std::u32string_view text);

// Runs of white space become one blank, none at either end; longer than n
// characters: its first n characters and "…".
std::string clip_text(std::string_view text, std::size_t n);

// Without white space and without the punctuation ，。！？～、：;；,.!?~「」『』()（）…—.
std::string compact_text(std::string_view text);

using CharBigram = std::pair<char32_t, char32_t>;

// Pairs of neighbouring characters once white space and ，。！？～、：;；,.!?~
// are dropped; empty when fewer than two characters remain.
std::set<CharBigram> char_bigrams(std::string_view text);

// True when non-empty and every character is an ASCII digit.
bool is_digit_string(std::string_view text);

}  // namespace orvane::util
