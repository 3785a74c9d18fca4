#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "reply/tool_round_text.h"
#include "storage/store_messages.h"
#include "support/recording_notifier.h"
#include "support/tool_harness.h"
#include "util/clock.h"
#include "util/random.h"

namespace orvane::reply {
namespace {

using std::chrono::milliseconds;

class ToolRoundTextTest : public ::testing::Test {
protected:
    ToolRoundTextTest() { app.notifier = &notifier; }

    std::string say(std::string_view text, std::optional<std::int64_t> reply_time) {
        const SayTarget target{app, h.store(), h.persona.id, h.persona.name, session()};
        return send_tool_round_text(target, text, reply_time,
                                    [this](milliseconds d) { pauses.push_back(d); });
    }
    std::int64_t session() { return h.store().messages().current_session_id(h.persona.id).value(); }
    std::vector<storage::StoredMessage> rows() {
        return h.store().messages().session_messages(session()).value();
    }

    test::ToolHarness h;
    test::RecordingNotifier notifier;
    tools::ToolApp app = h.app();
    std::vector<milliseconds> pauses;
};

TEST_F(ToolRoundTextTest, ATextCleanedAwayShowsNothing) {
    EXPECT_EQ(say("（笑）", 100), "");
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(h.pages.events().empty());
    EXPECT_TRUE(notifier.shown().empty());
    EXPECT_TRUE(pauses.empty());
}

TEST_F(ToolRoundTextTest, EachLineIsStoredNotifiedShownAndPaced) {
    util::ScopedRandom random([] { return 0.999; });
    EXPECT_EQ(say("等我一下\n马上拍给你", 1'700'000'100), "等我一下\n马上拍给你");

    const auto stored = rows();
    ASSERT_EQ(stored.size(), 2u);
    for (const auto& row : stored) {
        EXPECT_EQ(row.role, "assistant");
        EXPECT_EQ(row.channel, "wechat");
        EXPECT_EQ(row.kind, "text");
        EXPECT_EQ(row.created_at, 1'700'000'100);
    }
    const auto says = h.pages.events_named("companion-say");
    ASSERT_EQ(says.size(), 2u);
    EXPECT_EQ(says[1].payload["kind"], "message");
    EXPECT_EQ(says[1].payload["text"], "马上拍给你");
    EXPECT_EQ(says[1].payload["msg_id"], stored[1].id);
    EXPECT_EQ(says[1].payload["msg_kind"], "text");
    EXPECT_EQ(notifier.shown().size(), 2u);
    EXPECT_EQ(pauses, (std::vector<milliseconds>{milliseconds(999), milliseconds(999)}));
}

TEST_F(ToolRoundTextTest, WithoutAReplyTimeEachRowHasItsInsertTime) {
    util::ScopedNow now(1'700'000'500);
    (void)say("好", std::nullopt);
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].created_at, 1'700'000'500);
}

}  // namespace
}  // namespace orvane::reply
