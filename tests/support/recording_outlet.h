#pragma once
// An ExpressionOutlet that records what the life steps tell proactive
// expression, one line per event: the kind, then its texts and numbers
// joined by "|" ("user_event_due|考试", "goal_streak_broken|跑步|3").
// Thread-safe: tasks may tell it while the test reads.

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "life/expression_outlet.h"

namespace orvane::test {

class RecordingOutlet {
public:
    RecordingOutlet() {
        auto add = [lines = lines_](std::string line) { lines->add(std::move(line)); };
        outlet.user_event_due = [add](std::string text) { add("user_event_due|" + text); };
        outlet.goal_target_day = [add](std::string title, std::string note) {
            add(fmt::format("goal_target_day|{}|{}", title, note));
        };
        outlet.goal_streak_broken = [add](std::string title, std::int64_t days) {
            add(fmt::format("goal_streak_broken|{}|{}", title, days));
        };
        outlet.scenario_anchor_day = [add](std::string title) { add("scenario_anchor_day|" + title); };
        outlet.user_progress = [add](std::string before, std::string now) {
            add(fmt::format("user_progress|{}|{}", before, now));
        };
        outlet.money_moment = [add](std::string text) { add("money_moment|" + text); };
        outlet.drive_urge = [add](std::string drive, double strength) {
            add(fmt::format("drive_urge|{}|{:.2f}", drive, strength));
        };
        outlet.concern_silence = [add](life::SilenceConcern concern) {
            add(fmt::format("concern_silence|{}|{}|{}|{}|{}", concern.topic, concern.minutes,
                            concern.is_health, concern.quote, concern.text));
        };
        outlet.trip_departed = [add](std::string destination) { add("trip_departed|" + destination); };
    }

    std::vector<std::string> lines() const { return lines_->copy(); }
    void clear() { lines_->clear(); }

    life::ExpressionOutlet outlet;

private:
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> lines;
        void add(std::string line) {
            std::lock_guard lock(mutex);
            lines.push_back(std::move(line));
        }
        std::vector<std::string> copy() {
            std::lock_guard lock(mutex);
            return lines;
        }
        void clear() {
            std::lock_guard lock(mutex);
            lines.clear();
        }
    };
    std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

}  // namespace orvane::test
