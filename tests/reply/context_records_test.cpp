#include "reply/context_records.h"

#include <gtest/gtest.h>

#include "character/persona_catalogue.h"

namespace orvane::reply {
namespace {

TEST(PersonaContextInput, StartsAsAProactiveContextWithNothingFilled) {
    auto persona = std::make_shared<const character::Persona>(character::default_persona());
    PersonaContextInput input(persona, nullptr, 1'800'000'000);

    EXPECT_EQ(input.scene, ContextScene::Proactive);
    EXPECT_EQ(input.persona, persona);
    EXPECT_EQ(input.now, 1'800'000'000);
    EXPECT_FALSE(input.now_activity.has_value());
    EXPECT_EQ(input.facts, ContextFacts{});
    EXPECT_TRUE(input.perception.empty());
    EXPECT_TRUE(input.extra_volatile.empty());
    EXPECT_FALSE(input.consume_avatar_notice || input.chat_record_hint || input.just_picked_up ||
                 input.redpacket_recent);
    EXPECT_FALSE(input.facts.hour.has_value());
}

}  // namespace
}  // namespace orvane::reply
