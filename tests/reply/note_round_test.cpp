#include "reply/note_round.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "character/block_state.h"
#include "character/emotion.h"
#include "reply/notes.h"
#include "storage/store.h"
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

json call(std::string_view name, const json& arguments) {
    return {
        {"id", "c"}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments.dump()}}}};
}

json answer(std::string_view content, const json& calls = json()) {
    json body = {{"content", content}};
    if (!calls.is_null()) {
        body["tool_calls"] = calls;
    }
    return body;
}

class NoteRound : public ::testing::Test {
protected:
    NoteRound() { app.shell = &h.shell; }

    std::int64_t note(std::string_view content, std::string_view extra = "") {
        auto session = store().messages().current_session_id(h.persona.id);
        auto id = store().messages().insert_message(*session, "user", content, "", "note", "note", extra,
                                                    util::now_secs());
        EXPECT_TRUE(id);
        return *id;
    }
    NoteRoundOutcome run() {
        return reply_to_note({app, h.temp.shared(), [this] { return h.persona; }}, h.persona.id);
    }
    void block() {
        ASSERT_TRUE(store().meta().set_meta(character::block_meta_key(h.persona.id),
                                            character::block_state_json({true, "骂人", 1})));
    }
    std::vector<storage::StoredMessage> answers() { return test::assistant_messages(store(), h.persona.id); }
    std::vector<std::string> event_names() {
        std::vector<std::string> names;
        for (const auto& e : h.pages.events()) {
            names.push_back(e.name);
        }
        return names;
    }
    std::optional<std::string> watermark() { return store().meta().get_meta("note_read_" + h.persona.id); }
    storage::Store& store() { return h.store(); }

    util::ScopedNow now{1'790'000'000};
    test::ToolHarness h;
    tools::ToolApp app = h.app();
};

TEST_F(NoteRound, WithoutAnUnreadNoteNothingIsAsked) {
    const std::int64_t read = note("旧纸条");
    ASSERT_TRUE(store().meta().set_meta("note_read_" + h.persona.id, std::to_string(read)));
    EXPECT_EQ(run().end, NoteRoundEnd::NothingToRead);
    EXPECT_EQ(h.fake.requests_to("/v1/chat").size(), 0u);
    EXPECT_EQ(watermark(), std::to_string(read));

    EXPECT_EQ(reply_to_note({app, h.temp.shared(), [this] { return h.persona; }}, "nobody").end,
              NoteRoundEnd::NothingToRead);
    EXPECT_EQ(h.fake.requests_to("/v1/chat").size(), 0u);
}

TEST_F(NoteRound, ReadsTheNotesAsOneBlockAndRepliesWithASticky) {
    note("记得吃早饭", R"({"file_name":"周末.txt"})");
    const std::int64_t last = note(std::string(4001, 'x'));
    h.fake.on("/v1/chat", FakeReply::json(answer("<say>好呀</say>收到啦，我会的")));
    test::CapturedLog log;
    auto outcome = run();
    EXPECT_EQ(outcome.end, NoteRoundEnd::Delivered);
    EXPECT_FALSE(outcome.job_failed());

    auto sent = h.fake.requests_to("/v1/chat");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json["scene"], "note");
    EXPECT_EQ(sent[0].json["message"], "");
    EXPECT_EQ(sent[0].json["history"], json::array());
    EXPECT_EQ(sent[0].json["note_block"],
              "TA 塞给你一张纸条（周末.txt）：\n记得吃早饭\n\nTA 塞给你一张纸条：\n" +
                  std::string(4000, 'x') + "…（纸条后面还有 1 字，太长没全看）");

    auto stored = answers();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].kind, "notereply");
    EXPECT_EQ(stored[0].channel, "note");
    EXPECT_EQ(stored[0].content, "好呀收到啦，我会的");  // the markup cleaned away
    EXPECT_EQ(json::parse(stored[0].extra)["surface"], "sticky_window");
    EXPECT_EQ(h.shell.chime_count(), 1);
    auto replies = h.pages.events_named("companion-note-reply");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].payload["kind"], "notereply");
    EXPECT_EQ(replies[0].payload["msg_id"], stored[0].id);
    EXPECT_TRUE(h.pages.events_named("companion-say").empty());
    EXPECT_EQ(watermark(), std::to_string(last));
    EXPECT_EQ(log.lines_with("看到 2 张纸条").size(), 1u);
    EXPECT_EQ(log.lines_with("[dispatch] 纸条回复 · ").size(), 1u);
}

TEST_F(NoteRound, TheAnswerToolDecidesInPersonOrByNote) {
    struct Case {
        const char* what;
        bool blocked;
        json calls;
        std::string content;
        std::string kind;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"in person", false, json::array({call("say_in_person", {{"text", " 当面说 "}})}), "正文", "say",
         "当面说"},
        {"blocked: the reply note", true,
         json::array(
             {call("say_in_person", {{"text", "当面说"}}), call("reply_with_note", {{"text", "回条"}})}),
         "正文", "notereply", "回条"},
        {"blocked: the answer text", true, json::array({call("say_in_person", {{"text", "当面说"}})}),
         "（叹气）正文", "notereply", "正文"},
        {"unblocked in the same answer", true,
         json::array({call("unblock_user", json::object()), call("say_in_person", {{"text", "原谅你了"}})}),
         "", "say", "原谅你了"},
        {"a later blank text keeps the first", false,
         json::array({call("say_in_person", {{"text", "第一句"}}), call("say_in_person", {{"text", "  "}})}),
         "", "say", "第一句"},
        {"not an array", false, json("say_in_person"), "正文", "notereply", "正文"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ToolHarness fresh;
        tools::ToolApp fresh_app = fresh.app();
        fresh_app.shell = &fresh.shell;
        if (c.blocked) {
            ASSERT_TRUE(fresh.store().meta().set_meta(character::block_meta_key(fresh.persona.id),
                                                      character::block_state_json({true, "骂人", 1})));
        }
        auto session = fresh.store().messages().current_session_id(fresh.persona.id);
        ASSERT_TRUE(
            fresh.store().messages().insert_message(*session, "user", "对不起", "", "note", "note", "", 1));
        fresh.fake.on("/v1/chat", FakeReply::json(answer(c.content, c.calls)));
        auto outcome =
            reply_to_note({fresh_app, fresh.temp.shared(), [&] { return fresh.persona; }}, fresh.persona.id);
        ASSERT_EQ(outcome.end, NoteRoundEnd::Delivered);
        auto replies = fresh.pages.events_named("companion-note-reply");
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].payload["kind"], c.kind);
        EXPECT_EQ(replies[0].payload["text"], c.text);
        auto says = fresh.pages.events_named("companion-say");
        EXPECT_EQ(says.size(), c.kind == "say" ? 1u : 0u);
        if (!says.empty()) {
            EXPECT_EQ(
                says[0].payload.dump(),
                nlohmann::ordered_json({{"kind", "say"}, {"text", c.text}, {"persona_id", fresh.persona.id}})
                    .dump());
        }
    }
}

TEST_F(NoteRound, SideEffectsComeFirstInTheirOrder) {
    block();
    note("明早八点叫我起床");
    const json calls = json::array({
        call("say_in_person", {{"text", "好，明早叫你"}}),
        call("do_action", {{"emphasis", "heart"}}),
        call("set_timer", {{"text", "起床啦～"}, {"trigger", "2026-09-23T08:00"}}),
        call("unblock_user", json::object()),
        call("block_user", {{"reason", "不该执行"}}),
        call("feel_event", {{"type", "apology"}}),
    });
    h.fake.on("/v1/chat", FakeReply::json(answer("", calls)));
    test::CapturedLog log;
    ASSERT_EQ(run().end, NoteRoundEnd::Delivered);
    EXPECT_FALSE(character::is_blocked(store(), h.persona.id));

    std::vector<std::string> names = event_names();
    std::erase(names, "companion-mood");  // the feeling refreshes the shown mood
    EXPECT_EQ(names, (std::vector<std::string>{"block-state-changed", "companion-behavior",
                                               "companion-note-reply", "companion-say"}));
    auto behavior = h.pages.events_named("companion-behavior");
    EXPECT_EQ(behavior[0].payload.dump(), json({{"emphasis", "heart"}, {"persona_id", h.persona.id}}).dump());
    auto promises = store().promises().upcoming_promises(h.persona.id, 10);
    ASSERT_TRUE(promises);
    ASSERT_EQ(promises->size(), 1u);
    EXPECT_EQ((*promises)[0].text, "起床啦～");
    EXPECT_EQ((*promises)[0].source_channel, "note");
    EXPECT_FALSE((*promises)[0].source_context.empty());
    EXPECT_EQ(log.lines_with("[block] ").size(), 1u);
    EXPECT_EQ(log.lines_with("[promise] 已记录承诺 #").size(), 1u);
    EXPECT_EQ(log.lines_with("[behavior] 纸条触发情绪符号: heart").size(), 1u);
    EXPECT_TRUE(log.lines_with("纸条触发身体意图").empty());
}

TEST_F(NoteRound, ArgumentsThatAreNotATextAreDroppedLikeTheChatDropsThem) {
    block();
    note("对不起嘛");
    auto raw_call = [](std::string_view name, const json& arguments) {
        return json{
            {"id", "c"}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
    };
    const json calls = json::array({
        call("unblock_user", json::object()),
        raw_call("set_soul_mood", {{"phase", "pouting"}}),
        raw_call("set_soul_mood", nullptr),
        raw_call("set_soul_mood", 7),
        raw_call("say_in_person", {{"text", "不该当面说"}}),
        call("say_in_person", {{"text", "好啦不气了"}}),
    });
    h.fake.on("/v1/chat", FakeReply::json(answer("", calls)));
    ASSERT_EQ(run().end, NoteRoundEnd::Delivered);
    EXPECT_FALSE(character::is_blocked(store(), h.persona.id));
    EXPECT_EQ(character::load_emotion_state(store(), h.persona.id).soul.phase, character::SoulPhase::Normal);
    auto replies = h.pages.events_named("companion-note-reply");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].payload["text"], "好啦不气了");
}

TEST_F(NoteRound, AnEmptyAnswerAndAGatewayFailureLeaveTheNotesUnread) {
    note("在吗");
    h.fake.once("/v1/chat", FakeReply::json(answer("  ", json::array())));
    test::CapturedLog log;
    EXPECT_EQ(run().end, NoteRoundEnd::NothingAnswered);
    EXPECT_EQ(log.lines_with("[note] 纸条回应为空（tool_calls len=2），不回").size(), 1u);

    h.fake.on("/v1/chat", FakeReply::json({{"error", "busy"}}, 500));
    auto failed = run();
    EXPECT_EQ(failed.end, NoteRoundEnd::GatewayFailed);
    EXPECT_TRUE(failed.job_failed());
    EXPECT_TRUE(failed.failure.starts_with("纸条网关失败：")) << failed.failure;
    EXPECT_EQ(log.lines_with("[note] 网关失败（纸条未回）：").size(), 1u);
    auto job = run_note_read_job({app, h.temp.shared(), [this] { return h.persona; }}, h.persona.id);
    ASSERT_FALSE(job);  // the queue retries a failed job with its back-off
    EXPECT_TRUE(job.error().starts_with("纸条网关失败：")) << job.error();
    EXPECT_TRUE(answers().empty());
    EXPECT_EQ(watermark(), std::nullopt);

    // The retry reads the same note.
    h.fake.on("/v1/chat", FakeReply::json(answer("在的")));
    EXPECT_EQ(run().end, NoteRoundEnd::Delivered);
    EXPECT_EQ(h.fake.requests_to("/v1/chat").back().json["note_block"], "TA 塞给你一张纸条：\n在吗");
}

TEST_F(NoteRound, ANoteArrivingDuringTheRequestIsReadNextTime) {
    const std::int64_t first = note("第一张");
    h.fake.once("/v1/chat", FakeReply::json(answer("看到了")).after(std::chrono::milliseconds(300)));
    auto running = std::async(std::launch::async, [this] { return run(); });
    ASSERT_TRUE(h.fake.wait_for_requests(1, std::chrono::seconds(5)));
    const std::int64_t second = note("第二张");
    ASSERT_EQ(running.get().end, NoteRoundEnd::Delivered);
    EXPECT_EQ(watermark(), std::to_string(first));
    EXPECT_EQ(unread_notes_text(store(), h.persona.id, false), "TA 塞给你一张纸条：\n第二张");

    h.fake.on("/v1/chat", FakeReply::json(answer("又看到了")));
    ASSERT_EQ(run().end, NoteRoundEnd::Delivered);
    EXPECT_EQ(h.fake.requests_to("/v1/chat").back().json["note_block"], "TA 塞给你一张纸条：\n第二张");
    EXPECT_EQ(watermark(), std::to_string(second));
}

TEST_F(NoteRound, AReplyNoteWithoutAWindowIsStillStoredAndAnnounced) {
    note("晚安");
    h.shell.fail("create_window");
    h.fake.on("/v1/chat", FakeReply::json(answer("晚安呀")));
    ASSERT_EQ(run().end, NoteRoundEnd::Delivered);
    auto stored = answers();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(json::parse(stored[0].extra)["surface"], "in_app");
    EXPECT_EQ(h.shell.chime_count(), 0);
    EXPECT_EQ(h.pages.events_named("companion-note-reply").size(), 1u);
}

}  // namespace
}  // namespace orvane::reply
