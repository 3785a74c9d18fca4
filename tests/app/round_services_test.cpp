#include "app/round_services.h"

#include <gtest/gtest.h>

#include "character/body.h"
#include "character/hunger_round.h"
#include "character/round_fixture.h"
#include "storage/store_promises.h"

namespace orvane::character::testing {
namespace {

class AppRoundServices : public RoundTest {
protected:
    RoundServices app_services() { return app::round_services(ctx, pages, runtime); }
};

TEST_F(AppRoundServices, TheHungerRoundAsksTheGatewayWithHerRealContext) {
    Persona persona = persona_named("human_p1", true);
    BodyState body;
    body.hunger = 90;
    save_body_state(store(), persona.id, body);
    ASSERT_TRUE(
        store().promises().add_promise(persona.id, util::now_secs() + 7200, "提醒喝水", "wechat", "", ""));
    {
        std::lock_guard lock(companions->mutex);
        companions->state_for(persona.id).activity = "在画稿";
    }
    answer("[skip]先画完这张");

    hunger_round(app_services(), store(), *companions, persona, "2026-03-10", false);

    const auto requests = misc_requests();
    ASSERT_EQ(requests.size(), 1u);
    const nlohmann::json& request = requests[0].json;
    EXPECT_EQ(request["scene"], "decision");
    const std::string context = request["context"].get<std::string>();
    // Her state with the promise, then the situation with her activity.
    const auto promise = context.find("\n\n【约定与承诺】");
    const auto activity = context.find("\n\n# 现在的你（实时状态，会随时间变化）\n你正在 / 刚在：在画稿。");
    ASSERT_NE(promise, std::string::npos) << context;
    ASSERT_NE(activity, std::string::npos) << context;
    EXPECT_LT(promise, activity);
    EXPECT_NE(context.find("提醒喝水"), std::string::npos);
    EXPECT_TRUE(request["time_anchor"].get<std::string>().starts_with("\n\n【时间】现在是 2026年3月10日"))
        << request["time_anchor"];
    EXPECT_EQ(pages.events_named("companion-say").at(0).payload["text"], "先画完这张");
}

}  // namespace
}  // namespace orvane::character::testing
