#include <gtest/gtest.h>

#include "moments/generate.h"
#include "moments/initial_history.h"
#include "moments/scheduler.h"
#include "storage/store_events.h"
#include "storage/store_jobs.h"
#include "storage/store_meta.h"
#include "storage/store_moments.h"
#include "support/scoped_tz.h"
#include "support/store_seed.h"
#include "support/tool_harness.h"
#include "util/base64.h"
#include "util/clock.h"
#include "util/image.h"
#include "util/local_dates.h"
#include "util/random.h"

namespace orvane::moments {
namespace {

using nlohmann::json;
using test::FakeReply;

constexpr util::CalendarDate kDay{2030, 3, 17};

std::string png_b64() {
    util::Image image{2, 2, false, std::vector<std::uint8_t>(16, 200)};
    return util::base64_encode(*util::encode_png(image));
}

class SlotsTest : public ::testing::Test {
protected:
    static std::int64_t at(int hour, int minute, util::CalendarDate day = kDay) {
        return *util::unique_local_time(day, hour, minute, 0);
    }
    MomentsApp app() {
        return MomentsApp{h.app(), h.temp.shared(), [this] { return h.persona; }};
    }
    storage::Store& store() { return h.store(); }
    const std::string& her() const { return h.persona.id; }

    util::Result<void, std::string> plan(std::int64_t t) {
        now.set(t);
        return plan_moment_slots(store(), her(), t);
    }
    std::vector<storage::AsyncJob> jobs(std::string_view type = "moment_generate") {
        std::vector<storage::AsyncJob> found;
        for (auto& job : test::pending_jobs(store())) {
            if (job.job_type == type) {
                found.push_back(std::move(job));
            }
        }
        return found;
    }
    std::vector<DailySlot> slots() {
        auto stored = store().meta().get_meta(moment_slots_key(her(), "2030-03-17"));
        EXPECT_TRUE(stored);
        return stored ? parse_moment_slots(*stored).value() : std::vector<DailySlot>{};
    }
    void user_chat(std::int64_t t) { test::add_message(store(), her(), "user", "今天去爬山了", t); }
    void script_moment(std::string_view text = "晚霞好看", std::string_view prompt = "粉色晚霞") {
        h.fake.on("/v1/moments",
                  FakeReply::json({{"ok", true}, {"skip", false}, {"text", text}, {"image_prompt", prompt}}));
    }

    test::ScopedTz tz{"CST-8"};
    util::ScopedNow now{at(9, 0)};
    util::ScopedRandom no_reactions{[] { return 0.99; }};
    test::ToolHarness h;
};

// ---- the slot scheduler ----

TEST_F(SlotsTest, AFirstPassAtHalfPastTwoQueuesTheBreathAndLeavesTheEchoOpen) {
    // A fresh installation waits for the first meeting, whose move-in post
    // comes first: before, this pass queued an ordinary breath.
    ASSERT_TRUE(plan(at(14, 30)));
    EXPECT_TRUE(jobs().empty());
    EXPECT_FALSE(store().meta().get_meta(moment_slots_key(her(), "2030-03-17")));

    user_chat(at(9, 0));
    ASSERT_TRUE(plan(at(14, 30)));
    const auto queued = jobs();
    ASSERT_EQ(queued.size(), 1u);
    const std::string key = "moment_slots:" + her() + ":2030-03-17:breath";
    EXPECT_EQ(queued[0].dedup_key, key);
    EXPECT_EQ(queued[0].trigger_at, at(14, 30));
    EXPECT_EQ(parse_generation(queued[0].payload).value(),
              (Generation{key, "breath", at(14, 30), at(15, 0), false, false}));
    EXPECT_EQ(slots(), (std::vector<DailySlot>{{"breath", at(14, 0), at(15, 0), true},
                                               {"echo", at(20, 0), at(21, 0), false}}));
    // The next pass of the same minute finds it consumed.
    ASSERT_TRUE(plan(at(14, 30)));
    EXPECT_EQ(jobs().size(), 1u);
}

TEST_F(SlotsTest, ALateStartDropsTheClosedBreathAndAnswersTheEcho) {
    user_chat(at(19, 0));
    ASSERT_TRUE(plan(at(20, 30)));
    const auto queued = jobs();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(parse_generation(queued[0].payload)->kind, "echo");
    EXPECT_TRUE(slots()[0].consumed);
}

TEST_F(SlotsTest, SlotsThatClosedWhileTheProgramWasShutAreSpentWithoutJobs) {
    user_chat(at(12, 0));
    ASSERT_TRUE(plan(at(13, 0)));
    EXPECT_FALSE(slots()[0].consumed);
    ASSERT_TRUE(plan(at(21, 30)));
    EXPECT_TRUE(jobs().empty());
    EXPECT_TRUE(slots()[0].consumed && slots()[1].consumed);
}

TEST_F(SlotsTest, AFullDayOrNothingToEchoSpendsTheSlotWithoutAJob) {
    ASSERT_TRUE(store().moments().add_moment(her(), "trip", "a", "", "", "public", ""));
    ASSERT_TRUE(store().moments().add_moment(her(), "trip", "b", "", "", "public", ""));
    ASSERT_TRUE(plan(at(14, 10)));
    EXPECT_TRUE(slots()[0].consumed);
    EXPECT_TRUE(jobs().empty());

    test::ToolHarness fresh;
    util::ScopedNow later(at(20, 10));
    // The user's last words 73 hours ago, hers since: nothing to echo.
    test::add_message(fresh.store(), her(), "user", "好久不见", at(20, 10) - 73 * 3600);
    test::add_message(fresh.store(), her(), "assistant", "在吗", at(19, 0));
    ASSERT_TRUE(plan_moment_slots(fresh.store(), her(), at(20, 10)));
    EXPECT_TRUE(test::pending_jobs(fresh.store()).empty());
    test::add_message(fresh.store(), her(), "user", "我回来了", at(20, 0));
    auto material = echo_material(fresh.store(), her(), at(20, 10));
    ASSERT_TRUE(material);
    EXPECT_EQ(material->find("好久不见"), std::string::npos);
    EXPECT_NE(material->find("role=assistant] 在吗"), std::string::npos);
    EXPECT_NE(material->find("role=user] 我回来了"), std::string::npos);
}

TEST_F(SlotsTest, AStoredListKeepsItsTimesAndADaylightSavingGapHasNoSlots) {
    user_chat(at(9, 0));
    std::vector<DailySlot> kept{{"breath", at(16, 0), at(17, 0), false},
                                {"echo", at(20, 0), at(21, 0), true}};
    ASSERT_TRUE(store().meta().set_meta(moment_slots_key(her(), "2030-03-17"), moment_slot_json(kept)));
    ASSERT_TRUE(plan(at(14, 30)));
    EXPECT_TRUE(jobs().empty());
    ASSERT_TRUE(plan(at(16, 5)));
    EXPECT_EQ(jobs().size(), 1u);
    ASSERT_TRUE(store().meta().set_meta(moment_slots_key(her(), "2030-03-17"), "[{\"kind\":\"breath\"}]"));
    EXPECT_FALSE(plan(at(16, 6)));

    // Clocks that jump from 14:00 to 15:00 on the second Sunday of March.
    test::ScopedTz gap("XST-8XDT,M3.2.0/14,M11.1.0/2");
    const std::int64_t noon = *util::earliest_local_time({2030, 3, 10}, 12, 0, 0);
    EXPECT_EQ(plan_moment_slots(store(), her(), noon).error(), "时间槽日期无效");
    EXPECT_TRUE(fresh_daily_slots(noon + 86'400));
}

// ---- the initial history ----

TEST_F(SlotsTest, AnUnfinishedInitialHistoryHoldsTheSlotsBackUntilItsArrivalPostExists) {
    const std::int64_t met = at(10, 0);
    now.set(met);
    ASSERT_TRUE(start_initial_history(store(), her(), met));
    EXPECT_EQ(parse_initial_history_state(*store().meta().get_meta(kInitialHistoryKey)).value(),
              (Initialization{her(), met, false, met}));
    auto queued = jobs("moment_history");
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].trigger_at, met);
    EXPECT_EQ(queued[0].dedup_key, fmt::format("moment_history_job:{}:{}", her(), met));
    ASSERT_TRUE(start_initial_history(store(), her(), met + 5));
    ASSERT_TRUE(plan(at(14, 30)));
    EXPECT_FALSE(store().meta().get_meta(moment_slots_key(her(), "2030-03-17")));
    EXPECT_EQ(jobs("moment_history").size(), 1u) << "a pending job blocks another";

    script_moment("搬进新桌面的第一天", "新桌面");
    h.fake.on("/v1/imgen", FakeReply::json({{"image_b64", png_b64()}}));
    ASSERT_TRUE(run_moment_history_job(app(), queued[0]));
    const auto listed = *store().moments().list_moments(5, std::nullopt, std::nullopt);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].created_at, met);
    EXPECT_EQ(listed[0].content, "搬进新桌面的第一天");
    EXPECT_TRUE(parse_initial_history_state(*store().meta().get_meta(kInitialHistoryKey))->done);
    EXPECT_TRUE(h.fake.requests_to("/v1/moments")[0].json["arrival"].get<bool>());

    test::clear_jobs(store());
    ASSERT_TRUE(plan(at(14, 40)));
    EXPECT_EQ(jobs().size(), 1u) << "the day's slots start once the arrival post exists";
}

TEST_F(SlotsTest, AnyEarlierChatOrMomentMeansNoInitialHistory) {
    ASSERT_TRUE(store().moments().add_moment("user", "user_post", "x", "", "", "public", ""));
    ASSERT_TRUE(start_initial_history(store(), her(), at(10, 0)));
    EXPECT_FALSE(store().meta().get_meta(kInitialHistoryKey));

    test::ToolHarness other;
    test::add_message(other.store(), std::string(character::builtin_persona_entries()[2].id), "user", "hi",
                      at(9, 0));
    ASSERT_TRUE(start_initial_history(other.store(), her(), at(10, 0)));
    EXPECT_FALSE(other.store().meta().get_meta(kInitialHistoryKey));
}

TEST_F(SlotsTest, AFailedArrivalIsQueuedAgainOnlyAfterAnHour) {
    const std::int64_t met = at(10, 0);
    now.set(met);
    ASSERT_TRUE(start_initial_history(store(), her(), met));
    auto job = jobs("moment_history").at(0);
    h.fake.on("/v1/moments", FakeReply::json({{"ok", true}, {"skip", true}}));
    EXPECT_EQ(run_moment_history_job(app(), job).error(), "首条朋友圈被服务端跳过，保持可重试");
    EXPECT_FALSE(parse_initial_history_state(*store().meta().get_meta(kInitialHistoryKey))->done);
    ASSERT_TRUE(store().jobs().cancel_job(job.id, "用完了"));
    ASSERT_TRUE(plan(met + 3599));
    EXPECT_TRUE(jobs("moment_history").empty());
    ASSERT_TRUE(plan(met + 3600));
    EXPECT_EQ(jobs("moment_history").size(), 1u);

    job.persona_id = "someone_else";
    EXPECT_EQ(run_moment_history_job(app(), job).error(), "初始化角色不匹配");
}

// ---- generation ----

TEST_F(SlotsTest, ASkippedBreathIsDoneForTheDayAndSkipAsTextIsMissingText) {
    now.set(at(14, 5));
    const Generation breath{"k:breath", "breath", at(14, 5), at(15, 0), false, false};
    h.fake.once("/v1/moments", FakeReply::json({{"ok", true}, {"text", "x"}}));
    EXPECT_EQ(generate_moment(app(), her(), breath).error(), "朋友圈生成响应缺少 skip");
    h.fake.once("/v1/moments", FakeReply::json({{"ok", false}, {"skip", false}}));
    EXPECT_EQ(generate_moment(app(), her(), breath).error(), "朋友圈生成响应未成功");
    h.fake.once("/v1/moments",
                FakeReply::json({{"ok", true}, {"skip", false}, {"text", " Skip "}, {"image_prompt", "云"}}));
    EXPECT_EQ(generate_moment(app(), her(), breath).error(), "朋友圈生成缺少正文或配图描述");
    h.fake.once("/v1/moments", FakeReply::json({{"ok", true}, {"skip", false}, {"text", "有字"}}));
    EXPECT_EQ(generate_moment(app(), her(), breath).error(), "朋友圈生成缺少正文或配图描述");
    h.fake.once("/v1/moments", FakeReply::json({{"ok", true}, {"skip", true}}));
    ASSERT_TRUE(generate_moment(app(), her(), breath));
    EXPECT_EQ(store().meta().get_meta("moment_done:k:breath"), "1");
    const std::size_t asked = h.fake.requests_to("/v1/moments").size();
    ASSERT_TRUE(generate_moment(app(), her(), breath));
    EXPECT_EQ(h.fake.requests_to("/v1/moments").size(), asked) << "a done generation asks nothing";
    EXPECT_TRUE(store().moments().list_moments(5, std::nullopt, std::nullopt)->empty());

    now.set(at(15, 0));
    const Generation late{"k2:breath", "breath", at(14, 5), at(15, 0), false, false};
    ASSERT_TRUE(generate_moment(app(), her(), late));
    EXPECT_EQ(h.fake.requests_to("/v1/moments").size(), asked) << "an expired slot asks nothing";
}

TEST_F(SlotsTest, APhotoFailureKeepsTheDraftAndARetryAsksOnlyForThePhoto) {
    now.set(at(14, 5));
    const Generation breath{"k:breath", "breath", at(14, 5), at(15, 0), false, false};
    script_moment();
    h.fake.on("/v1/imgen", FakeReply::json({{"error", "坏了"}}, 500));
    EXPECT_EQ(generate_moment(app(), her(), breath).error(), "朋友圈配图生成失败，保留草稿重试");
    EXPECT_EQ(parse_moment_draft(*store().meta().get_meta("moment_draft:k:breath")).value(),
              (Draft{"晚霞好看", "粉色晚霞", ""}));
    h.fake.on("/v1/imgen",
              FakeReply::json({{"image_b64", util::base64_encode(std::string_view("not a picture"))}}));
    EXPECT_EQ(generate_moment(app(), her(), breath).error(), "朋友圈配图无效");

    h.fake.on("/v1/imgen", FakeReply::json({{"image_b64", png_b64()}}));
    ASSERT_TRUE(generate_moment(app(), her(), breath));
    EXPECT_EQ(h.fake.requests_to("/v1/moments").size(), 1u);
    const auto listed = *store().moments().list_moments(5, std::nullopt, std::nullopt);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].content, "晚霞好看");
    EXPECT_EQ(listed[0].source_intent, "breath");
    EXPECT_EQ(store().meta().get_meta("moment_done:k:breath"), "1");
    EXPECT_EQ(store().meta().get_meta("moment_draft:k:breath"), "");
    EXPECT_EQ(h.pages.events_named("moments-updated").size(), 1u);
    EXPECT_EQ(store().events().recent_events(her(), 1)->front().kind, "moment_post");

    // A crash between the insert and the done marker: the retry posts nothing twice.
    ASSERT_TRUE(store().meta().set_meta("moment_done:k:breath", ""));
    ASSERT_TRUE(generate_moment(app(), her(), breath));
    EXPECT_EQ(store().moments().list_moments(5, std::nullopt, std::nullopt)->size(), 1u);
    EXPECT_EQ(h.fake.requests_to("/v1/moments").size(), 1u);
}

TEST_F(SlotsTest, TheRequestCarriesHerRecentLifeAndPosts) {
    now.set(at(20, 5));
    user_chat(at(19, 0));
    for (int i = 0; i < 14; ++i) {
        ASSERT_TRUE(
            store().events().add_event(her(), "meal", "吃了第" + std::to_string(i) + "顿", std::nullopt, 0));
    }
    ASSERT_TRUE(store().events().add_event(her(), "mood", "不算", std::nullopt, 0));
    ASSERT_TRUE(store().moments().add_moment(her(), "activity", "上一条", "", "", "to_user", ""));
    script_moment();
    h.fake.on("/v1/imgen", FakeReply::json({{"image_b64", png_b64()}}));
    const Generation echo{"k:echo", "echo", at(20, 5), at(21, 0), false, false};
    ASSERT_TRUE(generate_moment(app(), her(), echo));
    const json body = h.fake.requests_to("/v1/moments").at(0).json;
    EXPECT_NE(body["resonance"].get<std::string>().find("今天去爬山了"), std::string::npos);
    const std::string material = body["material"];
    EXPECT_EQ(std::count(material.begin(), material.end(), '\n'), 11) << material;
    EXPECT_EQ(material.find("不算"), std::string::npos);
    EXPECT_EQ(body["recent_moments"], json::array({"上一条"}));
    EXPECT_EQ(body["time_anchor"], util::local_time_line(at(20, 5)));
    EXPECT_EQ(body["context"], "");
}

TEST(MomentRecords, GenerationsNeedTheirFieldsAndArrivalDefaultsToFalse) {
    const auto read =
        parse_generation(R"({"key":"k","kind":"breath","created_at":1,"expires_at":2,"historical":false})");
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->arrival);
    const auto missing = parse_generation(R"({"key":"k","kind":"breath","created_at":1,"expires_at":2})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("historical"), std::string::npos) << missing.error();
    EXPECT_FALSE(parse_moment_slots(R"([{"kind":"echo","due":1,"due":1,"expires":2,"consumed":false}])"));
    EXPECT_EQ(generation_json({"k", "echo", 1, 2, false, true}),
              R"({"key":"k","kind":"echo","created_at":1,"expires_at":2,"historical":false,"arrival":true})");
}

}  // namespace
}  // namespace orvane::moments
