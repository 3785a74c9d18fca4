#include "reply/model_turn.h"

#include <gtest/gtest.h>

#include "support/captured_log.h"
#include "support/tool_harness.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/textutil.h"

namespace orvane::reply {
namespace {

using test::FakeReply;

const std::vector<std::string> kContextMembers = {
    "activity_is_fact",
    "activity_screen",
    "avatar_changed",
    "body_block",
    "character_memories",
    "done_promises",
    "economy_injection",
    "emotion_lines",
    "extra_volatile",
    "face_engine_ready",
    "faint_memories",
    "far_promises",
    "festival",
    "goals",
    "has_economy",
    "hour",
    "illness_block",
    "in_bootstrap",
    "just_replied",
    "no_user_round",
    "now_activity",
    "now_ts",
    "offchat_brief",
    "pad_hint",
    "perception",
    "photo_failed",
    "plan_context",
    "promises",
    "query",
    "redpacket_recent",
    "return_gap",
    "takes_commission",
    "trip_mode",
    "unread_notes",
    "user_events",
    "user_profile_digest",
    "user_recent_lines",
};

std::vector<std::string> keys_as_written(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) {
        keys.push_back(key);
    }
    return keys;
}

class ModelTurnTest : public ::testing::Test {
protected:
    ModelTurnTest() { util::set_now_override(kNow); }
    ~ModelTurnTest() override { util::set_now_override(std::nullopt); }

    // The one /v1/chat body as the gateway received it, members in the order written.
    nlohmann::ordered_json sent_body() {
        auto sent = h.fake.requests_to("/v1/chat");
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json::parse(sent.back().body);
    }
    util::Result<ChatTurn, ChatTurnError> turn(const ChatTurnRequest& request) {
        return request_chat_turn(h.gateway, request);
    }

    static constexpr std::int64_t kNow = 1'800'000'000;
    test::ToolHarness h;
    ContextFacts facts;
    std::vector<nlohmann::json> history = {{{"role", "user"}, {"content", "在吗"}}};
};

TEST_F(ModelTurnTest, ChatRoundBodyIsSortedCarriesEveryContextMemberAndNoToolList) {
    h.fake.on("/v1/chat", FakeReply::json({{"content", "嗯"}}));
    facts.perception = "";
    facts.user_events = {{"周五面试", true}};
    facts.has_memories = true;
    ASSERT_TRUE(turn({.persona_id = "human_xiaolu",
                      .facts = facts,
                      .history = history,
                      .message = "【现在】周六 21:05",
                      .perception = "  看到一张猫的照片 ",
                      .batch = true})
                    .has_value());

    const auto body = sent_body();
    EXPECT_EQ(keys_as_written(body),
              (std::vector<std::string>{"batch", "context", "history", "message", "note_block", "perception",
                                        "persona_id", "scene", "unread_ids"}));
    const auto& context = body["context"];
    EXPECT_EQ(keys_as_written(context), kContextMembers);
    EXPECT_EQ(body["scene"], "chat");
    EXPECT_EQ(body["persona_id"], "xiaolu");
    EXPECT_EQ(body["message"], "");
    EXPECT_EQ(body["unread_ids"], nlohmann::ordered_json::array());
    EXPECT_EQ(body["batch"], true);
    EXPECT_EQ(body["perception"], "看到一张猫的照片");
    EXPECT_EQ(body["history"], nlohmann::ordered_json(history));
    EXPECT_TRUE(context["hour"].is_null());
    EXPECT_EQ(context["perception"], "");
    EXPECT_EQ(context["in_bootstrap"], true);
    EXPECT_EQ(context["now_ts"], kNow);
    EXPECT_EQ(context["user_events"].dump(), R"([{"asked":true,"line":"周五面试"}])");
}

TEST_F(ModelTurnTest, NoteAndPromiseRoundBodies) {
    h.fake.on("/v1/chat", FakeReply::json({{"content", "好"}}));
    facts.hour = 0;
    facts.perception = "  ";
    const std::vector<nlohmann::json> none;
    ASSERT_TRUE(turn({.persona_id = "dazi_xiaolu",
                      .facts = facts,
                      .history = none,
                      .note_block = "TA 留的纸条：早点睡",
                      .quote = std::string(" \n "),
                      .note_scene = true})
                    .has_value());
    auto body = sent_body();
    EXPECT_EQ(keys_as_written(body), (std::vector<std::string>{"batch", "context", "history", "message",
                                                               "note_block", "persona_id", "scene"}));
    EXPECT_EQ(body["scene"], "note");
    EXPECT_EQ(body["persona_id"], "dazi_xiaolu");
    EXPECT_EQ(body["note_block"], "TA 留的纸条：早点睡");
    EXPECT_EQ(body["batch"], false);
    EXPECT_EQ(body["context"]["hour"], 0);
    EXPECT_EQ(body["context"]["perception"], "  ");
    EXPECT_EQ(body["context"]["in_bootstrap"], false);

    h.fake.clear_requests();
    ASSERT_TRUE(turn({.persona_id = "human_",
                      .facts = facts,
                      .history = history,
                      .unread_ids = {7, 8},
                      .message = "  ",
                      .quote = std::string(" 那只猫 ")})
                    .has_value());
    body = sent_body();
    EXPECT_FALSE(body.contains("unread_ids"));
    EXPECT_EQ(body["message"], "  ");
    EXPECT_EQ(body["quote"], "那只猫");
    EXPECT_EQ(body["persona_id"], "");
    EXPECT_EQ(body["scene"], "chat");
    EXPECT_EQ(body["context"]["in_bootstrap"], false);
}

TEST(GatewayPersonaId, StripsOnlyALeadingPrefix) {
    const std::vector<std::pair<std::string, std::string>> cases = {{"human_abc", "abc"},
                                                                    {"human_", ""},
                                                                    {"humanabc", "humanabc"},
                                                                    {"x_human_abc", "x_human_abc"},
                                                                    {"", ""}};
    for (const auto& [id, sent] : cases) {
        EXPECT_EQ(gateway_persona_id(id), sent) << id;
    }
}

TEST_F(ModelTurnTest, ReadsWhateverTheAnswerHolds) {
    struct Case {
        nlohmann::json answer;
        std::string text;
        std::string tool_calls;
        std::string log_line;
    };
    const auto calls = nlohmann::json::array({{{"id", "c1"}, {"function", {{"name", "mutter"}}}}});
    const std::vector<Case> cases = {
        {{{"content", "  好呀～\n"}, {"tool_calls", calls}},
         "好呀～",
         calls.dump(),
         "3 字 | tool_calls 42 字节"},
        {{{"content", 12}, {"tool_calls", {{"name", "x"}}}}, "", "", "0 字 | tool_calls 0 字节"},
        {{{"content", "嗯"}, {"tool_calls", nlohmann::json::array()}},
         "嗯",
         "[]",
         "1 字 | tool_calls 0 字节"},
        {nlohmann::json::array({1, 2}), "", "", "0 字 | tool_calls 0 字节"},
    };
    for (const Case& c : cases) {
        test::CapturedLog log;
        h.fake.once("/v1/chat", FakeReply::json(c.answer));
        util::set_now_override(kNow + 5);
        auto result = turn({.persona_id = "p", .facts = facts, .history = history});
        ASSERT_TRUE(result.has_value()) << c.answer.dump();
        EXPECT_EQ(result->text, c.text) << c.answer.dump();
        EXPECT_EQ(result->tool_calls, c.tool_calls) << c.answer.dump();
        EXPECT_EQ(last_chat_answer_at(), kNow + 5);
        EXPECT_EQ(log.lines_with("[chat] ← /v1/chat | " + c.log_line).size(), 1u) << log.text();
        util::set_now_override(kNow);
    }
}

TEST_F(ModelTurnTest, FailuresCarryTheUserTextAndTheQuotaFlag) {
    struct Case {
        FakeReply reply;
        std::string text;
        bool quota;
    };
    std::vector<Case> cases;
    cases.push_back(
        {FakeReply::json({{"error", "今天聊太多啦"}, {"retry_after_day", true}}, 429), "今天聊太多啦", true});
    cases.push_back({FakeReply::json({{"error", "慢点"}, {"retry_after_day", "true"}}, 429), "慢点", false});
    cases.push_back({FakeReply::json({{"error", "慢点"}}, 429), "慢点", false});
    cases.push_back({FakeReply::json({{"error", "维护中"}}, 503), "维护中", true});
    cases.push_back({FakeReply::text("down", 503), "服务暂时不可用，稍后再试", true});
    cases.push_back({FakeReply::json({{"error", "坏了"}}, 500), "坏了", false});
    cases.push_back({FakeReply::text("<html>", 200), "服务响应异常，再试一次？", false});

    // A success first, so a failure visibly leaves the time alone.
    h.fake.once("/v1/chat", FakeReply::json({{"content", "在"}}));
    ASSERT_TRUE(turn({.persona_id = "p", .facts = facts, .history = history}).has_value());
    util::set_now_override(kNow + 100);
    for (Case& c : cases) {
        test::CapturedLog log;
        h.fake.once("/v1/chat", std::move(c.reply));
        auto result = turn({.persona_id = "p", .facts = facts, .history = history});
        ASSERT_FALSE(result.has_value()) << c.text;
        EXPECT_EQ(result.error().text, c.text);
        EXPECT_EQ(result.error().quota_exhausted, c.quota) << c.text;
        // The gateway's own words reach the log only redacted.
        EXPECT_EQ(log.lines_with("[chat] /v1/chat 失败: " + result.error().log_text).size(), 1u)
            << log.text();
        EXPECT_EQ(log.text().find("坏了"), std::string::npos) << log.text();
    }
    EXPECT_EQ(last_chat_answer_at(), kNow);
}

TEST_F(ModelTurnTest, ATransportFailureLogsItsDetail) {
    h.fake.on("/v1/chat", FakeReply::closed());
    test::CapturedLog log;
    auto result = turn({.persona_id = "p", .facts = facts, .history = history});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "连不上服务，检查一下网络再试");
    EXPECT_FALSE(result.error().quota_exhausted);
    const auto lines = log.lines_with("[chat] /v1/chat 失败: 连不上服务，检查一下网络再试 (");
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_FALSE(lines[0].text.ends_with("()")) << lines[0].text;
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
}

}  // namespace
}  // namespace orvane::reply
