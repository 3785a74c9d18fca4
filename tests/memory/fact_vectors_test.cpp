#include "memory/fact_vectors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "embed_fixture.h"
#include "memory/embed.h"
#include "memory/retrieval.h"
#include "memory_fixture.h"
#include "storage/store_distill.h"
#include "storage/store_profile.h"
#include "storage/vector_blob.h"
#include "util/utf8.h"

namespace orvane::memory {
namespace {

using testing::kNow;
using testing::kPersona;

std::shared_ptr<const Embedder> load_model(const std::string& name) {
    auto loaded = Embedder::load(test::embed_model_dir(name));
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : nullptr;
}

// Stored vectors are half precision: each component within its rounding
// (2^-11 of its size) of the fresh one.
void expect_same_vector(std::span<const float> a, std::span<const float> b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_NEAR(a[i], b[i], std::abs(b[i]) * 0x1p-11F + 1e-7F) << i;
    }
}

// Row i of a mirror's half-precision matrix.
std::vector<float> mirror_row(const FactMirror& mirror, std::size_t i) {
    std::vector<float> row(mirror.dimension);
    storage::halves_into_f32s(std::span(mirror.rows).subspan(i * mirror.dimension, mirror.dimension), row);
    return row;
}

class FactVectorsTest : public testing::MemoryStoreTest {
protected:
    void SetUp() override {
        model_ = load_model("plain");
        ASSERT_TRUE(model_);
        clear_fact_mirrors();
        clear_query_vector_cache();
    }
    void TearDown() override { clear_fact_mirrors(); }

    // Overwrites the stored vector of `text`: what is read back afterwards
    // came from the database, not from a fresh embedding.
    void plant(std::string_view text, const std::vector<float>& vector) {
        sql("UPDATE fact_vectors SET vector = ?1, half = 0 WHERE text = ?2", storage::f32s_to_blob(vector),
            text);
    }
    std::vector<float> marker() const {
        std::vector<float> v(model_->dimension(), 0.0F);
        v[3] = 2.0F;
        return v;
    }

    void profile_fact(std::string_view text) {
        ASSERT_TRUE(store_.profile().reinforce_user_profile(kPersona, "喜好与习惯", text, false));
    }

    std::shared_ptr<const Embedder> model_;
};

TEST_F(FactVectorsTest, VectorsAreStoredByTextAndModelAndReadBackInsteadOfEmbedded) {
    const std::vector<std::string> texts = {"喜欢猫", "住在杭州，每天早上喝咖啡", "喜欢猫", ""};
    auto first = fact_vectors(store_, model_, texts);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        expect_same_vector((*first)[i], *embed_text(*model_, texts[i]));
    }
    auto stored = store_.profile().fact_vectors_of(model_->model_key(), texts);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 3U);  // the repeated text is stored once

    plant("喜欢猫", marker());
    auto again = fact_vectors(store_, model_, texts);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)[0], marker());
    EXPECT_EQ((*again)[2], marker());

    // A damaged blob or one of another width is embedded again and replaced.
    sql("UPDATE fact_vectors SET vector = x'000102' WHERE text = ''");
    plant("住在杭州，每天早上喝咖啡", std::vector<float>{1.0F, 2.0F});
    auto mended = fact_vectors(store_, model_, texts);
    ASSERT_TRUE(mended);
    expect_same_vector((*mended)[3], *embed_text(*model_, ""));
    expect_same_vector((*mended)[1], *embed_text(*model_, texts[1]));

    // Another model's vectors never answer for this one, and stay stored beside them.
    auto other = load_model("declared");
    ASSERT_TRUE(other);
    ASSERT_NE(other->model_key(), model_->model_key());
    auto theirs = fact_vectors(store_, other, std::vector<std::string>{"喜欢猫"});
    ASSERT_TRUE(theirs);
    expect_same_vector((*theirs)[0], *embed_text(*other, "喜欢猫"));
    EXPECT_EQ((*fact_vectors(store_, model_, std::vector<std::string>{"喜欢猫"}))[0], marker());
}

TEST_F(FactVectorsTest, TheMirrorFollowsEveryWriteAndKeepsItsVectors) {
    std::string long_fact;
    for (int i = 0; i < 30; ++i) {
        long_fact += "今天下雨了我们在家看电影";
    }
    ASSERT_TRUE(store_.profile().reinforce_user_profile(kPersona, "喜好与习惯", "喜欢猫", false));
    ASSERT_TRUE(store_.profile().reinforce_user_profile(kPersona, "基本情况", long_fact, false));
    sql("INSERT INTO impressions (persona_id, text, strength, mentions, created_at, last_reinforced) "
        "VALUES (?1, '爱喝奶茶', 0.5, 1, ?2, ?2)",
        kPersona, kNow);

    auto mirror = fact_mirror(store_, kPersona, model_);
    ASSERT_EQ(mirror->facts.candidates.size(), 3U);
    ASSERT_EQ(mirror->dimension, model_->dimension());
    EXPECT_EQ(mirror->texts[0], "爱喝奶茶");  // impressions first, then items by id
    EXPECT_EQ(mirror->texts[2], util::utf8_prefix(long_fact, kEmbeddedFactChars));
    for (std::size_t i = 0; i < 3; ++i) {
        expect_same_vector(mirror_row(*mirror, i), *embed_text(*model_, mirror->texts[i]));
    }
    EXPECT_EQ(fact_mirror(store_, kPersona, model_), mirror) << "no write, no new read";
    EXPECT_EQ(fact_mirror(store_, kPersona, nullptr), mirror)
        << "a mirror with vectors serves without a model";

    // Every write path moves it: a new fact, a changed one, a removed one.
    ASSERT_TRUE(store_.profile().reinforce_user_profile(kPersona, "喜好与习惯", "周末去爬山", false));
    auto grown = fact_mirror(store_, kPersona, model_);
    ASSERT_EQ(grown->facts.candidates.size(), 4U);
    EXPECT_EQ(grown->texts[3], "周末去爬山");
    const auto item_id = std::get<storage::UserProfileItem>(grown->facts.candidates[1]).id;
    const storage::ProfileWrite change{
        .kind = storage::ProfileWrite::Kind::Reinforce, .id = item_id, .content = "喜欢橘猫"};
    ASSERT_TRUE(store_.distill().apply_profile_writes(std::span(&change, 1), kNow));
    EXPECT_EQ(fact_mirror(store_, kPersona, model_)->texts[1], "喜欢橘猫");
    const std::int64_t removed[] = {item_id};
    ASSERT_TRUE(store_.distill().delete_user_profile_items(removed));
    auto shrunk = fact_mirror(store_, kPersona, model_);
    ASSERT_EQ(shrunk->facts.candidates.size(), 3U);
    EXPECT_EQ(shrunk->texts[1], util::utf8_prefix(long_fact, kEmbeddedFactChars));

    // After a start (no mirror in memory) the stored vectors are read, not embedded.
    plant("周末去爬山", marker());
    clear_fact_mirrors();
    auto restarted = fact_mirror(store_, kPersona, model_);
    std::vector<float> unit(model_->dimension(), 0.0F);
    unit[3] = 1.0F;
    EXPECT_EQ(mirror_row(*restarted, 2), unit);
}

TEST_F(FactVectorsTest, RetrievalThroughTheMirrorRanksAsTheCosinesDo) {
    profile_fact("喜欢猫");
    profile_fact("住在杭州，每天早上喝咖啡");
    profile_fact("最近在准备考研");
    const std::string query = " 猫咪 ";
    // Retrieval through the mirror against the facts as they are now, each
    // embedded afresh.
    auto expect_ranked_as_the_cosines_do = [&](std::size_t k) {
        auto facts = memory_facts(store_, kPersona);
        const auto expected =
            rank_memories(facts.candidates, candidate_similarities(query, facts.candidates, model_),
                          facts.profile_valences, kNow, k, 0.0);
        auto ranked = retrieve_memories(store_, kPersona, query, kNow, k, 0.0, model_);
        EXPECT_EQ(ranked.size(), expected.size());
        for (std::size_t i = 0; i < std::min(ranked.size(), expected.size()); ++i) {
            EXPECT_EQ(ranked[i].text, expected[i].text);
            // The mirror keeps half precision: a unit vector's cosine moves by
            // at most 2^-11 for it, a third of that counts to the score.
            EXPECT_NEAR(ranked[i].score, expected[i].score, 0.33 * 0x1p-11);
        }
        return facts;
    };
    const auto facts = expect_ranked_as_the_cosines_do(3);
    // Repeated (the query's vector and similarities kept) and without a model (neutral) alike.
    expect_ranked_as_the_cosines_do(3);
    const auto neutral = rank_memories(facts.candidates, std::vector<double>(3, kNeutralSimilarity),
                                       facts.profile_valences, kNow, 3, 0.0);
    auto without = retrieve_memories(store_, kPersona, query, kNow, 3, 0.0, nullptr);
    ASSERT_EQ(without.size(), 3U);
    EXPECT_EQ(without[0].score, neutral[0].score);

    // The same query after a write is scored against the new facts.
    profile_fact("养了一只橘猫");
    expect_ranked_as_the_cosines_do(4);
}

TEST(FactVectors, SimilaritiesWithAModelAreCosinesOfTheFirstTwoHundredCharacters) {
    auto model = load_model("plain");
    ASSERT_TRUE(model);
    std::string long_fact;
    for (int i = 0; i < 30; ++i) {
        long_fact += "今天下雨了我们在家看电影";
    }
    storage::UserProfileItem item;
    item.id = 1;
    item.content = long_fact;
    storage::Impression impression;
    impression.id = 2;
    impression.text = "喜欢猫";
    const std::vector<MemoryCandidate> candidates = {impression, item};
    const std::string query = " 猫咪 ";

    auto similarities = candidate_similarities(query, candidates, model);
    ASSERT_EQ(similarities.size(), 2U);
    auto q = *embed_text(*model, query);  // the query as given, not trimmed
    EXPECT_NEAR(similarities[0], cosine_similarity(q, *embed_text(*model, "喜欢猫")), 1e-6);
    EXPECT_NEAR(similarities[1],
                cosine_similarity(q, *embed_text(*model, std::string(util::utf8_prefix(long_fact, 200)))),
                1e-6);
    EXPECT_NE(similarities[0], kNeutralSimilarity);
    EXPECT_EQ(candidate_similarities("  ", candidates, model), (std::vector<double>{0.15, 0.15}));
    EXPECT_EQ(candidate_similarities(query, candidates, nullptr), (std::vector<double>{0.15, 0.15}));
}

}  // namespace
}  // namespace orvane::memory
