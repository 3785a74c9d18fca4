#pragma once
// Whether the character has blocked the user, as on a messenger: one small
// record per persona, stored as JSON under meta "block_{persona id}".
//
// Reading never fails: an absent or unreadable record counts as not blocked.
// Writing failures are dropped. Pure functions are thread-safe; the Store
// functions lock the Store for their own call only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::storage {
class Store;
}

namespace orvane::character {

struct BlockState {
    bool blocked = false;
    std::string reason;           // shown to the user with a refused message
    std::int64_t blocked_at = 0;  // Unix seconds; 0 when not blocked

    bool operator==(const BlockState&) const = default;
};

std::string block_meta_key(std::string_view persona_id);

// Compact JSON with the keys in the order blocked, reason, blocked_at.
// Text that is not valid UTF-8 is written with U+FFFD in its place.
std::string block_state_json(const BlockState& state);

// The stored record, or none when it does not read (bad JSON, `blocked` or
// `blocked_at` missing, a value of the wrong type, text after the object).
std::optional<BlockState> parse_block_state(std::string_view text);

// What a stored meta value means: the unblocked state unless it reads.
BlockState block_state_from_meta(const std::optional<std::string>& stored);

// The persona's stored state; the unblocked state when there is no record,
// it does not read or the read fails. Writes nothing.
BlockState load_block_state(storage::Store& store, std::string_view persona_id);
bool is_blocked(storage::Store& store, std::string_view persona_id);

// Lifts the block: stores the unblocked state (not an absent key). A failed
// write is dropped.
void save_block_state(storage::Store& store, std::string_view persona_id);

}  // namespace orvane::character
