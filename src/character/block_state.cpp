#include "character/block_state.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "storage/store.h"
#include "storage/store_meta.h"
#include "util/result.h"
#include "util/strict_json.h"

namespace orvane::character {

namespace strict_json = util::strict_json;

std::string block_meta_key(std::string_view persona_id) {
    return fmt::format("block_{}", persona_id);
}

namespace {

// The stored record's fields, in the order they are written.
const std::vector<strict_json::RecordField<BlockState>>& block_state_fields() {
    using strict_json::member_field;
    using strict_json::Need;
    static const std::vector<strict_json::RecordField<BlockState>> fields = {
        member_field("blocked", &BlockState::blocked, Need::Required),
        member_field("reason", &BlockState::reason),
        member_field("blocked_at", &BlockState::blocked_at, Need::Required),
    };
    return fields;
}

}  // namespace

std::string block_state_json(const BlockState& state) {
    return strict_json::record_text<BlockState>(block_state_fields(), state);
}

std::optional<BlockState> parse_block_state(std::string_view text) {
    return strict_json::record_from_text<BlockState>(text, "struct BlockState", block_state_fields());
}

BlockState block_state_from_meta(const std::optional<std::string>& stored) {
    if (!stored) {
        return {};
    }
    return parse_block_state(*stored).value_or(BlockState{});
}

BlockState load_block_state(storage::Store& store, std::string_view persona_id) {
    return block_state_from_meta(store.meta().get_meta(block_meta_key(persona_id)));
}

bool is_blocked(storage::Store& store, std::string_view persona_id) {
    return load_block_state(store, persona_id).blocked;
}

void save_block_state(storage::Store& store, std::string_view persona_id) {
    util::warn_if_failed(store.meta().set_meta(block_meta_key(persona_id), block_state_json(BlockState{})),
                         "[block] 拉黑状态没存上");
}

}  // namespace orvane::character
