#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "memory/embed.h"
#include "memory/embed_fixture.h"
#include "storage/store.h"
#include "storage/store_embeddings.h"
#include "storage/store_memory_search.h"
#include "storage/store_meta.h"
#include "support/captured_log.h"
#include "support/scoped_tz.h"
#include "support/store_seed.h"
#include "support/tool_harness.h"
#include "tools/memory_queries.h"
#include "tools/query_tool.h"
#include "util/clock.h"
#include "util/random.h"

namespace orvane::tools {
namespace {

using nlohmann::json;

const std::int64_t kNow = test::utc(2026, 3, 5, 12);
constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86400;
constexpr std::string_view kNothing =
    "没翻到相关记录（时间范围内没有，或记录还没整理全）。照实说没找到就行，别编内容。";
constexpr std::string_view kCutNote =
    "\n（记录较多只展示了前几条，可缩小时间范围、换更具体的关键词，或调大 limit 再查）";

std::shared_ptr<const memory::Embedder> synthetic_model() {
    static const auto model = [] {
        auto loaded = memory::Embedder::load(test::embed_model_dir("plain"));
        EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
        return loaded ? *loaded : nullptr;
    }();
    return model;
}

std::size_t line_count(const std::string& text) {
    std::size_t count = 0;
    for (std::size_t at = text.find("\n- "); at != std::string::npos; at = text.find("\n- ", at + 1)) {
        ++count;
    }
    return count;
}

class SearchMemoryTest : public ::testing::Test {
protected:
    std::int64_t say(std::string_view role, std::string_view content, std::int64_t at) {
        return test::add_message(harness.store(), harness.persona.id, role, content, at);
    }
    void embed(std::int64_t id, const std::vector<float>& vector) {
        ASSERT_TRUE(harness.store().embeddings().set_message_embedding(id, vector));
    }
    // Everything up to `id` counts as read by her.
    void read_up_to(std::int64_t id) {
        ASSERT_TRUE(harness.store().meta().set_meta("chat_read_" + harness.persona.id, std::to_string(id)));
    }
    std::string search(const json& arguments, const QueryToolSet& tools) {
        return harness.query_text("search_memory", arguments, tools);
    }

    test::ScopedTz tz{"UTC"};
    util::ScopedNow clock{kNow};
    test::ToolHarness harness;
    QueryToolSet with_model{{make_search_memory_tool([] { return synthetic_model(); })}};
    QueryToolSet keyword_only{{make_search_memory_tool([] { return nullptr; })}};
};

// A unit vector at cosine `c` from the unit vector `q`.
std::vector<float> at_cosine(const std::vector<float>& q, float c) {
    std::vector<float> u(q.size(), 0.0F);
    u[0] = 1.0F;
    float along = 0.0F;
    for (std::size_t i = 0; i < q.size(); ++i) {
        along += u[i] * q[i];
    }
    float norm = 0.0F;
    for (std::size_t i = 0; i < q.size(); ++i) {
        u[i] -= along * q[i];
        norm += u[i] * u[i];
    }
    norm = std::sqrt(norm);
    const float s = std::sqrt(1.0F - c * c);
    std::vector<float> v(q.size());
    for (std::size_t i = 0; i < q.size(); ++i) {
        v[i] = c * q[i] + s * u[i] / norm;
    }
    return v;
}

TEST_F(SearchMemoryTest, MergesSemanticAndKeywordHitsByScoreThenTime) {
    auto model = synthetic_model();
    ASSERT_NE(model, nullptr);
    const std::vector<float> q = *memory::embed_text(*model, "登山");

    const auto hike = say("user", "周末一起去爬山吧", kNow - 6 * kHour);       // 0.9
    const auto tired = say("assistant", "那天登山好累", kNow - 5 * kHour);     // keyword, 0.2
    const auto barely = say("user", "随便聊聊", kNow - 4 * kHour);             // 0.36
    const auto below = say("user", "吃了吗", kNow - 3 * kHour);                // 0.34
    const auto both = say("user", "登山鞋买好了", kNow - 2 * kHour);           // keyword and 0.5
    const auto old_model = say("user", "旧模型的向量", kNow - 2 * kHour + 1);  // another length
    const auto stick = say("assistant", "登山杖也带上", kNow - kHour);         // keyword and 0.8
    read_up_to(stick);
    const auto unread = say("user", "登山去不去", kNow - 30 * 60);  // 1.0, unread
    embed(hike, at_cosine(q, 0.9F));
    embed(tired, at_cosine(q, 0.2F));
    embed(barely, at_cosine(q, 0.36F));
    embed(below, at_cosine(q, 0.34F));
    embed(both, at_cosine(q, 0.5F));
    std::vector<float> longer = q;
    longer.push_back(0.0F);
    embed(old_model, longer);
    embed(stick, at_cosine(q, 0.8F));
    embed(unread, q);

    test::CapturedLog log;
    EXPECT_EQ(search({{"query", "  登山 "}}, with_model),
              "翻到了这些（按相关度排）:\n"
              "- 3月5日 07:00 你：那天登山好累\n"  // keyword 1.0 before every lower cosine
              "- 3月5日 06:00 TA：周末一起去爬山吧\n"
              "- 3月5日 11:00 你：登山杖也带上\n"  // found twice, listed once with its cosine
              "- 3月5日 10:00 TA：登山鞋买好了\n"
              "- 3月5日 08:00 TA：随便聊聊");
    EXPECT_EQ(log.lines_with("[search_memory] 查询 len=2 | scope=all days=7 who=any").size(), 1u)
        << log.text();

    // Without the model only the keyword pass runs; equal scores newest first.
    EXPECT_EQ(search({{"query", "登山"}}, keyword_only),
              "翻到了这些（按相关度排）:\n"
              "- 3月5日 11:00 你：登山杖也带上\n"
              "- 3月5日 10:00 TA：登山鞋买好了\n"
              "- 3月5日 07:00 你：那天登山好累");
}

TEST_F(SearchMemoryTest, BackfillsMissingVectorsBeforeTheSemanticPass) {
    const auto id = say("user", "我们下周去看海", kNow - kHour);
    read_up_to(id);
    EXPECT_EQ(search({{"query", "看海"}}, with_model),
              "翻到了这些（按相关度排）:\n- 3月5日 11:00 TA：我们下周去看海");
    auto stored =
        harness.store().memory_search().message_vector_candidates(harness.persona.id, 0, std::nullopt, 10);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 1u);
}

TEST_F(SearchMemoryTest, UnreadMessagesNeverComeBackAndTheKeywordPassReadsTwiceTheLimit) {
    const auto old = say("user", "猫粮买了", kNow - 3 * kHour);
    read_up_to(old);
    say("user", "猫又吐了", kNow - 2 * kHour);
    say("user", "猫睡着了", kNow - kHour);
    // limit 1 reads the two newest matches, both unread; limit 2 reads four.
    EXPECT_EQ(search({{"query", "猫"}, {"limit", 1}}, keyword_only), kNothing);
    EXPECT_EQ(search({{"query", "猫"}, {"limit", 2}}, keyword_only),
              "翻到了这些（按相关度排）:\n- 3月5日 09:00 TA：猫粮买了");
}

TEST_F(SearchMemoryTest, ArgumentsAreClampedOrIgnored) {
    // Under a day: three of the user's, two of the character's.
    for (int i = 0; i < 3; ++i) {
        say("user", fmt::format("猫{}", i), kNow - (i + 1) * kHour);
    }
    for (int i = 0; i < 2; ++i) {
        say("assistant", fmt::format("猫{}", i), kNow - (i + 5) * kHour);
    }
    say("user", "猫三天前", kNow - 3 * kDay);
    for (int i = 0; i < 20; ++i) {
        say("user", fmt::format("猫百天前{}", i), kNow - 100 * kDay - i);
    }
    const auto last = say("assistant", "猫四百天前", kNow - 400 * kDay);
    read_up_to(last + 1);

    struct Case {
        json arguments;
        std::size_t lines;
    };
    const Case cases[] = {
        {json::object(), 6},
        {{{"within_days", -3}}, 5},
        {{{"within_days", 0}}, 5},
        {{{"within_days", 2}}, 5},
        {{{"within_days", 2.5}}, 6},
        {{{"within_days", "30"}}, 6},
        {{{"within_days", 1000}, {"who", "你"}}, 2},
        {{{"within_days", 1000}, {"limit", 50}}, 20},
        {{{"within_days", 1000}}, 8},
        {{{"within_days", 1000}, {"limit", -1}}, 8},
        {{{"within_days", 1000}, {"limit", 0}}, 1},
        {{{"who", "TA"}}, 4},
        {{{"who", "你"}}, 2},
        {{{"who", "ta"}}, 6},
        {{{"who", "我"}}, 6},
        {{{"who", "any"}}, 6},
    };
    for (const Case& c : cases) {
        json arguments = c.arguments;
        arguments["query"] = "猫";
        SCOPED_TRACE(arguments.dump());
        EXPECT_EQ(line_count(search(arguments, keyword_only)), c.lines);
    }
    const std::string only_hers = search({{"query", "猫"}, {"who", "你"}}, keyword_only);
    EXPECT_EQ(only_hers.find("TA："), std::string::npos) << only_hers;
}

TEST_F(SearchMemoryTest, EmptyQueriesGetNoAnswer) {
    say("user", "随便", kNow - kHour);
    for (const json& arguments :
         {json(nullptr), json::object(), json{{"query", "  \n"}}, json{{"query", 3}}}) {
        EXPECT_FALSE(harness.query("search_memory", arguments, keyword_only)) << arguments.dump();
        EXPECT_FALSE(harness.query("recall", arguments)) << arguments.dump();
    }
    EXPECT_EQ(search({{"query", "没有的事"}}, keyword_only), kNothing);
}

TEST_F(SearchMemoryTest, TheAnswerKeepsLinesWithin1200Characters) {
    // Nine lines of 167 characters ("3月5日 HH:00 TA：" is 14 of them): seven fit.
    std::int64_t last = 0;
    for (int i = 0; i < 9; ++i) {
        last = say("user", "猫" + std::string(152, 'x'), kNow - (i + 1) * kHour);
    }
    read_up_to(last);
    std::string text = search({{"query", "猫"}, {"limit", 9}}, keyword_only);
    EXPECT_EQ(line_count(text), 7u);
    EXPECT_TRUE(text.ends_with(kCutNote)) << text;

    const auto long_one = say("user", "狗" + std::string(3000, 'y'), kNow - 30);
    read_up_to(long_one);
    text = search({{"query", "狗"}}, keyword_only);
    const std::string line = "3月5日 11:59 TA：狗" + std::string(1200 - 15, 'y') + "…";
    EXPECT_EQ(text, "翻到了这些（按相关度排）:\n- " + line + std::string(kCutNote));
}

class RecallTest : public ::testing::Test {
protected:
    void item(std::string_view owner, std::string_view category, std::string_view content, double strength,
              int tier, std::int64_t created_at, std::string_view key = "") {
        auto done = harness.store().with_connection([&](storage::sql::Connection& c) {
            return storage::sql::execute(
                c,
                "INSERT INTO user_profile (persona_id, owner, category, content, topic_key, strength, "
                "mentions, "
                "core, tier, created_at, last_reinforced) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, 0, ?7, ?8, ?9)",
                harness.persona.id, owner, category, content, key, strength, tier, created_at, kNow);
        });
        ASSERT_TRUE(done) << done.error().message;
    }
    std::string recall(const json& arguments) { return harness.query_text("recall", arguments); }

    test::ScopedTz tz{"UTC"};
    util::ScopedNow clock{kNow};
    util::ScopedRandom keep_all{[] { return 0.0; }};
    test::ToolHarness harness;
};

TEST_F(RecallTest, KeepsSharedExperiencesOfTheCharacterAmongTheRetrieved) {
    item("character", "共同经历与羁绊", "一起爬了黄山", 0.5, 3, kNow - 3 * kDay - 5, "hike");
    item("character", "共同经历与羁绊", "吵过一次架", 0.45, 2, kNow + kDay);
    item("character", "共同经历与羁绊", "第一次视频", 0.4, 1, kNow - kDay);
    item("character", "她自己的事", "她喜欢画画", 0.9, 1, kNow);
    item("user", "共同经历与羁绊", "用户那边的记录", 0.9, 1, kNow);

    EXPECT_EQ(recall({{"query", "爬山"}}),
              "翻到这些共同经历（按相关度排）：\n"
              "- 〔重要事件〕一起爬了黄山（3天前，key=hike）\n"
              "- 〔稳定记忆〕吵过一次架（0天前，key=-）\n"
              "- 〔近期印象〕第一次视频（1天前，key=-）");
    EXPECT_EQ(recall({{"query", "爬山"}, {"limit", 1}}),
              "翻到这些共同经历（按相关度排）：\n- 〔重要事件〕一起爬了黄山（3天前，key=hike）");
    EXPECT_EQ(recall({{"query", "爬山"}, {"limit", 0}}), "没翻到相关的共同经历…别瞎编，照实说记不清。");
}

TEST_F(RecallTest, RetrievesFourTimesTheLimitAndAtMostTwelve) {
    item("character", "共同经历与羁绊", "一起看了日出", 0.3, 1, kNow);
    for (int i = 0; i < 3; ++i) {
        item("user", "喜好与习惯", fmt::format("喜欢的东西{}", i), 1.0, 1, kNow);
    }
    EXPECT_EQ(line_count(recall({{"query", "日出"}, {"limit", 1}})), 1u);  // k = 4
    item("user", "喜好与习惯", "再多一条", 1.0, 1, kNow);
    EXPECT_EQ(line_count(recall({{"query", "日出"}, {"limit", 1}})), 0u);  // k = 4: out of reach
    EXPECT_EQ(line_count(recall({{"query", "日出"}, {"limit", 2}})), 1u);  // k = 8
    for (int i = 0; i < 8; ++i) {
        item("user", "喜好与习惯", fmt::format("更多{}", i), 1.0, 1, kNow);
    }
    // Twelve better items: even a limit of 10 retrieves only those.
    EXPECT_EQ(recall({{"query", "日出"}, {"limit", 10}}), "没翻到相关的共同经历…别瞎编，照实说记不清。");
}

}  // namespace
}  // namespace orvane::tools
