#include "memory/retrieval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "character/emotion.h"
#include "memory/bert.h"
#include "memory_fixture.h"
#include "storage/store_meta.h"
#include "util/random.h"

namespace orvane::memory {
namespace {

using testing::kNow;
using testing::kPersona;

constexpr std::int64_t kDay = 86400;

storage::UserProfileItem item(std::int64_t id, std::string owner, std::string category, std::string content,
                              double strength, std::int64_t tier, std::int64_t age_days, bool core = false) {
    storage::UserProfileItem i;
    i.id = id;
    i.persona_id = std::string(kPersona);
    i.owner = std::move(owner);
    i.category = std::move(category);
    i.content = std::move(content);
    i.strength = strength;
    i.mentions = 1;
    i.core = core;
    i.tier = tier;
    i.created_at = kNow - age_days * kDay;
    i.last_reinforced = kNow - age_days * kDay;
    return i;
}

storage::Impression impression(std::int64_t id, std::string text, double strength, std::int64_t mentions,
                               std::int64_t age_days, float valence) {
    return storage::Impression{
        id, std::move(text), strength, mentions, kNow - age_days * kDay, kNow - age_days * kDay, valence};
}

TEST(MemoryScore, HandComputedScores) {
    // Fresh, full strength, neutral similarity, valence on target.
    const MemoryCandidate fresh = item(1, "user", "基本情况", "a", 1.0, 1, 0);
    EXPECT_NEAR(memory_score(fresh, kNeutralSimilarity, 0.2, kNow, 0.2), 0.7995, 1e-12);

    // Tier 2, 60 days: weight 0.4; recency e^-20; valence 0.5 against 0.1.
    MemoryCandidate tier2 = item(2, "user", "基本情况", "b", 0.8, 2, 60);
    std::get<storage::UserProfileItem>(tier2).created_at = kNow - 90 * kDay;
    EXPECT_NEAR(memory_score(tier2, 0.6, 0.5, kNow, 0.1), 0.3780000007008, 1e-12);

    // Impression said three times decays over 60 days; similarity above 1 counts as 1.
    const MemoryCandidate imp = impression(3, "c", 0.6, 3, 60, -0.5F);
    EXPECT_NEAR(memory_score(imp, 2.0, -0.5, kNow, 0.1), 0.4610000007008, 1e-12);

    // Negative similarity and strength count as 0; the valence term is not clamped.
    const MemoryCandidate weak = item(4, "user", "基本情况", "d", -1.0, 3, 100000);
    EXPECT_NEAR(memory_score(weak, -0.3, 1.0, kNow, -1.0), -0.08, 1e-12);
}

TEST(MemoryScore, DecayByTierAndMentions) {
    struct Case {
        MemoryCandidate candidate;
        double strength;
    };
    const std::vector<Case> cases = {
        {item(1, "user", "x", "a", 0.8, 3, 400), 0.8}, {item(2, "user", "x", "a", 0.8, 1, 400, true), 0.8},
        {item(3, "user", "x", "a", 0.8, 2, 60), 0.4},  {item(4, "user", "x", "a", 0.8, 1, 7), 0.4},
        {item(5, "user", "x", "a", 0.8, 1, -3), 0.8},  // reinforced "in the future": no decay
        {impression(6, "a", 0.8, 3, 60, 0), 0.4},      {impression(7, "a", 0.8, 2, 7, 0), 0.4},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(decayed_strength(c.candidate, kNow), c.strength, 1e-12) << c.candidate.index();
    }
}

TEST(RankMemories, ChanceFilterAroundTheSureKeepScore) {
    // Score exactly 0.25: tier 3 at full strength (0.33), no recency, no
    // similarity, valence 2 away from the target (-0.08).
    const std::vector<MemoryCandidate> sure = {item(1, "user", "x", "sure", 1.0, 3, 100000)};
    const std::unordered_map<std::int64_t, double> valences = {{1, 1.0}};
    const std::vector<double> zero = {0.0};
    {
        util::ScopedRandom never([] { return 0.999999; });
        auto kept = rank_memories(sure, zero, valences, kNow, 5, -1.0);
        ASSERT_EQ(kept.size(), 1U);
        EXPECT_DOUBLE_EQ(kept[0].score, 0.25);
    }
    // Score 0 is removed even by the lowest draw.
    const std::vector<MemoryCandidate> nothing = {impression(2, "zero", 0.0, 1, 100000, 0.0F)};
    {
        util::ScopedRandom lowest([] { return 0.0; });
        EXPECT_TRUE(rank_memories(nothing, zero, {}, kNow, 5, 1.0).empty());
    }
    // Score 0.1 (similarity 0.1/0.33, valence 1 away) survives about 40 % of seeded draws.
    const std::vector<MemoryCandidate> faint = {impression(3, "faint", 0.0, 1, 100000, 0.0F)};
    const std::vector<double> similarity = {0.1 / 0.33};
    std::mt19937_64 engine(20260305);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    util::ScopedRandom seeded([&] { return unit(engine); });
    int kept = 0;
    constexpr int kDraws = 4000;
    for (int i = 0; i < kDraws; ++i) {
        auto ranked = rank_memories(faint, similarity, {}, kNow, 5, 1.0);
        if (!ranked.empty()) {
            EXPECT_NEAR(ranked[0].score, 0.1, 1e-12);
            ++kept;
        }
    }
    EXPECT_NEAR(static_cast<double>(kept) / kDraws, 0.4, 0.03);
}

TEST(RankMemories, BestFirstTiesKeepCandidateOrderAndKCuts) {
    const std::vector<MemoryCandidate> candidates = {
        impression(9, "imp", 1.0, 1, 0, 0.0F),
        item(1, "user", "x", "p1", 1.0, 1, 0),
        item(2, "user", "x", "p2", 1.0, 1, 0),
        item(3, "user", "x", "best", 1.0, 1, 0),
    };
    const std::vector<double> similarities = {0.5, 0.5, 0.5, 0.9};
    auto ranked = rank_memories(candidates, similarities, {}, kNow, 3, 0.0);
    ASSERT_EQ(ranked.size(), 3U);
    EXPECT_EQ(ranked[0].text, "best");
    EXPECT_EQ(ranked[1].text, "imp");
    EXPECT_EQ(ranked[2].text, "p1");
    EXPECT_TRUE(rank_memories(candidates, similarities, {}, kNow, 0, 0.0).empty());
}

// The ranking as a whole stable sort would give it, drawing for each entry
// below the sure-keep score in that order: the selection must match it draw
// for draw.
std::vector<std::pair<std::size_t, double>> reference_ranking(std::span<const double> scores, std::size_t k) {
    std::vector<std::pair<double, std::size_t>> order;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        order.emplace_back(scores[i], i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::pair<std::size_t, double>> kept;
    for (const auto& [score, index] : order) {
        const bool keep = score >= kSureKeepScore || util::random_unit() < 4.0 * score;
        if (keep && kept.size() < k) {
            kept.emplace_back(index, score);
        }
    }
    return kept;
}

TEST(RankMemories, PartialSelectionMatchesAFullStableSortDrawForDraw) {
    // Many ties (similarities on a coarse grid) and entries on both sides of
    // the sure-keep score; k below, at and above the number of sure entries;
    // enough facts that the encoder's threads score them in blocks, the last
    // one partial.
    std::mt19937_64 engine(7);
    std::vector<MemoryCandidate> candidates;
    std::vector<double> similarities;
    for (std::int64_t i = 0; i < 6000; ++i) {
        const auto age = static_cast<std::int64_t>(engine() % 4) * 30;
        const std::string text = std::to_string(i);
        candidates.push_back(i % 5 == 0
                                 ? MemoryCandidate(impression(i, text, 0.2, 1, age, 0.0F))
                                 : MemoryCandidate(item(i, "user", "x", text,
                                                        0.1 * static_cast<double>(engine() % 4), 1, age)));
        similarities.push_back(0.25 * static_cast<double>(engine() % 5) - 0.25);
    }
    std::vector<double> scores;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        scores.push_back(memory_score(candidates[i], similarities[i], 0.0, kNow, 0.0));
    }
    for (const auto& [threads, k] :
         std::vector<std::pair<int, std::size_t>>{{1, 1}, {1, 30}, {1, 150}, {1, 400}, {4, 30}, {4, 400}}) {
        set_encoder_threads(threads);
        SCOPED_TRACE(threads);
        std::uint64_t seed = 11 * k;
        std::vector<std::pair<std::size_t, double>> expected;
        {
            std::mt19937_64 draws(seed);
            util::ScopedRandom random(
                [&] { return std::uniform_real_distribution<double>(0.0, 1.0)(draws); });
            expected = reference_ranking(scores, k);
        }
        std::mt19937_64 draws(seed);
        util::ScopedRandom random([&] { return std::uniform_real_distribution<double>(0.0, 1.0)(draws); });
        auto ranked = rank_memories(candidates, similarities, {}, kNow, k, 0.0);
        ASSERT_EQ(ranked.size(), expected.size()) << k;
        for (std::size_t i = 0; i < ranked.size(); ++i) {
            EXPECT_EQ(ranked[i].text, std::to_string(expected[i].first)) << k << " " << i;
            EXPECT_EQ(ranked[i].score, expected[i].second);
        }
        std::mt19937_64 replay(seed);
        std::size_t below = 0;
        for (double score : scores) {
            below += score < kSureKeepScore ? 1 : 0;
        }
        replay.discard(below);
        EXPECT_EQ(draws(), replay()) << "every entry below the sure-keep score draws once";
    }
    set_encoder_threads(1);
}

TEST(CosineSimilarity, LengthsAndDegenerateVectors) {
    const std::vector<float> a = {1, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::vector<float> b = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_NEAR(cosine_similarity(a, b), 1.0F / std::sqrt(2.0F), 1e-6F);
    EXPECT_EQ(cosine_similarity(a, std::vector<float>{1, 0}), 0.0F);
    EXPECT_EQ(cosine_similarity(std::vector<float>(10, 0.0F), a), 0.0F);
    EXPECT_EQ(cosine_similarity(std::vector<float>{1e-4F}, std::vector<float>{1e-4F}), 0.0F);  // product 1e-8
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        std::vector<float> damaged = a;
        damaged[3] = bad;
        EXPECT_EQ(cosine_similarity(a, damaged), 0.0F) << bad;
    }
}

class RetrievalStoreTest : public testing::MemoryStoreTest {
protected:
    void profile(std::string_view owner, std::string_view category, std::string_view content, double strength,
                 int tier, std::int64_t last, std::optional<double> valence = std::nullopt, int core = 0) {
        if (valence) {
            sql("INSERT INTO user_profile (persona_id, owner, category, content, topic_key, strength, "
                "mentions, "
                "core, tier, created_at, last_reinforced, valence) VALUES (?1, ?2, ?3, ?4, '', ?5, 1, ?6, "
                "?7, ?8, ?8, "
                "?9)",
                kPersona, owner, category, content, strength, core, tier, last, *valence);
        } else {
            sql("INSERT INTO user_profile (persona_id, owner, category, content, topic_key, strength, "
                "mentions, "
                "core, tier, created_at, last_reinforced) VALUES (?1, ?2, ?3, ?4, '', ?5, 1, ?6, ?7, ?8, ?8)",
                kPersona, owner, category, content, strength, core, tier, last);
        }
    }
    void imp(std::string_view text, double strength, std::int64_t last, double valence) {
        sql("INSERT INTO impressions (persona_id, text, strength, mentions, created_at, last_reinforced, "
            "valence) "
            "VALUES (?1, ?2, ?3, 1, ?4, ?4, ?5)",
            kPersona, text, strength, last, valence);
    }
};

TEST_F(RetrievalStoreTest, WithoutAnEmbedderEverySimilarityIsNeutral) {
    EXPECT_TRUE(retrieve_memories(store_, kPersona, "猫", kNow, 5, 0.0).empty());
    profile("user", "喜好与习惯", "喜欢猫", 1.0, 1, kNow, 0.3);
    profile("user", "基本情况", "住在杭州", 1.0, 1, kNow);
    imp("爱喝奶茶", 1.0, kNow, -0.2);
    ASSERT_EQ(candidate_similarities("猫", memory_facts(store_, kPersona).candidates),
              (std::vector<double>{0.15, 0.15, 0.15}));

    auto ranked = retrieve_memories(store_, kPersona, "猫", kNow, 5, 0.3);
    ASSERT_EQ(ranked.size(), 3U);
    // Only the valence term differs: 0.3 from the column, 0 when NULL, the impression's own.
    EXPECT_EQ(ranked[0].text, "喜欢猫");
    EXPECT_NEAR(ranked[0].score, 0.7995, 1e-12);
    EXPECT_EQ(ranked[1].text, "住在杭州");
    EXPECT_NEAR(ranked[1].score, 0.7995 - 0.08 * 0.3, 1e-12);
    EXPECT_EQ(ranked[2].text, "爱喝奶茶");
    EXPECT_NEAR(ranked[2].score, 0.7995 - 0.08 * 0.5, 1e-7);  // valence read as a 32-bit float

    // select_memories turns the impression into a user fact of "基本情况".
    auto items = select_memories(store_, kPersona, "", kNow, 0.3);
    ASSERT_EQ(items.size(), 3U);
    EXPECT_EQ(items[2].content, "爱喝奶茶");
    EXPECT_EQ(items[2].owner, "user");
    EXPECT_EQ(items[2].category, "基本情况");
    EXPECT_EQ(items[2].persona_id, kPersona);
    EXPECT_EQ(items[2].tier, 1);
    EXPECT_FALSE(items[2].core);
    EXPECT_DOUBLE_EQ(items[2].strength, 1.0);
}

TEST(GroupProfileFacts, ConfirmedVagueAndLeftOut) {
    const std::vector<storage::UserProfileItem> items = {
        item(1, "user", "喜好与习惯", "喜欢猫", 0.25, 1, 0),
        item(2, "user", "喜好与习惯", "爱吃辣", 1.0, 1, 0),
        item(3, "user", "外星分类", "养了一只狗", 0.9, 1, 0),  // unknown category → 基本情况
        item(4, "user", "喜好与习惯", "模糊的", 0.05, 1, 0),
        item(5, "user", "喜好与习惯", "忘掉的", 0.049, 1, 0),
        item(6, "user", "在意的事", "老核心", 0.01, 1, 1000, true),
    };
    auto groups = group_profile_facts(items, kProfileSections, kNow);
    ASSERT_EQ(groups.sections.size(), 3U);
    EXPECT_EQ(groups.sections[0].section, "基本情况");
    EXPECT_EQ(groups.sections[0].items, std::vector<std::string>{"养了一只狗"});
    EXPECT_EQ(groups.sections[1].section, "喜好与习惯");
    EXPECT_EQ(groups.sections[1].items, std::vector<std::string>{"爱吃辣；喜欢猫"});  // strongest first
    EXPECT_EQ(groups.sections[2].section, "在意的事");
    EXPECT_EQ(groups.vague, std::vector<std::string>{"模糊的"});
}

const std::string kRulesStart =
    "\n\n关于这些记忆怎么用：\n- 「确凿记忆」是你清楚记得的，可以自然流露，但别像数据库罗列。";
const std::string kRulesEnd = "约定说你们长期承诺过什么，照实际关系亲近程度自然流露。";

TEST(RenderMemoryBlocks, ProfileAgreementsVagueAndRules) {
    const std::vector<storage::UserProfileItem> items = {
        item(1, "user", "基本情况", "住在杭州", 1.0, 1, 0),
        item(2, "character", "彼此的约定", "每天说晚安", 1.0, 3, 30),
        item(3, "character", "她自己的事", "不显示", 1.0, 3, 0),
        item(4, "user", "我们的关系", "有点印象", 0.1, 1, 0),
        item(5, "character", "彼此的约定", " 好像约过 ", 0.1, 1, 0),
    };
    auto block = render_profile_block(items, kNow);
    EXPECT_EQ(block.profile_lines, std::vector<std::string>{"（基本情况）住在杭州"});
    EXPECT_EQ(block.agreement_lines, std::vector<std::string>{"（彼此的约定）每天说晚安"});
    EXPECT_EQ(block.vague_lines, (std::vector<std::string>{"有点印象", " 好像约过 "}));
    EXPECT_TRUE(block.has_items);

    const std::string text = render_memory_blocks("PROMPT", block);
    const std::string expected_head =
        "PROMPT\n\n【确凿记忆｜你关于 TA 的了解（画像：TA 是谁 + 你对我们关系的判断，可自然提起）】\n- "
        "（基本情况）住在杭州\n\n【确凿记忆｜你们之间的长期约定（常驻规则，可自然提起）】\n- "
        "（彼此的约定）每天说晚安\n\n【模糊潜意识】（以下你只有一点朦胧印象。有点印象；好像约过，"
        "绝不要主动提起或逐条追问，更别当成事实断言。）";
    EXPECT_EQ(text.substr(0, expected_head.size()), expected_head);
    EXPECT_EQ(text.substr(expected_head.size(), kRulesStart.size()), kRulesStart);
    EXPECT_TRUE(text.ends_with(kRulesEnd));

    // Only a character item outside the agreements: no block, but the rules.
    auto hidden = render_profile_block(std::vector<storage::UserProfileItem>{items[2]}, kNow);
    EXPECT_TRUE(hidden.profile_lines.empty() && hidden.agreement_lines.empty() && hidden.vague_lines.empty());
    EXPECT_TRUE(render_memory_blocks("P", hidden).starts_with("P" + kRulesStart));
    EXPECT_EQ(render_memory_blocks("P", ProfileBlock{}), "P");
}

TEST(RenderMemoryBlocks, BudgetOverflowMovesLinesToTheVagueBlock) {
    const std::string big(1500, 'a');
    const std::string too_big(600, 'b');
    const std::vector<storage::UserProfileItem> items = {
        item(1, "user", "基本情况", big, 1.0, 3, 0),        // 1504 used
        item(2, "user", "喜好与习惯", too_big, 1.0, 3, 0),  // 604 more would pass 2000
        item(3, "user", "经历与近况", "short", 1.0, 3, 0),  // a later, shorter one still fits
        item(4, "character", "彼此的约定", "约定", 1.0, 3, 0),
    };
    auto block = render_profile_block(items, kNow);
    EXPECT_EQ(block.profile_lines, (std::vector<std::string>{"（基本情况）" + big, "（经历与近况）short"}));
    EXPECT_EQ(block.agreement_lines, std::vector<std::string>{"（彼此的约定）约定"});
    EXPECT_EQ(block.vague_lines, std::vector<std::string>{too_big});
    // The clear lines cost (1500+6+4) + (5+7+4) + (2+7+4) = 1539: the vague block still fits.
    EXPECT_NE(render_memory_blocks("", block).find("【模糊潜意识】（以下你只有一点朦胧印象。" + too_big),
              std::string::npos);

    // Clear lines of 2000 characters or more with their costs leave no room for the vague block.
    ProfileBlock full;
    full.profile_lines = {std::string(996, 'x')};
    full.agreement_lines = {std::string(996, 'y')};
    full.vague_lines = {"v"};
    full.has_items = true;
    const std::string text = render_memory_blocks("", full);
    EXPECT_EQ(text.find("【模糊潜意识】"), std::string::npos);
    EXPECT_TRUE(text.ends_with(kRulesEnd));
    full.agreement_lines = {std::string(995, 'y')};
    EXPECT_NE(render_memory_blocks("", full).find("【模糊潜意识】"), std::string::npos);
}

TEST_F(RetrievalStoreTest, BuildMemoryContextWithTheMoodAsTarget) {
    EXPECT_EQ(build_memory_context("PROMPT", store_, kPersona, "猫", kNow), "PROMPT");

    profile("user", "喜好与习惯", "喜欢猫", 1.0, 1, kNow);
    profile("character", "彼此的约定", "周末一起看电影", 1.0, 3, kNow - 90 * kDay);
    const std::string text = build_memory_context("PROMPT", store_, kPersona, "", kNow);
    EXPECT_TRUE(text.starts_with(
        "PROMPT\n\n【确凿记忆｜你关于 TA 的了解（画像：TA 是谁 + 你对我们关系的判断，可自然提起）】\n- "
        "（喜好与习惯）喜欢猫\n\n【确凿记忆｜你们之间的长期约定（常驻规则，可自然提起）】\n- "
        "（彼此的约定）周末一起看电影" +
        kRulesStart));
    // The emotional state was loaded (and stored back) for its pleasure value.
    EXPECT_TRUE(store_.meta().get_meta(character::emotion_meta_key(kPersona)));
}

}  // namespace
}  // namespace orvane::memory
