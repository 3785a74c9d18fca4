// The set-up step that starts her life loop.
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "app/program_services.h"
#include "app/round_services.h"
#include "app/setup.h"
#include "expression/pass.h"
#include "life/expression_hand_off.h"
#include "life/trips.h"
#include "moments/moment_jobs.h"
#include "reply/promise_round.h"
#include "reply/user_situation.h"

namespace orvane::app {

life::LifeServices program_life_services(SetupContext& context, platform::DesktopShell& shell) {
    life::LifeServices services;
    services.store = context.store;
    services.persona = context.states.persona;
    services.companions = context.states.companions;
    services.expression = context.expression_hub;
    services.runtime = context.runtime;
    services.shell = &shell;
    services.notifier = context.notifier;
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
    if (context.services) {
        const moments::MomentsApp feed{program_tool_app(*context.services, shell, *context.states.companions,
                                                        context.notifier, context.expression_hub),
                                       context.store, [persona_state = context.states.persona] {
                                           std::lock_guard lock(persona_state->mutex);
                                           return persona_state->persona;
                                       }};
        services.publish_trip_moment =
            [publish = moments::moment_publisher(feed)](
                const life::TripMoment& moment) -> util::Result<void, std::string> {
            // The publisher logs why nothing was stored.
            if (!publish(tools::MomentPost{moment.persona_id, moment.kind, moment.content,
                                           moment.source_intent, moment.visibility, std::nullopt})) {
                return std::unexpected(std::string("the trip post was not stored"));
            }
            return {};
        };
        expression::PassServices pass{
            expression::ExpressionServices{
                program_tool_app(*context.services, shell, *context.states.companions, context.notifier,
                                 context.expression_hub),
                context.store},
            context.expression_hub};
        services.run_expression_pass = [pass = std::move(pass)](const life::ExpressionPassInput& input) {
            auto idle = input.services.desktop->idle_seconds();
            const expression::PassTrigger trigger{
                input.away, input.user_fullscreen, input.recently_engaged,
                idle ? std::optional<std::int64_t>(static_cast<std::int64_t>(*idle)) : std::nullopt};
            return expression::run_expression_pass(pass, input.persona, trigger);
        };
    }
    // The planning prompts read the user's desktop stretch from here.
    reply::set_frontmost_source(
        [desktop = services.desktop](std::int64_t now) -> std::optional<reply::FrontmostReading> {
            life::StretchReading reading = desktop->frontmost_state(now);
            if (reading.desktop_class == life::kNoStretch) {
                return std::nullopt;
            }
            return reply::FrontmostReading{reading.desktop_class, reading.minutes};
        });
    return services;
}

void start_life_loop(SetupContext& context, platform::DesktopShell& shell) {
    context.life_loop = std::make_unique<life::LifeLoop>(program_life_services(context, shell),
                                                         life::initial_loop_state(*context.store),
                                                         life::default_life_steps());
}

}  // namespace orvane::app
