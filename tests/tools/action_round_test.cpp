#include <gtest/gtest.h>

#include <set>

#include "support/recording_tools.h"
#include "support/tool_harness.h"
#include "tools/registry.h"

namespace orvane::tools {
namespace {

using test::ToolCallLog;

class ActionRoundTest : public ::testing::Test {
protected:
    // The payloads the named calls' arguments parse to, as parse_tool_calls keeps them.
    ActionCalls calls(std::initializer_list<std::pair<std::string_view, nlohmann::json>> named) {
        ActionCalls out;
        for (const auto& [name, arguments] : named) {
            const ModelTool* tool = registry.find(name);
            EXPECT_NE(tool, nullptr) << name;
            out.insert_or_assign(std::string(name), *tool->parse_args(arguments));
        }
        return out;
    }
    std::vector<ActionResult> run(ActionCalls made) {
        return run_action_tools(std::move(made), harness.context(), effects, registry);
    }

    std::shared_ptr<ToolCallLog> log = std::make_shared<ToolCallLog>();
    ToolRegistry registry = test::full_recording_registry(log);
    test::ToolHarness harness;
    RoundEffects effects;
};

TEST_F(ActionRoundTest, RunsInRegistryOrderWhateverTheOrderOfTheCalls) {
    auto results =
        run(calls({{"send_sticker", {{"id", 1}}}, {"cancel_timer", {}}, {"take_photo", {{"p", "x"}}}}));

    EXPECT_EQ(log->tool_names(), (std::vector<std::string>{"take_photo", "send_sticker", "cancel_timer"}));
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].tool, "take_photo");
    EXPECT_EQ(results[0].text, "take_photo 完成 {\"p\":\"x\"}");
    EXPECT_EQ(results[1].tool, "send_sticker");
    EXPECT_EQ(results[2].tool, "cancel_timer");
}

TEST_F(ActionRoundTest, AFailureReachesTheModelAsItsTextAndLaterToolsStillRun) {
    auto results = run(calls({{"take_photo", {{"fail", true}, {"picture", "data:x"}}}, {"spend", {}}}));

    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].text, "take_photo 失败");
    EXPECT_FALSE(results[0].picture.has_value());
    EXPECT_EQ(results[1].tool, "spend");
}

TEST_F(ActionRoundTest, ThePictureOfAnOutcomeIsKept) {
    auto results = run(calls({{"use_asset", {{"picture", "data:image/png;base64,AA=="}}}}));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].picture, "data:image/png;base64,AA==");
}

TEST_F(ActionRoundTest, UnblockIsSkippedOnceBlockRanEvenWhenBlockFailed) {
    struct Case {
        nlohmann::json block;  // null: no block_user call
        std::vector<std::string> ran;
    };
    const std::vector<Case> cases = {
        {nlohmann::json::object(), {"block_user"}},
        {{{"fail", true}}, {"block_user"}},
        {nullptr, {"unblock_user"}},
    };
    for (const Case& c : cases) {
        log = std::make_shared<ToolCallLog>();
        registry = test::full_recording_registry(log);
        ActionCalls made = calls({{"unblock_user", {}}});
        if (!c.block.is_null()) {
            made.insert_or_assign("block_user", *registry.find("block_user")->parse_args(c.block));
        }
        auto results = run(std::move(made));
        EXPECT_EQ(log->tool_names(), c.ran) << c.block.dump();
        EXPECT_EQ(results.size(), 1u);
    }
}

TEST_F(ActionRoundTest, NoCallsGiveNoResultsAndNamesOutsideTheRegistryAreDropped) {
    EXPECT_TRUE(run({}).empty());

    registry = test::recording_registry(log, {"take_photo"});
    ActionCalls stray;
    stray.insert_or_assign("send_voice", ToolArgs::of("send_voice", nlohmann::json::object()));
    EXPECT_TRUE(run(std::move(stray)).empty());
    EXPECT_TRUE(log->calls().empty());
}

TEST(TypedTool, RefusesAnotherToolsPayloadWithTheMismatchText) {
    auto log = std::make_shared<ToolCallLog>();
    test::RecordingActionTool sticker("send_sticker", log);
    test::ToolHarness harness;
    RoundEffects effects;

    const ToolArgs foreign_tag = ToolArgs::of("take_photo", nlohmann::json::object());
    const ToolArgs foreign_type = ToolArgs::of("send_sticker", std::string("not the record"));
    for (const ToolArgs* args : {&foreign_tag, &foreign_type}) {
        auto outcome = sticker.call(*args, harness.context(), effects);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), "内部错误：send_sticker 载荷类型不匹配");
    }
    EXPECT_TRUE(log->calls().empty());
}

TEST(ToolRegistry, HoldsOnlyBuiltToolsInRegistryOrder) {
    const auto& tools = tool_registry().tools();
    std::vector<std::string_view> names;
    for (const auto& tool : tools) {
        names.push_back(tool->name());
    }
    // A subsequence of the fixed order, each name once.
    auto next = kActionToolNames.begin();
    for (std::string_view name : names) {
        next = std::find(next, kActionToolNames.end(), name);
        ASSERT_NE(next, kActionToolNames.end()) << name << " is out of order or unknown";
        ++next;
    }
    EXPECT_EQ(&tool_registry(), &tool_registry());
}

}  // namespace
}  // namespace orvane::tools
