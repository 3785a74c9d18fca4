#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "memory/distill_result.h"
#include "memory/maintenance.h"
#include "storage/store_chat_commands.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "storage/store_profile.h"
#include "storage/store_user_events.h"
#include "support/captured_log.h"
#include "support/scoped_tz.h"
#include "support/store_seed.h"
#include "support/tool_harness.h"
#include "util/clock.h"

namespace orvane::memory {
namespace {

using nlohmann::json;
using test::FakeReply;

TEST(DistillResultTest, TheSevenLists) {
    test::CapturedLog log;
    const json result = json::parse(R"({
      "user_recent": ["在准备考试。。", "", 3, "  ", "b", "c", "d"],
      "circle": [{"content": "“大家都知道TA养猫”", "weight": "HIGH"},
                 {"content": "x", "importance": 5, "weight": "high"},
                 {"content": "x"}, {"content": ""}],
      "user_event_adds": [{"content": "面试。", "time": null, "importance": "HIGH"},
                          {"content": "体检", "time": ""}, {"content": "面试"}],
      "user_event_status": [{"id": 4, "status": "asked"}, {"id": 4, "status": "resolved"},
                            {"id": 5.0, "status": "dropped"}, {"id": "6", "status": "dropped"},
                            {"id": 7, "status": "open"}],
      "anchor_ops": [{"op": " Confirm ", "anchor_id": 1, "confidence": "hypothesis"},
                     {"op": "confirm", "anchor_id": 1, "confidence": "STATED"},
                     {"op": "end", "id": 2}, {"op": "end", "anchor_id": 2}, {"op": "reinforce", "anchor_id": 2},
                     {"op": "upsert", "kind": "exam_kaoyan", "title": "考研"},
                     {"op": "upsert", "evidence": "我要考研", "title": "考研"},
                     {"op": "reinforce"}, {"op": "rename", "anchor_id": 3},
                     {"op": "upsert", "kind": "exam_kaoyan", "title": "考研", "evidence": "我要考研",
                      "confidence": "wild", "anchor_at": " 2026-12-20 "}],
      "profile_ops": [{"content": "喜欢猫", "category": "我们的关系", "action": "hug", "emotional_weight": "HIGH",
                       "valence": "0.8", "topic_key": "Pet"},
                      {"content": "爱狗", "category": "我们的关系", "topic_key": "pet"},
                      {"content": "爱喝茶", "category": "喜好与习惯", "action": "jump", "valence": 3},
                      {"content": "怕冷", "category": "共同经历与羁绊", "valence": "warm"}],
      "memory_ops": [{"content": "喜欢猫", "category": "我们的关系", "topic_key": "PET"}]
    })");
    const DistillResult parsed = parse_distill_result(result);
    EXPECT_EQ(parsed.user_recent, (std::vector<std::string>{"在准备考试", "b", "c"}));
    EXPECT_EQ(parsed.circle, (std::vector<CircleFact>{{"大家都知道TA养猫", "high"}, {"x", "high"}}));
    ASSERT_EQ(parsed.user_event_adds.size(), 2u);
    EXPECT_EQ(parsed.user_event_adds[0], (UserEventAdd{"面试", std::nullopt, "high"}));
    EXPECT_EQ(parsed.user_event_adds[1], (UserEventAdd{"体检", std::string(), "normal"}));
    EXPECT_EQ(parsed.user_event_status, (std::vector<UserEventStatusChange>{{4, "asked"}}));
    ASSERT_EQ(parsed.anchor_ops.size(), 4u);
    EXPECT_EQ(std::get<anchor_ops::Confirm>(parsed.anchor_ops[0]).confidence, "stated");
    EXPECT_EQ(std::get<anchor_ops::End>(parsed.anchor_ops[1]).anchor_id, 2);
    EXPECT_EQ(std::get<anchor_ops::Reinforce>(parsed.anchor_ops[2]).anchor_id, 2);
    const auto& upsert = std::get<anchor_ops::Upsert>(parsed.anchor_ops[3]);
    EXPECT_EQ(upsert.confidence, "hypothesis");
    EXPECT_EQ(upsert.anchor_at, "2026-12-20");
    EXPECT_EQ(log.lines_with("[anchor] upsert 缺 TA 原话 evidence，丢弃该条").size(), 1u);
    EXPECT_EQ(log.lines_with("[anchor] upsert 缺 kind/title，丢弃该条").size(), 1u);
    EXPECT_EQ(log.lines_with("[anchor] reinforce 缺 anchor_id，丢弃该条").size(), 1u);
    EXPECT_EQ(log.lines_with("不是升档方向（converged/stated），丢弃").size(), 1u);
    ASSERT_EQ(parsed.profile_ops.size(), 3u);  // "爱狗" shares the first's topic
    EXPECT_EQ(parsed.profile_ops[0].action, "overwrite_state");
    EXPECT_EQ(parsed.profile_ops[0].emotional_weight, "medium");
    EXPECT_FLOAT_EQ(parsed.profile_ops[0].valence, 0.8f);
    EXPECT_EQ(parsed.profile_ops[0].topic_key, "pet");
    EXPECT_EQ(parsed.profile_ops[1].action, "upsert");
    EXPECT_FLOAT_EQ(parsed.profile_ops[1].valence, 1.0f);
    EXPECT_EQ(parsed.profile_ops[2].action, "add_episode");
    EXPECT_FLOAT_EQ(parsed.profile_ops[2].valence, 0.0f);
    EXPECT_EQ(parsed.memory_ops.size(), 1u);  // its own seen keys
    for (const json& nothing : {json(), json("x"), json::object()}) {
        EXPECT_EQ(parse_distill_result(nothing), DistillResult{});
    }
}

class MaintenanceTest : public ::testing::Test {
protected:
    test::ScopedTz tz{"UTC"};
    util::ScopedNow clock{1781103600};
    test::ToolHarness h;
    storage::Store& store = h.store();
    const std::string pid = h.persona.id;

    ProfileOp op(std::string action, std::string category, std::string content, std::string topic = "",
                 std::string weight = "low") {
        return ProfileOp{std::move(action), std::move(category), std::move(content),
                         std::move(topic),  std::move(weight),   0};
    }
    std::vector<storage::UserProfileItem> items(std::string_view owner = "user") {
        return *store.profile().list_user_profile_of(pid, owner);
    }
    void seed_item(std::string_view category, std::string_view content, std::string_view topic,
                   std::int64_t tier, std::int64_t mentions, double strength = 0.3,
                   std::int64_t last = 1781103600, std::string_view owner = "user") {
        auto done = store.with_connection([&](storage::sql::Connection& c) {
            return storage::sql::execute(c,
                                         "INSERT INTO user_profile (persona_id, owner, category, content, "
                                         "topic_key, strength, mentions, core, "
                                         "tier, created_at, last_reinforced) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                                         "?7, 0, ?8, ?9, ?9)",
                                         pid, owner, category, content, topic, strength, mentions, tier,
                                         last);
        });
        ASSERT_TRUE(done);
    }
    DistillBatch batch(std::int64_t chat_until, std::optional<std::int64_t> moments_until = std::nullopt) {
        return DistillBatch{pid, "", DistillBatchProper{"t", "", chat_until, moments_until}};
    }
    std::int64_t read_messages(int count, std::string_view role = "assistant") {
        std::int64_t last = 0;
        for (int i = 0; i < count; ++i) {
            last = test::add_message(store, pid, role, "说了一句" + std::to_string(i),
                                     util::now_secs() - 10000 + i);
        }
        return last;
    }
};

TEST_F(MaintenanceTest, ProfileMergeByAction) {
    test::CapturedLog log;
    seed_item("喜好与习惯", "喜欢喝冰美式咖啡", "coffee", 1, 2);
    seed_item("喜好与习惯", "每天晚上都会跑步锻炼", "", 1, 1);
    seed_item("我们的关系", "刚认识", "", 1, 1);
    seed_item("我们的关系", "有点熟了", "", 1, 1);
    seed_item("共同经历与羁绊", "一起看过海", "", 3, 1);
    seed_item("工作", "在做设计", "job", 1, 1);
    merge_user_profile(
        store, pid, "user",
        std::vector<ProfileOp>{op("upsert", "喜好与习惯", "改喝热拿铁了", "coffee"),
                               op("upsert", "喜好与习惯", "每天晚上都去跑步锻炼", "", "critical"),
                               op("overwrite_state", "我们的关系", "已经是好朋友"),
                               op("add_episode", "共同经历与羁绊", "一起看过海", "", "low"),
                               op("forget", "别的", "x", "job")});
    EXPECT_EQ(log.lines_with("[memory] user 增量：新增 1 更新 3 删除(旧状态替换) 2").size(), 1u)
        << log.text();
    auto stored = items();
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored[0].content, "改喝热拿铁了");
    EXPECT_EQ(stored[0].tier, 2);  // mentions reached 3
    EXPECT_EQ(stored[0].mentions, 3);
    EXPECT_NEAR(stored[0].strength, 0.5, 1e-9);
    EXPECT_EQ(stored[1].tier, 3);
    EXPECT_TRUE(stored[1].core);
    EXPECT_EQ(stored[2].content, "一起看过海");
    EXPECT_EQ(stored[2].tier, 1);  // an episode of weight low lowers the tier
    EXPECT_EQ(stored[3].content, "已经是好朋友");
}

TEST_F(MaintenanceTest, AFailedInsertRollsBackOnlyThatOwnersList) {
    test::CapturedLog log;
    seed_item("喜好与习惯", "喜欢猫", "", 1, 1, 0.3, 1781103600, "character");
    DistillResult result;
    // The same new sentence twice breaks the table's uniqueness at the second
    // insert.
    result.profile_ops = {op("upsert", "工作", "在做设计"), op("overwrite_state", "工作", "在做设计"),
                          op("upsert", "基本情况", "住在杭州")};
    result.memory_ops = {op("upsert", "喜好与习惯", "喜欢猫咪", "")};
    run_distill_step(store, batch(42), result);
    EXPECT_TRUE(items("user").empty());
    EXPECT_EQ(log.lines_with("[memory] user 增量落库失败：").size(), 1u);
    ASSERT_EQ(items("character").size(), 1u);
    EXPECT_EQ(items("character")[0].mentions, 2);
    EXPECT_EQ(store.meta().get_meta(distill_until_key(pid)), "42");
}

TEST_F(MaintenanceTest, EventsAnchorsAndMarks) {
    test::CapturedLog log;
    // Four open events; another persona's event the model names by id.
    for (int i = 0; i < 4; ++i) {
        test::add_user_event(store, pid, "事情" + std::to_string(i), std::nullopt);
    }
    const std::int64_t foreign = test::add_user_event(store, "other", "别人的事", std::nullopt);
    auto mine = *store.user_events().upsert_scenario_anchor(pid, "exam_kaoyan", "考研", std::nullopt,
                                                            "converged", "我要考研", "", util::now_secs());
    auto theirs = *store.user_events().upsert_scenario_anchor("other", "venture", "创业", std::nullopt,
                                                              "stated", "我创业了", "", util::now_secs());
    DistillResult result;
    result.user_event_status = {{foreign, "resolved"}};
    result.user_event_adds = {{"面试", std::nullopt, "high"}, {"体检", std::nullopt, "normal"}};
    result.anchor_ops = {anchor_ops::Confirm{mine, "converged", ""}, anchor_ops::End{theirs, ""},
                         anchor_ops::Upsert{"job_pressure", "加班", std::nullopt, "stated", "天天加班", ""},
                         anchor_ops::Upsert{"venture", "开店", std::nullopt, "stated", "想开店", ""}};
    result.circle = {{"TA 养猫", "mid"}, {"TA 养猫", "high"}};
    run_distill_step(store, batch(7, 3), result);
    auto events = *store.user_events().open_user_events(pid);
    EXPECT_EQ(events.size(), 5u);
    EXPECT_EQ(log.lines_with("[user_events] open 条目已达 5 条上限，丢弃新增 len=2").size(), 1u);
    EXPECT_EQ((*store.user_events().open_user_events("other")).size(),
              1u);  // not resolved by this persona's model
    EXPECT_EQ(
        log.lines_with("[anchor] confirm #" + std::to_string(mine) + " 不是升档方向（converged → converged）")
            .size(),
        1u);
    EXPECT_EQ(log.lines_with("[anchor] end 引用的 #" + std::to_string(theirs) + " 不在活跃锚点清单").size(),
              1u);
    EXPECT_EQ((*store.user_events().active_scenario_anchors(pid)).size(),
              2u);  // the third is refused
    EXPECT_EQ(log.lines_with("[anchor] 锚点维护：本批 4 条操作，成功落库 1 条").size(), 1u);
    EXPECT_EQ(log.lines_with("[circle] 圈子记忆续期").size(), 1u);
    EXPECT_EQ(store.meta().get_meta(distill_until_key(pid)), "7");
    EXPECT_EQ(store.meta().get_meta(distill_moments_until_key(pid)), "3");

    // An empty result still advances the marks.
    run_distill_step(store, batch(9), DistillResult{});
    EXPECT_EQ(store.meta().get_meta(distill_until_key(pid)), "9");
    EXPECT_EQ(log.lines_with("[memory] 增量提炼完成（聊天推进到 9，朋友圈推进到 "
                             "-；画像更新 0 条")
                  .size(),
              1u);
}

TEST_F(MaintenanceTest, AFailedAnswerChangesNothing) {
    test::CapturedLog log;
    h.fake.on("/v1/distill", "memory", FakeReply::json({{"ok", false}}));
    DistillBatch sent = batch(50);
    maintenance_in_flight().store(true);
    run_memory_maintenance(h.gateway, store, sent);
    EXPECT_FALSE(maintenance_in_flight().load());
    EXPECT_FALSE(store.meta().get_meta(distill_until_key(pid)));
    EXPECT_EQ(log.lines_with("[memory] 记忆维护失败，进度不推进（下轮重试）: "
                             "记忆维护失败（服务端未返回结果）")
                  .size(),
              1u);

    h.fake.on("/v1/distill", "memory",
              FakeReply::json({{"ok", true}, {"result", {{"profile_ops", {{{"content", "住在杭州"}}}}}}}));
    run_memory_maintenance(h.gateway, store, sent);
    EXPECT_EQ(store.meta().get_meta(distill_until_key(pid)), "50");
    EXPECT_EQ(items().size(), 1u);
    auto request = h.fake.requests_to("/v1/distill").back().json;
    EXPECT_EQ(request["batch"], "t");
    EXPECT_EQ(request["existing"], json::array());
}

TEST_F(MaintenanceTest, SchedulingCutsTheOldestHundred) {
    std::vector<DistillBatch> started;
    auto start = [&](DistillBatch b) {
        started.push_back(std::move(b));
        maintenance_in_flight().store(false);
    };
    const std::int64_t first = read_messages(1);
    schedule_memory_maintenance(store, h.persona, 120, start);
    EXPECT_TRUE(started.empty());  // one message: no batch
    EXPECT_EQ(store.meta().get_meta(distill_until_key(pid)), "0");
    read_messages(249);
    schedule_memory_maintenance(store, h.persona, 120, start);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].batch->chat_until, first + 99);
    EXPECT_EQ(store.meta().get_meta(distill_last_at_key(pid)), std::to_string(util::now_secs()));
    // The same backlog again: a hundred read ones wait, so it is due at once.
    schedule_memory_maintenance(store, h.persona, 120, start);
    EXPECT_EQ(started.size(), 2u);
}

TEST_F(MaintenanceTest, TwoMessagesWaitTwelveHoursAndUnreadOnesStopTheBatch) {
    std::vector<DistillBatch> started;
    auto start = [&](DistillBatch b) {
        started.push_back(std::move(b));
        maintenance_in_flight().store(false);
    };
    ASSERT_TRUE(store.meta().set_meta(distill_last_at_key(pid), std::to_string(util::now_secs() - 43199)));
    const std::int64_t one = read_messages(1);
    const std::int64_t unread = test::add_message(store, pid, "user", "你在吗", util::now_secs() - 50);
    read_messages(2);
    ASSERT_TRUE(store.meta().set_meta("chat_read_" + pid, std::to_string(unread - 1)));
    schedule_memory_maintenance(store, h.persona, 120, start);
    EXPECT_TRUE(started.empty());
    clock.set(util::now_secs() + 1);
    schedule_memory_maintenance(store, h.persona, 120, start);
    EXPECT_TRUE(started.empty());  // only one read message before the unread one
    ASSERT_TRUE(store.meta().set_meta("chat_read_" + pid, std::to_string(unread)));
    schedule_memory_maintenance(store, h.persona, 120, start);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_GT(started[0].batch->chat_until, unread);
    EXPECT_NE(started[0].batch->transcript.find("朋友（用户）：你在吗"), std::string::npos);
    (void)one;
}

TEST_F(MaintenanceTest, IdleGateRunningTaskAndDecay) {
    test::CapturedLog log;
    read_messages(120);
    seed_item("基本情况", "十四天前", "", 1, 1, 0.3, util::now_secs() - 14 * 86400);
    seed_item("基本情况", "二十天前", "", 1, 1, 0.3, util::now_secs() - 20 * 86400);
    seed_item("基本情况", "二十天前的二层", "", 2, 1, 0.3, util::now_secs() - 20 * 86400);
    int starts = 0;
    auto start = [&](DistillBatch) { ++starts; };
    schedule_memory_maintenance(store, h.persona, 30, start);
    EXPECT_EQ(starts, 0);
    EXPECT_FALSE(store.meta().get_meta(distill_last_at_key(pid)));
    auto left = items();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].content, "十四天前");

    maintenance_in_flight().store(true);
    schedule_memory_maintenance(store, h.persona, 120, start);
    EXPECT_EQ(starts, 0);
    EXPECT_EQ(log.lines_with("[memory] 上一轮记忆维护仍在进行，本轮跳过").size(), 1u);
    EXPECT_EQ(store.meta().get_meta(distill_last_at_key(pid)), std::to_string(util::now_secs()));
    maintenance_in_flight().store(false);
}

TEST_F(MaintenanceTest, TranscriptLines) {
    std::vector<storage::StoredMessage> messages(3);
    messages[0] = {.role = "user", .content = " 看 ", .image = "a.png", .kind = "image"};
    messages[1] = {.role = "assistant", .content = "", .kind = "redpacket", .extra = R"({"amount":"6.66"})"};
    messages[2] = {.role = "user",
                   .content = "纸条",
                   .channel = "note",
                   .kind = "note",
                   .extra = R"({"file_name":"f.txt"})"};
    EXPECT_EQ(render_transcript_line(messages, 12),
              "朋友（用户）：TA "
              "发了一张照片，配文：看\n你：你发了一个¥6.66红包，封面留言「」\n"
              "朋友（用户）：TA 塞给你一张纸条（f.txt）：纸条");
    EXPECT_EQ(render_transcript_line(messages, 1), "朋友（用户）：TA 塞给你一张纸条（f.txt）：纸条");
}

TEST_F(MaintenanceTest, SummariesPerSession) {
    test::CapturedLog log;
    auto session_with = [&](std::string_view text) {
        const std::int64_t id = *store.messages().current_session_id(pid);
        test::add_message(store, pid, "assistant", text, util::now_secs());
        EXPECT_TRUE(store.messages().end_session(id));
        return id;
    };
    const std::int64_t failing = session_with("第一段");
    const std::int64_t blank = session_with("第二段");
    const std::int64_t good = session_with("第三段");
    h.fake.require_documented_requests();
    h.fake.once("/v1/distill", "summarize", FakeReply::json({{"error", "busy"}}, 500));
    h.fake.once("/v1/distill", "summarize", FakeReply::json({{"ok", true}, {"summary", "  "}}));
    h.fake.once("/v1/distill", "summarize", FakeReply::json({{"ok", true}, {"summary", " 聊了第三段 "}}));
    const std::vector<std::int64_t> ids = {failing, blank, good};
    summarize_sessions(h.gateway, store, ids);
    EXPECT_EQ(log.lines_with("[memory] /v1/distill(summarize) 失败").size(), 1u);
    auto pending = *store.chat_commands().unsummarized_ended_sessions();
    EXPECT_EQ(pending, (std::vector<std::int64_t>{failing, blank}));
    // A second run for the same session writes no second summary.
    h.fake.on("/v1/distill", "summarize", FakeReply::json({{"ok", true}, {"summary", "又一次"}}));
    summarize_sessions(h.gateway, store, std::vector<std::int64_t>{good, good});
    auto count = store.with_connection([&](storage::sql::Connection& c) {
        return storage::sql::query_int64(c, "SELECT COUNT(*) FROM summaries WHERE session_id = ?1", good);
    });
    EXPECT_EQ(*count, 1);
}

}  // namespace
}  // namespace orvane::memory
