#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "family_test_util.h"
#include "storage/profile_text.h"
#include "storage/records/profile.h"
#include "storage/store.h"
#include "storage/store_distill.h"
#include "storage/store_messages.h"
#include "storage/store_profile.h"
#include "support/temp_store.h"
#include "util/clock.h"
#include "util/textutil.h"

namespace orvane::storage {
namespace {

using namespace testing;

constexpr std::int64_t kNow = 1'780'000'000;
constexpr std::int64_t kDay = 86'400;

TEST(ProfileText, ComparisonForm) {
    const std::pair<std::string, std::string> cases[] = {
        {"我喜欢猫。", "我喜欢猫"},
        {"她的猫叫咪咪", "ta的猫叫咪咪"},
        {"TA的猫叫咪咪", "ta的猫叫咪咪"},
        {"他的 狗，我的 鱼！", "ta的狗ta的鱼"},
        {"照顾好自己", "照顾好ta"},
        {"拍了张照片", "拍张照片"},
        {"ＡＢＣ　１２３", "abc123"},   // full-width letters and digits, ideographic space
        {"Straße İ", "straßei\u0307"},  // full lower-case mapping of U+0130
        {"Ⅻ ½ café", "ⅻ½café"},         // numeric letters and numbers count
        {"……！？😀 ~", ""},
        {"", ""},
    };
    for (const auto& [text, form] : cases) {
        EXPECT_EQ(normalize_profile_text(text), form) << text;
    }
}

TEST(ProfileText, NearDuplicates) {
    struct Case {
        const char* a;
        const char* b;
        bool duplicate;
    };
    const Case cases[] = {
        {"", "", true},
        {"", "猫", false},
        {"喜欢猫", "特别喜欢猫咪", true},  // overlap 0.4, but the shorter lies in the longer
        {"喜欢", "很喜欢", false},         // overlap 0.5, the shorter has one pair only
        {"住在杭州西湖", "住在杭州西溪", true},
        {"住在杭州", "喜欢吃面", false},
        {"猫", "狗", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_near_duplicate_text(c.a, c.b), c.duplicate) << c.a << " / " << c.b;
        EXPECT_EQ(is_near_duplicate_text(c.b, c.a), c.duplicate) << c.b << " / " << c.a;
    }
    EXPECT_EQ(text_bigram_set("猫"), std::set<util::CharBigram>{});
    EXPECT_EQ(text_bigram_set("abab"), (std::set<util::CharBigram>{{U'a', U'b'}, {U'b', U'a'}}));
}

TEST(StoreProfile, ReinforcementRaisesStrengthMentionsAndTier) {
    test::TempStore temp;
    Store& store = temp.store();
    util::ScopedNow now(kNow);
    ASSERT_TRUE(store.profile().reinforce_user_profile("p1", "喜好", "  我喜欢猫  ", false));
    now.set(kNow + 10);
    ASSERT_TRUE(store.profile().reinforce_user_profile("p1", "喜好", "我喜欢猫。", false));
    auto items = *store.profile().list_user_profile("p1");
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(items[0].content, "我喜欢猫");
    EXPECT_EQ(items[0].owner, "user");
    EXPECT_DOUBLE_EQ(items[0].strength, 0.5);
    EXPECT_EQ(items[0].mentions, 2);
    EXPECT_EQ(items[0].tier, 1);
    EXPECT_EQ(items[0].created_at, kNow);
    EXPECT_EQ(items[0].last_reinforced, kNow + 10);

    const double strengths[] = {0.7, 0.9, 1.0};
    const std::int64_t tiers[] = {2, 2, 2};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(store.profile().reinforce_user_profile("p1", "喜好", "我 喜欢 猫!", false));
        auto item = store.profile().list_user_profile("p1")->at(0);
        EXPECT_NEAR(item.strength, strengths[i], 1e-9) << i;
        EXPECT_EQ(item.tier, tiers[i]) << i;
        EXPECT_EQ(item.mentions, 3 + i);
    }

    // The same sentence in another category is a second item.
    ASSERT_TRUE(store.profile().reinforce_user_profile("p1", "基本情况", "我喜欢猫", false));
    EXPECT_EQ(store.profile().list_user_profile("p1")->size(), 2U);
    // Only spaces: nothing written, still success.
    ASSERT_TRUE(store.profile().reinforce_user_profile("p1", "喜好", " \u3000\n", false));
    EXPECT_EQ(store.profile().list_user_profile("p1")->size(), 2U);
}

TEST(StoreProfile, CorePromotion) {
    test::TempStore temp;
    Store& store = temp.store();
    util::ScopedNow now(kNow);
    exec(store,
         "INSERT INTO user_profile (persona_id, owner, category, content, strength, mentions, core, tier, "
         "created_at, last_reinforced) VALUES "
         "('p1', 'user', 'c', '住在杭州', 0.5, 3, 0, 2, 1, 1),"
         "('p1', 'user', 'c', '养了一只猫', 0.5, 1, 0, 3, 1, 1),"
         "('p1', 'character', 'c', '喜欢画画', 0.5, 1, 0, 1, 1, 1)");
    ASSERT_TRUE(store.profile().reinforce_user_profile("p1", "c", "住在杭州。", true));
    ASSERT_TRUE(store.profile().reinforce_user_profile("p1", "c", "养了一只猫", true));
    ASSERT_TRUE(store.profile().reinforce_user_profile("p1", "c", "喜欢画画", true));
    auto items = *store.profile().list_user_profile("p1");
    ASSERT_EQ(items.size(), 4U);
    EXPECT_TRUE(items[0].core);
    EXPECT_EQ(items[0].tier, 3);
    EXPECT_EQ(items[0].mentions, 4);
    EXPECT_FALSE(items[1].core);  // already tier 3: left as it is
    EXPECT_EQ(items[1].mentions, 2);
    // The character's own item is neither matched nor changed; a new user item is made as core.
    EXPECT_EQ(items[2].mentions, 1);
    EXPECT_EQ(items[3].owner, "user");
    EXPECT_TRUE(items[3].core);
    EXPECT_EQ(items[3].tier, 3);
    EXPECT_EQ(store.profile().list_user_profile_of("p1", "character")->size(), 1U);
    EXPECT_EQ(store.profile().list_user_profile_of("p1", "user")->size(), 3U);
}

TEST(StoreProfile, EmptyComparisonFormInsertsWithoutSearch) {
    test::TempStore temp;
    Store& store = temp.store();
    ASSERT_TRUE(store.profile().reinforce_user_profile("p1", "c", "😀😀", false));
    ASSERT_TRUE(store.profile().reinforce_user_profile("p1", "c", "😀😀", false));  // the unique key ignores it
    ASSERT_TRUE(store.profile().reinforce_user_profile("p1", "c", "！！", false));
    auto items = *store.profile().list_user_profile("p1");
    ASSERT_EQ(items.size(), 2U);
    EXPECT_EQ(items[0].mentions, 1);
    EXPECT_FALSE(*store.profile().user_profile_is_empty("p1"));
    EXPECT_TRUE(*store.profile().user_profile_is_empty("p2"));
}

TEST(StoreProfile, ReaderDefaults) {
    test::TempStore temp;
    Store& store = temp.store();
    exec(store,
         "INSERT INTO user_profile (persona_id, content, strength, mentions, core, tier, created_at, "
         "last_reinforced) VALUES ('p1', 'a', 1, 1, 5, 0, 1, 1), ('p1', 'b', 0.3, 1, 0, 0, 1, 1)");
    auto items = *store.profile().list_user_profile("p1");
    ASSERT_EQ(items.size(), 2U);
    EXPECT_TRUE(items[0].core);
    EXPECT_EQ(items[0].tier, 3);
    EXPECT_DOUBLE_EQ(items[0].strength, 1.0);
    EXPECT_EQ(items[1].tier, 1);
    EXPECT_EQ(items[1].category, "基本情况");
    exec(store, "UPDATE user_profile SET mentions = 'many' WHERE content = 'b'");
    EXPECT_FALSE(store.profile().list_user_profile("p1"));
}

TEST(StoreImpressions, ClaimAndMoveWithDecay) {
    test::TempStore temp;
    Store& store = temp.store();
    util::ScopedNow now(kNow);
    exec(store,
         fmt::format(
             "INSERT INTO impressions (persona_id, text, strength, mentions, created_at, last_reinforced, "
             "valence) VALUES "
             "('', '十四天', 0.2, 1, 1, {0}, NULL),"
             "('', '十五天', 0.2, 1, 1, {1}, NULL),"
             "('', '常提起', 0.5, 3, 1, {2}, -0.5),"
             "('', '未来的', 0.04, 1, 1, {3}, NULL),"
             "('p2', '别人的', 0.9, 1, 1, {3}, NULL)",
             kNow - 14 * kDay, kNow - 15 * kDay, kNow - 30 * kDay, kNow + kDay));
    EXPECT_EQ(*store.profile().claim_orphan_impressions("p1"), 4);
    EXPECT_EQ(*store.profile().claim_orphan_impressions("p1"), 0);
    auto impressions = *store.profile().list_impressions("p1");
    ASSERT_EQ(impressions.size(), 4U);
    EXPECT_EQ(impressions[0].text, "十四天");
    EXPECT_FLOAT_EQ(impressions[0].valence, 0.0F);
    EXPECT_FLOAT_EQ(impressions[2].valence, -0.5F);

    // 0.2 after 14 days at half-life 7 weighs exactly 0.05 and stays; a day
    // older it is dropped. A future last_reinforced counts as no decay
    // (0.04 < 0.05 is dropped all the same).
    EXPECT_EQ(*store.profile().migrate_impressions_to_profile("p1"), 2);
    EXPECT_TRUE(store.profile().list_impressions("p1")->empty());
    EXPECT_EQ(store.profile().list_impressions("p2")->size(), 1U);
    auto items = *store.profile().list_user_profile("p1");
    ASSERT_EQ(items.size(), 2U);
    EXPECT_EQ(items[0].content, "十四天");
    EXPECT_EQ(items[0].category, "基本情况");
    EXPECT_FALSE(items[0].core);
    EXPECT_DOUBLE_EQ(items[0].strength, 0.3);
    EXPECT_EQ(items[1].content, "常提起");
    EXPECT_TRUE(items[1].core);
    EXPECT_EQ(items[1].tier, 3);
    EXPECT_EQ(items[1].created_at, kNow);
}

TEST(StoreImpressions, ClaimSkipsAnOrphanThePersonaAlreadyHolds) {
    test::TempStore temp;
    Store& store = temp.store();
    exec(store,
         "INSERT INTO impressions (persona_id, text, strength, mentions, created_at, last_reinforced) VALUES "
         "('p1', '同一句', 0.3, 1, 1, 1), ('', '同一句', 0.3, 1, 1, 1), ('', '另一句', 0.3, 1, 1, 1)");
    EXPECT_EQ(*store.profile().claim_orphan_impressions("p1"), 1);
    EXPECT_EQ(store.profile().list_impressions("p1")->size(), 2U);
}

TEST(StoreImpressions, MoveReinforcesAnExistingItem) {
    test::TempStore temp;
    Store& store = temp.store();
    util::ScopedNow now(kNow);
    ASSERT_TRUE(store.profile().reinforce_user_profile("p1", "基本情况", "喜欢猫", false));
    exec(store, fmt::format("INSERT INTO impressions (persona_id, text, strength, mentions, created_at, "
                            "last_reinforced) VALUES ('p1', '特别喜欢猫咪', 0.9, 1, 1, {})",
                            kNow));
    EXPECT_EQ(*store.profile().migrate_impressions_to_profile("p1"), 1);
    auto items = *store.profile().list_user_profile("p1");
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(items[0].mentions, 2);
}

}  // namespace
}  // namespace orvane::storage

namespace orvane::storage {
namespace {

using namespace testing;

TEST(StoreProfileVersion, EveryWriteToTheProfileTablesMovesIt) {
    test::TempStore temp;
    Store& store = temp.store();
    util::ScopedNow now(kNow);
    const ProfileWrite insert{.kind = ProfileWrite::Kind::Insert,
                              .persona_id = "p1",
                              .owner = "user",
                              .category = "基本情况",
                              .content = "住在杭州"};
    const std::int64_t first_id = 1;
    const std::string fact = "喜欢下雨天";
    const struct {
        const char* name;
        std::function<bool()> write;
    } writes[] = {
        {"reinforce",
         [&] {
             return store.profile().reinforce_user_profile("p1", "喜好与习惯", "喜欢猫", false).has_value();
         }},
        {"apply writes",
         [&] { return store.distill().apply_profile_writes(std::span(&insert, 1), kNow).has_value(); }},
        {"delete items",
         [&] { return store.distill().delete_user_profile_items(std::span(&first_id, 1)).has_value(); }},
        {"import",
         [&] { return store.messages().import_transcript("p1", {}, std::span(&fact, 1), "fp").has_value(); }},
        {"claim orphans", [&] { return store.profile().claim_orphan_impressions("p1").has_value(); }},
        {"move impressions",
         [&] { return store.profile().migrate_impressions_to_profile("p1").has_value(); }},
        {"raw connection",
         [&] {
             exec(store, "DELETE FROM impressions");
             return true;
         }},
        {"delete all", [&] { return store.delete_all_records().has_value(); }},
    };
    for (const auto& w : writes) {
        const std::uint64_t before = store.profile_version();
        ASSERT_TRUE(w.write()) << w.name;
        EXPECT_NE(store.profile_version(), before) << w.name;
    }
    // Reads leave it; another Store never answers a number this one had.
    const std::uint64_t settled = store.profile_version();
    ASSERT_TRUE(store.profile().list_user_profile("p1"));
    ASSERT_TRUE(store.profile().list_impressions("p1"));
    EXPECT_EQ(store.profile_version(), settled);
    test::TempStore other;
    EXPECT_GT(other.store().profile_version(), settled);
}

TEST(StoreFactVectors, StoredByModelAndTextLookedUpOrScannedAndPruned) {
    test::TempStore temp;
    Store& store = temp.store();
    std::vector<StoredFactVector> vectors;
    std::vector<std::string> texts;
    for (int i = 0; i < 100; ++i) {
        texts.push_back(fmt::format("事实{}", i));
        vectors.push_back(StoredFactVector{texts.back(), {static_cast<float>(i), 0.5F}});
    }
    ASSERT_TRUE(store.profile().store_fact_vectors("m1", vectors));
    ASSERT_TRUE(store.profile().store_fact_vectors("m2", std::vector<StoredFactVector>{{"事实1", {9.0F}}}));
    // Replacing keeps one row per key.
    ASSERT_TRUE(
        store.profile().store_fact_vectors("m1", std::vector<StoredFactVector>{{"事实2", {7.0F, 7.0F}}}));

    // A few texts are looked up one by one, many by one pass, or all of a
    // model's read; all answer the same.
    for (std::size_t count : {std::size_t{3}, std::size_t{100}, std::size_t{0}}) {
        std::vector<std::string> wanted(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(count));
        wanted.push_back("没有的");
        std::map<std::string, std::vector<float>> by_text;
        std::size_t found = 0;
        if (count == 0) {
            auto all = store.profile().all_fact_vectors("m1");
            ASSERT_TRUE(all);
            all->for_each([&](std::string_view text, std::span<const float> vector) {
                by_text[std::string(text)].assign(vector.begin(), vector.end());
                ++found;
            });
        } else {
            auto some = store.profile().fact_vectors_of("m1", wanted);
            ASSERT_TRUE(some) << count;
            for (auto& entry : *some) {
                by_text[entry.text] = entry.vector;
                ++found;
            }
        }
        count = count == 0 ? texts.size() : count;
        ASSERT_EQ(found, count);
        EXPECT_EQ(by_text["事实1"], (std::vector<float>{1.0F, 0.5F})) << count << ": not m2's";
        EXPECT_EQ(by_text["事实2"], (std::vector<float>{7.0F, 7.0F})) << count;
    }
    exec(store, "UPDATE fact_vectors SET vector = x'010203' WHERE text = '事实0'");
    EXPECT_EQ(store.profile().fact_vectors_of("m1", std::vector<std::string>{"事实0"})->size(), 0U)
        << "damaged";

    // Pruning keeps the texts that are a fact's embedded text (its first characters).
    exec(store,
         "INSERT INTO user_profile (persona_id, content, strength, mentions, created_at, last_reinforced) "
         "VALUES ('p1', '事实1后面还有很多字', 0.3, 1, 1, 1);"
         "INSERT INTO impressions (persona_id, text, strength, mentions, created_at, last_reinforced) "
         "VALUES ('p2', '事实5', 0.3, 1, 1, 1)");
    auto pruned = store.profile().prune_fact_vectors(3);
    ASSERT_TRUE(pruned);
    EXPECT_EQ(*pruned, 100 - 2);  // of m1's 100, 事实1 and 事实5 stay; m2's 事实1 too
    auto left = store.with_connection([](sql::Connection& c) {
        return *sql::query_rows(c, "SELECT model || ':' || text FROM fact_vectors ORDER BY 1",
                                [](const sql::Statement& row) { return row.get_text(0); });
    });
    EXPECT_EQ(left, (std::vector<std::string>{"m1:事实1", "m1:事实5", "m2:事实1"}));
}

// A model's many stored vectors are read in parts on several connections at
// once: every row once, in table order, across gaps that leave a part empty.
TEST(StoreFactVectors, LargeTablesReadInPartsGiveEveryRowOnceInOrder) {
    test::TempStore temp;
    Store& store = temp.store();
    constexpr int kRows = 6000;
    std::vector<StoredFactVector> vectors;
    for (int i = 0; i < kRows; ++i) {
        // Stored in half precision: two small whole numbers are exact.
        vectors.push_back(StoredFactVector{fmt::format("事实{}", i),
                                           {static_cast<float>(i / 64), static_cast<float>(i % 64)}});
    }
    ASSERT_TRUE(store.profile().store_fact_vectors("m1", vectors));
    exec(store, "DELETE FROM fact_vectors WHERE rowid BETWEEN 1400 AND 3300");

    auto texts_in_order = [&](std::string_view sql) {
        return store.with_connection([&](sql::Connection& c) {
            return *sql::query_rows(c, sql, [](const sql::Statement& row) { return row.get_text(0); });
        });
    };
    auto all = store.profile().all_fact_vectors("m1");
    ASSERT_TRUE(all);
    std::vector<std::string> read;
    bool values_match = true;
    all->for_each([&](std::string_view text, std::span<const float> vector) {
        read.emplace_back(text);
        values_match =
            values_match && vector.size() == 2 &&
            fmt::format("事实{}", static_cast<int>(vector[0]) * 64 + static_cast<int>(vector[1])) == text;
    });
    EXPECT_EQ(read, texts_in_order("SELECT text FROM fact_vectors WHERE model = 'm1' ORDER BY rowid"));
    EXPECT_EQ(read.size(), static_cast<std::size_t>(kRows - 1901));
    EXPECT_TRUE(values_match);
}

}  // namespace
}  // namespace orvane::storage
