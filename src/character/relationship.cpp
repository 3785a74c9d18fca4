#include "character/relationship.h"

#include <fmt/core.h>

#include "character/strict_json.h"
#include "storage/store.h"

namespace orvane::character {
namespace {

using strict_json::Document;
using strict_json::Field;
using strict_json::Node;
using strict_json::Read;

Field f32_field(const Document& doc, std::string_view name, float& out) {
    return {name, true, [&doc, &out](const Node& v, const std::string& p) {
                return strict_json::read_f32(doc, v, p, out);
            }};
}

Field bool_field(const Document& doc, std::string_view name, bool& out) {
    return {name, true, [&doc, &out](const Node& v, const std::string& p) {
                return strict_json::read_bool(doc, v, p, out);
            }};
}

Field note_field(const Document& doc, std::string_view name, std::string& out) {
    return {name, false, [&doc, &out](const Node& v, const std::string& p) {
                return strict_json::read_string(doc, v, p, out);
            }};
}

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
                  {f32_field(doc, "familiarity", lt.familiarity),
                   f32_field(doc, "emotional_trust", lt.emotional_trust),
                   f32_field(doc, "shared_history", lt.shared_history),
                   f32_field(doc, "openness", lt.openness), f32_field(doc, "playfulness", lt.playfulness),
                   f32_field(doc, "investment_balance", lt.investment_balance)});
          }},
         {"current_climate", true,
          [&](const Node& v, const std::string& p) {
              return strict_json::read_record(
                  doc, v, p, "struct CurrentSocialClimate",
                  {f32_field(doc, "warmth_now", cc.warmth_now), f32_field(doc, "tension_now", cc.tension_now),
                   f32_field(doc, "flow_now", cc.flow_now),
                   f32_field(doc, "recent_openness", cc.recent_openness),
                   f32_field(doc, "energy_today", cc.energy_today),
                   note_field(doc, "warmth_note", cc.warmth_note),
                   note_field(doc, "tension_note", cc.tension_note),
                   note_field(doc, "flow_note", cc.flow_note),
                   note_field(doc, "openness_note", cc.openness_note),
                   note_field(doc, "energy_note", cc.energy_note)});
          }},
         {"velocity", true,
          [&](const Node& v, const std::string& p) {
              return strict_json::read_record(
                  doc, v, p, "struct RelationshipVelocity",
                  {f32_field(doc, "familiarity_change_7d", ve.familiarity_change_7d),
                   f32_field(doc, "trust_change_7d", ve.trust_change_7d),
                   f32_field(doc, "daily_rate", ve.daily_rate), bool_field(doc, "is_cooling", ve.is_cooling),
                   bool_field(doc, "is_rapid_warming", ve.is_rapid_warming)});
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
                   bool_field(doc, "is_balanced", mu.is_balanced)});
          }},
         f32_field(doc, "confidence", out.confidence),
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
    return relationship_state_from_meta(store.get_meta(relationship_meta_key(persona_id)));
}

bool relationship_is_warm(const std::optional<RelationshipState>& state) {
    return !state || state->current_climate.warmth_now >= 0.35f;
}

}  // namespace orvane::character
