#pragma once
// Records of the user_profile, impressions and fact_vectors tables. Values only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::storage {

// One user_profile row. owner "user" is an item about the user, "character"
// one on the character's own side. tier: 1 new, 2 repeated, 3 core.
struct UserProfileItem;

// What a flashback may bring back of a user_profile row.
struct ProfileMemoryRow {
    std::string content;
    std::optional<double> valence;
    double strength = 0;
    std::int64_t last_reinforced = 0;
};

struct UserProfileItem {
    std::int64_t id = 0;
    std::string persona_id;
    std::string owner;
    std::string category;
    std::string content;
    std::string topic_key;
    double strength = 0.0;
    std::int64_t mentions = 0;
    bool core = false;
    std::int64_t tier = 1;
    std::int64_t created_at = 0;
    std::int64_t last_reinforced = 0;
};

// One write of a profile merge (the memory maintenance decides them; the
// Store runs a whole list in one transaction).
struct ProfileWrite {
    enum class Kind : std::uint8_t {
        Reinforce,  // an upsert that matched: tier rises with the mentions, or to 3 at level 3
        Episode,    // an episode that matched: tier becomes the level, also downwards
        Insert,
        Delete,
    };
    Kind kind = Kind::Insert;
    std::int64_t id = 0;  // Reinforce, Episode, Delete
    // Insert: the new row's; Reinforce and Episode: the new content, and the
    // topic key when not empty.
    std::string persona_id;
    std::string owner;
    std::string category;
    std::string content;
    std::string topic_key;
    std::int64_t level = 1;  // 1 low, 2 medium, 3 critical
    float valence = 0;
};

// One impressions row; an empty persona_id belongs to no persona yet.
struct Impression {
    std::int64_t id = 0;
    std::string text;
    double strength = 0.0;
    std::int64_t mentions = 0;
    std::int64_t created_at = 0;
    std::int64_t last_reinforced = 0;
    float valence = 0.0F;
};

// A profile item with the valence (-1 to 1) that distillation stores beside it.
struct ValencedProfileItem {
    UserProfileItem item;
    std::optional<double> valence;
};

// The stored vector of a remembered fact's embedded text, made by one model.
struct StoredFactVector {
    std::string text;
    std::vector<float> vector;
};

// Stored fact vectors read in bulk (every one of a model at a start): rows
// of a text and its vector, held in a few large blocks instead of two
// allocations a row.
class StoredFactVectorTable {
public:
    std::size_t size() const;

    // fn(std::string_view text, std::span<const float> vector) for every
    // row, in order.
    template <typename Fn>
    void for_each(Fn&& fn) const {
        for (const Block& block : blocks_) {
            for (std::size_t i = 0; i < block.text_ends.size(); ++i) {
                const std::size_t text_start = i == 0 ? 0 : block.text_ends[i - 1];
                const std::size_t value_start = i == 0 ? 0 : block.value_ends[i - 1];
                fn(std::string_view(block.texts).substr(text_start, block.text_ends[i] - text_start),
                   std::span<const float>(block.values)
                       .subspan(value_start, block.value_ends[i] - value_start));
            }
        }
    }

    // Adds a row from a stored blob of either form (half or single
    // precision); false, and nothing added, for a blob that is no vector.
    bool add(std::string_view text, std::span<const std::uint8_t> blob, bool half);
    // Other's rows after these, moved rather than copied.
    void append(StoredFactVectorTable&& other);

private:
    struct Block {
        std::string texts;
        std::vector<std::size_t> text_ends;
        std::vector<float> values;
        std::vector<std::size_t> value_ends;
    };
    std::vector<Block> blocks_;
};

}  // namespace orvane::storage
