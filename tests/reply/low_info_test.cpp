#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "reply/low_info.h"
#include "storage/records/messages.h"

namespace orvane::reply {
namespace {

struct KindCase {
    const char* name;
    std::string text;
    std::optional<LowInfoKind> kind;
};

class InterjectionKindTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(InterjectionKindTest, ReadsTheWholeText) {
    EXPECT_EQ(interjection_kind_of_text(GetParam().text), GetParam().kind) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterjectionKindTest,
    ::testing::Values(KindCase{"TwoEmoji", "😂😂", LowInfoKind::EmotionOnly},
                      KindCase{"EmojiWithBlanks", " 😂 😂\n", LowInfoKind::EmotionOnly},
                      KindCase{"JoinedEmojiSequence", "👍\u200d\ufe0f☀", LowInfoKind::EmotionOnly},
                      KindCase{"InterjectionAndEmoji", "好👌", LowInfoKind::OneCharYesNo},
                      KindCase{"DoubleHum", "嗯嗯", LowInfoKind::OneCharYesNo},
                      KindCase{"ThreeHa", "哈哈哈", LowInfoKind::Laugh},
                      KindCase{"TwoHey", "嘿嘿", LowInfoKind::Laugh},
                      KindCase{"FiveHaIsTooLong", "哈哈哈哈哈", std::nullopt},
                      KindCase{"QuestionMarkIsNeither", "嗯?", std::nullopt},
                      KindCase{"BlankBetweenInterjectionsIsNeither", "嗯 嗯", std::nullopt},
                      KindCase{"HelloAnyCase", "HeLLo", LowInfoKind::Greeting},
                      KindCase{"HelloWithMark", "hello!", std::nullopt},
                      KindCase{"MorningGreeting", " 早上好 ", LowInfoKind::Greeting},
                      KindCase{"GreetingOfInterjections", "在吗", LowInfoKind::Greeting},
                      KindCase{"BareMorning", "早", std::nullopt},
                      KindCase{"OnlyWhiteSpace", " \u3000\n", std::nullopt},
                      KindCase{"PlainSentence", "今天好累", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InterjectionKind, NoMessageHasNoKind) {
    EXPECT_EQ(interjection_kind(nullptr), std::nullopt);
    storage::StoredMessage message;
    message.content = "嗯";
    EXPECT_EQ(interjection_kind(&message), LowInfoKind::OneCharYesNo);
}

TEST(LowInfoHint, OnlyTheInterjectionAndTheLaughCarryTheFollowUpNote) {
    const std::string_view note = "另外，如果 TA 这个「嗯/哦/哈哈」是对你刚说的一件正事的回应";
    EXPECT_TRUE(low_info_hint(LowInfoKind::OneCharYesNo).find(note) != std::string_view::npos);
    EXPECT_TRUE(low_info_hint(LowInfoKind::Laugh).find(note) != std::string_view::npos);
    EXPECT_EQ(low_info_hint(LowInfoKind::EmotionOnly).find(note), std::string_view::npos);
    EXPECT_EQ(low_info_hint(LowInfoKind::Greeting).find(note), std::string_view::npos);
}

}  // namespace
}  // namespace orvane::reply
