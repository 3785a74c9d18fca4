#pragma once
// A pass's world for tests: the tool harness (encrypted Store, fake gateway,
// recorded pages and windows), a notifier that keeps what it shows, a small
// runtime for the bubbles' timers, the expression hub, and a pinned clock in
// UTC with today's plan already made.

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "expression/executor.h"
#include "expression/pass.h"
#include "storage/records/day_plans.h"
#include "storage/store_plans.h"
#include "support/recording_notifier.h"
#include "support/scoped_tz.h"
#include "support/tool_harness.h"
#include "util/async_runtime.h"
#include "util/clock.h"
#include "util/local_dates.h"

namespace orvane::test {

// 2026-06-10 15:00:00 UTC, a Wednesday.
inline constexpr std::int64_t kAfternoon = 1781103600;

// One tool call as the gateway returns it.
inline nlohmann::json tool_call(std::string_view name, const nlohmann::json& arguments) {
    return {{"type", "function"}, {"function", {{"name", name}, {"arguments", arguments.dump()}}}};
}

inline FakeReply express_reply(const nlohmann::json& calls, std::string text = "") {
    return FakeReply::json({{"ok", true}, {"tool_calls", calls}, {"text", std::move(text)}});
}

class ExpressionWorld {
public:
    explicit ExpressionWorld(std::int64_t now = kAfternoon) : clock(now) {
        persona.sleep_window = character::SleepWindow{1, 7};
        plan_today();
    }

    void plan_today() {
        const std::string today = util::local_date_string(util::now_secs());
        EXPECT_TRUE(h.store().plans().upsert_schedule_day(persona.id, today,
                                                          {storage::new_planned_intent(0, "画画")}));
    }

    expression::ExpressionServices services() {
        tools::ToolApp app = h.app();
        app.notifier = &notifier;
        app.runtime = &runtime;
        app.shell = &h.shell;
        return expression::ExpressionServices{app, h.temp.shared()};
    }

    bool pass(expression::PassTrigger trigger = {false, false, true, 60}) {
        return expression::run_expression_pass(expression::PassServices{services(), hub}, persona, trigger);
    }

    std::vector<platform::RecordedEvent> messages() {
        std::vector<platform::RecordedEvent> out;
        for (auto& event : h.pages.events_named("companion-say")) {
            if (event.payload["kind"] == "message") {
                out.push_back(event);
            }
        }
        return out;
    }

    ScopedTz tz{"UTC"};
    util::ScopedNow clock;
    ToolHarness h;
    character::Persona& persona = h.persona;
    RecordingNotifier notifier;
    util::AsyncRuntime runtime{2};
    std::shared_ptr<expression::ExpressionHub> hub =
        std::make_shared<expression::ExpressionHub>(expression::kDefaultEventMaxAge);
};

}  // namespace orvane::test
