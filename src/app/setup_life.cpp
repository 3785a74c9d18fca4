// The set-up step that starts her life loop.
#include <memory>
#include <utility>

#include "app/round_services.h"
#include "app/setup.h"
#include "reply/user_situation.h"

namespace orvane::app {

void start_life_loop(SetupContext& context, platform::DesktopShell& shell) {
    life::LifeServices services;
    services.store = context.store;
    services.persona = context.states.persona;
    services.companions = context.states.companions;
    services.expression = context.expression_hub;
    services.runtime = context.runtime;
    services.shell = &shell;
    services.store_ready = std::shared_ptr<const std::atomic<bool>>(context.states.store_ready,
                                                                    &context.states.store_ready->value);
    if (context.services) {
        services.rounds = std::make_shared<const character::RoundServices>(
            round_services(context.services->gateway, shell, *context.services->runtime));
    }
    services.desktop = std::make_shared<life::DesktopContext>(context.desktop_probe);
    // The planning prompts read the user's desktop stretch from here.
    reply::set_frontmost_source(
        [desktop = services.desktop](std::int64_t now) -> std::optional<reply::FrontmostReading> {
            life::StretchReading reading = desktop->frontmost_state(now);
            if (reading.desktop_class == life::kNoStretch) {
                return std::nullopt;
            }
            return reply::FrontmostReading{reading.desktop_class, reading.minutes};
        });
    context.life_loop = std::make_unique<life::LifeLoop>(
        std::move(services), life::initial_loop_state(*context.store), life::default_life_steps());
}

}  // namespace orvane::app
