#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/command_fixture.h"
#include "commands/dispatcher.h"
#include "storage/store_messages.h"
#include "storage/store_moments.h"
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
        EXPECT_EQ(definition.runs != Runs::Sync, async.contains(definition.name)) << definition.name;
        EXPECT_EQ(definition.runs == Runs::InOrder, definition.name == "chat") << definition.name;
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
    // Every command of the table has its body.
    EXPECT_EQ(unbuilt, std::vector<std::string_view>{});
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
    EXPECT_EQ(*f.store().messages().count_wechat_messages(pid), 0);
    EXPECT_TRUE(test::pending_jobs(f.store()).empty());
}

TEST(Dispatcher, NullIsAbsentForOptionalArguments) {
    test::CommandFixture f;
    EXPECT_EQ(f.ok("get_block", {{"personaId", nullptr}}), f.ok("get_block"));
    // A null limit is the default page, as a missing one.
    ASSERT_TRUE(f.store().moments().add_moment("user", "user_post", "x", "", "", "public", ""));
    EXPECT_EQ(f.ok("get_moments", {{"limit", nullptr}}), f.ok("get_moments"));
    EXPECT_EQ(f.ok("get_moments").size(), 1u);
    EXPECT_TRUE(f.ok("set_interactive_region", {{"x", 1}, {"y", 2.5}, {"width", 0}, {"height", -3}}, "main")
                    .is_null());
    ASSERT_TRUE(f.region);
    EXPECT_EQ(f.region->y, 2.5);
    EXPECT_EQ(f.region->height, -3);
}

// The windows whose pages call each command: the companion page ("main"),
// the chat window with its chat, notes, moments and settings views ("chat"),
// the recovery window. Commands no page calls keep the windows they were
// given; the sticky-note page calls none.
TEST(Dispatcher, EachCommandAnswersOnlyTheWindowsWhosePagesCallIt) {
    using W = std::set<std::string>;
    const W main{"main"};
    const W chat{"chat"};
    const W both{"main", "chat"};
    const std::map<std::string_view, W> callers = {
        {"chat", chat},
        {"nudge", main},
        {"send_note", both},  // dropped on her, into the chat view, or in the notes view
        {"get_notes", chat},
        {"get_block", both},
        {"get_state", main},
        {"get_status", chat},
        {"tts_speak", both},
        {"quota_get", both},
        {"reset_chat", chat},
        {"send_image", chat},
        {"sprite_dir", both},
        {"get_history", chat},
        {"pat_persona", chat},
        {"get_persona", both},
        {"get_moments", chat},
        {"like_moment", chat},
        {"send_sticker", chat},
        {"get_greeting", chat},
        {"autostart_get", chat},
        {"autostart_set", chat},
        {"factory_reset", chat},
        {"unlike_moment", chat},
        {"delete_moment", chat},
        {"moment_images", chat},
        {"message_image", chat},
        {"message_audio", chat},
        {"list_sessions", chat},
        {"delete_message", chat},
        {"recall_message", chat},
        {"open_redpacket", chat},
        {"send_redpacket", chat},
        {"get_user_cover", chat},
        {"get_user_avatar", chat},
        {"save_user_cover", chat},
        {"sprite_download", both},
        {"set_chat_viewing", chat},
        {"ctx_class_report", chat},
        {"post_user_moment", chat},
        {"open_chat_window", main},
        {"save_user_avatar", chat},
        {"update_state_get", both},
        {"update_check_now", both},
        {"set_debug_prompts", both},
        {"ctx_awareness_get", chat},
        {"ctx_awareness_set", chat},
        {"chat_window_ready", chat},
        {"comment_on_moment", chat},
        {"debug_anchor_clear", both},
        {"get_persona_avatar", chat},
        {"update_enabled_set", both},
        {"update_install_now", both},
        {"debug_anchor_inject", both},
        {"sprite_is_installed", both},
        {"update_skip_version", both},
        {"expr_baseline_report", chat},
        {"memory_recovery_erase", {"memory-recovery"}},
        {"list_builtin_personas", both},
        {"set_interactive_region", main},
        {"onboarding_first_meet_complete", main},
    };
    ASSERT_EQ(callers.size(), command_table().size());
    test::CommandFixture f(/*debug_commands=*/true);
    // Without the store and without arguments an allowed call ends in its
    // inputs or in a body that changes nothing here.
    f.store_managed = false;
    for (const CommandDefinition& definition : command_table()) {
        ASSERT_TRUE(callers.contains(definition.name)) << definition.name;
        const W& allowed = callers.at(definition.name);
        for (const std::string window : {"main", "chat", "memory-recovery", "sticky-dazi_x-3", "sticky-"}) {
            SCOPED_TRACE(std::string(definition.name) + " from " + window);
            auto answer = f.call(definition.name, json::object(), window);
            const std::string refusal = window_refusal(definition.name, window);
            if (allowed.contains(window)) {
                EXPECT_TRUE(answer || answer.error() != refusal);
            } else {
                ASSERT_FALSE(answer);
                EXPECT_EQ(answer.error(), refusal);
            }
        }
    }
    EXPECT_EQ(f.fails("chat", {{"message", "hi"}}, "main"), "command chat not allowed from window main");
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

// While the start has not opened the Store, what needs it waits and then goes
// in the order it came; what needs none answers at once. A start that ends
// without a Store lets the waiting ones fail as they would have.
TEST(Dispatcher, CommandsThatNeedTheStoreWaitForItsGateAndGoInTheOrderTheyCame) {
    test::CommandFixture f;
    std::mutex mutex;
    std::vector<std::pair<std::string, platform::CommandResult>> answers;
    auto send = [&](const std::string& name, json args) {
        f.shell.commands().dispatch(name, std::move(args), "chat", [&, name](platform::CommandResult result) {
            std::lock_guard lock(mutex);
            answers.emplace_back(name, std::move(result));
        });
    };
    auto answered = [&] {
        std::lock_guard lock(mutex);
        return answers.size();
    };
    auto wait_for_answers = [&](std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (answered() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return answered() >= count;
    };

    auto gate = std::make_shared<StoreGate>();
    f.hold_store_commands(gate);
    f.store_managed = false;
    send("chat", {{"message", "一"}});
    send("get_history", json::object());
    send("chat", {{"message", "二"}});
    send("set_chat_viewing", {{"viewing", false}});
    ASSERT_EQ(answered(), 1u);
    EXPECT_EQ(answers[0].first, "set_chat_viewing");

    f.store_managed = true;
    gate->open();
    ASSERT_TRUE(wait_for_answers(4));
    for (const auto& [name, result] : answers) {
        EXPECT_TRUE(result) << name << ": " << result.error();
    }
    const auto stored =
        f.store().messages().session_messages(*f.store().messages().current_session_id(f.persona_id()));
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_EQ((*stored)[0].content, "一");
    EXPECT_EQ((*stored)[1].content, "二");
    EXPECT_TRUE(f.ok("get_history").is_object());

    auto without_store = std::make_shared<StoreGate>();
    f.hold_store_commands(without_store);
    f.store_managed = false;
    send("get_history", json::object());
    ASSERT_EQ(answered(), 4u);
    without_store->open();
    ASSERT_EQ(answered(), 5u);
    EXPECT_EQ(answers[4].second.error(), "state store not managed for command get_history");
}

}  // namespace
}  // namespace orvane::commands
