#include "character/clip_scenes.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "character/persona_catalogue.h"

namespace orvane::character {
namespace {

TEST(ClipScenes, DefaultPersonaHasTheActivityPool) {
    const std::string id = default_persona().id;
    const auto& pool = persona_clip_pool(id);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"desk_work", "desk"},       {"idle_study", "desk"},   {"desk_draw", "desk"},  {"desk_nap", "desk"},
        {"sofa_tv", "sofa"},         {"sofa_idle", "sofa"},    {"sofa_relax", "sofa"}, {"sofa_game", "sofa"},
        {"kitchen_cook", "kitchen"}, {"dining_eat", "dining"}, {"tidy", "tidy"},       {"bed_sleep", "bed"}};
    ASSERT_EQ(pool.size(), expected.size());
    for (std::size_t i = 0; i < pool.size(); ++i) {
        EXPECT_EQ(pool[i].key, expected[i].first);
        EXPECT_EQ(pool[i].group, expected[i].second);
        EXPECT_FALSE(pool[i].desc.empty());
    }

    const CharacterClips& clips = clip_scenes().at(id);
    EXPECT_TRUE(clips.moods.empty());
    ASSERT_EQ(clips.reference.size(), 30u);
    std::map<std::string, int> kinds;
    for (const auto& [key, text] : clips.reference) {
        const auto bar = text.find('|');
        ASSERT_NE(bar, std::string::npos) << key;
        EXPECT_GT(text.size(), bar + 1) << key;
        ++kinds[text.substr(0, bar)];
    }
    EXPECT_EQ(kinds, (std::map<std::string, int>{{"loop", 12}, {"reply", 6}, {"transition", 12}}));
    for (const auto& [key, group] : expected) {
        EXPECT_TRUE(clips.reference.at(key).starts_with("loop|")) << key;
    }
    for (const char* key : {"desk_phone_reply", "sofa_phone_reply", "dining_phone_reply", "tidy_phone_reply",
                            "kitchen_phone_reply", "bed_phone"}) {
        EXPECT_TRUE(clips.reference.at(key).starts_with("reply|")) << key;
    }
    for (const char* key :
         {"desk_phone_pickup", "desk_phone_putdown", "sofa_phone_pickup", "sofa_phone_putdown",
          "dining_phone_pickup", "dining_phone_putdown", "tidy_phone_pickup", "tidy_phone_putdown",
          "kitchen_phone_pickup", "kitchen_phone_putdown", "bed_wake", "bed_sleep_back"}) {
        EXPECT_TRUE(clips.reference.at(key).starts_with("transition|")) << key;
    }
    EXPECT_EQ(clip_scenes().size(), 1u);
}

TEST(ClipScenes, DescriptionsMatchPoolKeysExactly) {
    const std::string id = default_persona().id;
    EXPECT_EQ(clip_desc(id, "bed_sleep"), persona_clip_pool(id).back().desc);
    EXPECT_EQ(clip_desc(id, "bed_phone"), "");  // a reference clip, not in the pool
    EXPECT_EQ(clip_desc(id, "Bed_Sleep"), "");
    EXPECT_EQ(clip_desc(id, ""), "");
    EXPECT_TRUE(persona_clip_pool("dazi_anran").empty());
    EXPECT_EQ(clip_desc("dazi_anran", "bed_sleep"), "");
    EXPECT_TRUE(persona_clip_pool(id + " ").empty());
}

TEST(ParseClipScenes, ReadsTheRecordRules) {
    auto both = parse_clip_scenes(R"({
        "a": {"activityPool": [{"key": "k", "desc": "d"}], "templates": [], "extra": {"x": 1}},
        "b": [[["k2", "d2", "sofa"]], {"m": "n"}, {"k2": "loop|坐着"}],
        "a": {"activityPool": [], "moods": {}}
    } )");
    ASSERT_TRUE(both.has_value()) << both.error();
    EXPECT_TRUE(both->at("a").activity_pool.empty());  // the later value of a repeated persona id
    EXPECT_EQ(both->at("b").activity_pool, (std::vector<PoolEntry>{{"k2", "d2", "sofa"}}));
    EXPECT_EQ(both->at("b").moods.at("m"), "n");
    EXPECT_EQ(both->at("b").reference.at("k2"), "loop|坐着");

    struct Row {
        const char* document;
        const char* error_part;
    };
    for (const Row& row : {
             Row{R"({"a": {"moods": {}}})", "missing field `activityPool`"},
             Row{R"({"a": {"activityPool": [], "activityPool": []}})", "duplicate field `activityPool`"},
             Row{R"({"a": {"activityPool": [{"key": "k"}]}})", "missing field `desc`"},
             Row{R"({"a": {"activityPool": [], "reference": {"k": 1}}})", "a.reference.k"},
             Row{R"({"a": {"activityPool": []}} [])", "end of input"},
             Row{R"([])", "invalid type"},
         }) {
        auto parsed = parse_clip_scenes(row.document);
        ASSERT_FALSE(parsed.has_value()) << row.document;
        EXPECT_NE(parsed.error().find(row.error_part), std::string::npos) << parsed.error();
    }
}

}  // namespace
}  // namespace orvane::character
