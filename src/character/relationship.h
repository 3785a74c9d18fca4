#pragma once
// Stored relationship metrics between the character and the user, JSON under
// meta "rel_state_{persona id}". The system only reads this record (the life
// loop, every pass); nothing here writes it. Every key listed is required: a
// record lacking one, or holding a value of another type, counts as absent.
//
// Pure functions are thread-safe; the Store function locks the Store for its
// own call only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::storage {
class Store;
}

namespace orvane::character {

struct LongTermRelation {
    float familiarity = 0;
    float emotional_trust = 0;
    float shared_history = 0;
    float openness = 0;
    float playfulness = 0;
    float investment_balance = 0;

    bool operator==(const LongTermRelation&) const = default;
};

struct CurrentSocialClimate {
    float warmth_now = 0;
    float tension_now = 0;
    float flow_now = 0;
    float recent_openness = 0;
    float energy_today = 0;
    std::string warmth_note;  // the notes may be missing and then read as empty
    std::string tension_note;
    std::string flow_note;
    std::string openness_note;
    std::string energy_note;

    bool operator==(const CurrentSocialClimate&) const = default;
};

struct RelationshipVelocity {
    float familiarity_change_7d = 0;
    float trust_change_7d = 0;
    float daily_rate = 0;
    bool is_cooling = false;
    bool is_rapid_warming = false;

    bool operator==(const RelationshipVelocity&) const = default;
};

enum class MutualityDirection : std::uint8_t { Balanced, CharacterMore, UserMore };

struct MutualityScore {
    std::int64_t character_initiative = 0;
    std::int64_t user_initiative = 0;
    MutualityDirection direction = MutualityDirection::Balanced;  // "balanced", "character_more", "user_more"
    bool is_balanced = false;

    bool operator==(const MutualityScore&) const = default;
};

struct RelationshipState {
    LongTermRelation long_term;
    CurrentSocialClimate current_climate;
    RelationshipVelocity velocity;
    MutualityScore mutuality;
    float confidence = 0;
    std::vector<std::string> reasons;
    std::int64_t updated_at = 0;

    bool operator==(const RelationshipState&) const = default;
};

std::string relationship_meta_key(std::string_view persona_id);

// None when the text does not read as a complete record.
std::optional<RelationshipState> parse_relationship_state(std::string_view text);

// What a stored meta value means: none when absent or unreadable.
std::optional<RelationshipState> relationship_state_from_meta(const std::optional<std::string>& stored);

// The persona's stored record; none when absent, unreadable or when the read
// fails. Writes nothing.
std::optional<RelationshipState> load_relationship_state(storage::Store& store, std::string_view persona_id);

// The life loop's warmth test: no record counts as warm, else warmth_now of
// at least 0.35.
bool relationship_is_warm(const std::optional<RelationshipState>& state);

}  // namespace orvane::character
