#include "character/persona_catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

namespace orvane::character {
namespace {

const std::vector<std::string> kIds = {"dazi_xiaoman", "dazi_anran",  "dazi_yining", "dazi_zhiqiu",
                                       "dazi_xuman",   "dazi_qiaoyi", "dazi_xiazhi", "dazi_xiaolu",
                                       "dazi_baitao",  "dazi_ruoxing"};

Persona persona_named(std::string id, std::string name) {
    Persona persona;
    persona.id = std::move(id);
    persona.name = std::move(name);
    return persona;
}

TEST(BuiltinPersonas, EveryDocumentKeepsTheShapeOfTheCatalogue) {
    const auto entries = builtin_persona_entries();
    ASSERT_EQ(entries.size(), 10u);
    std::map<std::string, Persona> by_name;
    std::map<std::string, std::string> id_of_name;
    std::size_t default_size = 0;
    std::size_t largest_other = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string id(entries[i].id);
        SCOPED_TRACE(id);
        EXPECT_EQ(id, kIds[i]);
        EXPECT_TRUE(id.starts_with(kBuiltinPersonaIdPrefix));
        EXPECT_GE(id.size(), 10u);
        EXPECT_LE(id.size(), 16u);
        EXPECT_EQ(std::count(id.begin(), id.end(), '_'), 1);
        EXPECT_TRUE(
            std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }));

        const auto document = builtin_persona_json(id);
        ASSERT_TRUE(document.has_value());
        EXPECT_GE(document->size(), 1248u);
        EXPECT_LE(document->size(), 1943u);
        if (i == 0) {
            default_size = document->size();
        } else {
            largest_other = std::max(largest_other, document->size());
        }
        // Two-space pretty printing, fields in record order.
        EXPECT_EQ(nlohmann::ordered_json::parse(*document).dump(2) + "\n", *document);

        auto persona = parse_persona(*document);
        ASSERT_TRUE(persona.has_value()) << persona.error();
        EXPECT_EQ(persona->id, id);
        EXPECT_FALSE(persona->name.empty());
        EXPECT_FALSE(persona->city.empty());
        EXPECT_TRUE(persona->life_track.empty());
        EXPECT_GE(persona->hobbies.size(), 5u);
        EXPECT_LE(persona->hobbies.size(), 6u);
        EXPECT_GE(persona->friends.size(), 9u);
        EXPECT_LE(persona->friends.size(), 17u);
        EXPECT_GE(persona->clips.size(), 4u);
        EXPECT_LE(persona->clips.size(), 5u);
        EXPECT_GE(persona->pat_phrases.size(), 4u);
        EXPECT_LE(persona->pat_phrases.size(), 5u);
        const std::set<std::string> groups = {"desk",          "sofa",   "chair",    "bed",
                                              "battlestation", "vanity", "workbench"};
        for (const ClipChoice& clip : persona->clips) {
            EXPECT_TRUE(groups.contains(clip.group)) << clip.key;
            EXPECT_FALSE(clip.desc.empty()) << clip.key;
        }
        const auto names = [&] {
            std::vector<std::string> list;
            for (const Relationship& f : persona->friends) list.push_back(f.name);
            return list;
        }();
        EXPECT_NE(std::find(names.begin(), names.end(), "妈妈"), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), "爸爸"), names.end());
        EXPECT_TRUE(by_name.emplace(persona->name, *persona).second)
            << "two personas named " << persona->name;
        id_of_name[persona->name] = id;
        EXPECT_EQ(persona->sleep_window.has_value(), i == 0);
        EXPECT_EQ(persona->economic_profile.has_value(), i == 0 || i == 4 || i == 7);
    }
    EXPECT_GT(default_size, largest_other);

    // Friends among the built-in personas: three to nine each, and mutual.
    for (const auto& [name, persona] : by_name) {
        SCOPED_TRACE(name);
        int builtin_friends = 0;
        for (const Relationship& f : persona.friends) {
            EXPECT_NE(f.name, name);
            auto other = by_name.find(f.name);
            if (other == by_name.end()) {
                continue;
            }
            ++builtin_friends;
            const auto& back = other->second.friends;
            EXPECT_TRUE(
                std::any_of(back.begin(), back.end(), [&](const Relationship& r) { return r.name == name; }))
                << f.name << " does not know " << name;
        }
        EXPECT_GE(builtin_friends, 3);
        EXPECT_LE(builtin_friends, 9);
    }
}

TEST(BuiltinPersonas, TuningsAndProfilesFollowTheTable) {
    const Persona first = default_persona();
    EXPECT_EQ(first.id, "dazi_xiaoman");
    EXPECT_EQ(first.drives.fun.decay_per_hour, 0.028);
    EXPECT_EQ(first.sleep_window, (SleepWindow{23, 7}));
    ASSERT_TRUE(first.economic_profile.has_value());
    EXPECT_EQ(first.economic_profile->income.mode, "commission");
    EXPECT_EQ(first.economic_profile->income.commission_range,
              (std::pair<std::int64_t, std::int64_t>{800, 8000}));
    EXPECT_EQ(first.economic_profile->expense, (ExpenseProfile{10, 2600, 60, 35}));
    EXPECT_EQ(first.economic_profile->traits, (TraitProfile{0.55, 2000}));
    EXPECT_EQ(first.economic_profile->start_balance, 8600);

    const Persona fifth = *builtin_persona("dazi_xuman");
    EXPECT_EQ(fifth.drives.social, (DriveTuning{0.63, std::nullopt, 0.052, 10080}));
    const EconomicProfile& salary = *fifth.economic_profile;
    EXPECT_EQ(salary.income.mode, "salary");
    EXPECT_EQ(salary.income.salary_day, 10u);
    EXPECT_EQ(salary.income.salary_amount, (std::pair<std::int64_t, std::int64_t>{9000, 9000}));
    EXPECT_EQ(salary.expense, (ExpenseProfile{1, 3600, 80, 42}));
    EXPECT_EQ(salary.traits, (TraitProfile{0.4, 3000}));
    EXPECT_EQ(salary.start_balance, 15000);

    const Persona eighth = *builtin_persona("dazi_xiaolu");
    EXPECT_EQ(eighth.drives.social, (DriveTuning{std::nullopt, std::nullopt, 0.05, 10800}));
    EXPECT_EQ(eighth.drives.fun, (DriveTuning{std::nullopt, std::nullopt, 0.036, std::nullopt}));
    const EconomicProfile& allowance = *eighth.economic_profile;
    EXPECT_EQ(allowance.income.mode, "allowance");
    EXPECT_EQ(allowance.income.salary_day, 1u);
    EXPECT_EQ(allowance.income.salary_amount, (std::pair<std::int64_t, std::int64_t>{1500, 1500}));
    EXPECT_EQ(allowance.expense, (ExpenseProfile{28, 800, 40, 25}));
    EXPECT_EQ(allowance.traits, (TraitProfile{0.75, 500}));
    EXPECT_EQ(allowance.start_balance, 1800);

    struct Row {
        const char* id;
        DriveTunings drives;
    };
    const std::vector<Row> rows = {
        {"dazi_anran", {.fun = {.decay_per_hour = 0.038}}},
        {"dazi_yining", {.social = {.threshold = 0.85, .decay_per_hour = 0.03}}},
        {"dazi_zhiqiu", {.social = {.threshold = 0.88, .decay_per_hour = 0.028, .refractory_secs = 18000}}},
        {"dazi_qiaoyi", {.social = {.threshold = 0.78}}},
        {"dazi_xiazhi", {.fun = {.threshold = 0.66, .decay_per_hour = 0.039, .refractory_secs = 15120}}},
        {"dazi_baitao", {.social = {.decay_per_hour = 0.03}, .fun = {.decay_per_hour = 0.037}}},
        {"dazi_ruoxing", {.social = {.threshold = 0.91}, .connection = {.decay_per_hour = 0.026}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(builtin_persona(row.id)->drives, row.drives);
    }
}

TEST(BuiltinPersonas, DocumentLookupIsExact) {
    EXPECT_TRUE(builtin_persona_json("dazi_anran").has_value());
    for (const char* id : {"dazi_anran ", "DAZI_ANRAN", "anran", "", "user", "dazi_"}) {
        EXPECT_FALSE(builtin_persona_json(id).has_value()) << '"' << id << '"';
    }
}

TEST(BuiltinPersonas, ListHasTenItemsInTableOrder) {
    const auto list = builtin_persona_list();
    ASSERT_EQ(list.size(), 10u);
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].id, kIds[i]);
        EXPECT_EQ(list[i].name, builtin_persona(kIds[i])->name);
    }
    EXPECT_EQ(list[0], (BuiltinPersonaInfo{"dazi_xiaoman", default_persona().name, "生活搭子"}));
    EXPECT_EQ(list[4].label, "工作搭子");
    EXPECT_EQ(list[9].label, "兴趣搭子（二次元）");
}

TEST(PersonaDisplayName, FollowsItsRules) {
    const Persona outsider = persona_named("custom_one", "阿绵");
    const std::string anran = builtin_persona("dazi_anran")->name;
    EXPECT_EQ(persona_display_name("user", outsider), "我");
    EXPECT_EQ(persona_display_name("user", persona_named("user", "冒名")), "我");
    EXPECT_EQ(persona_display_name("custom_one", outsider), "阿绵");
    EXPECT_EQ(persona_display_name("dazi_anran", outsider), anran);
    // The document's name wins over the active persona's copy.
    EXPECT_EQ(persona_display_name("dazi_anran", persona_named("dazi_anran", "改过的名字")), anran);
    EXPECT_EQ(persona_display_name("somebody", outsider), "somebody");
    EXPECT_EQ(persona_display_name("", outsider), "");
}

TEST(ResolveCommentPersonas, FallsBackToTheActiveAndFirstPersona) {
    const Persona active = persona_named("custom_one", "阿绵");
    const Persona anran = *builtin_persona("dazi_anran");
    const Persona yining = *builtin_persona("dazi_yining");
    struct Row {
        const char* name;
        std::optional<std::string_view> first;
        std::string_view second;
        const Persona& want_first;
        const Persona& want_second;
    };
    const std::vector<Row> rows = {
        {"no first id, user", std::nullopt, "user", active, active},
        {"unknown first, built-in second", "nobody", "dazi_yining", active, yining},
        {"active first, empty second", "custom_one", "", active, active},
        {"built-in first, user", "dazi_anran", "user", anran, anran},
        {"built-in first, active second", "dazi_anran", "custom_one", anran, active},
        {"built-in first, built-in second", "dazi_anran", "dazi_yining", anran, yining},
        {"built-in first, unknown second", "dazi_anran", "nobody", anran, anran},
        {"no first id, case differs", std::nullopt, "DAZI_YINING", active, active},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto [first, second] = resolve_comment_personas(active, row.first, row.second);
        EXPECT_EQ(first, row.want_first);
        EXPECT_EQ(second, row.want_second);
    }
}

}  // namespace
}  // namespace orvane::character
