// The set-up step that starts her life loop.
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "app/program_services.h"
#include "app/round_services.h"
#include "app/setup.h"
#include "reply/promise_round.h"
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
    services.notifier = context.notifier;
    // services.publish_trip_moment stays empty until the moments feed plugs in.
    services.store_ready = std::shared_ptr<const std::atomic<bool>>(context.states.store_ready,
                                                                    &context.states.store_ready->value);
    if (context.services) {
        services.rounds = std::make_shared<const character::RoundServices>(
            round_services(context.services->gateway, shell, *context.services->runtime));
        reply::PromiseRoundServices promise_rounds{
            program_tool_app(*context.services, shell, *context.states.companions, context.notifier,
                             context.expression_hub),
            context.store,
            [persona_state = context.states.persona] {
                std::lock_guard lock(persona_state->mutex);
                return persona_state->persona;
            },
        };
        promise_rounds.sleep = [sleeps = context.services->sleeps](std::chrono::milliseconds duration) {
            sleeps->sleep(duration);
        };
        services.promise_rounds =
            std::make_shared<const reply::PromiseRoundServices>(std::move(promise_rounds));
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
