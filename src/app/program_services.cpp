#include "app/program_services.h"

#include <spdlog/spdlog.h>

#include <utility>

#include "platform/posix/paths.h"
#include "reply/round_effects.h"

namespace orvane::app {

ProgramServices::ProgramServices(storage::SettingsFile& settings, platform::KeyStore& keys,
                                 platform::EventSink& events, std::shared_ptr<util::AsyncRuntime> runtime)
    : credential(settings, keys), gateway(credential, events), runtime(std::move(runtime)) {}

ProgramServices::~ProgramServices() {
    // The installed replan names this gateway context.
    reply::install_replan_after_chat({});
    if (jobs_thread) {
        jobs_thread->stop();
    }
    sleeps->interrupt();
    runtime->stop();
}

tools::ToolApp program_tool_app(ProgramServices& services, platform::DesktopShell& shell,
                                character::CompanionStates& companions, platform::Notifier* notifier,
                                std::shared_ptr<expression::ExpressionHub> hub) {
    tools::ToolApp app{services.gateway, shell, companions, platform::data_dir()};
    app.shell = &shell;
    app.notifier = notifier;
    app.runtime = services.runtime.get();
    app.resource_dir = platform::resource_dir();
    if (hub) {
        app.work_finished = [hub = std::move(hub)](std::string text) {
            expression::publish_event(*hub, expression::ExpressionEvent{expression::events::WorkProgress{
                                                std::move(text), expression::WorkProgressKind::Done}});
        };
    }
    return app;
}

life::ExpressionOutlet life_expression_outlet(std::shared_ptr<expression::ExpressionHub> hub) {
    namespace ev = expression::events;
    auto publish = [hub = std::move(hub)](auto payload) {
        expression::publish_event(*hub, expression::ExpressionEvent{std::move(payload)});
    };
    life::ExpressionOutlet outlet;
    outlet.user_event_due = [publish](std::string text) { publish(ev::UserEventDue{std::move(text)}); };
    outlet.goal_target_day = [publish](std::string title, std::string note) {
        publish(ev::GoalTargetDay{std::move(title), std::move(note)});
    };
    outlet.goal_streak_broken = [publish](std::string title, std::int64_t days) {
        publish(ev::GoalStreakBroken{std::move(title), days});
    };
    outlet.scenario_anchor_day = [publish](std::string title) {
        publish(ev::ScenarioAnchorDay{std::move(title)});
    };
    outlet.user_progress = [publish](std::string before, std::string now) {
        publish(ev::UserProgress{std::move(before), std::move(now)});
    };
    outlet.money_moment = [publish](std::string text) { publish(ev::MoneyMoment{std::move(text)}); };
    outlet.drive_urge = [publish](std::string drive, double strength) {
        publish(ev::DriveUrge{std::move(drive), strength});
    };
    outlet.concern_silence = [publish](life::SilenceConcern concern) {
        publish(ev::ConcernSilence{.text = std::move(concern.quote),
                                   .kind = std::move(concern.topic),
                                   .detail = std::move(concern.text),
                                   .minutes = concern.minutes,
                                   .is_health = concern.is_health});
    };
    outlet.trip_departed = [publish](std::string destination) {
        publish(ev::TripDeparted{std::move(destination)});
    };
    return outlet;
}

}  // namespace orvane::app
