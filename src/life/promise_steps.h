#pragma once
// The life loop's steps that keep her word and the user's dates: the
// morning note after a bad night, due promises, the user's coming events,
// goal days and broken streaks, milestone days of the user's scenario
// anchors, and the daily background scans.
//
// Threading: the steps run on the life-loop thread; each Store call locks
// for itself. Fulfilment rounds, the progress scan and the embedding
// backfill are tasks of the async runtime that no step waits for.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "gateway/gateway.h"
#include "life/expression_outlet.h"
#include "reply/promise_round.h"
#include "util/async_runtime.h"

namespace orvane::storage {
class Store;
}

namespace orvane::life {

// The night state the night step of the same pass derived.
struct NightFlags {
    bool working_late = false;
    bool recreational_late = false;
};

inline constexpr std::string_view kComfortNoteText =
    "给 TA 写一张清晨的温柔纸条（昨晚 TA 那么难，早上让 TA 醒来看到的第一件事是有人在乎）";

// "comfort_note:{%Y-%m-%d}".
std::string comfort_note_key(std::string_view day);

// After a bad night of the user (distress in the last day's chat, or fun
// far into the small hours) she promises herself a gentle note for the first
// 09:30 after `now`; decided once per local date, whatever follows.
void arrange_comfort_note(storage::Store& store, std::string_view persona_id, std::int64_t now,
                          NightFlags night);

// The promises whose fulfilment round is running, so that a slow round is
// not joined by a second one for the same promise on a later pass.
class PromiseRoundsInFlight {
public:
    // False when the promise's round runs already.
    bool claim(std::int64_t promise_id);
    void release(std::int64_t promise_id);
    bool running(std::int64_t promise_id) const;

private:
    mutable std::mutex mutex_;
    std::set<std::int64_t> ids_;
};

struct PromiseStepServices {
    reply::PromiseRoundServices rounds;
    util::AsyncRuntime& runtime;
    std::shared_ptr<PromiseRoundsInFlight> in_flight;
};

// Every persona's due promises: more than seven days late, cancelled; a
// daily goal reminder that would only add pressure, kept without a round;
// any other gets its fulfilment round as a task, which marks it kept once it
// delivered. A round that failed leaves it pending for a later pass.
void process_due_promises(const PromiseStepServices& services, std::int64_t now);

// Events of the user without result for 14 days are dropped; events dated
// today wake the expression engine, at most once in two days.
void process_user_events(storage::Store& store, std::string_view persona_id, std::int64_t now,
                         const ExpressionOutlet& outlet);

// A goal's target day, and the day after its check-in streak broke.
void process_goals(storage::Store& store, std::string_view persona_id, std::int64_t now,
                   const ExpressionOutlet& outlet);

// An active anchor's day, once per anchor and local date ("anchor_woke:{id}:{date}").
void process_anchor_days(storage::Store& store, std::string_view persona_id, std::int64_t now,
                         const ExpressionOutlet& outlet);

// The progress scan once per persona and local date ("progress_scan_day_{persona}"),
// as a task; a hit goes to `on_progress`.
void start_progress_scan(gateway::GatewayContext& gateway, util::AsyncRuntime& runtime,
                         std::shared_ptr<storage::Store> store,
                         std::function<void(std::string, std::string)> on_progress,
                         std::string_view persona_id, std::int64_t now);

}  // namespace orvane::life
