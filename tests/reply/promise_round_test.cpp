#include "reply/promise_round.h"

#include <gtest/gtest.h>

#include <future>

#include <string>

#include "character/block_state.h"
#include "character/persona_catalogue.h"
#include "reply/notes.h"
#include "storage/store.h"
#include "storage/store_goals.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "storage/store_promises.h"
#include "support/captured_log.h"
#include "support/store_seed.h"
#include "support/tool_harness.h"
#include "util/clock.h"

namespace orvane::reply {
namespace {

using nlohmann::json;
using test::FakeReply;

constexpr std::int64_t kNow = 1'790'000'000;

json call(std::string_view name, const json& arguments) {
    return {
        {"id", "c"}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments.dump()}}}};
}

TEST(PromiseInstruction, TheWholeTextWithTheGoalBlockStreakAndDays) {
    storage::Promise promise;
    promise.text = "  晚上一起背单词 ";
    promise.source_channel = "note";
    promise.source_context = " TA 说想每天背 20 个 ";
    GoalReminder goal{storage::Goal{.title = "考研英语", .note = "每晚各背 20 个"}, 3, 5};
    const std::string block = promise_goal_block(goal);
    EXPECT_EQ(block,
              "\n\n【这是共同目标《考研英语》的到点提醒，不是交付型承诺】\n"
              "你不需要调拍照/红包这类工具——要做的只是自然开口陪 TA：\n"
              "- 打卡提醒：汇报你自己的进度、问一句 TA "
              "今天做了没，语气是同伴不是监工；\n"
              "- 开工提醒：招呼 TA 一起开始；收尾提醒：劝 TA 休息、道个晚安。\n"
              "TA 回了进度、或你今天完成了自己的部分，就调 goal_checkin "
              "记上（who=user/character/both）。\n"
              "你们说好的玩法：每晚各背 20 个（已连续打卡 3 天，距离节点还有 5 天）。");
    EXPECT_EQ(promise_instruction(promise, block, true),
              "你之前TA 塞给你的纸条里答应了 TA "
              "一件事，并约定了时间，现在到点该兑现了。\n"
              "\n"
              "【你当时答应的事】\n"
              "晚上一起背单词\n"
              "\n当时的上下文：\nTA 说想每天背 20 个" +
                  block +
                  "\n"
                  "\n"
                  "# 怎么兑现\n"
                  "这是一个「先做后说」的回合：\n"
                  "1. "
                  "第一轮：只调用工具把事真正做掉，**正文留空**"
                  "，不要在这一轮说任何话——\n"
                  "   - 答应发自拍/照片/作品/窗外 → take_photo；\n"
                  "   - 答应发朋友圈/晒东西 → post_moment；\n"
                  "   - 答应发红包/请客 → send_redpacket；\n"
                  "   - 用声音说更合适 → send_voice；\n"
                  "   - 答应换头像 → change_avatar；\n"
                  "   - 想说的话写纸条 → write_note（拉黑态也可用）；\n"
                  "   - 需要回忆当时聊了什么 → search_memory / browse_moments；\n"
                  "   - 只想记录此刻动作/感受 → do_action / feel_event。\n"
                  "2. 系统会把每个工具的真实结果回传给你（「照片已拍好并发给 TA "
                  "了」「红包已发出」\n"
                  "   「生图失败」等）。\n"
                  "3. 第二轮：看到结果之后，再用一两句自然的微信消息把**结果**交代给 "
                  "TA——\n"
                  "   - 成功：用完成时（「拍好啦，给你」「红包发啦，收一下」）；\n"
                  "   - 失败：照实说（「图没出来，我再试一下」），别假装做了；\n"
                  "   - 如果这事已经被后来的聊天推翻/做过了（TA "
                  "说过不用了），就别硬做，自然接住现状；\n"
                  "   - 没有要补充的话（该说的在调工具那轮都说过了）→ 调 end_turn "
                  "直接收工，别硬找话说。\n"
                  "\n"
                  "# 约束\n"
                  "- "
                  "别假装做了没做的事：必须先调工具，工具结果回来后才能说「好了/"
                  "给你」。\n"
                  "- "
                  "别用「我正在」「一会儿」「马上」这类未完成时——这一回合就是到点兑现。"
                  "\n"
                  "- 最终回复只输出会发出去的正文，别写括号内心戏、别用 markdown。\n"
                  "- "
                  "拉黑态下你发不出微信：微信产出类工具（take_photo/send_redpacket/"
                  "send_voice/\n"
                  "  send_sticker/quote）不可用；要交付就写成纸条（write_note）。"
                  "\n\n【你现在把 TA 拉黑了】你发不出微信，只能用 write_note "
                  "写纸条交付；");

    struct Origin {
        std::string channel;
        std::string phrase;
    };
    for (const Origin& o :
         std::vector<Origin>{{"moment", "朋友圈评论里"}, {"wechat", "微信聊天里"}, {"", "微信聊天里"}}) {
        promise.source_channel = o.channel;
        promise.source_context = "  ";
        const std::string text = promise_instruction(promise, "", false);
        EXPECT_TRUE(text.starts_with("你之前" + o.phrase + "答应了")) << o.channel;
        EXPECT_NE(text.find("【你当时答应的事】\n晚上一起背单词\n\n\n# 怎么兑现"), std::string::npos)
            << o.channel;
        EXPECT_TRUE(text.ends_with("要交付就写成纸条（write_note）。")) << o.channel;
    }
    EXPECT_TRUE(promise_goal_block({storage::Goal{.title = "t", .note = "n"}, std::nullopt, std::nullopt})
                    .ends_with("你们说好的玩法：n（这不是每日打卡类目标）。"));
    EXPECT_TRUE(promise_goal_block({storage::Goal{.title = "t", .note = "n"}, std::nullopt, 0})
                    .ends_with("（这不是每日打卡类目标，距离节点还有 0 天）。"));
}

class PromiseRound : public ::testing::Test {
protected:
    PromiseRound() { app.shell = &h.shell; }

    storage::Promise due(std::string_view persona_id, std::string_view text, std::int64_t goal_id = 0,
                         std::string_view fallback = "") {
        auto id = goal_id > 0 ? store().promises().add_goal_promise(persona_id, kNow + 60, text, "", "",
                                                                    goal_id, fallback)
                              : store().promises().add_promise(persona_id, kNow + 60, text, "wechat", "", "");
        EXPECT_TRUE(id) << id.error().message;
        return test::promise_row(store(), *id);
    }
    PromiseRoundEnd run(const storage::Promise& promise) {
        PromiseRoundServices services{app, h.temp.shared(), [this] { return h.persona; }};
        services.sleep = [](std::chrono::milliseconds) {};
        return run_promise_fulfilment(services, promise);
    }
    void block(std::string_view persona_id) {
        ASSERT_TRUE(store().meta().set_meta(character::block_meta_key(persona_id),
                                            character::block_state_json({true, "骂人", 1})));
    }
    std::vector<storage::StoredMessage> said(std::string_view persona_id) {
        return test::assistant_messages(store(), persona_id);
    }
    storage::Store& store() { return h.store(); }

    util::ScopedNow now{kNow};
    test::ToolHarness h;
    tools::ToolApp app = h.app();
};

TEST_F(PromiseRound, TheInstructionTravelsAsTheRequestsVolatileContext) {
    const auto promise = due(h.persona.id, "提醒 TA 喝水");
    h.fake.on("/v1/chat", FakeReply::json({{"content", "喝水时间到啦"}}));
    EXPECT_EQ(run(promise), PromiseRoundEnd::Delivered);
    auto sent = h.fake.requests_to("/v1/chat");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json["context"]["extra_volatile"],
              "\n\n# 到点兑现承诺\n" + promise_instruction(promise, "", false));
    EXPECT_EQ(sent[0].json["context"]["no_user_round"], true);
    EXPECT_EQ(sent[0].json["message"], "");
    EXPECT_EQ(sent[0].json["scene"], "chat");

    auto stored = said(h.persona.id);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].channel, "wechat");
    EXPECT_EQ(stored[0].content, "喝水时间到啦");
    auto says = h.pages.events_named("companion-say");
    ASSERT_EQ(says.size(), 1u);
    EXPECT_EQ(says[0].payload["kind"], "message");
    EXPECT_EQ(test::promise_row(store(), promise.id).status, "done");
}

TEST_F(PromiseRound, TheBubblesGoToTheSessionOpenAtDelivery) {
    const auto promise = due(h.persona.id, "提醒 TA 喝水");
    const std::int64_t before = store().messages().current_session_id(h.persona.id).value();
    h.fake.on("/v1/chat",
              FakeReply::json({{"content", "喝水时间到啦"}}).after(std::chrono::milliseconds(300)));
    auto running = std::async(std::launch::async, [&] { return run(promise); });
    ASSERT_TRUE(h.fake.wait_for_requests(1, std::chrono::seconds(10)));
    // The conversation rolls over while she is thinking.
    ASSERT_TRUE(store().messages().end_session(before));
    EXPECT_EQ(running.get(), PromiseRoundEnd::Delivered);
    const std::int64_t after = store().messages().current_session_id(h.persona.id).value();
    ASSERT_NE(after, before);
    auto rows = store().messages().session_messages(after).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].content, "喝水时间到啦");
}

TEST_F(PromiseRound, AFirstFailureSendsThePromiseItselfOnlyWhenItMay) {
    h.fake.on("/v1/chat", FakeReply::json({{"error", "down"}}, 500));
    test::CapturedLog log;
    const auto plain = due(h.persona.id, "八点啦，该喝水咯～");
    EXPECT_EQ(run(plain), PromiseRoundEnd::FallbackSent);
    EXPECT_EQ(log.lines_with(fmt::format("[promise] #{} LLM 失败(round 0)", plain.id)).size(), 1u);
    auto stored = said(h.persona.id);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].content, "八点啦，该喝水咯～");
    EXPECT_EQ(stored[0].kind, "text");
    auto says = h.pages.events_named("companion-say");
    ASSERT_EQ(says.size(), 1u);
    EXPECT_EQ(says[0].payload["msg_id"], stored[0].id);
    EXPECT_EQ(says[0].payload["msg_kind"], "text");

    auto goal = store().goals().insert_goal_capped(
        storage::Goal{.persona_id = h.persona.id, .title = "早睡", .note = "n"}, 5);
    ASSERT_TRUE(goal && *goal);
    const auto bookkeeping = due(h.persona.id, "goal#1 checkin", **goal, "  ");
    EXPECT_EQ(run(bookkeeping), PromiseRoundEnd::Failed);
    EXPECT_EQ(log.lines_with("goal 派生承诺无断网兜底句").size(), 1u);
    EXPECT_EQ(test::promise_row(store(), bookkeeping.id).status, "pending");  // nothing went out

    const auto with_fallback = due(h.persona.id, "goal#1 checkin", **goal, " 该睡啦 ");
    EXPECT_EQ(run(with_fallback), PromiseRoundEnd::FallbackSent);
    EXPECT_EQ(said(h.persona.id).back().content, "该睡啦");

    block(h.persona.id);
    EXPECT_EQ(run(due(h.persona.id, "拉黑时不发")), PromiseRoundEnd::Failed);
    EXPECT_EQ(said(h.persona.id).size(), 2u);
}

TEST_F(PromiseRound, AnEmptyRoundCancelsThePromiseButAnEndTurnDoesNot) {
    const auto empty = due(h.persona.id, "提醒");
    h.fake.once("/v1/chat", FakeReply::json({{"content", ""}}));
    EXPECT_EQ(run(empty), PromiseRoundEnd::Cancelled);
    EXPECT_EQ(test::promise_row(store(), empty.id).status, "cancelled");

    const auto ended = due(h.persona.id, "提醒二");
    h.fake.once(
        "/v1/chat",
        FakeReply::json({{"content", ""}, {"tool_calls", json::array({call("end_turn", json::object())})}}));
    EXPECT_EQ(run(ended), PromiseRoundEnd::Delivered);
    EXPECT_EQ(test::promise_row(store(), ended.id).status, "done");
    EXPECT_TRUE(said(h.persona.id).empty());
}

TEST_F(PromiseRound, AFailureAfterAToolRoundKeepsThePromiseSoItIsNotDoneTwice) {
    const auto promise = due(h.persona.id, "比个心");
    h.fake.once("/v1/chat",
                FakeReply::json({{"content", ""},
                                 {"tool_calls", json::array({call("do_action", {{"emphasis", "heart"}})})}}));
    h.fake.on("/v1/chat", FakeReply::json({{"error", "down"}}, 500));
    EXPECT_EQ(run(promise), PromiseRoundEnd::Failed);
    EXPECT_EQ(test::promise_row(store(), promise.id).status, "done");
}

TEST_F(PromiseRound, BlockedSheDeliversOneNoteCutToTwoThousandCharacters) {
    block(h.persona.id);
    const auto promise = due(h.persona.id, "写封信");
    h.fake.on("/v1/chat", FakeReply::json({{"content", test::repeat_text("信", 2500)}}));
    EXPECT_EQ(run(promise), PromiseRoundEnd::Delivered);
    EXPECT_NE(h.fake.requests_to("/v1/chat")[0].json["context"]["extra_volatile"].get<std::string>().find(
                  "【你现在把 TA 拉黑了】"),
              std::string::npos);
    auto stored = said(h.persona.id);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].channel, "note");
    EXPECT_EQ(stored[0].kind, "note");
    EXPECT_EQ(stored[0].content, test::repeat_text("信", 2000));
    EXPECT_EQ(json::parse(stored[0].extra)["surface"], "sticky_window");
    auto init = h.pages.events_named("companion-note-init");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].payload["msg_id"], stored[0].id);
    EXPECT_TRUE(h.pages.events_named("companion-say").empty());
}

TEST_F(PromiseRound, AnotherPersonasPromiseIsSpokenAsHerInHerSession) {
    std::optional<character::Persona> other;
    for (const auto& info : character::builtin_persona_list()) {
        if (info.id != h.persona.id) {
            other = character::builtin_persona(info.id);
            break;
        }
    }
    ASSERT_TRUE(other);
    block(other->id);
    const auto promise = due(other->id, "给 TA 写张纸条");
    h.fake.on("/v1/chat", FakeReply::json({{"content", "想你了"}}));
    h.fake.once("/v1/chat",
                FakeReply::json({{"content", ""},
                                 {"tool_calls", json::array({call("do_action", {{"emphasis", "heart"}})})}}));
    EXPECT_EQ(run(promise), PromiseRoundEnd::Delivered);
    EXPECT_EQ(h.fake.requests_to("/v1/chat")[0].json["persona_id"], other->id);
    auto stored = said(other->id);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(json::parse(stored[0].extra)["file_name"], sticky_note_file_name(other->name));
    EXPECT_TRUE(said(h.persona.id).empty());
    EXPECT_TRUE(h.pages.events_named("companion-behavior").empty());
}

}  // namespace
}  // namespace orvane::reply
