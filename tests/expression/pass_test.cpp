#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "character/notify_gate.h"
#include "expression/ledger.h"
#include "expression_fixture.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "support/captured_log.h"
#include "support/store_seed.h"

namespace orvane::expression {
namespace {

using nlohmann::json;
using test::express_reply;
using test::FakeReply;
using test::tool_call;

json express_args(std::string_view channel, std::string_view text, json extra = json::object()) {
    json args{{"channel", channel}, {"text", text}, {"reason", "想说"}};
    args.update(extra);
    return args;
}

class PassTest : public ::testing::Test {
protected:
    test::CapturedLog log{spdlog::level::info};
    test::ExpressionWorld world;
    storage::Store& store = world.h.store();
    const std::string& pid = world.persona.id;

    void trip() { publish_event(*world.hub, ExpressionEvent{events::TripDeparted{"杭州"}}); }
    void answer(const json& calls) { world.h.fake.on("/v1/express", express_reply(calls)); }
    std::size_t express_requests() { return world.h.fake.requests_to("/v1/express").size(); }
    std::vector<storage::StoredMessage> stored(std::string_view channel) {
        std::vector<storage::StoredMessage> out;
        auto messages = store.messages().session_messages(*store.messages().current_session_id(pid));
        for (auto& m : *messages) {
            if (m.channel == channel && m.role == "assistant") {
                out.push_back(m);
            }
        }
        return out;
    }
};

TEST_F(PassTest, AnOverlappingPassSkipsWithoutTouchingTheFlag) {
    world.hub->running->store(true);
    trip();
    EXPECT_FALSE(world.pass());
    EXPECT_TRUE(world.hub->running->load());
    EXPECT_EQ(log.lines_with("[expr] 上一轮表达仍在进行，本轮跳过").size(), 1u);
    EXPECT_EQ(world.hub->bus.queued().size(), 1u);  // nothing drained
}

TEST_F(PassTest, AMessageOfTwelveExclamationsGoesOutAsEightBubbles) {
    std::string text;
    for (int i = 1; i <= 12; ++i) {
        text += "第" + std::to_string(i) + "句！";
    }
    answer(json::array({tool_call("express", express_args("message", text))}));
    trip();
    EXPECT_TRUE(world.pass());
    EXPECT_FALSE(world.hub->running->load());
    auto bubbles = world.messages();
    ASSERT_EQ(bubbles.size(), 8u);
    EXPECT_EQ(bubbles[0].payload["text"], "第1句！");
    EXPECT_EQ(bubbles[7].payload["text"], "第8句！\n第9句！\n第10句！\n第11句！\n第12句！");
    EXPECT_EQ(stored("wechat").size(), 8u) << log.text();
    ASSERT_EQ(world.notifier.shown().size(), 1u);
    EXPECT_EQ(world.notifier.shown()[0].title, world.persona.name);
    // The ledger counted one message.
    EXPECT_FLOAT_EQ(load_expression_ledger(store, pid).budget_left, 9.0f);
    EXPECT_EQ(log.lines_with("[expr] 决定走 message").size(), 1u);
    // The tools offered every available channel but note.
    auto request = world.h.fake.requests_to("/v1/express").at(0).json;
    EXPECT_EQ(request["tools"][0]["function"]["parameters"]["properties"]["channel"]["enum"],
              json({"ambient", "say", "message"}));
}

TEST_F(PassTest, FifteenSecondsAfterADeliberationStaysSilent) {
    ASSERT_TRUE(store.meta().set_meta(last_expression_key(pid), std::to_string(util::now_secs() - 15)));
    trip();
    EXPECT_FALSE(world.pass());
    EXPECT_EQ(express_requests(), 0u);
    // Two minutes on, only the standing events: still silent.
    world.clock.set(util::now_secs() + 120);
    EXPECT_FALSE(world.pass());
    EXPECT_EQ(express_requests(), 0u);
    // A fresh trip goes through.
    answer(json::array({tool_call("stay_silent", {{"because", "算了"}})}));
    trip();
    EXPECT_FALSE(world.pass());
    EXPECT_EQ(express_requests(), 1u);
    EXPECT_EQ(log.lines_with("[expr] 选择沉默 len=2").size(), 1u);
}

TEST_F(PassTest, TheQuietWindowAfterAChat) {
    test::add_message(store, pid, "user", "我去忙啦", util::now_secs() - 1800);
    trip();
    EXPECT_FALSE(world.pass());
    EXPECT_EQ(log.lines_with("[expr] 聊天刚落音（60 分钟静默窗内），本轮保持沉默避免抢答").size(), 1u);
    EXPECT_EQ(express_requests(), 0u);
}

TEST_F(PassTest, ANearDuplicateMessageIsDropped) {
    // Said five minutes ago in a conversation that has ended since.
    test::add_message(store, pid, "assistant", "今天的晚霞好漂亮", util::now_secs() - 300, "text",
                      "inperson");
    ASSERT_TRUE(store.messages().end_session(*store.messages().current_session_id(pid)));
    answer(json::array({tool_call("express", express_args("message", "今天晚霞好漂亮呀！"))}));
    trip();
    EXPECT_FALSE(world.pass());
    EXPECT_EQ(log.lines_with("[expr] 与 10 分钟内已发消息高度雷同，本轮放弃（防连发）").size(), 1u);
    EXPECT_TRUE(world.messages().empty());
    // On the ambient channel the same words are not checked.
    answer(json::array({tool_call("express", express_args("ambient", "今天晚霞好漂亮呀！"))}));
    world.clock.set(util::now_secs() + 30);
    trip();
    EXPECT_TRUE(world.pass());
}

TEST_F(PassTest, AHealthConcernSpeaksWhileBlockedAndAsleep) {
    world.clock.set(test::kAfternoon - 13 * 3600);  // 02:00, inside the sleep window
    ASSERT_TRUE(store.meta().set_meta("block_" + pid, R"({"blocked":true,"reason":"气","blocked_at":1})"));
    // The model stays silent first; the forced re-ask is answered in plain text.
    world.h.fake.once("/v1/express", express_reply(json::array({tool_call("stay_silent", json::object())})));
    world.h.fake.once("/v1/express", express_reply(json::array(), "\"你还好吗？\""));
    publish_event(*world.hub, ExpressionEvent{events::ConcernSilence{"胃疼", "health", "", 120, true}});
    EXPECT_TRUE(world.pass());
    auto requests = world.h.fake.requests_to("/v1/express");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].json["force_speak_channel"], "message");
    EXPECT_EQ(requests[1].json["tools"][0]["function"]["parameters"]["properties"]["channel"]["enum"],
              json({"message"}));
    ASSERT_EQ(world.messages().size(), 1u);
    EXPECT_EQ(world.messages()[0].payload["text"], "你还好吗？");
    EXPECT_TRUE(world.notifier.shown().empty());  // blocked: notify_words shows nothing
}

TEST_F(PassTest, VoiceSynthesisFailingFallsBackToText) {
    world.h.fake.on("/v1/tts", FakeReply::json({{"error", "busy"}}, 503));
    answer(json::array({tool_call("express", express_args("message", "想你了", {{"want_voice", true}}))}));
    trip();
    EXPECT_TRUE(world.pass());
    EXPECT_EQ(log.lines_with("[expr] 主动语音失败，回落文字").size(), 1u);
    auto kept = stored("wechat");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].kind, "text");
    EXPECT_FALSE(std::filesystem::exists(world.h.temp.home().data_dir() / "voice"));
}

class ReviewTest : public ::testing::TestWithParam<std::pair<std::int64_t, const char*>> {};

TEST_P(ReviewTest, LateAtNightTheReviewOffersOnlyANote) {
    const auto [now, night] = GetParam();
    test::CapturedLog log{spdlog::level::info};
    test::ExpressionWorld world(now);
    storage::Store& store = world.h.store();
    const std::string& pid = world.persona.id;
    test::add_message(store, pid, "user", "认识一下吧", now - 5 * 86400);
    for (int i = 0; i < 6; ++i) {
        test::add_message(store, pid, "user", "今天也很忙呢", now - 86400 - i * 600);
    }
    world.h.fake.on("/v1/express",
                    express_reply(json::array({tool_call("express", express_args("note", "这几天辛苦啦"))})));
    EXPECT_TRUE(world.pass({false, false, false, 7200}));
    EXPECT_TRUE(store.meta().get_meta(fmt::format("note_review:{}:{}", night, pid)));
    auto request = world.h.fake.requests_to("/v1/express").at(0).json;
    EXPECT_EQ(request["tools"][0]["function"]["parameters"]["properties"]["channel"]["enum"], json({"note"}));
    EXPECT_TRUE(
        request["review_material"].get<std::string>().starts_with("你们认识第 6 天，TA 累计发过 7 条消息"));
    EXPECT_EQ(log.lines_with("[note_review] 深夜回顾触发").size(), 1u);
    EXPECT_EQ(world.h.pages.events_named("companion-note-init").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Nights, ReviewTest,
                         ::testing::Values(std::pair<std::int64_t, const char*>{1781134200, "2026-06-10"},
                                           std::pair<std::int64_t, const char*>{1781143200, "2026-06-10"}));

TEST(ReviewGateTest, NoReviewBeforeElevenOrWithTooShortAnIdle) {
    for (auto [now, idle] :
         {std::pair<std::int64_t, std::int64_t>{1781134200 - 31 * 60, 7200}, {1781134200, 3599}}) {
        test::ExpressionWorld world(now);
        test::add_message(world.h.store(), world.persona.id, "user", "认识一下吧", now - 5 * 86400);
        world.h.fake.on("/v1/express",
                        express_reply(json::array({tool_call("stay_silent", json::object())})));
        publish_event(*world.hub, ExpressionEvent{events::TripDeparted{"杭州"}});
        (void)world.pass({false, false, true, idle});
        auto requests = world.h.fake.requests_to("/v1/express");
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].json["review_material"], "");
    }
}

TEST(ExecutionTest, AFailedNoteWindowIsStillDeliveredInTheApp) {
    test::CapturedLog log{spdlog::level::info};
    test::ExpressionWorld world;
    world.h.shell.fail("create_window");
    ExpressDecision decision;
    decision.silent = false;
    decision.channel = ExpressChannel::Note;
    decision.text = "记得吃早饭";
    decision.post_moment = ExpressMoment{"public", "早餐很重要"};
    ExecutionInput input{decision, {world.persona.id, world.persona.name}, character::Mood::Idle, {}};
    ExpressionOutcome outcome = execute_expression(world.services(), input);
    EXPECT_TRUE(outcome.delivered);
    EXPECT_TRUE(outcome.errors.empty());
    EXPECT_EQ(outcome.note_file_name, world.persona.name + "-便签");
    auto messages = *world.h.store().messages().session_messages(
        *world.h.store().messages().current_session_id(world.persona.id));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].channel, "note");
    EXPECT_NE(messages[0].extra.find("\"surface\":\"in_app\""), std::string::npos);
    EXPECT_EQ(test::pending_jobs(world.h.store()).size(), 1u);  // the moment waits for its job

    // Blank text: nothing at all.
    decision.text = " ";
    outcome = execute_expression(world.services(),
                                 ExecutionInput{decision, input.speaker, character::Mood::Idle, {}});
    EXPECT_EQ(outcome.errors, std::vector<std::string>{"没有正文"});
    EXPECT_EQ(test::pending_jobs(world.h.store()).size(), 1u);
}

TEST(ExecutionTest, AttachmentsOffMessageAndThreeLinesWithTheChatWindowOpen) {
    test::ExpressionWorld world;
    ExpressDecision decision;
    decision.silent = false;
    decision.channel = ExpressChannel::Ambient;
    decision.text = "嗯……";
    decision.sticker_id = "x";
    const Speaker speaker{world.persona.id, world.persona.name};
    auto outcome = execute_expression(world.services(), {decision, speaker, character::Mood::Idle, {}});
    EXPECT_EQ(outcome.errors,
              std::vector<std::string>{"照片/表情/红包只能随微信（message）发出，这次没带出去"});
    auto says = world.h.pages.events_named("companion-say");
    ASSERT_EQ(says.size(), 1u);
    EXPECT_EQ(says[0].payload["kind"], "ambient");

    decision.channel = ExpressChannel::Message;
    decision.text = "一\n二\n三";
    decision.sticker_id = "no_such_sticker";
    outcome = execute_expression(world.services(), {decision, speaker, character::Mood::Idle, {}});
    EXPECT_EQ(outcome.errors, std::vector<std::string>{"sticker_id「no_such_sticker」不存在，表情没发出去"});
    ASSERT_EQ(world.messages().size(), 3u);
    ASSERT_EQ(world.notifier.shown().size(), 1u);
    EXPECT_EQ(world.notifier.shown()[0].body, "一\n二\n三");
    character::set_chat_viewing(true);
    decision.sticker_id.reset();
    (void)execute_expression(world.services(), {decision, speaker, character::Mood::Idle, {}});
    character::set_chat_viewing(false);
    EXPECT_EQ(world.messages().size(), 6u);
    EXPECT_EQ(world.notifier.shown().size(), 1u);
}

}  // namespace
TEST_F(PassTest, AMessageStillBeingSaidWhenTheProgramStopsLetsThePassEnd) {
    answer(json::array({tool_call("express", express_args("message", "第一句。\n第二句。\n第三句。"))}));
    trip();
    auto pass = std::async(std::launch::async, [this] { return world.pass(); });
    for (int i = 0; i < 500 && world.messages().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(world.messages().empty());
    world.runtime.stop();  // as the program's exit does, between two bubbles
    ASSERT_EQ(pass.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_LT(world.messages().size(), 3u);
    EXPECT_EQ(log.lines_with("[expr] 程序退出，主动微信余下的气泡不再发出").size(), 1u);
}

}  // namespace orvane::expression
