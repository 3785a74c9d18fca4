#include "life/expression_outlet.h"

#include <utility>

#include "character/event_bus.h"

namespace orvane::life {

ExpressionOutlet bus_outlet(std::shared_ptr<expression::ExpressionHub> hub) {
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
    outlet.concern_silence = [publish](SilenceConcern concern) {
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

}  // namespace orvane::life
