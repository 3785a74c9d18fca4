#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reply/tool_calls.h"
#include "support/tool_harness.h"

namespace orvane::tools {
namespace {

using nlohmann::json;

json call(std::string id, std::string name, std::string arguments) {
    return {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
}

// The program's query tools behind the round's query step.
TEST(QueryStep, TheBuiltToolsAnswerInCallOrder) {
    test::ToolHarness h;
    const json calls = json::array({
        call("a", "take_photo", R"({"prompt": "窗外"})"),
        call("b", "search_memory", "not json"),
        call("c", "Search_memory", R"({"query": "猫"})"),
        call("d", "check_balance", "{}"),
        call("e", "check_balance", ""),
        call("f", "view_user_avatar", "{}"),
        call("g", "read_notes", "{}"),
        call("h", "recall", R"({"query": "  "})"),
    });
    const auto answers = reply::run_tool_calls(calls.dump(), h.app(), h.store(), h.persona);
    std::vector<std::string> ids;
    for (const auto& answer : answers) {
        ids.push_back(answer.call_id);
    }
    // No answer: a search without its query, and a recall of blanks.
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "d", "e", "f", "g"}));
    ASSERT_EQ(answers.size(), 6u);
    EXPECT_EQ(answers[0].text, reply::kNotAQueryText);
    EXPECT_EQ(answers[1].text, reply::kNotAQueryText);
    EXPECT_EQ(answers[2].text, answers[3].text);
    EXPECT_FALSE(answers[2].text.empty());
    EXPECT_TRUE(answers[4].image && answers[4].image->starts_with("data:image/png;base64,"));
    EXPECT_EQ(answers[5].text, "目前没有 TA 刚塞给你的新纸条。");

    std::vector<json> messages;
    reply::append_tool_results(messages, calls, answers, {});
    ASSERT_EQ(messages.size(), calls.size() + 1);  // the avatar brings its picture message
    EXPECT_EQ(messages[1]["content"], reply::kQueryUnansweredText);
    EXPECT_EQ(messages[6]["role"], "user");
    EXPECT_EQ(messages[7]["content"], "目前没有 TA 刚塞给你的新纸条。");
    EXPECT_EQ(messages[8]["content"], reply::kQueryUnansweredText);
}

}  // namespace
}  // namespace orvane::tools
