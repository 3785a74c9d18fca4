#include "reply/round_fallback.h"

#include <gtest/gtest.h>

#include "storage/records/messages.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "support/temp_store.h"

namespace orvane::reply {
namespace {

class RoundFallbackTest : public ::testing::Test {
protected:
    std::vector<storage::StoredMessage> messages() { return *store().messages().session_messages(session); }
    storage::Store& store() { return temp.store(); }

    test::TempStore temp;
    std::int64_t session = *temp.store().messages().current_session_id("dazi_xiaolu");
};

TEST_F(RoundFallbackTest, AShortBatchGetsItsCannedReplyStoredAndTheWatermarkMoves) {
    const std::vector<std::pair<InterjectionKind, std::string>> cases = {
        {0, "在呢～"}, {1, "嗯"}, {2, "哈哈"}, {3, "嗨～"}, {7, "嗨～"}};
    std::int64_t watermark = 40;
    for (const auto& [kind, reply] : cases) {
        ++watermark;
        auto bubbles = round0_fallback(store(), session, "chat_read_dazi_xiaolu", watermark, kind,
                                       "服务响应超时，再试一次？", 1234);
        ASSERT_TRUE(bubbles.has_value());
        EXPECT_EQ(*bubbles, std::vector<std::string>{reply});

        const auto stored = messages().back();
        EXPECT_EQ(stored.content, reply);
        EXPECT_EQ(stored.role, "assistant");
        EXPECT_EQ(stored.channel, "wechat");
        EXPECT_EQ(stored.kind, "text");
        EXPECT_EQ(stored.image, "");
        EXPECT_EQ(stored.extra, "");
        EXPECT_EQ(stored.created_at, 1234);
        EXPECT_EQ(store().meta().get_meta("chat_read_dazi_xiaolu"), std::to_string(watermark));
    }
}

TEST_F(RoundFallbackTest, AnyOtherBatchGetsTheFailureTextAndNothingIsStored) {
    auto bubbles = round0_fallback(store(), session, "chat_read_dazi_xiaolu", 9, std::nullopt,
                                   "连不上服务，检查一下网络再试", 1234);
    ASSERT_FALSE(bubbles.has_value());
    EXPECT_EQ(bubbles.error(), "读手机网关失败(round 0)：连不上服务，检查一下网络再试");
    EXPECT_TRUE(messages().empty());
    EXPECT_FALSE(store().meta().get_meta("chat_read_dazi_xiaolu").has_value());
}

TEST_F(RoundFallbackTest, WatermarksAreDecimalTexts) {
    for (std::int64_t value : {std::int64_t{-12}, std::int64_t{0}, std::int64_t{4031}, INT64_MAX}) {
        set_meta_i64(store(), "note_read_x", value);
        EXPECT_EQ(store().meta().get_meta("note_read_x"), std::to_string(value));
    }
}

}  // namespace
}  // namespace orvane::reply
