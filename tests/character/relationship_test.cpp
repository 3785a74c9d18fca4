#include "character/relationship.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

namespace orvane::character {
namespace {

nlohmann::json complete_record() {
    return nlohmann::json::parse(R"({
      "long_term": {"familiarity": 0.6, "emotional_trust": 0.5, "shared_history": 0.4, "openness": 0.3,
                    "playfulness": 0.7, "investment_balance": 0.1},
      "current_climate": {"warmth_now": 0.5, "tension_now": 0.1, "flow_now": 0.6, "recent_openness": 0.4,
                          "energy_today": 0.8, "warmth_note": "聊得很开心", "tension_note": "", "flow_note": "顺",
                          "openness_note": "", "energy_note": ""},
      "velocity": {"familiarity_change_7d": 0.05, "trust_change_7d": -0.02, "daily_rate": 0.01,
                   "is_cooling": false, "is_rapid_warming": true},
      "mutuality": {"character_initiative": 3, "user_initiative": 5, "direction": "user_more", "is_balanced": false},
      "confidence": 0.7,
      "reasons": ["最近每天都聊"],
      "updated_at": 1700000000,
      "future_field": {"anything": [1, 2]}
    })");
}

TEST(RelationshipState, ReadsACompleteRecord) {
    const auto state = relationship_state_from_meta(complete_record().dump());
    ASSERT_TRUE(state.has_value());
    EXPECT_FLOAT_EQ(state->long_term.familiarity, 0.6f);
    EXPECT_FLOAT_EQ(state->current_climate.warmth_now, 0.5f);
    EXPECT_EQ(state->current_climate.warmth_note, "聊得很开心");
    EXPECT_TRUE(state->velocity.is_rapid_warming);
    EXPECT_EQ(state->mutuality.user_initiative, 5);
    EXPECT_EQ(state->mutuality.direction, MutualityDirection::UserMore);
    EXPECT_EQ(state->reasons, std::vector<std::string>{"最近每天都聊"});
    EXPECT_EQ(state->updated_at, 1700000000);
}

TEST(RelationshipState, IncompleteOrMistypedRecordsCountAsAbsent) {
    EXPECT_FALSE(relationship_state_from_meta(std::nullopt).has_value());
    EXPECT_FALSE(relationship_state_from_meta("not json").has_value());
    EXPECT_FALSE(relationship_state_from_meta(complete_record().dump() + " x").has_value());

    auto without_flow_note = complete_record();
    without_flow_note["current_climate"].erase("flow_note");
    const auto read = relationship_state_from_meta(without_flow_note.dump());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->current_climate.flow_note, "");

    struct Row {
        const char* name;
        std::function<void(nlohmann::json&)> spoil;
    };
    const std::vector<Row> rows = {
        {"fractional initiative", [](nlohmann::json& r) { r["mutuality"]["character_initiative"] = 3.5; }},
        {"capitalised direction", [](nlohmann::json& r) { r["mutuality"]["direction"] = "Balanced"; }},
        {"unknown direction", [](nlohmann::json& r) { r["mutuality"]["direction"] = "even"; }},
        {"missing warmth", [](nlohmann::json& r) { r["current_climate"].erase("warmth_now"); }},
        {"missing long term measure", [](nlohmann::json& r) { r["long_term"].erase("openness"); }},
        {"missing reasons", [](nlohmann::json& r) { r.erase("reasons"); }},
        {"confidence as text", [](nlohmann::json& r) { r["confidence"] = "high"; }},
        {"cooling as number", [](nlohmann::json& r) { r["velocity"]["is_cooling"] = 0; }},
        {"null note", [](nlohmann::json& r) { r["current_climate"]["energy_note"] = nullptr; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto record = complete_record();
        row.spoil(record);
        EXPECT_FALSE(relationship_state_from_meta(record.dump()).has_value());
    }
}

TEST(RelationshipState, WarmthTest) {
    EXPECT_TRUE(relationship_is_warm(std::nullopt));
    auto record = complete_record();
    record["current_climate"]["warmth_now"] = 0.34;
    EXPECT_FALSE(relationship_is_warm(parse_relationship_state(record.dump())));
    record["current_climate"]["warmth_now"] = 0.35;
    EXPECT_TRUE(relationship_is_warm(parse_relationship_state(record.dump())));
    EXPECT_EQ(relationship_meta_key("dazi_anran"), "rel_state_dazi_anran");
}

}  // namespace
}  // namespace orvane::character
