#include "memory/progress_scan.h"

#include <gtest/gtest.h>

#include "storage/raw_connection.h"
#include "storage/store.h"
#include "storage/store_meta.h"
#include "support/captured_log.h"
#include "support/store_seed.h"
#include "support/tool_harness.h"
#include "util/clock.h"

namespace orvane::memory {
namespace {

using nlohmann::json;
using test::FakeReply;

constexpr std::int64_t kNow = 1'790'000'000;

class ProgressScan : public ::testing::Test {
protected:
    storage::Store& store() { return h.store(); }
    const std::string& persona() const { return h.persona.id; }
    void item(std::string_view owner, std::string_view category, std::string_view content) {
        auto done = store().with_connection([&](storage::sql::Connection& c) {
            return storage::sql::execute(
                c,
                "INSERT INTO user_profile (persona_id, owner, category, content, strength, "
                "mentions, core, tier, created_at, last_reinforced) "
                "VALUES (?1, ?2, ?3, ?4, 0.5, 1, 0, 1, 1, 1)",
                persona(), owner, category, content);
        });
        ASSERT_TRUE(done);
    }
    void user_says(std::string_view text, std::int64_t at) {
        const std::int64_t id = test::add_message(store(), persona(), "user", text, at);
        ASSERT_TRUE(store().meta().set_meta("chat_read_" + persona(), std::to_string(id)));
    }
    std::vector<std::string> scan() {
        std::vector<std::string> hits;
        run_progress_scan(
            h.gateway, store(),
            [&](std::string before, std::string now) { hits.push_back(before + " → " + now); }, persona());
        return hits;
    }

    util::ScopedNow now{kNow};
    test::ToolHarness h;
};

TEST_F(ProgressScan, OnlyTheUsersOwnWorriesAndStatesAreCandidates) {
    item("user", "基本情况", "住在杭州");
    item("user", "喜好与习惯", "爱喝奶茶");
    item("character", "在意的事", "她自己怕黑");
    user_says("今天去面试了", kNow - 60);
    EXPECT_TRUE(scan().empty());
    EXPECT_TRUE(h.fake.requests_to("/v1/distill").empty());

    item("user", "在意的事", "  很怕当众发言  ");
    item("user", "经历与近况", std::string(100, 'x'));
    h.fake.require_documented_requests();
    h.fake.on("/v1/distill", "progress_scan", FakeReply::json({{"text", "{\"hit\": false}"}}));
    EXPECT_TRUE(scan().empty());
    auto sent = h.fake.requests_to("/v1/distill");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json["kind"], "progress_scan");
    EXPECT_EQ(sent[0].json["candidates"], json({"很怕当众发言", std::string(80, 'x') + "…"}));
    EXPECT_EQ(sent[0].json["chat_evidence"], json({"· 今天去面试了"}));
}

TEST_F(ProgressScan, TheEvidenceIsTheLastFortyUserLinesOfThreeDays) {
    item("user", "性格与为人", "内向");
    user_says("四天前说的", kNow - 259'201);
    test::add_message(store(), persona(), "assistant", "她说的", kNow - 5000);
    for (int i = 0; i < 45; ++i) {
        user_says(fmt::format("第{}句", i), kNow - 4000 + i);
    }
    user_says("   ", kNow - 100);
    h.fake.on("/v1/distill", FakeReply::json({{"text", ""}}));
    scan();
    auto sent = h.fake.requests_to("/v1/distill");
    ASSERT_EQ(sent.size(), 1u);
    const json& lines = sent[0].json["chat_evidence"];
    ASSERT_EQ(lines.size(), 40u);
    EXPECT_EQ(lines.front(), "· 第5句");
    EXPECT_EQ(lines.back(), "· 第44句");
}

// Her read marks do not matter: the user's words of every channel count,
// read or not.
TEST_F(ProgressScan, TheUsersUnreadWordsOnEveryChannelAreEvidence) {
    item("user", "在意的事", "很怕当众发言");
    user_says("读过的微信", kNow - 400);
    test::add_message(store(), persona(), "user", "没读的微信", kNow - 300);
    test::add_message(store(), persona(), "user", "没读的纸条", kNow - 200, "text", "note");
    test::add_message(store(), persona(), "user", "当面说的", kNow - 100, "text", "inperson");
    ASSERT_TRUE(store().meta().set_meta("note_read_" + persona(), "0"));
    h.fake.on("/v1/distill", FakeReply::json({{"text", ""}}));
    scan();
    auto sent = h.fake.requests_to("/v1/distill");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json["chat_evidence"],
              json({"· 读过的微信", "· 没读的微信", "· 没读的纸条", "· 当面说的"}));
}

TEST_F(ProgressScan, AVerdictCountsOnlyAsAnObjectWithHitOldAndNow) {
    struct Case {
        std::string text;
        bool hit;
    };
    const std::vector<Case> cases = {
        {"好的 {\"hit\": true, \"old\": \" 很怕当众发言 \", \"now\": \"主动讲了十分钟\"} 以上", true},
        {"{\"hit\": false, \"old\": \"a\", \"now\": \"b\"}", false},
        {"{\"hit\": true, \"old\": \"a\"}", false},
        {"{\"hit\": \"true\", \"old\": \"a\", \"now\": \"b\"}", false},
        {"} 先说结论 {\"hit\": true, \"old\": \"a\", \"now\": \"b\"", false},
        {"没有结论", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_progress_verdict(c.text).has_value(), c.hit) << c.text;
    }
    item("user", "在意的事", "很怕当众发言");
    user_says("今天组会我主动讲了十分钟", kNow - 60);
    h.fake.on("/v1/distill", FakeReply::json({{"text", cases[0].text}}));
    test::CapturedLog log;
    EXPECT_EQ(scan(), (std::vector<std::string>{"很怕当众发言 → 主动讲了十分钟"}));
    auto hit = log.lines_with("[progress] 旧怕新动命中：");
    ASSERT_EQ(hit.size(), 1u);
    EXPECT_EQ(hit[0].text.find("当众"), std::string::npos);
    EXPECT_NE(hit[0].text.find("len=6 → len=7"), std::string::npos);
}

TEST_F(ProgressScan, AGatewayFailureIsLoggedAndPublishesNothing) {
    item("user", "在意的事", "很怕当众发言");
    user_says("今天组会我主动讲了十分钟", kNow - 60);
    h.fake.on("/v1/distill", FakeReply::json({{"error", "busy"}}, 503));
    test::CapturedLog log;
    EXPECT_TRUE(scan().empty());
    EXPECT_EQ(log.lines_with("[progress] 对照扫描 LLM 调用失败：").size(), 1u);
}

}  // namespace
}  // namespace orvane::memory
