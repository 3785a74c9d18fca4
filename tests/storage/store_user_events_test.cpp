#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "family_test_util.h"
#include "storage/records/user_events.h"
#include "storage/store.h"
#include "storage/store_user_events.h"
#include "storage_test_util.h"
#include "support/temp_store.h"

namespace orvane::storage {
namespace {

using namespace testing;

constexpr std::int64_t kNow = 1'772'000'000;
constexpr std::int64_t kDay = 86400;

class StoreUserEvents : public ::testing::Test {
protected:
    test::TempStore temp_;
    Store& store_ = temp_.store();

    void run(const std::string& sql) { exec(store_, sql); }
    std::int64_t count(const std::string& query) { return count_of(store_, query); }

    std::int64_t event(std::string_view persona, std::string_view status, std::string_view importance,
                       std::optional<std::int64_t> event_at, std::int64_t updated_at) {
        run(fmt::format(
            "INSERT INTO user_events (persona_id, content, event_at, importance, status, created_at, "
            "updated_at) VALUES ('{}', '面试', {}, '{}', '{}', 1, {})",
            persona, event_at ? std::to_string(*event_at) : "NULL", importance, status, updated_at));
        return count("SELECT MAX(id) FROM user_events");
    }

    DbResult<std::int64_t> upsert(std::string_view kind, std::string_view title = "考研",
                                  std::optional<std::int64_t> anchor_at = std::nullopt,
                                  std::string_view confidence = "stated",
                                  std::string_view evidence = "我在准备考研", std::int64_t now = kNow) {
        return store_.user_events().upsert_scenario_anchor("p1", kind, title, anchor_at, confidence, evidence,
                                                           "", now);
    }
    std::vector<ScenarioAnchor> active(std::string_view persona = "p1") {
        auto anchors = store_.user_events().active_scenario_anchors(persona);
        EXPECT_TRUE(anchors);
        return anchors.value_or(std::vector<ScenarioAnchor>());
    }
};

TEST_F(StoreUserEvents, OpenEventsOrder) {
    const std::int64_t asked = event("p1", "asked", "high", kNow, 5);
    const std::int64_t dated_normal = event("p1", "open", "normal", kNow + kDay, 5);
    const std::int64_t undated_high = event("p1", "open", "high", std::nullopt, 9);
    const std::int64_t undated_new = event("p1", "open", "normal", std::nullopt, 8);
    const std::int64_t undated_old = event("p1", "open", "normal", std::nullopt, 7);
    const std::int64_t dated_soon = event("p1", "open", "normal", kNow, 9);
    const std::int64_t twin = event("p1", "open", "normal", kNow, 1);
    event("p1", "resolved", "high", kNow, 1);
    event("p1", "dropped", "high", kNow, 1);
    event("p2", "open", "high", kNow, 1);

    auto events = store_.user_events().open_user_events("p1");
    ASSERT_TRUE(events) << events.error().message;
    std::vector<std::int64_t> ids;
    for (const UserEvent& e : *events) {
        ids.push_back(e.id);
    }
    EXPECT_EQ(ids, (std::vector<std::int64_t>{undated_high, twin, dated_soon, dated_normal, undated_old,
                                              undated_new, asked}));
    EXPECT_EQ(events->front(),
              (UserEvent{undated_high, "p1", "面试", std::nullopt, "high", "open", 0, 0, 1, 9}));
}

TEST_F(StoreUserEvents, MalformedEventFailsTheQuery) {
    event("p1", "open", "normal", std::nullopt, 1);
    run("INSERT INTO user_events (persona_id, content, created_at, updated_at) VALUES ('p1', x'00', 1, 1)");
    EXPECT_FALSE(store_.user_events().open_user_events("p1"));
}

TEST_F(StoreUserEvents, AnchorInputIsChecked) {
    struct Case {
        const char* kind;
        const char* title;
        const char* confidence;
        const char* evidence;
    };
    const Case refused[] = {
        {"Exam_kaoyan", "考研", "stated", "说了"},     {"exam", "考研", "stated", "说了"},
        {"exam_kaoyan", "考研", "Stated", "说了"},     {"exam_kaoyan", "考研", "sure", "说了"},
        {"exam_kaoyan", " \u3000 ", "stated", "说了"}, {"exam_kaoyan", "考研", "stated", "  "},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(std::string(c.kind) + "/" + c.confidence);
        auto result = upsert(c.kind, c.title, std::nullopt, c.confidence, c.evidence);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, DbError::Kind::InvalidQuery);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM scenario_anchors"), 0);
}

TEST_F(StoreUserEvents, AnchorIsInsertedThenUpdatedInPlace) {
    auto id = store_.user_events().upsert_scenario_anchor(
        "p1", "exam_kaoyan", "  考研冲刺 ", kNow + 30 * kDay, "hypothesis", " 12月考试 ", "note", kNow);
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ(active(), (std::vector<ScenarioAnchor>{{*id, "p1", "exam_kaoyan", "考研冲刺", kNow + 30 * kDay,
                                                      "hypothesis", false, "active", std::nullopt, "12月考试",
                                                      "note", 0, kNow, kNow}}));

    // Recorded again without a date: the date is cleared, the rest replaced.
    auto again = upsert("exam_kaoyan", "考研", std::nullopt, "stated", "复习到第三轮", kNow + 100);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *id);
    EXPECT_EQ(active(), (std::vector<ScenarioAnchor>{{*id, "p1", "exam_kaoyan", "考研", std::nullopt,
                                                      "stated", false, "active", std::nullopt, "复习到第三轮",
                                                      "", 1, kNow, kNow + 100}}));
}

TEST_F(StoreUserEvents, AtMostTwoActiveAnchors) {
    auto exam = upsert("exam_kaoyan", "考研", std::nullopt, "stated", "说了", kNow);
    auto work = upsert("job_pressure", "加班", std::nullopt, "stated", "说了", kNow + 10);
    ASSERT_TRUE(exam && work);
    auto venture = upsert("venture");
    ASSERT_FALSE(venture);
    EXPECT_EQ(venture.error().kind, DbError::Kind::InvalidQuery);
    // Other personas have slots of their own.
    EXPECT_TRUE(store_.user_events().upsert_scenario_anchor("p2", "venture", "创业", std::nullopt, "prior",
                                                            "说了", "", kNow));

    auto work_again = upsert("job_pressure", "加班", std::nullopt, "converged", "又加班", kNow + 20);
    ASSERT_TRUE(work_again);
    EXPECT_EQ(*work_again, *work);
    auto listed = active();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, *work);  // most recently updated first
    EXPECT_EQ(listed[0].mentions, 1);
    EXPECT_EQ(listed[1].id, *exam);
    EXPECT_EQ(count("SELECT COUNT(*) FROM scenario_anchors WHERE persona_id = 'p1'"), 2);

    // Ending frees a slot; the same kind then starts a new anchor.
    EXPECT_EQ(store_.user_events().end_scenario_anchor(*exam, kNow + 30), true);
    EXPECT_EQ(store_.user_events().end_scenario_anchor(*exam, kNow + 40), false);
    EXPECT_EQ(store_.user_events().end_scenario_anchor(9999, kNow), false);
    auto new_exam = upsert("exam_kaoyan", "二战考研", std::nullopt, "stated", "明年再考", kNow + 50);
    ASSERT_TRUE(new_exam);
    EXPECT_NE(*new_exam, *exam);
    EXPECT_EQ(
        count(fmt::format("SELECT COUNT(*) FROM scenario_anchors WHERE id = {} AND status = 'ended' AND "
                          "ended_at = {} AND updated_at = {} AND mentions = 0",
                          *exam, kNow + 30, kNow + 30)),
        1);
    EXPECT_FALSE(upsert("other"));
}

TEST_F(StoreUserEvents, AnchorRowsReadWithDefaults) {
    run("INSERT INTO scenario_anchors (id, persona_id, kind, title, anchor_at, confidence, verified, status, "
        "ended_at, evidence, note, mentions, created_at, updated_at) VALUES (7, 'p1', x'01', 'T', 'soon', "
        "x'02', "
        "'yes', 'active', 'later', x'03', NULL, 'many', 'then', 5)");
    EXPECT_EQ(active(), (std::vector<ScenarioAnchor>{{7, "p1", "", "T", std::nullopt, "hypothesis", false,
                                                      "active", std::nullopt, "", "", 0, 0, 5}}));
}

TEST_F(StoreUserEvents, ActiveSetbackIsTheNewestStillRunning) {
    auto none = store_.user_events().active_setback("p1", kNow);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    run(
        fmt::format("INSERT INTO setback_state (persona_id, summary, started_at, until, created_at) VALUES "
                    "('p1', '面试没过', 1, {0}, 1), ('p1', '丢了钱包', 2, {0}, 2), ('p2', '感冒', 3, {1}, 3)",
                    kNow + kDay, kNow + 2 * kDay));
    auto newest = store_.user_events().active_setback("p1", kNow);
    ASSERT_TRUE(newest && *newest);
    EXPECT_EQ(**newest, (Setback{2, "p1", "丢了钱包", 2, kNow + kDay, 2}));
    // until equal to now is over.
    auto over = store_.user_events().active_setback("p1", kNow + kDay);
    ASSERT_TRUE(over);
    EXPECT_FALSE(*over);

    run("INSERT INTO setback_state (persona_id, summary, started_at, until, created_at) VALUES "
        "('p3', x'00', 1, 9999999999, 1)");
    EXPECT_FALSE(store_.user_events().active_setback("p3", kNow));
}

TEST_F(StoreUserEvents, CircleMemoryReader) {
    run("INSERT INTO circle_memories (content, created_at, last_reinforced) VALUES ('小林和小周在一起了', 1, "
        "2)");
    run("INSERT INTO circle_memories (source, persona_id, content, importance, created_at, last_reinforced) "
        "VALUES ('chat', 'p1', '搬家', 'high', 3, 4)");
    const std::string query = fmt::format("SELECT {} FROM circle_memories ORDER BY id", kCircleMemoryColumns);
    auto read = [&] {
        return store_.with_connection(
            [&](sql::Connection& c) { return sql::query_rows(c, query, circle_memory_from_row); });
    };
    EXPECT_EQ(read(), (std::vector<CircleMemory>{{1, "distill", "", "小林和小周在一起了", "mid", 1, 2},
                                                 {2, "chat", "p1", "搬家", "high", 3, 4}}));
    run("INSERT INTO circle_memories (content, created_at, last_reinforced) VALUES ('坏', 'x', 2)");
    EXPECT_FALSE(read());
}

}  // namespace
}  // namespace orvane::storage
