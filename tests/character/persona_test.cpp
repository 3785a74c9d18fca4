#include "character/persona.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace orvane::character {
namespace {

struct Case {
    const char* name;
    std::string document;
    // Empty: the document must read. Otherwise every part must be in the error.
    std::vector<std::string> error_parts;
    std::function<void(const Persona&)> check;
};

void no_check(const Persona&) {}

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"only a name",
         R"({"name":"阿绵"})",
         {},
         [](const Persona& p) {
             EXPECT_EQ(p.name, "阿绵");
             EXPECT_EQ(p.id, "");
             EXPECT_EQ(p.city, "");
             EXPECT_EQ(p.life_track, "");
             EXPECT_TRUE(p.hobbies.empty());
             EXPECT_TRUE(p.friends.empty());
             EXPECT_TRUE(p.clips.empty());
             EXPECT_TRUE(p.pat_phrases.empty());
             EXPECT_EQ(p.drives, DriveTunings{});
             EXPECT_FALSE(p.economic_profile.has_value());
             EXPECT_FALSE(p.sleep_window.has_value());
         }},
        {"every field in object form",
         R"({"id":"p1","name":"N","city":"C","life_track":"gamer","hobbies":["a","b"],
             "friends":[{"name":"妈妈"},["爸爸"]],"clips":[{"key":"k","desc":"d","group":"desk"},["k2","d2"]],
             "pat_phrases":["hi"],"drives":{"social":{"threshold":0.5,"refractory_secs":600},"fun":{"gain":null}},
             "economic_profile":null,"sleep_window":[22,6]})",
         {},
         [](const Persona& p) {
             EXPECT_EQ(p.id, "p1");
             EXPECT_EQ(p.life_track, "gamer");
             EXPECT_EQ(p.hobbies, (std::vector<std::string>{"a", "b"}));
             EXPECT_EQ(p.friends, (std::vector<Relationship>{{"妈妈"}, {"爸爸"}}));
             EXPECT_EQ(p.clips, (std::vector<ClipChoice>{{"k", "d", "desk"}, {"k2", "d2", ""}}));
             EXPECT_EQ(p.drives.social.threshold, 0.5);
             EXPECT_EQ(p.drives.social.refractory_secs, 600u);
             EXPECT_FALSE(p.drives.social.gain.has_value());
             EXPECT_FALSE(p.drives.fun.gain.has_value());
             EXPECT_EQ(p.sleep_window, (SleepWindow{22, 6}));
         }},
        {"array form with trailing defaults",
         R"(["p2","名字","北京"])",
         {},
         [](const Persona& p) {
             EXPECT_EQ(p.id, "p2");
             EXPECT_EQ(p.name, "名字");
             EXPECT_EQ(p.city, "北京");
             EXPECT_TRUE(p.hobbies.empty());
         }},
        {"array form, all eleven",
         R"(["p","n","c","",[],[],[],[],{},{"start_balance":5},[23,7]])",
         {},
         [](const Persona& p) {
             ASSERT_TRUE(p.economic_profile.has_value());
             EXPECT_EQ(p.economic_profile->start_balance, 5);
             EXPECT_EQ(p.sleep_window, (SleepWindow{23, 7}));
         }},
        {"array form needs the name", R"(["p"])", {"invalid length 1"}, no_check},
        {"array form of twelve",
         R"(["p","n","c","",[],[],[],[],{},null,null,1])",
         {"invalid length 12"},
         no_check},
        {"missing name", R"({"id":"x"})", {"missing field `name`"}, no_check},
        {"repeated name",
         R"({"name":"a","id":"x","name":"b"})",
         {"duplicate field `name`", "line 1"},
         no_check},
        {"repeated key in a nested record",
         R"({"name":"a","clips":[{"key":"k","desc":"d","key":"j"}]})",
         {"duplicate field `key`", "clips[0]"},
         no_check},
        {"unknown keys skipped whatever their value",
         R"({"mood":{"x":1,"x":2},"name":"a","extra":[null,{"a":[]}]})",
         {},
         [](const Persona& p) { EXPECT_EQ(p.name, "a"); }},
        {"null hobbies", R"({"name":"a","hobbies":null})", {"hobbies", "invalid type: null"}, no_check},
        {"null friends", R"({"name":"a","friends":null})", {"friends", "invalid type: null"}, no_check},
        {"null drive",
         R"({"name":"a","drives":{"social":null}})",
         {"drives.social", "invalid type: null"},
         no_check},
        {"null name", R"({"name":null})", {"name", "invalid type: null"}, no_check},
        {"friend without a name",
         R"({"name":"a","friends":[{}]})",
         {"friends[0]", "missing field `name`"},
         no_check},
        {"clip without desc", R"({"name":"a","clips":[{"key":"k"}]})", {"missing field `desc`"}, no_check},
        {"null economic profile and sleep window",
         R"({"name":"a","economic_profile":null,"sleep_window":null})",
         {},
         [](const Persona& p) {
             EXPECT_FALSE(p.economic_profile.has_value());
             EXPECT_FALSE(p.sleep_window.has_value());
         }},
        {"empty economic profile",
         R"({"name":"a","economic_profile":{}})",
         {},
         [](const Persona& p) {
             ASSERT_TRUE(p.economic_profile.has_value());
             const EconomicProfile& e = *p.economic_profile;
             EXPECT_EQ(e.income.mode, "commission");
             EXPECT_EQ(e.income.commission_range, (std::pair<std::int64_t, std::int64_t>{800, 8000}));
             EXPECT_EQ(e.income.deposit_rate, 0.3);
             EXPECT_FALSE(e.income.salary_day.has_value());
             EXPECT_EQ(e.expense, (ExpenseProfile{1, 0, 0, 0}));
             EXPECT_EQ(e.traits, (TraitProfile{0.55, 2000}));
             EXPECT_EQ(e.start_balance, 8600);
         }},
        {"income object with only a mode",
         R"({"name":"a","economic_profile":{"income":{"mode":"salary"}}})",
         {},
         [](const Persona& p) {
             const EconomicProfile& e = *p.economic_profile;
             EXPECT_EQ(e.income.mode, "salary");
             EXPECT_EQ(e.income.commission_range, (std::pair<std::int64_t, std::int64_t>{0, 0}));
             EXPECT_EQ(e.income.salary_amount, (std::pair<std::int64_t, std::int64_t>{0, 0}));
             EXPECT_FALSE(e.income.salary_day.has_value());
             EXPECT_EQ(e.income.deposit_rate, 0.3);
             EXPECT_EQ(e.expense, ExpenseProfile{});
             EXPECT_EQ(e.traits, TraitProfile{});
             EXPECT_EQ(e.start_balance, 8600);
         }},
        {"economic profile in array form",
         R"({"name":"a","economic_profile":[["allowance",1,[1500,1500]],[28,800],[0.75,500],1800]})",
         {},
         [](const Persona& p) {
             const EconomicProfile& e = *p.economic_profile;
             EXPECT_EQ(e.income.mode, "allowance");
             EXPECT_EQ(e.income.salary_day, 1u);
             EXPECT_EQ(e.income.salary_amount, (std::pair<std::int64_t, std::int64_t>{1500, 1500}));
             EXPECT_EQ(e.expense.rent_day, 28u);
             EXPECT_EQ(e.expense.rent, 800);
             EXPECT_EQ(e.traits.spender, 0.75);
             EXPECT_EQ(e.start_balance, 1800);
         }},
        {"fractional start balance",
         R"({"name":"a","economic_profile":{"start_balance":8600.5}})",
         {"economic_profile.start_balance", "floating point `8600.5`"},
         no_check},
        {"exponent start balance",
         R"({"name":"a","economic_profile":{"start_balance":86e2}})",
         {"start_balance"},
         no_check},
        {"whole-number spender",
         R"({"name":"a","economic_profile":{"traits":{"spender":1}}})",
         {},
         [](const Persona& p) { EXPECT_EQ(p.economic_profile->traits.spender, 1.0); }},
        {"negative salary day",
         R"({"name":"a","economic_profile":{"income":{"salary_day":-1}}})",
         {"salary_day", "invalid value"},
         no_check},
        {"salary day beyond 32 bits",
         R"({"name":"a","economic_profile":{"income":{"salary_day":4294967296}}})",
         {"salary_day"},
         no_check},
        {"null salary day",
         R"({"name":"a","economic_profile":{"income":{"salary_day":null}}})",
         {},
         [](const Persona& p) { EXPECT_FALSE(p.economic_profile->income.salary_day.has_value()); }},
        {"salary amount of three",
         R"({"name":"a","economic_profile":{"income":{"salary_amount":[1,2,3]}}})",
         {"salary_amount", "expected a pair"},
         no_check},
        {"negative refractory",
         R"({"name":"a","drives":{"fun":{"refractory_secs":-5}}})",
         {"refractory_secs"},
         no_check},
        {"fractional refractory",
         R"({"name":"a","drives":{"fun":{"refractory_secs":60.5}}})",
         {"refractory_secs"},
         no_check},
        {"sleep window 23 to 7",
         R"({"name":"a","sleep_window":[23,7]})",
         {},
         [](const Persona& p) {
             EXPECT_EQ(p.sleep_window, (SleepWindow{23, 7}));
         }},
        {"sleep hour beyond 255",
         R"({"name":"a","sleep_window":[300,7]})",
         {"sleep_window[0]", "invalid value"},
         no_check},
        {"single-element sleep window",
         R"({"name":"a","sleep_window":[23]})",
         {"sleep_window", "expected a pair"},
         no_check},
        {"negative sleep hour", R"({"name":"a","sleep_window":[23,-1]})", {"sleep_window[1]"}, no_check},
        {"sleep window as text",
         R"({"name":"a","sleep_window":"23-7"})",
         {"sleep_window", "invalid type"},
         no_check},
        {"text after the closing brace", "{\"name\":\"a\"} x", {"line 1"}, no_check},
        {"white space after the closing brace",
         "{\"name\":\"a\"} \n\t\r ",
         {},
         [](const Persona& p) { EXPECT_EQ(p.name, "a"); }},
        {"a bare string", R"("小满")", {"invalid type: string"}, no_check},
        {"null", "null", {"invalid type: null"}, no_check},
        {"a number", "42", {"invalid type: integer `42`"}, no_check},
        {"empty", "", {"end of input"}, no_check},
        {"only white space", "  \n ", {"end of input"}, no_check},
        {"error position on a later line",
         "{\n  \"name\": \"a\",\n  \"hobbies\": 5\n}",
         {"hobbies", "line 3"},
         no_check},
    };
    return table;
}

TEST(ParsePersona, ReadsTheTableOfDocuments) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        auto persona = parse_persona(c.document);
        if (c.error_parts.empty()) {
            ASSERT_TRUE(persona.has_value()) << persona.error();
            c.check(*persona);
            continue;
        }
        ASSERT_FALSE(persona.has_value());
        EXPECT_EQ(persona.error().rfind("人设 JSON 解析失败：", 0), 0u) << persona.error();
        for (const std::string& part : c.error_parts) {
            EXPECT_NE(persona.error().find(part), std::string::npos) << persona.error() << " lacks " << part;
        }
    }
}

TEST(ParsePersona, RefusesDeepNestingWithoutCrashing) {
    std::string deep = R"({"name":"a","extra":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    auto persona = parse_persona(deep);
    ASSERT_FALSE(persona.has_value());
    EXPECT_NE(persona.error().find("nesting"), std::string::npos) << persona.error();
}

}  // namespace
}  // namespace orvane::character
