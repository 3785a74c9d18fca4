#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "character/block_state.h"
#include "character/faceid_gallery.h"
#include "character/persona_catalogue.h"
#include "reply/chat_round.h"
#include "reply/chat_round_material.h"
#include "reply/context_records.h"
#include "reply/low_info.h"
#include "reply/round_effects.h"
#include "storage/store.h"
#include "storage/store_events.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "storage/store_plans.h"
#include "storage/store_promises.h"
#include "support/captured_log.h"
#include "support/fake_face_sidecar.h"
#include "support/gateway_document.h"
#include "support/scoped_tz.h"
#include "support/store_seed.h"
#include "support/tool_harness.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/random.h"
#include "util/utf8.h"

namespace orvane::reply {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using test::FakeReply;

constexpr std::int64_t kNow = 1'773'151'200;  // 2026-03-10 14:00 UTC

json call(std::string_view name, const json& arguments = json::object(), std::string_view id = "c1") {
    return json{
        {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments.dump()}}}};
}

class ChatRoundTest : public ::testing::Test {
protected:
    ChatRoundTest() {
        install_replan_after_chat(
            [this](std::string persona_id, std::string) { replanned.push_back(std::move(persona_id)); });
    }
    ~ChatRoundTest() override { install_replan_after_chat({}); }

    ChatRoundServices services() {
        return ChatRoundServices{.app = app,
                                 .store = h.temp.shared(),
                                 .active_persona = [this] { return h.persona; },
                                 .reading_lock = reading_lock,
                                 .sleep =
                                     [this](milliseconds d) {
                                         sleeps.push_back(d);
                                         if (on_sleep) {
                                             on_sleep(d);
                                         }
                                     },
                                 .registry = nullptr,
                                 .queries = nullptr};
    }
    ChatRoundOutcome run(std::string_view persona_id = {}) {
        return run_chat_reply(services(), persona_id.empty() ? persona() : persona_id);
    }

    storage::Store& store() { return h.store(); }
    const std::string& persona() const { return h.persona.id; }
    std::int64_t user(std::string_view text, std::int64_t at = kNow - 30, std::string_view kind = "text",
                      std::string_view channel = "wechat", std::string_view extra = "",
                      std::string_view image = "") {
        return test::add_message(store(), persona(), "user", text, at, kind, channel, extra, image);
    }
    std::int64_t mine(std::string_view text, std::int64_t at, std::string_view kind = "text") {
        return test::add_message(store(), persona(), "assistant", text, at, kind);
    }
    void answer(std::string_view text, const json& calls = json()) {
        json body{{"content", text}};
        if (!calls.is_null()) {
            body["tool_calls"] = calls;
        }
        h.fake.once("/v1/chat", FakeReply::json(body));
    }
    std::vector<json> chat_bodies() const {
        std::vector<json> bodies;
        for (const auto& request : h.fake.requests_to("/v1/chat")) {
            bodies.push_back(request.json);
        }
        return bodies;
    }
    std::optional<std::string> meta(std::string_view key) { return store().meta().get_meta(key); }
    std::string watermark() { return meta(chat_read_key(persona())).value_or("(none)"); }
    std::vector<storage::StoredMessage> replies() {
        std::vector<storage::StoredMessage> out;
        auto session = store()
                           .messages()
                           .session_messages(store().messages().current_session_id(persona()).value())
                           .value();
        for (auto& m : session) {
            if (m.role == "assistant") {
                out.push_back(std::move(m));
            }
        }
        return out;
    }
    std::vector<std::string> event_names() const {
        std::vector<std::string> names;
        for (const auto& e : h.pages.events()) {
            names.push_back(e.name);
        }
        return names;
    }
    std::vector<json> says(std::string_view kind) const {
        std::vector<json> out;
        for (const auto& e : h.pages.events_named("companion-say")) {
            if (e.payload["kind"] == kind) {
                out.push_back(json::parse(e.payload.dump()));
            }
        }
        return out;
    }
    std::vector<milliseconds> pauses() const {
        std::vector<milliseconds> out;
        for (milliseconds d : sleeps) {
            if (d < milliseconds(1200)) {
                out.push_back(d);
            }
        }
        return out;
    }
    void write_picture(std::string_view name) {
        std::filesystem::create_directories(app.data_dir / "images");
        std::ofstream(app.data_dir / "images" / std::string(name), std::ios::binary) << "\x89PNG\r\n\x1a\n";
    }

    test::ScopedTz tz{"UTC"};
    util::ScopedNow now{kNow};
    test::ToolHarness h;
    tools::ToolApp app = h.app();
    ReadingLock reading_lock;
    std::vector<milliseconds> sleeps;
    std::function<void(milliseconds)> on_sleep;
    std::vector<std::string> replanned;
};

// ---- reading the batch ----

TEST_F(ChatRoundTest, ABusyReadingLockQueuesAReadLaterAndTouchesNothingElse) {
    user("在吗");
    std::lock_guard other(reading_lock);
    util::ScopedRandom random([] { return 0.999; });

    const ChatRoundOutcome outcome = run();

    EXPECT_EQ(outcome.end, ChatRoundEnd::ReadLockYield);
    EXPECT_EQ(outcome.failure, "read_lock_yield");
    EXPECT_FALSE(outcome.job_failed());
    const auto jobs = test::pending_jobs(store());
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].job_type, "read_reply");
    EXPECT_EQ(jobs[0].trigger_at, kNow + 59);
    EXPECT_EQ(watermark(), "(none)");
    EXPECT_TRUE(h.pages.events().empty());
    EXPECT_EQ(h.fake.request_count(), 0u);
}

TEST_F(ChatRoundTest, AnEmptySessionWritesNothing) {
    EXPECT_EQ(run().end, ChatRoundEnd::NothingUnread);
    EXPECT_EQ(watermark(), "(none)");
    EXPECT_TRUE(h.pages.events().empty());
}

TEST_F(ChatRoundTest, NothingSheAnswersMovesTheWatermarkToTheNewestMessage) {
    user("文件", kNow - 50, "file");
    user("纸条", kNow - 40, "note", "note");
    const std::int64_t last = mine("我先睡了", kNow - 30);

    EXPECT_EQ(run().end, ChatRoundEnd::NothingUnread);
    EXPECT_EQ(watermark(), std::to_string(last));
    EXPECT_TRUE(h.pages.events().empty());
    EXPECT_EQ(h.fake.request_count(), 0u);
}

TEST_F(ChatRoundTest, TheMarkerStaysWithTheBatchWhenTheFirstRequestFails) {
    const std::int64_t read = user("昨天的", kNow - 300);
    ASSERT_TRUE(store().meta().set_meta(chat_read_key(persona()), std::to_string(read)));
    user("今天去哪了");
    const std::int64_t last = user("回我呀");
    h.fake.on("/v1/chat", FakeReply::json({{"error", "boom"}}, 500));

    const ChatRoundOutcome outcome = run();

    EXPECT_EQ(outcome.end, ChatRoundEnd::GatewayFailed);
    EXPECT_TRUE(outcome.job_failed());
    EXPECT_TRUE(outcome.failure.starts_with("读手机网关失败(round 0)：")) << outcome.failure;
    EXPECT_EQ(watermark(), std::to_string(read));
    const json marker = json::parse(meta(pending_reply_key(persona())).value());
    EXPECT_EQ(marker.dump(), json({{"sid", store().messages().current_session_id(persona()).value()},
                                   {"up_to", last},
                                   {"prev", read},
                                   {"max_id", last},
                                   {"ts", kNow}})
                                 .dump());
    EXPECT_EQ(*meta(pending_reply_key(persona())), marker.dump());  // keys in ascending order
    const auto bodies = chat_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_NE(bodies[0]["history"].dump().find("今天去哪了"), std::string::npos);
    EXPECT_NE(bodies[0]["history"].dump().find("昨天的"),
              std::string::npos);  // read before, so in the window
    EXPECT_LT(bodies[0]["history"].dump().find("昨天的"), bodies[0]["history"].dump().find("今天去哪了"));
    // The page is told she put the phone down, whatever the round's end.
    EXPECT_EQ(event_names(), (std::vector<std::string>{"companion-message", "companion-message"}));
    EXPECT_EQ(h.pages.events_named("companion-message")[1].payload["phase"], "end");
}

struct WaitCase {
    const char* name;
    std::string text;
    double u;
    std::optional<milliseconds> waited;
};

class BatchWaitTest : public ChatRoundTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(BatchWaitTest, OnlyAMoodDelayOfFourSecondsOrMoreIsWaited) {
    util::ScopedRandom random([u = GetParam().u] { return u; });
    user(GetParam().text);
    answer("嗯嗯");
    (void)run();
    std::vector<milliseconds> long_waits;
    for (milliseconds d : sleeps) {
        if (d >= milliseconds(1200)) {
            long_waits.push_back(d);
        }
    }
    if (GetParam().waited) {
        EXPECT_EQ(long_waits, (std::vector<milliseconds>{*GetParam().waited}));
    } else {
        EXPECT_TRUE(long_waits.empty());
    }
}

// An idle mood draws 1 + floor(6u) s.
INSTANTIATE_TEST_SUITE_P(Cases, BatchWaitTest,
                         ::testing::Values(WaitCase{"FourSeconds", "今天好累", 0.5, milliseconds(4000)},
                                           WaitCase{"ThreeSeconds", "今天好累", 0.4, std::nullopt},
                                           WaitCase{"CrisisDespiteALongMood", "我不想活了", 0.99,
                                                    std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChatRoundTest, ABatchRecalledDuringTheWaitEndsWithoutAReply) {
    util::ScopedRandom random([] { return 0.99; });  // a 6 s wait
    const std::int64_t id = user("发错了");
    on_sleep = [&](milliseconds) { ASSERT_TRUE(store().messages().delete_message(id)); };

    EXPECT_EQ(run().end, ChatRoundEnd::NothingUnread);

    EXPECT_EQ(watermark(), std::to_string(id));
    EXPECT_EQ(meta(pending_reply_key(persona())), std::nullopt);
    EXPECT_EQ(event_names(), (std::vector<std::string>{"companion-message", "companion-message"}));
    EXPECT_EQ(h.fake.request_count(), 0u);
    EXPECT_TRUE(replies().empty());
}

// ---- material ----

TEST_F(ChatRoundTest, TheHistoryShowsTheNewestPhotosAndRendersTheRest) {
    for (int i = 0; i < 5; ++i) {
        write_picture(fmt::format("old{}.png", i));
    }
    std::vector<std::int64_t> old;
    for (int i = 0; i < 5; ++i) {
        old.push_back(user("", kNow - 3000 + i, "image", "wechat", "", fmt::format("old{}.png", i)));
    }
    mine("[sticker]", kNow - 2900, "sticker");
    user("[sticker]", kNow - 2899, "sticker");
    user("纸条里的话", kNow - 2898, "note", "note");
    user("blank quote", kNow - 2897, "text", "wechat", R"({"quote":{"content":"  "}})");
    user("真的吗", kNow - 2896, "text", "wechat", R"({"quote":{"content":"我昨天去爬山了"}})");
    const std::int64_t read_up_to = user("看", kNow - 2000);
    ASSERT_TRUE(store().meta().set_meta(chat_read_key(persona()), std::to_string(read_up_to)));
    const std::int64_t missing = user("看这个", kNow - 20, "image", "wechat", "", "gone.png");
    answer("好看");

    (void)run();

    const auto bodies = chat_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    const json& history = bodies[0]["history"];
    std::vector<std::string> images;
    std::string all;
    for (const json& m : history) {
        if (m["content"].is_array()) {
            images.push_back(m["content"][0]["text"]);
        } else {
            all += m["content"].get<std::string>() + "\n";
        }
    }
    // The four newest photos, of which the unread one's file is missing: it goes as a line.
    ASSERT_EQ(images.size(), 3u) << history.dump();
    EXPECT_EQ(images[0], fmt::format("（asset_msg_{}：TA 发的照片）", old[2]));
    EXPECT_EQ(images[2], fmt::format("（asset_msg_{}：TA 发的照片）", old[4]));
    // The two oldest go as lines.
    std::size_t photo_lines = 0;
    for (std::size_t at = all.find("TA 发了一张照片"); at != std::string::npos;
         at = all.find("TA 发了一张照片", at + 1)) {
        ++photo_lines;
    }
    EXPECT_EQ(photo_lines, 2u) << all;
    EXPECT_NE(all.find("TA 刚发了一张新照片，配文：看这个"), std::string::npos) << all;
    EXPECT_NE(all.find("这条是引用了「我昨天去爬山了」回的：真的吗"), std::string::npos) << all;
    EXPECT_NE(all.find("blank quote"), std::string::npos);
    EXPECT_EQ(all.find("这条是引用了「  」"), std::string::npos);
    EXPECT_EQ(all.find("纸条里的话"), std::string::npos);
    // Her own sticker is left out, the user's is rendered.
    std::size_t sticker_lines = 0;
    for (const json& m : history) {
        if (m["content"].is_string() && m["content"].get<std::string>().find("表情") != std::string::npos) {
            ++sticker_lines;
            EXPECT_EQ(m["role"], "user");
        }
    }
    EXPECT_EQ(sticker_lines, 1u) << history.dump();
    EXPECT_EQ(history.back()["role"], "user");
    EXPECT_TRUE(history.back()["content"].get<std::string>().starts_with("（现在是 ")) << history.back();
    EXPECT_EQ(bodies[0]["batch"], true);
    EXPECT_EQ(bodies[0]["message"], "");
    EXPECT_EQ(bodies[0]["unread_ids"], json::array());
    EXPECT_EQ(history.dump().find(fmt::format("asset_msg_{}", missing)), std::string::npos);
}

// A long newest message once pushed the rest of its batch out of the read
// window: they were marked answered but never reached her.
TEST_F(ChatRoundTest, EveryMessageOfTheBatchReachesTheHistoryALongOneCutRatherThanTheOthersLeftOut) {
    const std::string long_tail = test::repeat_text("😀", 10'000 - 4);
    const struct {
        const char* name;
        int short_ones;
        int long_ones;
        bool long_cut;
        bool quoting = false;  // each answers a quote of the longest kind
    } cases[] = {{"thirty long", 0, 30, true},
                 {"twelve short, then one long", 12, 1, false},
                 {"thirty long, each quoting a long text", 0, 30, true, true}};
    const std::string long_quote = json{{"quote", {{"content", test::repeat_text("🍵", 10'000)}}}}.dump();
    std::int64_t at = kNow;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two days apart: each batch is the only recent chat.
        at += 2 * 86400;
        util::ScopedNow later(at);
        h.fake.clear_requests();
        const std::int64_t read = user("昨晚说到哪了", at - 600);
        ASSERT_TRUE(store().meta().set_meta(chat_read_key(persona()), std::to_string(read)));
        std::vector<std::string> beginnings;
        std::vector<std::string> sent;
        for (int i = 0; i < c.short_ones + c.long_ones; ++i) {
            beginnings.push_back(fmt::format("第{:02}条", i));
            sent.push_back(i < c.short_ones ? beginnings.back() + "，在吗" : beginnings.back() + long_tail);
            ASSERT_TRUE(util::utf8_char_count(sent.back()) <= 10'000);
            user(sent.back(), at - 300 + i, "text", "wechat", c.quoting ? long_quote : "");
        }
        answer("都看到了");
        test::CapturedLog log;

        EXPECT_EQ(run().end, ChatRoundEnd::Delivered);

        const auto requests = h.fake.requests_to("/v1/chat");
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_LT(requests[0].body.size(), 1024u * 1024u);
        const json& history = requests[0].json["history"];
        // The batch, then the scene; the older read chat gives way to it.
        ASSERT_EQ(history.size(), sent.size() + 1) << history.dump().substr(0, 2000);
        for (std::size_t i = 0; i < sent.size(); ++i) {
            std::string content = history[i]["content"];
            EXPECT_EQ(history[i]["role"], "user");
            if (c.quoting) {
                const std::string quote =
                    fmt::format("这条是引用了「{}…（引用后面还有 {} 字，太长没全看）」回的：",
                                test::repeat_text("🍵", 500), 10'000 - 500);
                ASSERT_TRUE(content.starts_with(quote)) << content.substr(0, 200);
                content.erase(0, quote.size());
            }
            EXPECT_TRUE(content.starts_with(beginnings[i])) << content.substr(0, 200);
            if (i < static_cast<std::size_t>(c.short_ones) || !c.long_cut) {
                EXPECT_EQ(content, sent[i]);
            } else {
                EXPECT_TRUE(
                    content.ends_with(fmt::format("…（这条后面还有 {} 字，太长没全看）", 10'000 - 666)))
                    << content.substr(content.size() - 200);
            }
        }
        EXPECT_EQ(log.lines_with(fmt::format("历史 {} 轮 | 本批未读 {} 条", sent.size(), sent.size())).size(),
                  1u)
            << log.text();
    }
}

TEST_F(ChatRoundTest, AnUnreadPhotoShowsItsFacesAndTheAnnotatedPicture) {
    character::clear_face_cache_for_testing();
    test::FakeFaceSidecar faces(
        json::array({{{"reply", test::FakeFaceSidecar::embed_reply({test::face_vector({1.0f})})}},
                     {{"reply", {{"ok", true}, {"image_b64", "QUJD"}}}}}));
    app.data_dir = faces.data();
    app.resource_dir = faces.resources();
    write_picture("selfie.png");
    const std::int64_t id = user("我新剪的头发", kNow - 20, "image", "wechat", "", "selfie.png");
    answer("好看");

    (void)run();

    const json photo = chat_bodies().at(0)["history"][0];
    ASSERT_TRUE(photo["content"].is_array()) << photo;
    EXPECT_EQ(photo["content"][0]["text"],
              fmt::format("（asset_msg_{}：这是 TA 刚发的新照片，请就这张图回应）\n"
                          "（照片里检测到 1 张人脸：这个人你不认识。编号对应图上画的方框） 我新剪的头发",
                          id));
    EXPECT_EQ(photo["content"][1]["image_url"]["url"], "data:image/jpeg;base64,QUJD");
    character::clear_face_cache_for_testing();
}

struct SceneCase {
    const char* name;
    std::vector<std::string> batch;
    std::int64_t last_reply_ago;  // 0: she has not replied
    std::optional<LowInfoKind> hint;
    bool just_talking;
};

class SceneLineTest : public ChatRoundTest, public ::testing::WithParamInterface<SceneCase> {};

TEST_P(SceneLineTest, TheClosingTurnCarriesTheLeadAndTheHint) {
    if (GetParam().last_reply_ago > 0) {
        mine("刚才说的", kNow - GetParam().last_reply_ago);
    }
    for (const std::string& text : GetParam().batch) {
        user(text, kNow - 10);
    }
    answer("嗯");
    (void)run();
    const std::string scene = chat_bodies().at(0)["history"].back()["content"];
    EXPECT_EQ(scene, scene_line(kNow, GetParam().just_talking ? 0 : 1000, GetParam().hint));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SceneLineTest,
    ::testing::Values(SceneCase{"Laugh", {"哈哈"}, 0, LowInfoKind::Laugh, false},
                      SceneCase{"CrisisDropsTheHint", {"我不想活了", "嗯"}, 0, std::nullopt, false},
                      SceneCase{"RepliedJustNow", {"然后呢"}, 119, std::nullopt, true},
                      SceneCase{"RepliedTwoMinutesAgo", {"然后呢"}, 120, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the model loop ----

TEST_F(ChatRoundTest, ATextWithToolsIsSaidFirstAndTheResultsGoBack) {
    user("你在干嘛");
    answer("我在画画", json::array({call("do_action", {{"action", "wave"}})}));
    answer("画完给你看");

    const ChatRoundOutcome outcome = run();

    EXPECT_EQ(outcome.end, ChatRoundEnd::Delivered);
    EXPECT_EQ(outcome.bubbles, (std::vector<std::string>{"画完给你看"}));
    const auto bodies = chat_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    const json& second = bodies[1]["history"];
    const json& assistant = second[second.size() - 2];
    EXPECT_EQ(assistant["role"], "assistant");
    EXPECT_EQ(assistant["content"], "我在画画");
    EXPECT_EQ(assistant["tool_calls"][0]["function"]["name"], "do_action");
    EXPECT_EQ(second.back()["role"], "tool");
    EXPECT_EQ(second.back()["tool_call_id"], "c1");
    const auto rows = replies();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].content, "我在画画");
    EXPECT_EQ(rows[1].content, "画完给你看");
    EXPECT_EQ(rows[0].created_at, rows[1].created_at);
    // The recorded cue goes out after delivery.
    ASSERT_EQ(h.pages.events_named("companion-behavior").size(), 1u);
    EXPECT_EQ(h.pages.events_named("companion-behavior")[0].payload["behavior"], "wave");
}

TEST_F(ChatRoundTest, TenToolRoundsAreTheLimit) {
    user("陪我玩");
    h.fake.on("/v1/chat",
              FakeReply::json({{"content", "再来"},
                               {"tool_calls", json::array({call("do_action", {{"action", "spin"}})})}}));

    const ChatRoundOutcome outcome = run();

    EXPECT_EQ(h.fake.requests_to("/v1/chat").size(), 10u);
    EXPECT_EQ(outcome.end, ChatRoundEnd::Delivered);
    // The tenth text was already said ahead of its tools.
    EXPECT_TRUE(outcome.bubbles.empty());
    EXPECT_EQ(replies().size(), 10u);
}

TEST_F(ChatRoundTest, AMutterOnlyAnswerAfterSpeakingEndsTheLoopAndMuttersOnTheDesktop) {
    user("晚安");
    answer("晚安呀", json::array({call("do_action", {{"action", "yawn"}})}));
    answer("不该出现", json::array({call("mutter", {{"text", " 他睡了吧 "}})}));

    const ChatRoundOutcome outcome = run();

    EXPECT_EQ(h.fake.requests_to("/v1/chat").size(), 2u);
    EXPECT_EQ(outcome.end, ChatRoundEnd::Delivered);
    EXPECT_EQ(outcome.bubbles, (std::vector<std::string>{"不该出现"}));
    const auto ambient = says("ambient");
    ASSERT_EQ(ambient.size(), 1u);
    EXPECT_EQ(ambient[0]["text"], "他睡了吧");
    EXPECT_EQ(ambient[0]["extra"], R"({"mutter_style":true})");
    const auto cues = h.pages.events_named("companion-behavior");
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[0].payload["behavior"], "glance");  // the mutter's, before the recorded cue
    EXPECT_EQ(cues[1].payload["behavior"], "yawn");
}

TEST_F(ChatRoundTest, AMutterOnlyFirstAnswerIsATurnLikeAnyOther) {
    user("嗯");
    answer("想想", json::array({call("mutter", {{"text", "他怎么不说话"}})}));
    answer("在呢");

    EXPECT_EQ(run().bubbles, (std::vector<std::string>{"在呢"}));
    EXPECT_EQ(h.fake.requests_to("/v1/chat").size(), 2u);
    EXPECT_EQ(replies().front().content, "想想");
}

TEST_F(ChatRoundTest, EndTurnStopsAfterItsToolsRan) {
    user("拜拜");
    answer("拜拜",
           json::array({call("do_action", {{"action", "wave"}}), call("end_turn", json::object(), "c2")}));

    const ChatRoundOutcome outcome = run();

    EXPECT_EQ(h.fake.requests_to("/v1/chat").size(), 1u);
    EXPECT_EQ(outcome.end, ChatRoundEnd::Delivered);
    EXPECT_TRUE(outcome.bubbles.empty());  // the text was said ahead
    EXPECT_EQ(replies().size(), 1u);
    EXPECT_EQ(h.pages.events_named("companion-behavior").size(), 1u);
}

struct FirstFailureCase {
    const char* name;
    FakeReply reply;
    std::string text;
    ChatRoundEnd end;
    bool batch_unread;
};

class FirstFailureTest : public ChatRoundTest, public ::testing::WithParamInterface<FirstFailureCase> {};

TEST_P(FirstFailureTest, TheFirstRequestDecidesTheRound) {
    const std::int64_t id = user(GetParam().text);
    h.fake.on("/v1/chat", GetParam().reply);

    const ChatRoundOutcome outcome = run();

    EXPECT_EQ(outcome.end, GetParam().end);
    EXPECT_EQ(h.fake.requests_to("/v1/chat").size(), 1u);
    EXPECT_EQ(watermark(), GetParam().batch_unread ? "0" : std::to_string(id));
    // The marker stays for a batch left unread: the next start reads it again.
    EXPECT_EQ(meta(pending_reply_key(persona())).has_value(), GetParam().batch_unread);
    EXPECT_EQ(h.pages.events_named("companion-message").back().payload["phase"], "end");
    // The quota's notice, or the gateway's own when it did not answer.
    const bool told =
        GetParam().end == ChatRoundEnd::QuotaSpent || GetParam().end == ChatRoundEnd::GatewayUnreachable;
    EXPECT_EQ(h.pages.events_named("app-notice").size(), told ? 1u : 0u);
    EXPECT_EQ(outcome.job_failed(), GetParam().end == ChatRoundEnd::GatewayFailed);
    EXPECT_TRUE(replies().empty() || GetParam().end == ChatRoundEnd::FallbackReplied);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstFailureTest,
    ::testing::Values(FirstFailureCase{"DailyQuota",
                                       FakeReply::json({{"error", "quota"}, {"retry_after_day", true}}, 429),
                                       "在干嘛", ChatRoundEnd::QuotaSpent, true},
                      FirstFailureCase{"ServiceUnavailableIsQuota", FakeReply::json({{"error", "busy"}}, 503),
                                       "在干嘛", ChatRoundEnd::QuotaSpent, true},
                      FirstFailureCase{"LowInformationGetsTheCannedReply",
                                       FakeReply::json({{"error", "x"}}, 500), "哈哈",
                                       ChatRoundEnd::FallbackReplied, false},
                      FirstFailureCase{"OtherwiseTheJobFails", FakeReply::json({{"error", "x"}}, 500),
                                       "在干嘛", ChatRoundEnd::GatewayFailed, true},
                      FirstFailureCase{"NoAnswerLeavesEvenALowInformationBatchForTheGateway",
                                       FakeReply::closed(), "哈哈", ChatRoundEnd::GatewayUnreachable, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChatRoundTest, TheCannedReplyIsStoredAtTheReplyTime) {
    user("哈哈", kNow - 40);
    h.fake.on("/v1/chat", FakeReply::json({{"error", "x"}}, 500));
    (void)run();
    const auto rows = replies();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].content, "哈哈");
    EXPECT_EQ(rows[0].created_at, kNow - 39);
}

TEST_F(ChatRoundTest, ALaterFailureFinishesOnWhatWasAlreadySaidAndDone) {
    const std::int64_t id = user("等下打给你");
    answer("好的", json::array({call("do_action", {{"action", "nod"}})}));
    h.fake.on("/v1/chat", FakeReply::json({{"error", "x"}}, 500));

    const ChatRoundOutcome outcome = run();

    EXPECT_EQ(outcome.end, ChatRoundEnd::Delivered);
    EXPECT_TRUE(outcome.bubbles.empty());  // "好的" was said ahead of the tools
    EXPECT_EQ(replies().size(), 1u);
    EXPECT_EQ(h.pages.events_named("companion-behavior").size(), 1u);
    EXPECT_EQ(watermark(), std::to_string(id));
    EXPECT_EQ(meta(pending_reply_key(persona())), std::nullopt);
}

TEST_F(ChatRoundTest, AnEmptyAnswerLeavesTheBatchUnread) {
    user("你好吗");
    answer("（沉默）");
    test::CapturedLog log;

    EXPECT_EQ(run().end, ChatRoundEnd::NothingProduced);

    EXPECT_EQ(watermark(), "0");
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(log.lines_with("[read] 最终轮没有内容也没有工具动作 len=4").size(), 1u) << log.text();
    EXPECT_EQ(h.pages.events_named("companion-message").back().payload["phase"], "end");
}

// ---- delivery ----

TEST_F(ChatRoundTest, TheReplyIsStoredAtOneTimePacedAndTheReadClosed) {
    util::ScopedRandom random([] { return 0.999; });
    user("今天吃啥", kNow - 60);
    const std::int64_t last = user("好饿", kNow - 50);
    answer("吃面吧\n或者饺子\n你定");

    const ChatRoundOutcome outcome = run();

    EXPECT_EQ(outcome.bubbles, (std::vector<std::string>{"吃面吧", "或者饺子", "你定"}));
    const auto rows = replies();
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& row : rows) {
        EXPECT_EQ(row.created_at, kNow - 49);
        EXPECT_EQ(row.kind, "text");
        EXPECT_EQ(row.extra, "");
    }
    const auto messages = says("message");
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[2]["msg_id"], rows[2].id);
    EXPECT_EQ(pauses(), std::vector<milliseconds>(3, milliseconds(1199)));
    const auto events = store().events().recent_events(persona(), 10).value();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].kind, "chat_reply");
    EXPECT_EQ(events[0].ref_id, rows[0].id);
    EXPECT_EQ(watermark(), std::to_string(last));
    EXPECT_EQ(meta(pending_reply_key(persona())), std::nullopt);
    EXPECT_EQ(event_names().front(), "companion-message");
    EXPECT_EQ(h.pages.events().back().name, "companion-message");
    EXPECT_EQ(h.pages.events().back().payload["phase"], "end");
}

TEST_F(ChatRoundTest, ATurnCarriesItsSceneAndWhetherSheJustReplied) {
    const struct {
        std::optional<std::int64_t> her_last_ago;
        bool just_replied;
    } cases[] = {{std::nullopt, false}, {119, true}, {120, false}};
    std::int64_t at = kNow;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.her_last_ago.value_or(-1));
        // Each case an hour after the last, so only its own reply is recent.
        at += 3600;
        util::ScopedNow later(at);
        h.fake.clear_requests();
        if (c.her_last_ago) {
            mine("嗯嗯", at - *c.her_last_ago);
        }
        user("在吗", at - 10);
        answer("在");
        (void)run();
        const auto bodies = chat_bodies();
        ASSERT_EQ(bodies.size(), 1u);
        EXPECT_EQ(bodies[0]["message"], "");
        EXPECT_EQ(bodies[0]["context"]["in_bootstrap"], true);
        EXPECT_EQ(bodies[0]["context"]["just_replied"], c.just_replied);
    }
}

// A reply the Store cannot take (a full disk fails every insert the same
// way): nothing reaches the pages, the batch stays unread, the job fails for
// the queue's back-off, and the retry once the Store takes writes again
// delivers the reply once.
// docs/gateway.md's examples of how her words are cleaned, each answered to
// a read of its own; the bodies the reads send keep to the document too.
TEST_F(ChatRoundTest, TheDocumentsCleanupExamplesAreWhatTheReadStoresAndShows) {
    util::ScopedRandom random([] { return 0.999; });
    h.fake.require_documented_requests();
    const auto& examples = test::gateway_document().cleanup;
    ASSERT_FALSE(examples.empty());
    for (const auto& example : examples) {
        SCOPED_TRACE(example.content);
        const std::size_t before = replies().size();
        user("你在干嘛");
        answer(example.content);
        EXPECT_EQ(run().bubbles, example.bubbles);
        const auto rows = replies();
        std::vector<std::string> stored;
        for (std::size_t i = before; i < rows.size(); ++i) {
            stored.push_back(rows[i].content);
        }
        EXPECT_EQ(stored, example.bubbles);
    }
}

TEST_F(ChatRoundTest, AReplyThatCannotBeStoredIsNotDeliveredAndTheRetryIsAnswered) {
    const std::int64_t last = user("好饿");
    answer("吃面吧\n或者饺子");
    ASSERT_TRUE(store().with_connection([](storage::sql::Connection& c) {
        return c.exec(
            "CREATE TEMP TRIGGER full_disk BEFORE INSERT ON messages WHEN NEW.role = 'assistant' "
            "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
    }));

    const ChatRoundOutcome failed = run();

    EXPECT_EQ(failed.end, ChatRoundEnd::NotStored);
    EXPECT_TRUE(failed.job_failed());
    EXPECT_TRUE(failed.bubbles.empty());
    EXPECT_TRUE(replies().empty());
    EXPECT_TRUE(says("message").empty());
    EXPECT_EQ(watermark(), "0") << "the batch is unread";
    EXPECT_TRUE(meta(pending_reply_key(persona())));

    ASSERT_TRUE(store().with_connection(
        [](storage::sql::Connection& c) { return c.exec("DROP TRIGGER full_disk;"); }));
    answer("吃面吧\n或者饺子");
    const ChatRoundOutcome retried = run();

    EXPECT_EQ(retried.end, ChatRoundEnd::Delivered);
    ASSERT_EQ(replies().size(), 2u);
    EXPECT_EQ(says("message").size(), 2u);
    EXPECT_EQ(watermark(), std::to_string(last));
    EXPECT_EQ(meta(pending_reply_key(persona())), std::nullopt);
}

// An answer far past any reply's size is refused before anything is stored.
TEST_F(ChatRoundTest, AnOversizedAnswerIsAGatewayFailureAndStoresNothing) {
    user("讲个故事吧");
    h.fake.on("/v1/chat", FakeReply::json({{"content", std::string(10 * 1024 * 1024, 'a')}}));

    const ChatRoundOutcome outcome = run();

    EXPECT_EQ(outcome.end, ChatRoundEnd::GatewayFailed);
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(watermark(), "0");
}

TEST_F(ChatRoundTest, AQuoteRidesOnTheFirstRowAndEveryBubble) {
    user("你记得我说过啥吗");
    answer("", json::array({call("quote", {{"text", "我说过啥"}})}));
    answer("记得\n你说要减肥");

    (void)run();

    const std::string quote = R"({"quote":{"content":"我说过啥","msg_id":null}})";
    const auto rows = replies();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].extra, quote);
    EXPECT_EQ(rows[1].extra, "");
    for (const json& say : says("message")) {
        EXPECT_EQ(say["extra"], quote);
    }
}

TEST_F(ChatRoundTest, WhileBlockedTheReplyIsANoteAndNothingIsSaidAhead) {
    ASSERT_TRUE(store().meta().set_meta(character::block_meta_key(persona()),
                                        character::block_state_json({true, "烦", kNow - 100})));
    user("对不起");
    answer("哼", json::array({call("do_action", {{"action", "turn_away"}})}));
    answer("知道了\n下不为例");

    (void)run();

    const auto rows = replies();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].kind, "notereply");
    EXPECT_EQ(rows[0].content, "知道了");
    EXPECT_TRUE(says("message").empty());
    const auto notes = h.pages.events_named("companion-note-reply");
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].payload.dump(),
              json({{"msg_id", rows[0].id}, {"persona_id", persona()}, {"text", "知道了"}}).dump());
    const auto spoken = says("say");
    ASSERT_EQ(spoken.size(), 1u);
    EXPECT_EQ(spoken[0]["text"], "知道了\n下不为例");
    EXPECT_FALSE(spoken[0].contains("msg_id"));
}

// Her bubbles are stored together or not at all: while she blocks, a bubble
// the Store refuses leaves nothing said and the batch unread for the retry.
TEST_F(ChatRoundTest, WhileBlockedABubbleTheStoreRefusesLeavesNothingSaid) {
    ASSERT_TRUE(store().meta().set_meta(character::block_meta_key(persona()),
                                        character::block_state_json({true, "烦", kNow - 100})));
    ASSERT_TRUE(store().with_connection([](storage::sql::Connection& c) {
        return c.exec(
            "CREATE TRIGGER refuse_bubble BEFORE INSERT ON messages WHEN NEW.content = '下不为例' "
            "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    }));
    user("对不起");
    answer("知道了\n下不为例");

    const ChatRoundOutcome outcome = run();

    EXPECT_EQ(outcome.end, ChatRoundEnd::NotStored);
    EXPECT_TRUE(replies().empty());
    EXPECT_TRUE(says("say").empty());
    EXPECT_TRUE(h.pages.events_named("companion-note-reply").empty());
    EXPECT_EQ(watermark(), "0") << "the batch is unread";
}

TEST_F(ChatRoundTest, TheRecordedEffectsFollowTheReplyInOrder) {
    user("明天早上叫我起床");
    answer("好",
           json::array({call("do_action", {{"action", "nod"}, {"emphasis", "heart"}}),
                        call("set_timer", {{"text", "叫TA起床"}, {"trigger", "2026-03-11T07:30"}}, "c2"),
                        call("set_plan", {{"text", "陪TA聊天"}}, "c3"),
                        call("mutter", {{"text", "记住了"}}, "c4")}));
    answer("", json::array({call("mutter", {{"text", "明早七点半"}})}));

    (void)run();

    std::vector<std::string> after;
    bool delivered = false;
    for (const auto& e : h.pages.events()) {
        if (e.name == "companion-say" && e.payload["kind"] == "ambient") {
            delivered = true;
        }
        if (delivered) {
            after.push_back(e.name == "companion-behavior"
                                ? "behavior:" + (e.payload.contains("behavior")
                                                     ? e.payload["behavior"].get<std::string>()
                                                     : "emphasis")
                                : e.name);
        }
    }
    EXPECT_EQ(after,
              (std::vector<std::string>{"companion-say", "behavior:glance", "behavior:nod",
                                        "behavior:emphasis", "companion-activity", "companion-message"}));
    EXPECT_EQ(replanned, (std::vector<std::string>{persona()}));
    const auto promises = store().promises().upcoming_promises(persona(), 10).value();
    ASSERT_EQ(promises.size(), 1u);
    EXPECT_EQ(promises[0].text, "叫TA起床");
    EXPECT_EQ(promises[0].source_channel, "wechat");
    const auto plan = store().plans().get_schedule_day(persona(), util::local_date_string(kNow));
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->at(0).status, "with_friend");
}

TEST_F(ChatRoundTest, AnotherBuiltInPersonaRepliesInHerOwnSessionWithoutTheDesktop) {
    std::string other;
    for (const auto& info : character::builtin_persona_list()) {
        if (info.id != persona()) {
            other = info.id;
            break;
        }
    }
    ASSERT_FALSE(other.empty());
    const std::int64_t id = test::add_message(store(), other, "user", "在不在", kNow - 20);
    answer("在", json::array({call("do_action", {{"action", "wave"}})}));
    answer("在的", json::array({call("mutter", {{"text", "谁呀"}})}));

    const ChatRoundOutcome outcome = run(other);

    EXPECT_EQ(outcome.bubbles, (std::vector<std::string>{"在的"}));
    EXPECT_EQ(store().meta().get_meta(chat_read_key(other)), std::to_string(id));
    EXPECT_EQ(chat_bodies().at(0)["persona_id"], gateway_persona_id(other));
    EXPECT_TRUE(says("ambient").empty());
}

TEST_F(ChatRoundTest, AnUnknownPersonaIsNotRead) {
    test::add_message(store(), "nobody", "user", "hi", kNow - 20);
    test::CapturedLog log;
    EXPECT_EQ(run("nobody").end, ChatRoundEnd::Unresolved);
    EXPECT_TRUE(h.pages.events().empty());
    EXPECT_EQ(log.lines_with("[read] nobody 不是已知人设，未读不回").size(), 1u) << log.text();
}

}  // namespace
}  // namespace orvane::reply
