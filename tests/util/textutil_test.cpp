#include "util/textutil.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/random.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_tz.h"

namespace orvane::util {
namespace {

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86400;

using test::ScopedTz;

// A wall-clock time read as UTC, shifted by the zone's offset in hours.
std::int64_t at(int year, int month, int day, int hour, int minute, int utc_offset_hours, int second = 0) {
    return test::utc(year, month, day, hour, minute, second) - utc_offset_hours * kHour;
}

std::int64_t shanghai(int year, int month, int day, int hour, int minute, int second = 0) {
    return at(year, month, day, hour, minute, 8, second);
}

constexpr std::int64_t kFarFuture = std::numeric_limits<std::int64_t>::max();

// ---- Clock and random ----

TEST(Clock, OverrideIsScopedAndNested) {
    const std::int64_t real = now_secs();
    EXPECT_LE(std::abs(real - static_cast<std::int64_t>(std::time(nullptr))), 2);
    {
        ScopedNow outer(1000);
        EXPECT_EQ(now_secs(), 1000);
        {
            ScopedNow inner(2000);
            EXPECT_EQ(now_secs(), 2000);
            inner.set(-5);
            EXPECT_EQ(now_secs(), -5);
        }
        EXPECT_EQ(now_secs(), 1000);
    }
    EXPECT_FALSE(now_override().has_value());
    EXPECT_GE(now_secs(), real);
}

TEST(Random, StaysInUnitIntervalAndVaries) {
    std::vector<double> values;
    for (int i = 0; i < 1000; ++i) {
        const double u = random_unit();
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
        values.push_back(u);
    }
    std::sort(values.begin(), values.end());
    EXPECT_EQ(std::unique(values.begin(), values.end()), values.end());
    EXPECT_LT(values.front(), 0.1);
    EXPECT_GT(values.back(), 0.9);
}

TEST(Random, OverrideSuppliesValuesUntilCleared) {
    {
        std::vector<double> script{0.25, 0.75};
        std::size_t next = 0;
        ScopedRandom pinned([&] { return script[next++ % script.size()]; });
        EXPECT_EQ(random_unit(), 0.25);
        EXPECT_EQ(random_unit(), 0.75);
        EXPECT_EQ(random_unit(), 0.25);
    }
    const double a = random_unit();
    const double b = random_unit();
    EXPECT_NE(a, b);
}

// ---- Texts ----

TEST(WhiteSpace, ExactlyTheUnicodeSet) {
    for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028,
                       0x2029, 0x202F, 0x205F, 0x3000}) {
        EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
    }
    for (char32_t c : {0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x180E, 0x200B, 0x2027, 0x2060, 0x3001, 0xFEFF}) {
        EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
    }
    EXPECT_EQ(trim_white_space("\u3000\u00a0 a b\r\n\u2029"), "a b");
    EXPECT_EQ(trim_white_space_start("\t a "), "a ");
    EXPECT_EQ(trim_white_space_end(" a \t"), " a");
    EXPECT_EQ(trim_white_space(" \u200b "), "\u200b");
}

// Only what shows nothing goes, and only at the ends: an emoji keeps its
// joiners, its variation selector and its tags.
TEST(TrimBlank, Table) {
    const struct {
        const char* text;
        const char* kept;
    } cases[] = {
        {"\u200bA5\u200b", "A5"},
        {"\ufeff\u2060 \u00ad\u200e你好\u202e\u3164\u3000", "你好"},
        {"\u200b\ufeff\u2060", ""},
        {"\u200d\ufe0f\u200d", ""},
        {" \ufe0f", ""},
        {"\ufe0f👍", "👍"},
        {"❤️", "❤️"},
        {"a\u200bb", "a\u200bb"},
        {"\u200b👨‍👩‍👧\u200b", "👨‍👩‍👧"},
        {"🏴󠁧󠁢󠁳󠁣󠁴󠁿\u2060", "🏴󠁧󠁢󠁳󠁣󠁴󠁿"},
        {"1️⃣ ", "1️⃣"},
        {" e\u0301 ", "e\u0301"},
        {"\xff", "\xff"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_blank(c.text), c.kept) << c.text;
    }
    for (char32_t c : {0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF, 0xFE0F, 0xE0020, 0x180E, 0x3164, 0x20}) {
        EXPECT_TRUE(is_blank_char(c)) << std::hex << static_cast<std::uint32_t>(c);
    }
    for (char32_t c : {0x61, 0x5B57, 0x2800, 0x1F600, 0x0301, 0xFFFD}) {
        EXPECT_FALSE(is_blank_char(c)) << std::hex << static_cast<std::uint32_t>(c);
    }
}

TEST(ClipText, Table) {
    struct Case {
        std::string text;
        std::size_t n;
        std::string want;
    };
    const std::vector<Case> cases = {
        {" \n hi \t\r\n there \n", 10, "hi there"},
        {"hello world", 11, "hello world"},
        {"hello world", 10, "hello worl…"},
        {"abc", 0, "…"},
        {"", 0, ""},
        {" \n\u3000", 0, ""},
        {"你好世界", 2, "你好…"},
        {"你好世界", 4, "你好世界"},
        {"a\u3000\u00a0b\u2028c", 5, "a b c"},
        {"a\u200bb", 3, "a\u200bb"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(clip_text(c.text, c.n), c.want) << c.text << " / " << c.n;
    }
}

TEST(CompactText, DropsWhiteSpaceAndPunctuation) {
    EXPECT_EQ(compact_text("（你好）…！"), "你好");
    EXPECT_EQ(compact_text(" 「早」『安』(a) — b,c.d!e?f~g；h;i：j、k～l "), "早安abcdefghijkl");
    EXPECT_EQ(compact_text("x\u3000y\nz"), "xyz");
    EXPECT_EQ(compact_text("【注】"), "【注】");
}

TEST(CharBigrams, Table) {
    using Set = std::set<CharBigram>;
    EXPECT_EQ(char_bigrams("你好，好"), (Set{{U'你', U'好'}, {U'好', U'好'}}));
    EXPECT_EQ(char_bigrams("你"), Set{});
    EXPECT_EQ(char_bigrams(""), Set{});
    EXPECT_EQ(char_bigrams("，。 a ！"), Set{});
    EXPECT_EQ(char_bigrams("abab"), (Set{{U'a', U'b'}, {U'b', U'a'}}));
    // Set B's brackets are not in set A and stay.
    EXPECT_EQ(char_bigrams("a（b"), (Set{{U'a', U'（'}, {U'（', U'b'}}));
}

TEST(IsDigitString, Table) {
    EXPECT_FALSE(is_digit_string(""));
    EXPECT_TRUE(is_digit_string("0"));
    EXPECT_TRUE(is_digit_string("0123456789"));
    EXPECT_FALSE(is_digit_string("１"));
    EXPECT_FALSE(is_digit_string("12a"));
    EXPECT_FALSE(is_digit_string(" 1"));
    EXPECT_FALSE(is_digit_string("-1"));
}

// ---- Local dates and labels ----

TEST(LocalDates, FormatsInShanghai) {
    ScopedTz tz("Asia/Shanghai");
    const std::int64_t t = shanghai(2026, 3, 5, 7, 5);
    EXPECT_EQ(local_date_string(t), "2026-03-05");
    EXPECT_EQ(format_month_day_time(t), "03-05 07:05");
    // 23:30 UTC is already the next day in Shanghai.
    EXPECT_EQ(local_date_string(at(2026, 12, 31, 23, 30, 0)), "2027-01-01");
    EXPECT_EQ(local_date(t), (CalendarDate{2026, 3, 5}));
    EXPECT_EQ(local_date_string(shanghai(987, 6, 5, 0, 0)), "0987-06-05");
}

TEST(LocalDates, ZoneChangesAreSeen) {
    const std::int64_t t = at(2026, 3, 5, 2, 0, 0);
    {
        ScopedTz tz("Asia/Shanghai");
        EXPECT_EQ(local_date_string(t), "2026-03-05");
    }
    {
        ScopedTz tz("America/New_York");
        EXPECT_EQ(local_date_string(t), "2026-03-04");
    }
}

TEST(LocalDates, OutOfRangeGivesEmptyTexts) {
    ScopedTz tz("Asia/Shanghai");
    const std::int64_t now = shanghai(2026, 3, 5, 7, 5);
    for (std::int64_t t :
         {kFarFuture, std::numeric_limits<std::int64_t>::min(), shanghai(40000, 1, 1, 0, 0)}) {
        EXPECT_EQ(local_date_string(t), "");
        EXPECT_EQ(format_month_day_time(t), "");
        EXPECT_EQ(local_time_line(t), "");
        EXPECT_EQ(date_time_label(t, now), "");
        EXPECT_EQ(date_time_label(now, t), "");
        EXPECT_FALSE(local_date(t).has_value());
        EXPECT_FALSE(holiday_name(t).has_value());
    }
}

TEST(DateTimeLabel, CarriesTheYearOnlyForOtherYears) {
    ScopedTz tz("Asia/Shanghai");
    const std::int64_t now = shanghai(2026, 3, 5, 12, 0);
    EXPECT_EQ(date_time_label(shanghai(2026, 1, 2, 7, 5), now), "1月2日 07:05");
    EXPECT_EQ(date_time_label(shanghai(2025, 12, 31, 23, 59), now), "2025年12月31日 23:59");
    EXPECT_EQ(date_time_label(shanghai(2026, 1, 1, 0, 0), shanghai(2025, 12, 31, 23, 59)),
              "2026年1月1日 00:00");
}

TEST(LocalTimeLine, PartOfDayBoundaries) {
    ScopedTz tz("Asia/Shanghai");
    struct Case {
        int hour, minute, second;
        const char* part;
    };
    const std::vector<Case> cases = {
        {0, 0, 0, "凌晨"},  {4, 59, 59, "凌晨"},  {5, 0, 0, "早上"},  {8, 59, 59, "早上"},
        {9, 0, 0, "上午"},  {11, 59, 59, "上午"}, {12, 0, 0, "中午"}, {12, 59, 59, "中午"},
        {13, 0, 0, "下午"}, {16, 59, 59, "下午"}, {17, 0, 0, "傍晚"}, {18, 59, 59, "傍晚"},
        {19, 0, 0, "晚上"}, {22, 59, 59, "晚上"}, {23, 0, 0, "午夜"}, {23, 59, 59, "午夜"},
    };
    for (const Case& c : cases) {
        const std::string line = local_time_line(shanghai(2026, 3, 5, c.hour, c.minute, c.second));
        const std::string want = std::string("2026年3月5日（周四）") + c.part;
        EXPECT_EQ(line.substr(0, want.size()), want) << c.hour << ":" << c.minute;
    }
    EXPECT_EQ(local_time_line(shanghai(2026, 3, 8, 4, 59)), "2026年3月8日（周日）凌晨 04:59");
    EXPECT_EQ(local_time_line(shanghai(2026, 3, 9, 12, 0)), "2026年3月9日（周一）中午 12:00");
}

TEST(DayLabel, Table) {
    ScopedTz tz("Asia/Shanghai");
    ScopedNow now(shanghai(2026, 3, 5, 12, 0));  // a Thursday
    struct Case {
        std::int64_t t;
        const char* want;
    };
    const std::vector<Case> cases = {
        {shanghai(2026, 3, 5, 18, 30), "18点30分"}, {shanghai(2026, 3, 5, 7, 5), "7点05分"},
        {shanghai(2026, 3, 4, 23, 0), "23点00分"},  {shanghai(2025, 1, 1, 9, 0), "9点00分"},
        {shanghai(2026, 3, 6, 0, 0), "明天"},       {shanghai(2026, 3, 6, 23, 59), "明天"},
        {shanghai(2026, 3, 7, 0, 0), "周六"},       {shanghai(2026, 3, 8, 10, 0), "周日"},
        {shanghai(2026, 3, 11, 23, 59), "周三"},    {shanghai(2026, 3, 12, 0, 0), "3月12日"},
        {shanghai(2027, 1, 2, 8, 0), "1月2日"},     {kFarFuture, "过几天"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(day_label(c.t), c.want) << c.t;
    }
}

TEST(GreetingDoneKey, UsesTodaysLocalDate) {
    ScopedTz tz("Asia/Shanghai");
    ScopedNow now(at(2026, 3, 4, 16, 30, 0));  // 00:30 on the 5th in Shanghai
    EXPECT_EQ(greeting_done_key("xiaoyu"), "greeting_done_xiaoyu_2026-03-05");
}

// ---- Unique local times ----

TEST(UniqueLocalTime, SkippedAndRepeatedHoursInNewYork) {
    ScopedTz tz("America/New_York");
    // 2026: clocks go forward on 8 March at 02:00 and back on 1 November at 02:00.
    EXPECT_FALSE(unique_local_time({2026, 3, 8}, 2, 30, 0).has_value());
    EXPECT_FALSE(unique_local_time({2026, 3, 8}, 2, 0, 0).has_value());
    EXPECT_EQ(unique_local_time({2026, 3, 8}, 1, 59, 59), at(2026, 3, 8, 1, 59, -5, 59));
    EXPECT_EQ(unique_local_time({2026, 3, 8}, 3, 0, 0), at(2026, 3, 8, 3, 0, -4));
    EXPECT_FALSE(unique_local_time({2026, 11, 1}, 1, 30, 0).has_value());
    EXPECT_FALSE(unique_local_time({2026, 11, 1}, 1, 0, 0).has_value());
    EXPECT_EQ(unique_local_time({2026, 11, 1}, 0, 59, 59), at(2026, 11, 1, 0, 59, -4, 59));
    EXPECT_EQ(unique_local_time({2026, 11, 1}, 2, 0, 0), at(2026, 11, 1, 2, 0, -5));
    EXPECT_EQ(unique_local_time({2026, 7, 1}, 12, 0, 0), at(2026, 7, 1, 12, 0, -4));
    EXPECT_EQ(unique_local_time({2026, 1, 15}, 12, 0, 0), at(2026, 1, 15, 12, 0, -5));
}

TEST(UniqueLocalTime, SkippedAndRepeatedHoursInBerlin) {
    ScopedTz tz("Europe/Berlin");
    EXPECT_FALSE(unique_local_time({2026, 3, 29}, 2, 30, 0).has_value());
    EXPECT_FALSE(unique_local_time({2026, 10, 25}, 2, 30, 0).has_value());
    EXPECT_EQ(unique_local_time({2026, 10, 25}, 3, 0, 0), at(2026, 10, 25, 3, 0, 1));
}

TEST(UniqueLocalTime, RefusesInvalidFields) {
    ScopedTz tz("Asia/Shanghai");
    EXPECT_FALSE(unique_local_time({2026, 2, 29}, 12, 0, 0).has_value());
    EXPECT_FALSE(unique_local_time({2026, 13, 1}, 12, 0, 0).has_value());
    EXPECT_FALSE(unique_local_time({2026, 3, 5}, 24, 0, 0).has_value());
    EXPECT_FALSE(unique_local_time({2026, 3, 5}, 12, 60, 0).has_value());
    EXPECT_FALSE(unique_local_time({2026, 3, 5}, 12, 0, 60).has_value());
    EXPECT_EQ(unique_local_time({2028, 2, 29}, 12, 0, 0), shanghai(2028, 2, 29, 12, 0));
    // Shanghai kept summer time from 1986 to 1991.
    EXPECT_FALSE(unique_local_time({1986, 5, 4}, 2, 30, 0).has_value());
}

TEST(EarliestLocalTime, TakesTheFirstOfARepeatedTime) {
    ScopedTz tz("America/New_York");
    EXPECT_EQ(earliest_local_time({2026, 11, 1}, 1, 30, 0), at(2026, 11, 1, 1, 30, -4));
    EXPECT_FALSE(earliest_local_time({2026, 3, 8}, 2, 30, 0).has_value());
    EXPECT_EQ(earliest_local_time({2026, 7, 1}, 0, 0, 0), at(2026, 7, 1, 0, 0, -4));
    EXPECT_FALSE(earliest_local_time({2026, 2, 30}, 0, 0, 0).has_value());
    EXPECT_FALSE(earliest_local_time({2026, 3, 5}, 24, 0, 0).has_value());
}

TEST(MonthStartSecs, Table) {
    ScopedTz tz("Asia/Shanghai");
    EXPECT_EQ(month_start_secs(2026, 3), shanghai(2026, 3, 1, 0, 0));
    EXPECT_EQ(month_start_secs(2026, 12), shanghai(2026, 12, 1, 0, 0));
    EXPECT_EQ(month_start_secs(1970, 1), -8 * kHour);
    EXPECT_FALSE(month_start_secs(2026, 0).has_value());
    EXPECT_FALSE(month_start_secs(2026, 13).has_value());
    EXPECT_FALSE(month_start_secs(std::numeric_limits<std::int32_t>::max(), 1).has_value());
    EXPECT_FALSE(month_start_secs(std::numeric_limits<std::int32_t>::min(), 1).has_value());
}

TEST(AddDays, CrossesMonthsYearsAndLeapDaysBothWaysAndStopsAtTheRange) {
    EXPECT_EQ(add_days({2026, 3, 1}, -1), (CalendarDate{2026, 2, 28}));
    EXPECT_EQ(add_days({2028, 3, 1}, -1), (CalendarDate{2028, 2, 29}));
    EXPECT_EQ(add_days({2027, 1, 1}, -400), (CalendarDate{2025, 11, 27}));
    EXPECT_EQ(add_days({2026, 12, 31}, 1), (CalendarDate{2027, 1, 1}));
    EXPECT_EQ(add_days({2026, 5, 5}, 0), (CalendarDate{2026, 5, 5}));
    EXPECT_FALSE(add_days({-32767, 1, 1}, -1).has_value());
    EXPECT_FALSE(add_days({2026, 1, 1}, std::numeric_limits<std::int64_t>::min()).has_value());
    EXPECT_FALSE(add_days({2026, 1, 1}, std::numeric_limits<std::int64_t>::max()).has_value());
    EXPECT_FALSE(add_days({2026, 2, 30}, 1).has_value());
}

TEST(DateString, PadsLikeTheLocalDateText) {
    EXPECT_EQ(date_string({2026, 3, 5}), "2026-03-05");
    EXPECT_EQ(date_string({987, 12, 1}), "0987-12-01");
    EXPECT_EQ(date_string({2026, 2, 30}), "");
}

TEST(NextDay, Table) {
    EXPECT_EQ(next_day({2026, 3, 5}), (CalendarDate{2026, 3, 6}));
    EXPECT_EQ(next_day({2026, 1, 31}), (CalendarDate{2026, 2, 1}));
    EXPECT_EQ(next_day({2027, 2, 28}), (CalendarDate{2027, 3, 1}));
    EXPECT_EQ(next_day({2028, 2, 28}), (CalendarDate{2028, 2, 29}));
    EXPECT_EQ(next_day({2100, 2, 28}), (CalendarDate{2100, 3, 1}));
    EXPECT_EQ(next_day({2026, 12, 31}), (CalendarDate{2027, 1, 1}));
    EXPECT_FALSE(next_day({2026, 2, 30}).has_value());
    EXPECT_FALSE(next_day({32767, 12, 31}).has_value());
}

// ---- Reading date-times ----

TEST(ParseDatetime, AcceptedShapes) {
    ScopedTz tz("Asia/Shanghai");
    const std::int64_t now = shanghai(2026, 3, 5, 8, 0);
    struct Case {
        const char* text;
        std::int64_t want;
    };
    const std::vector<Case> cases = {
        {"2026-03-05T07:05", shanghai(2026, 3, 5, 7, 5)},
        {"2026-03-05 07:05", shanghai(2026, 3, 5, 7, 5)},
        {"2026-03-05T07:05:30", shanghai(2026, 3, 5, 7, 5, 30)},
        {"2026-03-05 07:05:30", shanghai(2026, 3, 5, 7, 5, 30)},
        {"2026/03/05 07:05", shanghai(2026, 3, 5, 7, 5)},
        {"2026-3-5 7:05", shanghai(2026, 3, 5, 7, 5)},
        {" \t2026-12-24 20:00\r\n", shanghai(2026, 12, 24, 20, 0)},
        {"2026-03-09", shanghai(2026, 3, 9, 9, 0)},
        {"2026/03/09", shanghai(2026, 3, 9, 9, 0)},
        {"90m", now + 5400},
        {"+90m", now + 5400},
        {"1m", now + 60},
        {"999m", now + 999 * 60},
        {"2h", now + 2 * kHour},
        {"3d", now + 3 * kDay},
        {"007d", now + 7 * kDay},
        {"9:30", shanghai(2026, 3, 5, 9, 30)},
        {"23:59", shanghai(2026, 3, 5, 23, 59)},
        {"7:05", shanghai(2026, 3, 6, 7, 5)},
        {"07:05", shanghai(2026, 3, 6, 7, 5)},
        {"0:00", shanghai(2026, 3, 6, 0, 0)},
        {"8:00", shanghai(2026, 3, 6, 8, 0)},  // equal to now: tomorrow
        {"8:01", shanghai(2026, 3, 5, 8, 1)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_datetime(c.text, now), c.want) << c.text;
    }
}

TEST(ParseDatetime, RefusedShapes) {
    ScopedTz tz("Asia/Shanghai");
    const std::int64_t now = shanghai(2026, 3, 5, 8, 0);
    for (const char* text : {"",
                             "  \n",
                             "0m",
                             "0d",
                             "1000m",
                             "-5m",
                             "-0h",
                             "5 m",
                             "m",
                             "+m",
                             "5x",
                             "5M",
                             "5D",
                             "1.5h",
                             "99999999999999999999999m",
                             "24:00",
                             "7:60",
                             "7:5",
                             "007:05",
                             "07:05:00",
                             ":05",
                             "７:05",
                             "2026-02-30 07:00",
                             "2026-02-30",
                             "2026-13-01",
                             "2026/03/05T07:05",
                             "2026/03/05 07:05:30",
                             "2026-03-05 07:05 later",
                             "2026-03-05T",
                             "tomorrow",
                             "明天"}) {
        EXPECT_FALSE(parse_datetime(text, now).has_value()) << text;
    }
}

TEST(ParseDatetime, DaylightSavingInNewYork) {
    ScopedTz tz("America/New_York");
    const std::int64_t saturday = at(2026, 3, 7, 10, 0, -5);
    EXPECT_FALSE(parse_datetime("2026-03-08 02:30", saturday).has_value());
    EXPECT_FALSE(parse_datetime("2026-11-01 01:30", saturday).has_value());
    EXPECT_EQ(parse_datetime("2026-11-01 00:30", saturday), at(2026, 11, 1, 0, 30, -4));
    EXPECT_EQ(parse_datetime("2026-03-08", saturday), at(2026, 3, 8, 9, 0, -4));
    // 02:30 has passed today and does not exist tomorrow.
    EXPECT_FALSE(parse_datetime("2:30", saturday).has_value());
    EXPECT_EQ(parse_datetime("3:30", saturday), at(2026, 3, 8, 3, 30, -4));
    // Relative times count real seconds across the change.
    EXPECT_EQ(parse_datetime("1d", saturday), saturday + kDay);
}

// ---- Festivals ----

TEST(HolidayName, Table) {
    struct Case {
        CalendarDate date;
        const char* want;  // nullptr: none
    };
    const std::vector<Case> cases = {
        {{2026, 2, 16}, "除夕"},    {{2026, 2, 17}, "春节"},    {{2026, 3, 3}, "元宵节"},
        {{2026, 6, 19}, "端午节"},  {{2026, 8, 19}, "七夕"},    {{2026, 9, 25}, "中秋节"},
        {{2027, 2, 6}, "春节"},     {{2027, 2, 5}, "除夕"},     {{2027, 9, 15}, "中秋节"},
        {{2028, 1, 25}, "除夕"},    {{2028, 10, 3}, "中秋节"},  {{2028, 10, 1}, "国庆"},
        {{2026, 1, 1}, "元旦"},     {{2026, 2, 14}, "情人节"},  {{2026, 4, 1}, "愚人节"},
        {{2026, 5, 1}, "五一"},     {{2026, 6, 1}, "六一"},     {{2026, 10, 31}, "万圣节"},
        {{2026, 12, 25}, "圣诞节"}, {{2026, 12, 31}, "跨年夜"}, {{2029, 12, 25}, "圣诞节"},
        {{2029, 2, 13}, nullptr},   {{2025, 1, 29}, nullptr},   {{2027, 2, 17}, nullptr},
        {{2026, 3, 5}, nullptr},    {{2026, 2, 15}, nullptr},
    };
    for (const Case& c : cases) {
        const auto name = holiday_name(c.date);
        if (c.want == nullptr) {
            EXPECT_FALSE(name.has_value()) << c.date.year << "-" << c.date.month << "-" << c.date.day;
        } else {
            EXPECT_EQ(name, c.want) << c.date.year << "-" << c.date.month << "-" << c.date.day;
        }
    }
}

TEST(HolidayName, UsesTheLocalDate) {
    ScopedTz tz("Asia/Shanghai");
    // 16:30 UTC on New Year's Eve is 00:30 on the first day of spring in Shanghai.
    EXPECT_EQ(holiday_name(at(2026, 2, 16, 16, 30, 0)), "春节");
    EXPECT_EQ(holiday_name(at(2026, 2, 16, 15, 30, 0)), "除夕");
}

}  // namespace
}  // namespace orvane::util
