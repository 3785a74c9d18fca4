#include "character/block_state.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "storage/store.h"
#include "util/strict_json.h"

namespace orvane::character {

namespace strict_json = util::strict_json;

using strict_json::Node;

std::string block_meta_key(std::string_view persona_id) {
    return fmt::format("block_{}", persona_id);
}

std::string block_state_json(const BlockState& state) {
    nlohmann::ordered_json json;
    json["blocked"] = state.blocked;
    json["reason"] = state.reason;
    json["blocked_at"] = state.blocked_at;
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<BlockState> parse_block_state(std::string_view text) {
    auto doc = strict_json::Document::parse(text);
    if (!doc) {
        return std::nullopt;
    }
    BlockState state;
    auto ok = strict_json::read_record(*doc, doc->root(), "", "struct BlockState",
                                       {{"blocked", true,
                                         [&](const Node& v, const std::string& p) {
                                             return strict_json::read_bool(*doc, v, p, state.blocked);
                                         }},
                                        {"reason", false,
                                         [&](const Node& v, const std::string& p) {
                                             return strict_json::read_string(*doc, v, p, state.reason);
                                         }},
                                        {"blocked_at", true, [&](const Node& v, const std::string& p) {
                                             return strict_json::read_i64(*doc, v, p, state.blocked_at);
                                         }}});
    if (!ok) {
        return std::nullopt;
    }
    return state;
}

BlockState block_state_from_meta(const std::optional<std::string>& stored) {
    if (!stored) {
        return {};
    }
    return parse_block_state(*stored).value_or(BlockState{});
}

BlockState load_block_state(storage::Store& store, std::string_view persona_id) {
    return block_state_from_meta(store.get_meta(block_meta_key(persona_id)));
}

bool is_blocked(storage::Store& store, std::string_view persona_id) {
    return load_block_state(store, persona_id).blocked;
}

void save_block_state(storage::Store& store, std::string_view persona_id) {
    (void)store.set_meta(block_meta_key(persona_id), block_state_json(BlockState{}));
}

}  // namespace orvane::character
