#include "character/relationship.h"

#include <fmt/core.h>

#include "storage/store.h"
#include "storage/store_meta.h"
#include "util/strict_json.h"

namespace orvane::character {

namespace strict_json = util::strict_json;
namespace {

using strict_json::Document;
using strict_json::Need;
using strict_json::Node;
using strict_json::Read;

Read read_direction(const Document& doc, const Node& node, const std::string& path, MutualityDirection& out) {
    std::string name;
    if (auto ok = strict_json::read_string(doc, node, path, name); !ok) {
        return ok;
    }
    if (name == "balanced") {
        out = MutualityDirection::Balanced;
    } else if (name == "character_more") {
        out = MutualityDirection::CharacterMore;
    } else if (name == "user_more") {
        out = MutualityDirection::UserMore;
    } else {
        return std::unexpected(doc.error(path, fmt::format("unknown variant `{}`", name), node.pos));
    }
    return {};
}

Read read_state(const Document& doc, const Node& node, RelationshipState& out) {
    auto& lt = out.long_term;
    auto& cc = out.current_climate;
    auto& ve = out.velocity;
    auto& mu = out.mutuality;
    return strict_json::read_record(
        doc, node, "", "struct RelationshipState",
        {{"long_term", true,
          [&](const Node& v, const std::string& p) {
              return strict_json::read_record(
                  doc, v, p, "struct LongTermRelation",
                  {strict_json::f32_field(doc, "familiarity", Need::Required, lt.familiarity),
                   strict_json::f32_field(doc, "emotional_trust", Need::Required, lt.emotional_trust),
                   strict_json::f32_field(doc, "shared_history", Need::Required, lt.shared_history),
                   strict_json::f32_field(doc, "openness", Need::Required, lt.openness),
                   strict_json::f32_field(doc, "playfulness", Need::Required, lt.playfulness),
                   strict_json::f32_field(doc, "investment_balance", Need::Required, lt.investment_balance)});
          }},
         {"current_climate", true,
          [&](const Node& v, const std::string& p) {
              return strict_json::read_record(
                  doc, v, p, "struct CurrentSocialClimate",
                  {strict_json::f32_field(doc, "warmth_now", Need::Required, cc.warmth_now),
                   strict_json::f32_field(doc, "tension_now", Need::Required, cc.tension_now),
                   strict_json::f32_field(doc, "flow_now", Need::Required, cc.flow_now),
                   strict_json::f32_field(doc, "recent_openness", Need::Required, cc.recent_openness),
                   strict_json::f32_field(doc, "energy_today", Need::Required, cc.energy_today),
                   strict_json::string_field(doc, "warmth_note", Need::Optional, cc.warmth_note),
                   strict_json::string_field(doc, "tension_note", Need::Optional, cc.tension_note),
                   strict_json::string_field(doc, "flow_note", Need::Optional, cc.flow_note),
                   strict_json::string_field(doc, "openness_note", Need::Optional, cc.openness_note),
                   strict_json::string_field(doc, "energy_note", Need::Optional, cc.energy_note)});
          }},
         {"velocity", true,
          [&](const Node& v, const std::string& p) {
              return strict_json::read_record(
                  doc, v, p, "struct RelationshipVelocity",
                  {strict_json::f32_field(doc, "familiarity_change_7d", Need::Required,
                                          ve.familiarity_change_7d),
                   strict_json::f32_field(doc, "trust_change_7d", Need::Required, ve.trust_change_7d),
                   strict_json::f32_field(doc, "daily_rate", Need::Required, ve.daily_rate),
                   strict_json::bool_field(doc, "is_cooling", Need::Required, ve.is_cooling),
                   strict_json::bool_field(doc, "is_rapid_warming", Need::Required, ve.is_rapid_warming)});
          }},
         {"mutuality", true,
          [&](const Node& v, const std::string& p) {
              return strict_json::read_record(
                  doc, v, p, "struct MutualityScore",
                  {{"character_initiative", true,
                    [&](const Node& n, const std::string& np) {
                        return strict_json::read_i64(doc, n, np, mu.character_initiative);
                    }},
                   {"user_initiative", true,
                    [&](const Node& n, const std::string& np) {
                        return strict_json::read_i64(doc, n, np, mu.user_initiative);
                    }},
                   {"direction", true,
                    [&](const Node& n, const std::string& np) {
                        return read_direction(doc, n, np, mu.direction);
                    }},
                   strict_json::bool_field(doc, "is_balanced", Need::Required, mu.is_balanced)});
          }},
         strict_json::f32_field(doc, "confidence", Need::Required, out.confidence),
         {"reasons", true,
          [&](const Node& v, const std::string& p) {
              return strict_json::read_string_list(doc, v, p, out.reasons);
          }},
         {"updated_at", true, [&](const Node& v, const std::string& p) {
              return strict_json::read_i64(doc, v, p, out.updated_at);
          }}});
}

}  // namespace

std::string relationship_meta_key(std::string_view persona_id) {
    return fmt::format("rel_state_{}", persona_id);
}

std::optional<RelationshipState> parse_relationship_state(std::string_view text) {
    auto doc = Document::parse(text);
    if (!doc) {
        return std::nullopt;
    }
    RelationshipState state;
    if (!read_state(*doc, doc->root(), state)) {
        return std::nullopt;
    }
    return state;
}

std::optional<RelationshipState> relationship_state_from_meta(const std::optional<std::string>& stored) {
    if (!stored) {
        return std::nullopt;
    }
    return parse_relationship_state(*stored);
}

std::optional<RelationshipState> load_relationship_state(storage::Store& store, std::string_view persona_id) {
    return relationship_state_from_meta(store.meta().get_meta(relationship_meta_key(persona_id)));
}

bool relationship_is_warm(const std::optional<RelationshipState>& state) {
    return !state || state->current_climate.warmth_now >= 0.35f;
}

}  // namespace orvane::character
