#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "character/persona_catalogue.h"
#include "storage/store.h"
#include "storage/store_messages.h"
#include "storage/store_moments.h"
#include "support/captured_log.h"
#include "support/scoped_tz.h"
#include "support/tool_harness.h"
#include "util/clock.h"

namespace orvane::tools {
namespace {

using nlohmann::json;

const std::int64_t kNow = test::utc(2026, 3, 5, 12);
constexpr std::int64_t kHour = 3600;
constexpr std::string_view kNoMoments =
    "朋友圈这段时间没翻到（时间范围内没有公开动态，或没有匹配的内容）。照实说没看到就行，别编内容。";

class BrowseMomentsTest : public ::testing::Test {
protected:
    std::int64_t moment(std::string_view author, std::string_view content, std::int64_t at,
                        std::string_view visibility = "public", std::string_view visible_to = "",
                        std::string_view image = "") {
        std::int64_t id = 0;
        auto done =
            harness.store().with_connection([&](storage::sql::Connection& c) -> storage::DbResult<void> {
                ORVANE_TRY(inserted,
                           storage::sql::execute(
                               c,
                               "INSERT INTO moments (persona_id, kind, content, source_intent, created_at, "
                               "likes, image, visibility, visible_to) VALUES (?1, 'post', ?2, '', ?3, 0, ?4, "
                               "?5, ?6)",
                               author, content, at, image, visibility, visible_to));
                ORVANE_TRY(last, storage::sql::query_int64(c, "SELECT last_insert_rowid()"));
                id = *last;
                return {};
            });
        EXPECT_TRUE(done);
        seeded.emplace_back(content);
        return id;
    }
    std::string browse(const json& arguments) { return harness.query_text("browse_moments", arguments); }
    // The seeded contents the answer shows, in seeding order.
    std::vector<std::string> shown(const json& arguments) {
        const std::string text = browse(arguments);
        std::vector<std::string> contents;
        for (const auto& content : seeded) {
            if (text.find(content) != std::string::npos) {
                contents.push_back(content);
            }
        }
        return contents;
    }

    test::ScopedTz tz{"UTC"};
    util::ScopedNow clock{kNow};
    test::ToolHarness harness;
    std::vector<std::string> seeded;
};

TEST_F(BrowseMomentsTest, FiltersByVisibilityTimeAuthorAndContent) {
    const std::string me = harness.persona.id;
    const std::string friend_id = "dazi_anran";
    ASSERT_NE(friend_id, me);
    const std::string friend_name = character::persona_display_name(friend_id, harness.persona);
    ASSERT_NE(friend_name, friend_id);
    moment("user", "周末去爬山", kNow - 1 * kHour);
    const auto drawn = moment(me, "今天画了猫", kNow - 2 * kHour, "public", "", "a.png");
    moment(friend_id, "Hello 世界", kNow - 3 * kHour);
    moment("user", "只给你看", kNow - 4 * kHour, "to_user");
    moment("user", "选中了你", kNow - 5 * kHour, "selected", json::array({"x", me}).dump());
    moment("user", "没选你", kNow - 6 * kHour, "selected", json::array({"x"}).dump());
    moment("user", "名单坏了", kNow - 7 * kHour, "selected", me);
    moment("user", "十天前的旧动态", kNow - 10 * 24 * kHour);
    using List = std::vector<std::string>;
    struct Case {
        json arguments;
        List contents;
    };
    const Case cases[] = {
        {json::object(), {"周末去爬山", "今天画了猫", "Hello 世界", "选中了你"}},
        {{{"who", "TA"}}, {"周末去爬山", "选中了你"}},
        {{{"who", " 用户 "}}, {"周末去爬山", "选中了你"}},
        {{{"who", "我"}}, {"今天画了猫"}},
        {{{"who", "你"}}, {"今天画了猫"}},
        {{{"who", "自己"}}, {"今天画了猫"}},
        {{{"who", harness.persona.name}}, {"今天画了猫"}},
        {{{"who", friend_name}}, {"Hello 世界"}},
        {{{"who", "any"}}, {"周末去爬山", "今天画了猫", "Hello 世界", "选中了你"}},
        {{{"who", "Any"}}, {}},
        {{{"query", "llo 世"}}, {"Hello 世界"}},
        {{{"query", "hello"}}, {}},
        {{{"days", 30}}, {"周末去爬山", "今天画了猫", "Hello 世界", "选中了你", "十天前的旧动态"}},
        {{{"days", -3}}, {"周末去爬山", "今天画了猫", "Hello 世界", "选中了你"}},
        {{{"limit", 0}}, {"周末去爬山"}},
        {{{"limit", 2}, {"days", "30"}}, {"周末去爬山", "今天画了猫"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.dump());
        EXPECT_EQ(shown(c.arguments), c.contents);
    }
    EXPECT_EQ(browse({{"who", "Any"}}), kNoMoments);

    ASSERT_TRUE(harness.store().moments().like_moment(drawn, "user"));
    ASSERT_TRUE(harness.store().moments().add_moment_comment(drawn, friend_id, "好看", ""));
    test::CapturedLog log;
    EXPECT_EQ(browse({{"who", "我"}}),
              fmt::format("朋友圈翻到了这些（新→旧）:\n- 3月5日 10:00 {}：今天画了猫 [配图 asset_moment_{}] "
                          "[TA赞过] [{}：好看]",
                          harness.persona.name, drawn, friend_name));
    EXPECT_EQ(log.lines_with("[browse_moments] 翻朋友圈: who_len=1 days=7 limit=10 query_len=0").size(), 1u)
        << log.text();
}

TEST_F(BrowseMomentsTest, OnlyTheFortyNewestMomentsAreExamined) {
    for (int i = 0; i < 5; ++i) {
        moment("user", fmt::format("早一点的公开动态{}", i), kNow - 10 * kHour - i);
    }
    for (int i = 0; i < 40; ++i) {
        moment("user", fmt::format("只给你看{}", i), kNow - kHour - i, "to_user");
    }
    EXPECT_EQ(browse({{"limit", 20}, {"days", 7}}), kNoMoments);
}

TEST_F(BrowseMomentsTest, LongFeedsAreCutWithTheirNote) {
    for (int i = 0; i < 20; ++i) {
        moment("user", fmt::format("{}{}", i, std::string(200, 'x')), kNow - kHour - i);
    }
    const std::string text = browse({{"limit", 20}});
    EXPECT_TRUE(text.ends_with("\n（动态较多只展示了前几条，可缩小时间范围、加关键词，或调大 limit 再翻）"))
        << text;
    EXPECT_NE(text.find("- 3月5日 11:00 TA：0xx"), std::string::npos);
    // Lines of 218 characters: five fit in 1200.
    EXPECT_NE(text.find("TA：4xx"), std::string::npos);
    EXPECT_EQ(text.find("TA：5xx"), std::string::npos);
}

TEST(ReadNotes, ReadsTheUsersNotesOnceAndSaysSoWhenThereAreNone) {
    test::ToolHarness harness;
    auto session = harness.store().messages().current_session_id(harness.persona.id);
    ASSERT_TRUE(session);
    ASSERT_TRUE(
        harness.store().messages().insert_message(*session, "user", "晚安", "", "note", "note", "", 100));

    test::CapturedLog log;
    EXPECT_EQ(harness.query_text("read_notes", nullptr), "TA 塞给你一张纸条：\n晚安");
    EXPECT_EQ(harness.query_text("read_notes", json::object()), "目前没有 TA 刚塞给你的新纸条。")
        << "the first reading moved the watermark";
    EXPECT_EQ(log.lines_with("主动读取到新纸条").size(), 1u) << log.text();
}

}  // namespace
}  // namespace orvane::tools
