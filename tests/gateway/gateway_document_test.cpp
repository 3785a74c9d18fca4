// docs/gateway.md as the tests hold the program to it: every request its
// index lists has its example answer, the fake gateway answers with those,
// and a request the index does not list is named.
#include <gtest/gtest.h>

#include "gateway/gateway.h"
#include "platform/headless/memory_key_store.h"
#include "platform/headless/recording_event_sink.h"
#include "storage/secretstore.h"
#include "storage/settings_store.h"
#include "support/fake_gateway.h"
#include "support/gateway_document.h"
#include "support/temp_dir.h"

namespace orvane::gateway {
namespace {

TEST(GatewayDocument, EveryListedRequestHasItsExampleAnswerAndEveryExampleIsListed) {
    const test::GatewayDocument& document = test::gateway_document();
    ASSERT_FALSE(document.requests.empty());
    for (const std::string& name : document.requests) {
        EXPECT_TRUE(document.answers.contains(name)) << name << " has no example answer";
    }
    for (const auto& [name, answer] : document.answers) {
        EXPECT_TRUE(document.requests.contains(name)) << name << " is not in the index";
    }
}

// Every request with a body has its member table and an example body that
// keeps to it; the examples are the program's own bodies (the program tests
// hold what it sends to the same tables).
TEST(GatewayDocument, EveryRequestHasAMemberTableAndAnExampleBodyThatKeepsToIt) {
    const test::GatewayDocument& document = test::gateway_document();
    for (const std::string& name : document.requests) {
        if (name.starts_with("GET ")) {
            continue;
        }
        EXPECT_TRUE(document.members.contains(name)) << name << " has no member table";
        auto example = document.examples.find(name);
        if (example == document.examples.end()) {
            ADD_FAILURE() << name << " has no example request";
            continue;
        }
        for (const std::string& fault : test::member_faults(name, example->second)) {
            ADD_FAILURE() << "the example of " << name << ": " << fault;
        }
    }
    for (const auto& [name, table] : document.members) {
        EXPECT_TRUE(document.requests.contains(name)) << "the table of " << name << " is not in the index";
        EXPECT_FALSE(table.empty()) << name;
    }
    for (const auto& [name, body] : document.examples) {
        EXPECT_TRUE(document.requests.contains(name)) << "the example of " << name << " is not in the index";
    }
}

TEST(GatewayDocument, AMemberTableNamesWhatABodyDoesOtherwise) {
    const auto document = test::parse_gateway_document(R"(
<!-- members POST /v1/x; POST /v1/y -->
| member | type | meaning |
|---|---|---|
| `text` | string | words |
| `hour` | integer or null | the hour |
| `lines` | array of string | lines |
| `context` | object | facts |
| `context.mood` | string (optional) | her mood |
| `events` | array of object | events |
| `events[].asked` | boolean | asked |
| `tools` | array of object | schemas, not looked into |
| `fact` | boolean | always `true` in this build: a fact |
<!-- /members -->
)");
    ASSERT_TRUE(document.members.contains("POST /v1/y"));
    struct Case {
        nlohmann::json body;
        std::vector<std::string> faults;
    };
    const nlohmann::json good = {{"text", "嗯"},
                                 {"hour", nullptr},
                                 {"lines", {"a", "b"}},
                                 {"context", nlohmann::json::object()},
                                 {"events", {{{"asked", true}}}},
                                 {"tools", {{{"type", "function"}}}},
                                 {"fact", true}};
    auto with = [&](const char* member, nlohmann::json value) {
        nlohmann::json body = good;
        body[member] = std::move(value);
        return body;
    };
    nlohmann::json without_hour = good;
    without_hour.erase("hour");
    const std::vector<Case> cases = {
        {good, {}},
        {with("hour", 9), {}},
        {with("hour", 9.5), {"hour is number, documented as integer or null"}},
        {with("lines", "a\nb"), {"lines is string, documented as array of string"}},
        {with("lines", {"a", 1}), {"lines[] is integer, documented as string"}},
        {with("context", {{"mood", "开心"}, {"weather", "晴"}}),
         {"context.weather is sent but not documented"}},
        {with("events", {{{"asked", "no"}}}), {"events[].asked is string, documented as boolean"}},
        {with("events", {nlohmann::json::object()}),
         {"events[].asked is documented as always sent but is absent"}},
        {without_hour, {"hour is documented as always sent but is absent"}},
        {with("extra", true), {"extra is sent but not documented"}},
        {with("fact", false), {"fact is false, documented as always true"}},
        {with("fact", "true"), {"fact is string, documented as boolean"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(test::member_faults("POST /v1/x", c.body, document), c.faults) << c.body.dump();
    }
    EXPECT_TRUE(test::member_faults("POST /v1/z", {{"any", 1}}, document).empty());
    EXPECT_THROW(
        test::parse_gateway_document("<!-- members POST /v1/x -->\n| `a` | text |\n<!-- /members -->\n"),
        std::runtime_error);
}

TEST(GatewayDocument, TheToolAndCleanupTablesAreReadRowByRow) {
    const auto document = test::parse_gateway_document(R"(
| `take_photo` | outside the table | ignored |
<!-- tools -->
| tool | refused when | what it does |
|---|---|---|
| `take_photo` | `prompt` blank | draws "照片" |
| `end_turn` | never | ends the round |
<!-- /tools -->
<!-- cleanup -->
| her `content` | bubbles |
|---|---|
| `"好啊！(笑)\n走"` | `["好啊！", "走"]` |
<!-- /cleanup -->
)");
    ASSERT_EQ(document.tools.size(), 2u);
    EXPECT_EQ(document.tools[0].first, "take_photo");
    EXPECT_EQ(document.tools[0].second.refused_when, "`prompt` blank");
    EXPECT_EQ(document.tools[0].second.does, "draws \"照片\"");
    EXPECT_EQ(document.tools[1].first, "end_turn");
    ASSERT_EQ(document.cleanup.size(), 1u);
    EXPECT_EQ(document.cleanup[0].content, "好啊！(笑)\n走");
    EXPECT_EQ(document.cleanup[0].bubbles, (std::vector<std::string>{"好啊！", "走"}));
    EXPECT_THROW(test::parse_gateway_document("<!-- cleanup -->\n| `\"a\"` | `\"a\"` |\n<!-- /cleanup -->\n"),
                 std::runtime_error);
}

TEST(GatewayDocument, TheFakeAnswersFromTheExamplesAndNamesWhatTheIndexDoesNotList) {
    test::TempDir dir("orvane-gateway-doc");
    storage::SettingsFile settings(dir.path());
    platform::MemoryKeyStore keys;
    storage::DeviceTokenLoader loader(settings, keys);
    platform::RecordingEventSink events;
    GatewayContext ctx(loader, events);
    test::FakeGateway fake;
    fake.answer_from_document();
    test::ScopedGatewayUrl url(fake);
    const auto& answers = test::gateway_document().answers;

    auto hunger = gateway_post(ctx, "/v1/misc", {{"kind", "mutter_decision"}, {"variant", "hunger"}});
    ASSERT_TRUE(hunger.has_value());
    EXPECT_EQ(*hunger, answers.at("POST /v1/misc kind=mutter_decision variant=hunger"));
    auto plan = gateway_post(ctx, "/v1/replan", {{"mode", "plan"}, {"hour", 8}});
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(*plan, answers.at("POST /v1/replan mode=plan"));
    auto replan = gateway_post(ctx, "/v1/replan", {{"event", "看电影"}});
    ASSERT_TRUE(replan.has_value());
    EXPECT_EQ(*replan, answers.at("POST /v1/replan"));
    ASSERT_TRUE(quota_status(ctx).has_value());

    EXPECT_FALSE(gateway_post(ctx, "/v1/misc", {{"kind", "daydream"}}).has_value());
    EXPECT_FALSE(
        gateway_post(ctx, "/v1/misc", {{"kind", "mutter_decision"}, {"variant", "nap"}}).has_value());
    EXPECT_FALSE(gateway_post(ctx, "/v1/dream", {{"kind", "memory"}}).has_value());
    EXPECT_EQ(test::undocumented_requests(fake.requests()),
              (std::vector<std::string>{"POST /v1/dream kind=memory", "POST /v1/misc kind=daydream",
                                        "POST /v1/misc kind=mutter_decision variant=nap"}));
}

}  // namespace
}  // namespace orvane::gateway
