#include <gtest/gtest.h>

#include <vector>

#include "storage/records/messages.h"
#include "storage/store.h"
#include "storage/store_embeddings.h"
#include "storage/store_memory_search.h"
#include "storage/vector_blob.h"
#include "support/store_seed.h"
#include "support/temp_store.h"

namespace orvane::storage {
namespace {

constexpr std::int64_t kT0 = 1'780'000'000;

template <class Hit>
std::vector<std::int64_t> ids_of(const DbResult<std::vector<Hit>>& rows) {
    EXPECT_TRUE(rows);
    std::vector<std::int64_t> ids;
    for (const auto& row : rows ? *rows : std::vector<Hit>{}) {
        if constexpr (std::is_same_v<Hit, MemoryVectorHit>) {
            ids.push_back(row.hit.id);
        } else {
            ids.push_back(row.id);
        }
    }
    return ids;
}

class MemorySearchStoreTest : public ::testing::Test {
protected:
    std::int64_t add(std::string_view persona, std::string_view role, std::string_view content,
                     std::int64_t at, std::string_view image = "") {
        return test::add_message(store, persona, role, content, at, "text", "wechat", "", image);
    }
    void embed(std::int64_t id, std::vector<float> vector) {
        ASSERT_TRUE(store.embeddings().set_message_embedding(id, vector));
    }

    test::TempStore temp;
    Store& store = temp.store();
};

TEST_F(MemorySearchStoreTest, VectorCandidatesOfThePersonaNewestFirst) {
    const auto old = add("p1", "user", "太早了", kT0 - 10);
    const auto mine = add("p1", "assistant", "我的", kT0 + 1);
    const auto theirs = add("p1", "user", "TA 的", kT0 + 2);
    const auto plain = add("p1", "user", "没有向量", kT0 + 3);
    const auto other = add("p2", "user", "别人的", kT0 + 4);
    for (auto id : {old, mine, theirs, other}) {
        embed(id, {1.0F, 2.0F});
    }
    (void)plain;

    EXPECT_EQ(ids_of(store.memory_search().message_vector_candidates("p1", kT0, std::nullopt, 300)),
              (std::vector<std::int64_t>{theirs, mine}));
    EXPECT_EQ(ids_of(store.memory_search().message_vector_candidates("p1", kT0, "assistant", 300)),
              std::vector<std::int64_t>{mine});
    EXPECT_EQ(ids_of(store.memory_search().message_vector_candidates("p1", kT0 - 10, std::nullopt, 1)),
              std::vector<std::int64_t>{theirs});

    auto rows = store.memory_search().message_vector_candidates("p1", kT0 + 2, "user", 300);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].hit.content, "TA 的");
    EXPECT_EQ((*rows)[0].hit.channel, "wechat");
    EXPECT_EQ(blob_to_f32s((*rows)[0].embedding), (std::vector<float>{1.0F, 2.0F}));
}

TEST_F(MemorySearchStoreTest, LikeSearchFollowsThePatternRoleAndLimit) {
    const auto a = add("p1", "user", "周末去 Hiking 吧", kT0 + 1);
    const auto b = add("p1", "assistant", "hiking 好累", kT0 + 2);
    const auto c = add("p1", "user", "100% 同意", kT0 + 3);
    add("p1", "user", "hiking 太早", kT0 - 1);
    add("p2", "user", "hiking 别人", kT0 + 4);

    EXPECT_EQ(ids_of(store.memory_search().search_messages_like("p1", kT0, "%HIKING%", std::nullopt, 10)),
              (std::vector<std::int64_t>{b, a}));
    EXPECT_EQ(ids_of(store.memory_search().search_messages_like("p1", kT0, "%hiking%", "user", 10)),
              std::vector<std::int64_t>{a});
    EXPECT_EQ(ids_of(store.memory_search().search_messages_like("p1", kT0, "%hiking%", std::nullopt, 1)),
              std::vector<std::int64_t>{b});
    // The pattern's own wildcards stay wildcards.
    EXPECT_EQ(ids_of(store.memory_search().search_messages_like("p1", kT0, "%0_%", std::nullopt, 10)),
              std::vector<std::int64_t>{c});
}

TEST_F(MemorySearchStoreTest, LatestChatImageIsTheNewestPictureOfThePersona) {
    EXPECT_EQ(*store.memory_search().latest_chat_image("p1"), std::nullopt);
    add("p1", "user", "图", kT0 + 5, "older.png");
    add("p1", "user", "图", kT0 + 9, "same_time_first.png");
    add("p1", "user", "图", kT0 + 9, "same_time_later.png");
    add("p1", "user", "没图", kT0 + 20);
    add("p2", "user", "别人的图", kT0 + 30, "other.png");
    EXPECT_EQ(*store.memory_search().latest_chat_image("p1"), "same_time_later.png");
    EXPECT_EQ(*store.memory_search().latest_chat_image("p2"), "other.png");
}

}  // namespace
}  // namespace orvane::storage
