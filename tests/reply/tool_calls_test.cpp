#include "reply/tool_calls.h"

#include <gtest/gtest.h>

#include "support/recording_tools.h"
#include "support/tool_harness.h"

namespace orvane::reply {
namespace {

using test::ToolCallLog;

// One element of a tool_calls array; a null id leaves "id" out.
nlohmann::json call(std::optional<std::string> id, std::string name, std::string arguments = "{}") {
    nlohmann::json element = {{"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
    if (id) {
        element["id"] = *id;
    }
    return element;
}

class ToolCallsTest : public ::testing::Test {
protected:
    std::vector<QueryAnswer> answer(const nlohmann::json& calls) {
        return run_tool_calls(calls.dump(), h.app(), h.store(), h.persona, queries);
    }
    // The whole step between two turns, as a round runs it.
    std::vector<nlohmann::json> round(const nlohmann::json& calls) {
        const std::string text = calls.dump();
        tools::ActionCalls actions = parse_tool_calls(text, registry);
        auto answers = run_tool_calls(text, h.app(), h.store(), h.persona, queries);
        auto results = tools::run_action_tools(std::move(actions), h.context(), effects, registry);
        std::vector<nlohmann::json> messages;
        append_tool_results(messages, calls, answers, results, registry);
        return messages;
    }
    static nlohmann::json tool_message(std::string id, std::string content) {
        return {{"role", "tool"}, {"tool_call_id", id}, {"content", content}};
    }

    std::shared_ptr<ToolCallLog> log = std::make_shared<ToolCallLog>();
    tools::ToolRegistry registry = test::full_recording_registry(log);
    tools::QueryToolSet queries = test::recording_queries(log, {"search_memory", "check_balance"});
    test::ToolHarness h;
    tools::RoundEffects effects;
};

TEST_F(ToolCallsTest, ParseGivesNothingForTextsThatAreNotCallArrays) {
    for (std::string_view text : {"", "null", "{}", "not json", "[1, \"x\", null]", "[{\"function\": 3}]"}) {
        EXPECT_TRUE(parse_tool_calls(text, registry).empty()) << text;
    }
}

TEST_F(ToolCallsTest, ParseKeepsTheLastWellFormedCallOfEachRegistryTool) {
    nlohmann::json given_as_object = call("h", "write_note");
    given_as_object["function"]["arguments"] = {{"text", "早点睡"}};
    const nlohmann::json calls = nlohmann::json::array({
        call("a", "take_photo", R"({"n": 1})"),
        call("b", "take_photo", R"({"n": 2})"),
        call("c", "take_photo", R"({"n": 3, "invalid": true})"),
        call("d", "send_voice", "not json"),
        call("e", "search_memory", R"({"query": "猫"})"),
        call("f", "end_turn"),
        call("g", "Take_photo"),
        given_as_object,
    });
    tools::ActionCalls parsed = parse_tool_calls(calls.dump(), registry);

    ASSERT_EQ(parsed.size(), 3u);
    EXPECT_EQ(*parsed.at("take_photo").get<nlohmann::json>(), nlohmann::json({{"n", 2}}));
    // Arguments that are not JSON, or not a JSON text, reach parse_args as null.
    EXPECT_TRUE(parsed.at("send_voice").get<nlohmann::json>()->is_null());
    EXPECT_TRUE(parsed.at("write_note").get<nlohmann::json>()->is_null());
}

TEST_F(ToolCallsTest, QueryStepAnswersInCallOrderAndFinishesEveryOtherName) {
    const nlohmann::json calls = nlohmann::json::array({
        call("a", "take_photo"),
        call("b", "search_memory", R"({"answer": "找到了"})"),
        call("c", "end_turn"),
        call("d", "Search_memory"),
        call("e", "recall", R"({"query": "海边"})"),  // a query tool not built here
        call("f", "search_memory", R"({"silent": true})"),
        call("g", "check_balance", "{broken"),
    });
    auto answers = answer(calls);

    std::vector<std::tuple<std::size_t, std::string, std::string>> got;
    for (const auto& a : answers) {
        got.emplace_back(a.call_index, a.call_id, a.text);
    }
    EXPECT_EQ(got, (std::vector<std::tuple<std::size_t, std::string, std::string>>{
                       {0, "a", "已完成。"},
                       {1, "b", "找到了"},
                       {2, "c", "已完成。"},
                       {3, "d", "已完成。"},
                       {6, "g", "check_balance 答"},
                   }));
    // Arguments that are not JSON count as null.
    EXPECT_TRUE(log->calls().back().arguments.is_null());
    EXPECT_TRUE(answer(nlohmann::json::array()).empty());
    EXPECT_TRUE(run_tool_calls("{}", h.app(), h.store(), h.persona, queries).empty());
}

TEST_F(ToolCallsTest, MutterAlwaysGetsItsFixedAnswer) {
    const nlohmann::json calls = nlohmann::json::array(
        {call("a", "mutter", R"({"text": "哼"})"), call("b", "mutter", ""), call("c", "mutter")});
    auto answers = run_tool_calls(calls.dump(), h.app(), h.store(), h.persona, tools::query_tools());
    ASSERT_EQ(answers.size(), 3u);
    for (const auto& a : answers) {
        EXPECT_EQ(a.text,
                  "（嘟囔只在桌面冒个小气泡，TA "
                  "看不见、听不见，不会发生任何事，也不改变你正在做什么——别把这句嘟囔当"
                  "成你已经做完的事，你该干嘛还在干嘛。）");
    }
}

TEST_F(ToolCallsTest, EveryCallGetsExactlyOneResultInCallOrder) {
    const nlohmann::json calls = nlohmann::json::array({
        call("p1", "take_photo", R"({"n": 1})"),
        call("q1", "search_memory", R"({"answer": "第一条"})"),
        call(std::nullopt, "search_memory", R"({"answer": "没 id 的"})"),
        call("q1", "search_memory", R"({"answer": "同 id 的"})"),
        call("p2", "take_photo", R"({"n": 2, "picture": "data:image/png;base64,AA=="})"),
        call("u1", "unblock_user"),
        call("b1", "block_user"),
        call("x1", "end_turn"),
        call("x2", "no_such_tool"),
        call("s1", "search_memory", R"({"silent": true})"),
        call("v1", "send_voice", R"({"invalid": true})"),
        call("c1", "check_balance", R"({"answer": "头像", "picture": "data:image/jpeg;base64,BB=="})"),
    });
    auto messages = round(calls);

    auto picture = [](std::string url) {
        return nlohmann::json{{"role", "user"},
                              {"content",
                               {{{"type", "text"}, {"text", "（工具返回的图片）"}},
                                {{"type", "image_url"}, {"image_url", {{"url", url}}}}}}};
    };
    const std::string photo = R"(take_photo 完成 {"n":2,"picture":"data:image/png;base64,AA=="})";
    const std::vector<nlohmann::json> expected = {
        // The photo ran once, with the last call's arguments; the first call takes its result.
        tool_message("p1", photo),
        picture("data:image/png;base64,AA=="),
        tool_message("q1", "第一条"),
        tool_message("call", "没 id 的"),
        tool_message("q1", "同 id 的"),
        tool_message("p2", "该动作参数不合法，未执行。"),
        tool_message("u1", "该动作参数不合法，未执行。"),
        tool_message("b1", "block_user 完成 {}"),
        tool_message("x1", "已完成。"),
        tool_message("x2", "已完成。"),
        tool_message("s1", "该查询参数不合法，未执行。"),
        tool_message("v1", "该动作参数不合法，未执行。"),
        tool_message("c1", "头像"),
        picture("data:image/jpeg;base64,BB=="),
    };
    ASSERT_EQ(messages.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(messages[i], expected[i]) << "message " << i;
    }
}

TEST_F(ToolCallsTest, AnActionToolNotBuiltYetIsToldItDidNotRun) {
    registry = test::recording_registry(log, {"take_photo"});
    auto messages = round(nlohmann::json::array({call("a", "spend", R"({"item": "奶茶"})")}));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], tool_message("a", "该动作参数不合法，未执行。"));
    EXPECT_TRUE(log->calls().empty());
}

TEST_F(ToolCallsTest, AppendAddsNothingWithoutACallArray) {
    std::vector<nlohmann::json> messages = {{{"role", "assistant"}}};
    for (const nlohmann::json& calls : {nlohmann::json(), nlohmann::json::object(), nlohmann::json("[]")}) {
        append_tool_results(messages, calls, {}, {}, registry);
    }
    EXPECT_EQ(messages.size(), 1u);
}

}  // namespace
}  // namespace orvane::reply
