#include "reply/text_cleanup.h"

#include <gtest/gtest.h>

#include "support/captured_log.h"

namespace orvane::reply {
namespace {

TEST(CleanModelText, StripsLabelsMarkupNotesAndAsides) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  [轻轻叹气] 早呀～（揉了揉眼睛）  ", "早呀～"},
        {"【3月5日 07:05 · 你】\n在呢", "在呢"},
        {"好呀〔今天 07:06 · TA〕你说呢", "好呀"},
        {"第一行<br>第二行<b>!</b>", "第一行\n第二行!"},
        {"嗯（（笑）真的）好", "嗯好"},
        {"【备注】别忘了", "别忘了"},
        {"没有括号的话", "没有括号的话"},
        {"  ", ""},
    };
    for (const auto& [raw, clean] : cases) {
        EXPECT_EQ(clean_model_text(raw), clean) << raw;
    }
}

TEST(DropRepeatedFinalText, DropsOnlyWhatWasAlreadySaid) {
    struct Case {
        std::string final_text;
        std::string said;
        std::string kept;
    };
    const std::vector<Case> cases = {
        {"我去拍一张", "我去拍一张", ""},
        {"我去 拍一张\n", "我去拍一张", ""},
        {"拍一张", "我去拍一张～", ""},
        {"好　的", "好的", ""},  // full-width space
        {"我去拍一张～拍好啦你看", "我去拍一张", "我去拍一张～拍好啦你看"},
        {"在忙呢，等下说", "嗯", "在忙呢，等下说"},
        {"完全不同的话", "我去拍一张", "完全不同的话"},
        {"", "我去拍一张", ""},
        {"我去拍一张", "", "我去拍一张"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(drop_repeated_final_text(c.final_text, c.said), c.kept) << c.final_text << " / " << c.said;
    }
}

TEST(DropRepeatedFinalText, LogsTheDroppedLength) {
    test::CapturedLog log;
    EXPECT_EQ(drop_repeated_final_text("我 去拍一张", "我去拍一张"), "");
    EXPECT_EQ(log.lines_with("[tool-round] 最终文本与工具轮已发的话重复，丢弃 len=6").size(), 1u)
        << log.text();
}

}  // namespace
}  // namespace orvane::reply
