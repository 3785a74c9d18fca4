#include "util/history_labels.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::util {
namespace {

TEST(IsHistoryLabel, Accepted) {
    for (const char* s :
         {"TA", "你", "刚刚", "5 分钟前", "120 分钟前", "今天 07:05", "昨天 23:59", "3 天前 07:05",
          "3月5日 07:05", "12月31日 99:99", "2026年3月5日 07:05", "0001年01月001日 00:00", "刚刚 · TA",
          "今天 07:05 · 你", "3月5日 07:05 · TA", "2026年3月5日 07:05 · 你", "TA · 你", "5 分钟前 · TA"}) {
        EXPECT_TRUE(is_history_label(s)) << s;
    }
}

TEST(IsHistoryLabel, Refused) {
    for (const char* s : {"",
                          "ta",
                          "他",
                          "TA ",
                          " 你",
                          "TA · 今天 07:05",
                          "你 · 刚刚",
                          "刚刚 · 他",
                          "刚刚了",
                          "今天 7:05",
                          "今天 07:05 ",
                          "今天07:05",
                          "今天 早上",
                          "昨天 07:0５",
                          "5a 分钟前",
                          " 分钟前",
                          "-5 分钟前",
                          "５ 分钟前",
                          "3 天前 7:05",
                          "天前 07:05",
                          " 天前 07:05",
                          "x 天前 07:05",
                          "3月5日 7:05",
                          "3月5日 07:05 · TA · 你",
                          "3月5日07:05",
                          "月5日 07:05",
                          "3月日 07:05",
                          "3月5月6日 07:05",
                          "年3月5日 07:05",
                          "2026年3月5日 07:05:00",
                          "2026年2027年3月5日 07:05",
                          "3日 07:05",
                          "旁白",
                          "微笑"}) {
        EXPECT_FALSE(is_history_label(s)) << s;
    }
}

TEST(StripLeadingHistoryLabels, Table) {
    struct Case {
        std::string text;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"【3月5日 07:05 · TA】〔刚刚 · 你〕早呀", "早呀"},
        {"  【你】 早呀", " 早呀"},
        {"【旁白】〔你〕早呀", "【旁白】〔你〕早呀"},
        {"【你〕早呀", "【你〕早呀"},
        {"【你", "【你"},
        {"〔今天 07:05〕", ""},
        {"早呀【你】", "早呀【你】"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(strip_leading_history_labels(c.text), c.want) << c.text;
    }
}

TEST(StripTrailingHistoryLabels, Table) {
    struct Case {
        std::string text;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"晚安 〔今天 23:00 · 你〕", "晚安 "},
        {"晚安〔刚刚 · 你〕\n 〔刚刚 · TA〕好呀", "晚安"},
        {"晚安〔今天 23:00 · 你〕TA：明天见", "晚安"},
        {"晚安〔笑〕", "晚安〔笑〕"},
        {"晚安〔刚刚〕后面〔笑〕", "晚安〔刚刚〕后面〔笑〕"},
        {"晚安〕", "晚安〕"},
        {"〔你〕", ""},
        {"晚安【你】", "晚安【你】"},
        {"晚安  \n", "晚安  \n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(strip_trailing_history_labels(c.text), c.want) << c.text;
    }
}

TEST(StripSquareBrackets, Table) {
    EXPECT_EQ(strip_square_brackets("a[b[c]d]e"), "ade");
    EXPECT_EQ(strip_square_brackets("好的]呀"), "好的呀");
    EXPECT_EQ(strip_square_brackets("好的[笑"), "好的");
    EXPECT_EQ(strip_square_brackets("[笑]好的 [动作：挥手] 呀"), "好的  呀");
    EXPECT_EQ(strip_square_brackets("（笑）【注】"), "（笑）【注】");
}

TEST(StripStageDirections, Table) {
    struct Case {
        std::string text;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"好呀（笑）", "好呀"},
        {"好(轻声【小声】说)呀", "好呀"},
        {"好<叹气]的〔停顿）呀", "好的呀"},
        {" (笑) 好 [摸头] 呀", "  好  呀"},
        {"好的（笑", "好的（笑"},
        {"好(a)的(b", "好的(b"},
        {"(a(b)好", "(a(b)好"},
        {"好的）呀>", "好的）呀>"},
        {"a) (b)", "a) "},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(strip_stage_directions(c.text), c.want) << c.text;
    }
}

TEST(HistoryCleaning, FullChainIsIdempotent) {
    const auto clean = [](std::string_view s) {
        return strip_stage_directions(
            strip_square_brackets(strip_trailing_history_labels(strip_leading_history_labels(s))));
    };
    const std::string once =
        clean("【今天 08:00 · 你】早呀（伸懒腰）[动作] 今天也要加油！〔今天 08:01 · TA〕嗯");
    EXPECT_EQ(once, "早呀 今天也要加油！");
    EXPECT_EQ(clean(once), once);
}

}  // namespace
}  // namespace orvane::util
