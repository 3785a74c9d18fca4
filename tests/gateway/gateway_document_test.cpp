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
