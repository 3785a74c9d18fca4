#include "util/local_dates.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <iterator>
#include <limits>
#include <vector>

#include "util/clock.h"
#include "util/textutil.h"

namespace orvane::util {

namespace {

constexpr std::int64_t kMinYear = -32767;
constexpr std::int64_t kMaxYear = 32767;

CalendarDate date_of(const std::tm& tm) {
    return CalendarDate{static_cast<std::int32_t>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_mon + 1),
                        static_cast<unsigned>(tm.tm_mday)};
}

std::chrono::year_month_day to_ymd(const CalendarDate& date) {
    return std::chrono::year_month_day{std::chrono::year{date.year}, std::chrono::month{date.month},
                                       std::chrono::day{date.day}};
}

bool same_wall_clock(const std::tm& a, const std::tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
           a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

constexpr std::string_view kWeekdayNames[] = {"周一", "周二", "周三", "周四", "周五", "周六", "周日"};

std::string_view weekday_name(const std::tm& tm) {
    return kWeekdayNames[(tm.tm_wday + 6) % 7];
}

struct PartOfDay {
    int from_secs;
    std::string_view name;
};

constexpr PartOfDay kPartsOfDay[] = {
    {82800, "午夜"}, {68400, "晚上"}, {61200, "傍晚"}, {46800, "下午"},
    {43200, "中午"}, {32400, "上午"}, {18000, "早上"}, {0, "凌晨"},
};

std::string_view part_of_day(const std::tm& tm) {
    const int secs = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    for (const PartOfDay& part : kPartsOfDay) {
        if (secs >= part.from_secs) {
            return part.name;
        }
    }
    return kPartsOfDay[std::size(kPartsOfDay) - 1].name;
}

std::string format_year(std::int32_t year) {
    return year < 0 ? fmt::format("-{:04}", -static_cast<std::int64_t>(year)) : fmt::format("{:04}", year);
}

// ---- Date-time reading ----

// Reads the whole text with one strptime format into a local wall clock.
std::optional<std::tm> parse_whole(const std::string& text, const char* format) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), format, &tm);
    if (end == nullptr || end != text.c_str() + text.size()) {
        return std::nullopt;
    }
    return tm;
}

std::optional<std::int64_t> unique_wall_clock(const std::tm& tm, int hour, int minute, int second) {
    const CalendarDate date{static_cast<std::int32_t>(tm.tm_year + 1900),
                            static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)};
    return unique_local_time(date, hour, minute, second);
}

// "90m", "2h", "+3d": 1 to 999 units after now.
std::optional<std::int64_t> parse_relative(std::string_view text, std::int64_t now) {
    if (text.size() < 2) {
        return std::nullopt;
    }
    std::int64_t unit = 0;
    switch (text.back()) {
        case 'd':
            unit = 86400;
            break;
        case 'h':
            unit = 3600;
            break;
        case 'm':
            unit = 60;
            break;
        default:
            return std::nullopt;
    }
    std::string_view number = text.substr(0, text.size() - 1);
    bool negative = false;
    if (number.front() == '+' || number.front() == '-') {
        negative = number.front() == '-';
        number.remove_prefix(1);
    }
    if (number.empty() || !is_digit_string(number)) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc{} || ptr != number.data() + number.size()) {
        return std::nullopt;
    }
    if (negative || value < 1 || value > 999) {
        return std::nullopt;
    }
    std::int64_t result = 0;
    if (__builtin_add_overflow(now, static_cast<std::int64_t>(value) * unit, &result)) {
        return std::nullopt;
    }
    return result;
}

// "7:05" or "07:05": the next such local time strictly after now.
std::optional<std::int64_t> parse_clock(std::string_view text, std::int64_t now) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon < 1 || colon > 2 || text.size() != colon + 3) {
        return std::nullopt;
    }
    const std::string_view hh = text.substr(0, colon);
    const std::string_view mm = text.substr(colon + 1);
    if (!is_digit_string(hh) || !is_digit_string(mm)) {
        return std::nullopt;
    }
    const int hour = hh.size() == 1 ? hh[0] - '0' : (hh[0] - '0') * 10 + (hh[1] - '0');
    const int minute = (mm[0] - '0') * 10 + (mm[1] - '0');
    if (hour > 23 || minute > 59) {
        return std::nullopt;
    }
    const std::optional<CalendarDate> today = local_date(now);
    if (!today) {
        return std::nullopt;
    }
    if (const auto t = unique_local_time(*today, hour, minute, 0); t && *t > now) {
        return t;
    }
    const std::optional<CalendarDate> tomorrow = next_day(*today);
    if (!tomorrow) {
        return std::nullopt;
    }
    return unique_local_time(*tomorrow, hour, minute, 0);
}

// ---- Festivals ----

constexpr std::string_view kLunarFestivalNames[] = {"除夕", "春节", "元宵节", "端午节", "七夕", "中秋节"};

struct LunarYear {
    std::int32_t year;
    unsigned month_day[std::size(kLunarFestivalNames)][2];
};

// Only years whose dates are published and checked; computed tables disagree
// with the official calendar where a new moon falls close to midnight.
constexpr LunarYear kLunarYears[] = {
    {2026, {{2, 16}, {2, 17}, {3, 3}, {6, 19}, {8, 19}, {9, 25}}},
    {2027, {{2, 5}, {2, 6}, {2, 20}, {6, 9}, {8, 8}, {9, 15}}},
    {2028, {{1, 25}, {1, 26}, {2, 9}, {5, 28}, {8, 26}, {10, 3}}},
};

struct FixedHoliday {
    unsigned month;
    unsigned day;
    std::string_view name;
};

constexpr FixedHoliday kFixedHolidays[] = {
    {1, 1, "元旦"},  {2, 14, "情人节"},  {4, 1, "愚人节"},   {5, 1, "五一"},     {6, 1, "六一"},
    {10, 1, "国庆"}, {10, 31, "万圣节"}, {12, 25, "圣诞节"}, {12, 31, "跨年夜"},
};

}  // namespace

std::optional<std::tm> local_tm(std::int64_t t) {
    // localtime_r alone does not look at TZ again after the first call.
    tzset();
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    if (localtime_r(&tt, &tm) == nullptr) {
        return std::nullopt;
    }
    const std::int64_t year = static_cast<std::int64_t>(tm.tm_year) + 1900;
    if (year < kMinYear || year > kMaxYear) {
        return std::nullopt;
    }
    return tm;
}

bool CalendarDate::is_valid() const {
    return year >= kMinYear && year <= kMaxYear && to_ymd(*this).ok();
}

std::optional<CalendarDate> local_date(std::int64_t t) {
    const auto tm = local_tm(t);
    if (!tm) {
        return std::nullopt;
    }
    return date_of(*tm);
}

namespace {

// Every instant at which the local wall clock reads `date` hour:minute:second,
// ascending (none, one, or two around a change of offset).
std::vector<std::int64_t> local_time_instants(const CalendarDate& date, int hour, int minute, int second) {
    std::vector<std::int64_t> found;
    if (!date.is_valid() || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
        return found;
    }
    tzset();
    std::tm wanted{};
    wanted.tm_year = date.year - 1900;
    wanted.tm_mon = static_cast<int>(date.month) - 1;
    wanted.tm_mday = static_cast<int>(date.day);
    wanted.tm_hour = hour;
    wanted.tm_min = minute;
    wanted.tm_sec = second;

    // Every instant showing this wall clock is the wall clock read as UTC
    // minus the offset in force at that instant. The candidates: what mktime
    // gives with and without daylight saving, and the offsets in force around
    // it (which also catches a change of the standard offset).
    std::tm as_utc = wanted;
    const std::int64_t wall_as_utc = timegm(&as_utc);
    std::int64_t candidates[5];
    std::size_t candidate_count = 0;
    for (int isdst : {0, 1}) {
        std::tm probe = wanted;
        probe.tm_isdst = isdst;
        errno = 0;
        const std::time_t t = mktime(&probe);
        if (t != static_cast<std::time_t>(-1) || errno == 0) {
            candidates[candidate_count++] = t;
        }
    }
    for (std::int64_t shift : {-54000, 0, 54000}) {
        std::tm around{};
        const std::time_t at = static_cast<std::time_t>(wall_as_utc + shift);
        if (localtime_r(&at, &around) != nullptr) {
            candidates[candidate_count++] = wall_as_utc - around.tm_gmtoff;
        }
    }

    for (std::size_t i = 0; i < candidate_count; ++i) {
        std::tm back{};
        const std::time_t t = static_cast<std::time_t>(candidates[i]);
        if (localtime_r(&t, &back) == nullptr || !same_wall_clock(back, wanted)) {
            continue;
        }
        if (std::find(found.begin(), found.end(), candidates[i]) == found.end()) {
            found.push_back(candidates[i]);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

std::optional<std::int64_t> unique_local_time(const CalendarDate& date, int hour, int minute, int second) {
    const auto instants = local_time_instants(date, hour, minute, second);
    if (instants.size() != 1) {
        return std::nullopt;  // skipped, or repeated by a change of offset
    }
    return instants.front();
}

std::optional<std::int64_t> earliest_local_time(const CalendarDate& date, int hour, int minute, int second) {
    const auto instants = local_time_instants(date, hour, minute, second);
    if (instants.empty()) {
        return std::nullopt;
    }
    return instants.front();
}

std::string local_date_string(std::int64_t t) {
    const auto tm = local_tm(t);
    if (!tm) {
        return {};
    }
    return fmt::format("{}-{:02}-{:02}", format_year(tm->tm_year + 1900), tm->tm_mon + 1, tm->tm_mday);
}

std::string format_month_day_time(std::int64_t t) {
    const auto tm = local_tm(t);
    if (!tm) {
        return {};
    }
    return fmt::format("{:02}-{:02} {:02}:{:02}", tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min);
}

std::string date_time_label(std::int64_t t, std::int64_t now) {
    const auto tm = local_tm(t);
    const auto now_tm = local_tm(now);
    if (!tm || !now_tm) {
        return {};
    }
    if (tm->tm_year == now_tm->tm_year) {
        return fmt::format("{}月{}日 {:02}:{:02}", tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min);
    }
    return fmt::format("{}年{}月{}日 {:02}:{:02}", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday,
                       tm->tm_hour, tm->tm_min);
}

std::string day_label(std::int64_t t) {
    const auto tm = local_tm(t);
    const auto now_tm = local_tm(now_secs());
    if (!tm || !now_tm) {
        return "过几天";
    }
    const auto days =
        (std::chrono::sys_days{to_ymd(date_of(*tm))} - std::chrono::sys_days{to_ymd(date_of(*now_tm))})
            .count();
    if (days < 1) {
        return fmt::format("{}点{:02}分", tm->tm_hour, tm->tm_min);
    }
    if (days == 1) {
        return "明天";
    }
    if (days <= 6) {
        return std::string(weekday_name(*tm));
    }
    return fmt::format("{}月{}日", tm->tm_mon + 1, tm->tm_mday);
}

std::string local_time_line(std::int64_t t) {
    const auto tm = local_tm(t);
    if (!tm) {
        return {};
    }
    return fmt::format("{}年{}月{}日（{}）{} {:02}:{:02}", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday,
                       weekday_name(*tm), part_of_day(*tm), tm->tm_hour, tm->tm_min);
}

std::optional<std::int64_t> parse_datetime(std::string_view text, std::int64_t now) {
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    const std::string owned(trimmed);
    for (const char* format :
         {"%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S", "%Y/%m/%d %H:%M"}) {
        if (const auto tm = parse_whole(owned, format)) {
            if (const auto t = unique_wall_clock(*tm, tm->tm_hour, tm->tm_min, tm->tm_sec)) {
                return t;
            }
        }
    }
    for (const char* format : {"%Y-%m-%d", "%Y/%m/%d"}) {
        if (const auto tm = parse_whole(owned, format)) {
            if (const auto t = unique_wall_clock(*tm, 9, 0, 0)) {
                return t;
            }
        }
    }
    if (const auto t = parse_relative(trimmed, now)) {
        return t;
    }
    return parse_clock(trimmed, now);
}

std::optional<std::int64_t> month_start_secs(std::int32_t year, unsigned month) {
    if (month < 1 || month > 12) {
        return std::nullopt;
    }
    return unique_local_time(CalendarDate{year, month, 1}, 0, 0, 0);
}

std::optional<CalendarDate> next_day(const CalendarDate& date) {
    return add_days(date, 1);
}

std::optional<CalendarDate> add_days(const CalendarDate& date, std::int64_t days) {
    using std::chrono::sys_days;
    const std::int64_t first =
        sys_days{to_ymd({static_cast<std::int32_t>(kMinYear), 1, 1})}.time_since_epoch().count();
    const std::int64_t last =
        sys_days{to_ymd({static_cast<std::int32_t>(kMaxYear), 12, 31})}.time_since_epoch().count();
    if (!date.is_valid()) {
        return std::nullopt;
    }
    const std::int64_t from = sys_days{to_ymd(date)}.time_since_epoch().count();
    // Compared as differences, so no sum can overflow.
    if (days > last - from || days < first - from) {
        return std::nullopt;
    }
    const std::chrono::year_month_day moved{sys_days{std::chrono::days{from + days}}};
    return CalendarDate{static_cast<std::int32_t>(static_cast<int>(moved.year())),
                        static_cast<unsigned>(moved.month()), static_cast<unsigned>(moved.day())};
}

std::optional<unsigned> iso_weekday(const CalendarDate& date) {
    if (!date.is_valid()) {
        return std::nullopt;
    }
    return std::chrono::weekday{std::chrono::sys_days{to_ymd(date)}}.iso_encoding();
}

std::string date_string(const CalendarDate& date) {
    if (!date.is_valid()) {
        return {};
    }
    return fmt::format("{}-{:02}-{:02}", format_year(date.year), date.month, date.day);
}

std::optional<std::string_view> holiday_name(const CalendarDate& date) {
    for (const LunarYear& lunar : kLunarYears) {
        if (lunar.year != date.year) {
            continue;
        }
        for (std::size_t i = 0; i < std::size(kLunarFestivalNames); ++i) {
            if (lunar.month_day[i][0] == date.month && lunar.month_day[i][1] == date.day) {
                return kLunarFestivalNames[i];
            }
        }
    }
    for (const FixedHoliday& fixed : kFixedHolidays) {
        if (fixed.month == date.month && fixed.day == date.day) {
            return fixed.name;
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> holiday_name(std::int64_t t) {
    const auto date = local_date(t);
    if (!date) {
        return std::nullopt;
    }
    return holiday_name(*date);
}

std::string greeting_done_key(std::string_view persona_id) {
    return fmt::format("greeting_done_{}_{}", persona_id, local_date_string(now_secs()));
}

}  // namespace orvane::util
