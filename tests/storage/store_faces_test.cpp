#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "family_test_util.h"
#include "storage/records/faces.h"
#include "storage/store.h"
#include "storage/store_faces.h"
#include "storage/vector_blob.h"
#include "storage_test_util.h"
#include "support/temp_store.h"
#include "util/clock.h"

namespace orvane::storage {
namespace {

using namespace testing;
using Bytes = std::vector<std::uint8_t>;
using Floats = std::vector<float>;

TEST(VectorBlob, LittleEndianSinglePrecisionWithoutHeader) {
    EXPECT_EQ(f32s_to_blob(Floats{1.0f}), (Bytes{0x00, 0x00, 0x80, 0x3F}));
    EXPECT_EQ(f32s_to_blob(Floats{-2.5f, 0.0f}), (Bytes{0x00, 0x00, 0x20, 0xC0, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(f32s_to_blob(Floats{}), Bytes{});
    EXPECT_EQ(blob_to_f32s(Bytes{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0}), (Floats{1.0f, -2.5f}));
    const Floats values{0.1f, -3e-38f, 123456.75f};
    EXPECT_EQ(blob_to_f32s(f32s_to_blob(values)), values);
    EXPECT_FALSE(blob_to_f32s(Bytes{}));
    EXPECT_FALSE(blob_to_f32s(Bytes(6, 0)));
    EXPECT_FALSE(blob_to_f32s(Bytes(3, 0)));
}

class StoreFaces : public ::testing::Test {
protected:
    util::ScopedNow now_{1'772'000'000};
    test::TempStore temp_;
    Store& store_ = temp_.store();

    void insert(std::string_view key, Floats embedding) {
        auto inserted = store_.faces().insert_face(key, "小林", "", embedding);
        ASSERT_TRUE(inserted) << inserted.error().message;
    }
    FaceEntry face(std::string_view key) {
        auto found = store_.faces().get_face(key);
        EXPECT_TRUE(found && *found);
        return found && *found ? **found : FaceEntry{};
    }
    void run(const std::string& sql) { exec(store_, sql); }
};

TEST_F(StoreFaces, InsertGetAndList) {
    insert("face_b", {0.5f, 0.25f});
    ASSERT_TRUE(store_.faces().insert_face("face_a", "妈妈", "mother", Floats{1.0f}));
    EXPECT_EQ(face("face_b"), (FaceEntry{"face_b", "小林", "", {0.5f, 0.25f}, 1}));
    EXPECT_FALSE(*store_.faces().get_face("face_c"));
    auto all = store_.faces().list_faces();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 2u);
    EXPECT_EQ(count_of(store_,
                       "SELECT COUNT(*) FROM face_gallery WHERE created_at = 1772000000 AND "
                       "updated_at = 1772000000 AND thumb IS NULL"),
              2);

    auto again = store_.faces().insert_face("face_b", "别人", "friend", Floats{9.0f, 9.0f});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, DbError::Kind::Sqlite);
    EXPECT_EQ(again.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
    EXPECT_EQ(face("face_b"), (FaceEntry{"face_b", "小林", "", {0.5f, 0.25f}, 1}));
}

TEST_F(StoreFaces, ReinforceKeepsTheRunningMean) {
    insert("f", {1.0f, 0.0f});
    now_.set(1'772'000'100);
    ASSERT_TRUE(store_.faces().reinforce_face("f", Floats{0.0f, 1.0f}));
    EXPECT_EQ(face("f").embedding, (Floats{0.5f, 0.5f}));
    EXPECT_EQ(face("f").samples, 2);
    ASSERT_TRUE(store_.faces().reinforce_face("f", Floats{0.0f, 1.0f}));
    const FaceEntry third = face("f");
    EXPECT_FLOAT_EQ(third.embedding[0], 1.0f / 3);
    EXPECT_FLOAT_EQ(third.embedding[1], 2.0f / 3);
    EXPECT_EQ(third.samples, 3);
    EXPECT_EQ(count_of(store_, "SELECT updated_at FROM face_gallery"), 1'772'000'100);
}

TEST_F(StoreFaces, ReinforceRefusesWhatDoesNotFit) {
    insert("f", {1.0f, 0.0f});
    for (const Floats& sample : {Floats{}, Floats{1.0f}, Floats{1.0f, 0.0f, 0.0f}}) {
        auto refused = store_.faces().reinforce_face("f", sample);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, DbError::Kind::InvalidQuery);
    }
    auto unknown = store_.faces().reinforce_face("nobody", Floats{1.0f, 0.0f});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, DbError::Kind::InvalidQuery);
    EXPECT_EQ(face("f"), (FaceEntry{"f", "小林", "", {1.0f, 0.0f}, 1}));
    EXPECT_EQ(count_of(store_, "SELECT COUNT(*) FROM face_gallery"), 1);
}

TEST_F(StoreFaces, ConcurrentSamplesAllCount) {
    constexpr int kThreads = 4;
    constexpr int kSamplesEach = 25;
    insert("f", Floats(kThreads, 0.0f));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            Floats sample(kThreads, 0.0f);
            sample[t] = 1.0f;
            for (int i = 0; i < kSamplesEach; ++i) {
                EXPECT_TRUE(store_.faces().reinforce_face("f", sample));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Each thread's direction holds exactly its share of all samples folded in.
    const FaceEntry result = face("f");
    const int total = 1 + kThreads * kSamplesEach;
    EXPECT_EQ(result.samples, total);
    for (float component : result.embedding) {
        EXPECT_NEAR(component, static_cast<float>(kSamplesEach) / total, 1e-4);
    }
}

TEST_F(StoreFaces, UndecodableEmbeddingReadsEmptyAndWrongTypesFail) {
    run("INSERT INTO face_gallery (identity_key, embedding, created_at, updated_at) "
        "VALUES ('odd', x'0000803f0000', 1, 1)");
    EXPECT_EQ(face("odd"), (FaceEntry{"odd", "", "", {}, 1}));
    // An empty stored vector refuses every sample.
    EXPECT_FALSE(store_.faces().reinforce_face("odd", Floats{1.0f}));

    run("INSERT INTO face_gallery (identity_key, embedding, created_at, updated_at) VALUES ('text', 'abcd', "
        "1, 1)");
    EXPECT_FALSE(store_.faces().get_face("text"));
    EXPECT_FALSE(store_.faces().list_faces());
}

TEST_F(StoreFaces, SetRelation) {
    insert("f", {1.0f});
    now_.set(1'772'000'500);
    ASSERT_TRUE(store_.faces().set_face_relation("f", "同事"));
    EXPECT_EQ(face("f").relation, "同事");
    EXPECT_EQ(count_of(store_, "SELECT updated_at FROM face_gallery"), 1'772'000'500);
    EXPECT_TRUE(store_.faces().set_face_relation("nobody", "朋友"));
    EXPECT_EQ(count_of(store_, "SELECT COUNT(*) FROM face_gallery"), 1);
}

}  // namespace
}  // namespace orvane::storage
