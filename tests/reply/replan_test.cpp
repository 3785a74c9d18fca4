// The rest of her day replanned after a chat, against a fake planner.
#include "reply/replan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/store_plans.h"
#include "support/captured_log.h"
#include "support/tool_harness.h"
#include "util/async_runtime.h"
#include "util/clock.h"

namespace orvane::reply {
namespace {

using nlohmann::json;
using storage::Intent;
using test::FakeReply;

Intent item(std::uint32_t hour, std::string text, std::string status = "planned", std::string clip = "") {
    Intent made = storage::new_planned_intent(hour, text);
    made.status = std::move(status);
    made.clip = std::move(clip);
    return made;
}

std::vector<std::uint32_t> hours(const std::vector<Intent>& plan) {
    std::vector<std::uint32_t> out;
    for (const auto& i : plan) {
        out.push_back(i.start_hour);
    }
    return out;
}

TEST(ReplanMerge, KeepsThePastAndTheFixedAndTheHourUnderWay) {
    const std::vector<Intent> plan{item(9, "早饭", "done"), item(14, "去超市", "outing"), item(15, "画图"),
                                   item(18, "做饭")};
    const std::vector<Intent> returned{item(13, "午睡"), item(16, "散步"), item(19, "看书")};
    auto merged = merge_replan(plan, returned, 15);
    EXPECT_EQ(hours(merged), (std::vector<std::uint32_t>{9, 14, 15, 16, 19}));
    EXPECT_EQ(merged[2].text, "画图");  // the old 15 item came back
    EXPECT_EQ(merged[3].text, "散步");

    // An item at the hour under way replaces it.
    merged = merge_replan(plan, {item(15, "出门走走", "planned", "walk")}, 15);
    EXPECT_EQ(hours(merged), (std::vector<std::uint32_t>{9, 14, 15}));
    EXPECT_EQ(merged[2].text, "出门走走");
    // A done item at a later hour stays beside a returned one, in that order.
    merged = merge_replan({item(17, "交稿", "done")}, {item(17, "庆祝")}, 15);
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].text, "交稿");
    EXPECT_EQ(merged[1].text, "庆祝");
}

class Replan : public ::testing::Test {
protected:
    character::RoundServices services() {
        return character::RoundServices{
            h.gateway, h.pages, runtime, [](const character::ContextRequest& request) {
                EXPECT_EQ(request.scene, character::ContextScene::Decision);
                return character::ContextTexts{"人设全文", "此刻情境", "【时间】现在"};
            }};
    }
    std::string today() const { return "2026-03-05"; }
    void run(std::uint32_t hour = 15) {
        replan_after_chat(services(), h.store(), h.companions,
                          ReplanRequest{h.persona, "出门散步", today(), hour});
    }
    void answer(const json& body) {
        h.fake.require_documented_requests();
        h.fake.on("/v1/replan", FakeReply::json(body));
    }

    test::ToolHarness h;
    test::CapturedLog log;
    util::AsyncRuntime runtime{1};
};

TEST_F(Replan, AsksThePlannerMergesStoresAndTellsTheWindow) {
    const std::vector<Intent> plan{item(9, "早饭", "done"), item(14, "去超市", "outing"), item(15, "画图"),
                                   item(18, "做饭")};
    ASSERT_TRUE(h.store().plans().upsert_schedule_day(h.persona.id, today(), plan));
    answer({{"ok", true},
            {"intents",
             json::array({{{"start_hour", 13}, {"text", "午睡"}},
                          {{"start_hour", 16}, {"text", "在河边散步很久很久很久很久"}, {"clip", "walk_park"}},
                          {{"start_hour", 19}, {"text", "看书"}}})}});
    run();

    auto sent = h.fake.requests_to("/v1/replan");
    ASSERT_EQ(sent.size(), 1u);
    const json& body = sent[0].json;
    EXPECT_EQ(body["plan_context"], "人设全文\n\n此刻情境【时间】现在");
    EXPECT_EQ(body["event"], "出门散步");
    EXPECT_EQ(body["scene"], "decision");
    EXPECT_EQ(body["hour"], 15);
    EXPECT_EQ(body["now_desc"], "");
    EXPECT_TRUE(body["allowed_clips"].is_array());
    EXPECT_TRUE(body["companion_ctx"].is_string());
    EXPECT_TRUE(body["bed_hour"].is_number_integer());

    auto stored = h.store().plans().get_schedule_day(h.persona.id, today());
    ASSERT_TRUE(stored);
    EXPECT_EQ(hours(*stored), (std::vector<std::uint32_t>{9, 14, 15, 16, 19}));
    EXPECT_EQ(log.lines_with("[replan] 落库成功：当日 5 条 | 新排 3 项：13点→无键「午睡」, "
                             "16点→walk_park「在河边散步很久很久很久很…」, 19点→无键「看书」")
                  .size(),
              1u)
        << log.text();
    auto activity = h.pages.events_named("companion-activity");
    ASSERT_EQ(activity.size(), 1u);
    // At 15 the old "画图" item is in force, without a clip.
    EXPECT_EQ(activity[0].payload.dump(),
              R"({"clip":"","persona_id":")" + h.persona.id + R"(","semantic":true})");
}

TEST_F(Replan, ARefusalAnEmptyAnswerOrNoPlanChangesNothing) {
    const std::vector<Intent> plan{item(15, "画图")};
    struct Case {
        json answer;
        const char* log_line;
    };
    const std::vector<Case> cases = {
        {{{"ok", false}}, "[replan] /v1/replan 返回失败：（无 error 字段）"},
        {{{"ok", false}, {"error", "忙"}}, "[replan] /v1/replan 返回失败：忙"},
        {{{"ok", "true"}, {"intents", json::array({{{"start_hour", 16}, {"text", "x"}}})}},
         "[replan] /v1/replan 返回失败：（无 error 字段）"},
        {{{"ok", true}, {"intents", json::array()}}, "[replan] 返回 ok 但 intents 为空：日程未变，保持原样"},
        {{{"ok", true}}, "[replan] 返回 ok 但 intents 为空：日程未变，保持原样"},
    };
    ASSERT_TRUE(h.store().plans().upsert_schedule_day(h.persona.id, today(), plan));
    for (const auto& c : cases) {
        const std::size_t before = log.lines_with(c.log_line).size();
        answer(c.answer);
        run();
        EXPECT_EQ(log.lines_with(c.log_line).size(), before + 1) << c.answer.dump() << log.text();
        EXPECT_EQ(h.store().plans().get_schedule_day(h.persona.id, today()), plan);
    }
    h.fake.on("/v1/replan", FakeReply::json({{"error", "busy"}}, 503));
    run();
    EXPECT_EQ(log.lines_with("[replan] /v1/replan 调用失败: ").size(), 1u) << log.text();
    EXPECT_EQ(h.store().plans().get_schedule_day(h.persona.id, today()), plan);

    // Without a plan for today nothing is written and nothing sent.
    ASSERT_TRUE(h.store().plans().delete_schedule_day(h.persona.id, today()));
    answer({{"ok", true}, {"intents", json::array({{{"start_hour", 16}, {"text", "x"}}})}});
    run();
    EXPECT_EQ(h.store().plans().get_schedule_day(h.persona.id, today()), std::nullopt);
    EXPECT_TRUE(h.pages.events_named("companion-activity").empty());
}

TEST_F(Replan, TheStarterRunsOnTheRuntimeForAKnownPersonaOnly) {
    ASSERT_TRUE(h.store().plans().upsert_schedule_day(h.persona.id, util::local_date_string(util::now_secs()),
                                                      {item(0, "睡觉")}));
    answer({{"ok", true}, {"intents", json::array({{{"start_hour", 23}, {"text", "睡觉"}}})}});
    auto companions = std::make_shared<character::CompanionStates>();
    auto start = replan_after_chat_starter(services(), h.temp.shared(), companions,
                                           [this](std::string_view id) -> std::optional<character::Persona> {
                                               if (id == h.persona.id) {
                                                   return h.persona;
                                               }
                                               return std::nullopt;
                                           });
    start("nobody", "散步");
    EXPECT_EQ(log.lines_with("[replan] 找不到角色 nobody，日程未变").size(), 1u);
    start(h.persona.id, "散步");
    ASSERT_TRUE(h.fake.wait_for_requests(1, std::chrono::seconds(5)));
    runtime.run_on([] {});  // the task has run to its end
    EXPECT_EQ(h.fake.requests_to("/v1/replan")[0].json["event"], "散步");
}

}  // namespace
}  // namespace orvane::reply
