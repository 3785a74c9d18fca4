#include <gtest/gtest.h>

#include "character/block_state.h"
#include "character/emotion.h"
#include "character/notify_gate.h"
#include "storage/store_meta.h"
#include "support/captured_log.h"
#include "support/recording_notifier.h"
#include "support/temp_store.h"
#include "util/clock.h"

namespace orvane::character {
namespace {

constexpr std::int64_t kNow = 1'780'000'000;

class NotifyGate : public ::testing::Test {
protected:
    ~NotifyGate() override { set_chat_viewing(false); }

    void willingness(float value) {
        EmotionalState state = default_emotional_state(kNow);
        state.willingness = value;
        save_emotion_state(state, temp.store(), "p");
    }
    void block() {
        ASSERT_TRUE(temp.store().meta().set_meta(block_meta_key("p"), block_state_json({true, "烦", kNow})));
    }
    // Passes the words through the gate; the one log line it wrote.
    std::string gate(std::string_view body = "晚安呀") {
        test::CapturedLog log;
        notify_gate(&notifier, temp.store(), "p", "小满", body);
        auto lines = log.lines_with("[notify]");
        EXPECT_EQ(lines.size(), 1u) << log.text();
        return lines.empty() ? std::string() : lines.front().text;
    }

    util::ScopedNow now{kNow};
    test::TempStore temp;
    test::RecordingNotifier notifier;
};

TEST_F(NotifyGate, WillingnessDecidesAtThirtyAndNamesAngerFromTen) {
    const struct {
        float willingness;
        const char* line;
        bool shown;
    } cases[] = {
        {30.0F, "[notify] 系统通知: 小满 len=3", true},
        {29.9F, "[notify] 情绪抑制（Angry），不通知: 小满 len=3", false},
        {10.0F, "[notify] 情绪抑制（Angry），不通知: 小满 len=3", false},
        {9.9F, "[notify] 情绪抑制（Reject），不通知: 小满 len=3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.willingness);
        const std::size_t before = notifier.shown().size();
        willingness(c.willingness);
        EXPECT_EQ(gate(), c.line);
        EXPECT_EQ(notifier.shown().size(), before + (c.shown ? 1 : 0));
    }
    ASSERT_EQ(notifier.shown().size(), 1u);
    EXPECT_EQ(notifier.shown()[0], (test::RecordingNotifier::Shown{"小满", "晚安呀"}));
}

TEST_F(NotifyGate, TheBlockComesFirstAndTheViewingFlagLast) {
    block();
    willingness(5);
    set_chat_viewing(true);
    EXPECT_EQ(gate(), "[notify] 拉黑态，不通知: 小满 len=3");

    save_block_state(temp.store(), "p");
    EXPECT_EQ(gate(), "[notify] 情绪抑制（Reject），不通知: 小满 len=3");

    willingness(80);
    EXPECT_EQ(gate("a😀b"), "[notify] 用户正看着会话页，跳过系统通知: 小满 len=3");
    EXPECT_TRUE(notifier.shown().empty());

    set_chat_viewing(false);
    EXPECT_EQ(gate(), "[notify] 系统通知: 小满 len=3");
    EXPECT_EQ(notifier.shown().size(), 1u);
}

}  // namespace
}  // namespace orvane::character
