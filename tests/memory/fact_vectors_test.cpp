#include "memory/fact_vectors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "embed_fixture.h"
#include "memory/embed.h"
#include "memory/retrieval.h"
#include "util/utf8.h"

namespace orvane::memory {
namespace {

std::shared_ptr<const Embedder> load_model(const std::string& name) {
    auto loaded = Embedder::load(test::embed_model_dir(name));
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : nullptr;
}

void expect_same_vector(const std::vector<float>& a, const std::vector<float>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_NEAR(a[i], b[i], 1e-6F) << i;
    }
}

TEST(FactVectors, RememberedVectorsEqualFreshOnes) {
    auto model = load_model("plain");
    ASSERT_TRUE(model);
    clear_fact_vector_cache();
    const std::vector<std::string> texts = {"喜欢猫", "住在杭州，每天早上喝咖啡", "喜欢猫", ""};
    auto first = fact_vectors(model, texts);
    ASSERT_TRUE(first);
    EXPECT_EQ(fact_vector_cache_size(), 3U);  // the repeated text is held once
    auto again = fact_vectors(model, texts);
    ASSERT_TRUE(again);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ((*again)[i].get(), (*first)[i].get()) << "not served from memory: " << texts[i];
        auto fresh = embed_text(*model, texts[i]);
        ASSERT_TRUE(fresh);
        expect_same_vector(*(*again)[i], *fresh);
    }

    // Another model's vectors never answer for this one.
    auto other = load_model("declared");
    ASSERT_TRUE(other);
    auto theirs = fact_vectors(other, std::vector<std::string>{"喜欢猫"});
    ASSERT_TRUE(theirs);
    EXPECT_EQ(fact_vector_cache_size(), 1U);
    expect_same_vector(*(*theirs)[0], *embed_text(*other, "喜欢猫"));
}

TEST(FactVectors, SimilaritiesWithAModelAreCosinesOfTheFirstTwoHundredCharacters) {
    auto model = load_model("plain");
    ASSERT_TRUE(model);
    clear_fact_vector_cache();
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
    EXPECT_EQ(candidate_similarities(query, candidates, model), similarities);  // warm: the same
    EXPECT_EQ(candidate_similarities("  ", candidates, model), (std::vector<double>{0.15, 0.15}));
    EXPECT_EQ(candidate_similarities(query, candidates, nullptr), (std::vector<double>{0.15, 0.15}));
}

}  // namespace
}  // namespace orvane::memory
