#include <gtest/gtest.h>

#include <set>
#include <string>

#include "commands/command_fixture.h"
#include "commands/dispatcher.h"
#include "support/store_seed.h"

namespace orvane::commands {
namespace {

using nlohmann::json;

// A value every argument type accepts.
json valid_value(ArgType type) {
    switch (type) {
        case ArgType::Text:
        case ArgType::OptText:
            return "x";
        case ArgType::Bool:
        case ArgType::OptBool:
            return true;
        case ArgType::Integer:
        case ArgType::OptInteger:
        case ArgType::OptCountU32:
        case ArgType::OptCountU64:
            return 1;
        case ArgType::Number:
        case ArgType::OptNumber:
            return 1.5;
        case ArgType::Bytes:
            return json::array({1, 2});
        case ArgType::OptTextList:
            return json::array({"a"});
        case ArgType::OptBytesList:
            return json::array({json::array({1})});
        case ArgType::OptJson:
            return json::object();
    }
    return nullptr;
}

json valid_args(const CommandDefinition& definition) {
    json args = json::object();
    for (const Input& input : definition.inputs) {
        if (input.arg) {
            args[std::string(input.key)] = valid_value(*input.arg);
        }
    }
    return args;
}

std::string first_window(const CommandDefinition& definition) {
    std::string window(definition.windows.front());
    return window.ends_with('-') ? window + "1-2" : window;
}

TEST(CommandTable, HoldsEverySixtyNamesOnceAndEachRunsAsTheTableSays) {
    const auto& table = command_table();
    std::set<std::string_view> names;
    for (const CommandDefinition& definition : table) {
        EXPECT_TRUE(names.insert(definition.name).second) << definition.name;
        EXPECT_FALSE(definition.windows.empty()) << definition.name;
    }
    EXPECT_EQ(names.size(), 60u);
    const std::set<std::string_view> async = {
        "chat",           "nudge",     "get_greeting",     "comment_on_moment",
        "tts_speak",      "quota_get", "update_check_now", "update_install_now",
        "sprite_download"};
    for (const CommandDefinition& definition : table) {
        EXPECT_EQ(definition.runs == Runs::Async, async.contains(definition.name)) << definition.name;
    }
}

TEST(Dispatcher, EveryNameIsServedAndTheUnbuiltOnesSayNotBuiltAfterDecoding) {
    test::CommandFixture f(/*debug_commands=*/true);
    const Bodies bodies = built_bodies();
    const auto unbuilt = unbuilt_commands(bodies);
    for (const CommandDefinition& definition : command_table()) {
        SCOPED_TRACE(std::string(definition.name));
        ASSERT_TRUE(f.shell.commands().contains(definition.name));
        if (std::find(unbuilt.begin(), unbuilt.end(), definition.name) != unbuilt.end()) {
            EXPECT_EQ(f.fails(definition.name, valid_args(definition), first_window(definition)),
                      kNotBuiltText);
        }
    }
    EXPECT_FALSE(unbuilt.empty());
    for (std::string_view built : {"chat", "get_state", "send_image", "get_history", "send_redpacket",
                                   "save_user_avatar", "set_chat_viewing", "set_interactive_region"}) {
        EXPECT_TRUE(bodies.contains(built)) << built;
    }
}

TEST(Dispatcher, DecodingFailuresAnswerBeforeAnythingRuns) {
    test::CommandFixture f;
    const std::string pid = f.persona_id();
    const struct {
        const char* name;
        json args;
        std::string want;
    } cases[] = {
        {"Chat", {{"message", "hi"}}, "Command Chat not found"},
        {"chat ", {{"message", "hi"}}, "Command chat  not found"},
        {"chat", {{"text", "hi"}}, "command chat missing required key message"},
        {"chat", {{"message", nullptr}}, "invalid type: null, expected a string"},
        {"chat", {{"message", "hi"}, {"personaId", 7}}, "invalid type: integer `7`, expected a string"},
        {"message_image", {{"id", 5.0}}, "invalid type: floating point `5.0`, expected i64"},
        {"delete_message", {{"id", "5"}}, "invalid type: string \"5\", expected i64"},
        {"delete_message",
         {{"id", 9223372036854775808ull}},
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"send_image", {{"data", {137, 80, 256}}}, "invalid value: integer `256`, expected u8"},
        {"send_image", {{"data", {1.5}}}, "invalid type: floating point `1.5`, expected u8"},
        {"send_image", {{"data", "AAAA"}}, "invalid type: string \"AAAA\", expected a sequence"},
        {"get_moments", {{"limit", -1}}, "invalid value: integer `-1`, expected u64"},
        {"get_moments", {{"limit", 2.0}}, "invalid type: floating point `2.0`, expected u64"},
        {"send_redpacket", {{"amount", "8"}}, "invalid type: string \"8\", expected f64"},
        {"set_chat_viewing", {{"viewing", 1}}, "invalid type: integer `1`, expected a boolean"},
        {"post_user_moment",
         {{"content", "c"}, {"visibleTo", {"a", 1}}},
         "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
        EXPECT_EQ(f.fails(c.name, c.args), c.want);
    }
    // Nothing was stored by any of them.
    EXPECT_EQ(*f.store().count_wechat_messages(pid), 0);
    EXPECT_TRUE(test::pending_jobs(f.store()).empty());
}

TEST(Dispatcher, NullIsAbsentForOptionalArguments) {
    test::CommandFixture f;
    EXPECT_EQ(f.ok("get_block", {{"personaId", nullptr}}), f.ok("get_block"));
    // Decoding passes for null and a missing limit alike; the body is not built yet.
    EXPECT_EQ(f.fails("get_moments", {{"limit", nullptr}}), kNotBuiltText);
    EXPECT_EQ(f.fails("get_moments"), kNotBuiltText);
    EXPECT_TRUE(f.ok("set_interactive_region", {{"x", 1}, {"y", 2.5}, {"width", 0}, {"height", -3}}, "main")
                    .is_null());
    ASSERT_TRUE(f.region);
    EXPECT_EQ(f.region->y, 2.5);
    EXPECT_EQ(f.region->height, -3);
}

TEST(Dispatcher, EachCommandAnswersOnlyItsWindows) {
    test::CommandFixture f;
    EXPECT_EQ(f.fails("chat", {{"message", "hi"}}, "main"), "command chat not allowed from window main");
    EXPECT_EQ(f.fails("set_interactive_region", {{"x", 1}, {"y", 1}, {"width", 1}, {"height", 1}}, "chat"),
              "command set_interactive_region not allowed from window chat");
    EXPECT_EQ(f.fails("memory_recovery_erase", {}, "chat"),
              "command memory_recovery_erase not allowed from window chat");
    EXPECT_EQ(f.fails("get_user_avatar", {}, "sticky-"),
              "command get_user_avatar not allowed from window sticky-");
    EXPECT_TRUE(f.ok("get_user_avatar", {}, "sticky-dazi_x-3").is_null());
    EXPECT_EQ(*f.store().count_wechat_messages(f.persona_id()), 0);
}

TEST(Dispatcher, DebugCommandsExistOnlyWhenAskedFor) {
    test::CommandFixture plain;
    test::CommandFixture debug(/*debug_commands=*/true);
    for (const char* name : {"set_debug_prompts", "debug_anchor_inject", "debug_anchor_clear"}) {
        EXPECT_FALSE(plain.shell.commands().contains(name)) << name;
        EXPECT_TRUE(debug.shell.commands().contains(name)) << name;
    }
    EXPECT_EQ(plain.fails("debug_anchor_clear", {{"personaId", "p"}}, "main"),
              "Command debug_anchor_clear not found");
}

TEST(Dispatcher, AMissingStateFailsWithItsNameAndAsyncFailuresArriveAsRejections) {
    test::CommandFixture f;
    f.store_managed = false;
    EXPECT_EQ(f.fails("get_history"), "state store not managed for command get_history");
    // Arguments before the state are taken first.
    EXPECT_EQ(f.fails("chat", {}), "command chat missing required key message");
    EXPECT_EQ(f.fails("chat", {{"message", "hi"}}), "state store not managed for command chat");
    // A command without the store still works.
    EXPECT_TRUE(f.ok("set_chat_viewing", {{"viewing", false}}).is_null());
}

}  // namespace
}  // namespace orvane::commands
