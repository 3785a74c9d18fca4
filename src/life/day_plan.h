#pragma once
// Today's plan, asked of the gateway's planner (/v1/replan mode "plan") when
// there is none or the last request of today failed: the throttled step of
// the pass, the task that asks, stores and reports, and the pieces of its
// request.
//
// Threading: the step runs on the loop thread; generate_daily_plan on a
// runtime thread. One in-flight flag keeps one plan task per process.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "character/companion.h"
#include "character/persona.h"
#include "character/round_services.h"
#include "platform/notifier.h"

namespace orvane::storage {
class Store;
}

namespace orvane::life {

struct LifePass;

// "凌晨 4 点" ... "深夜 23 点": the part of the day at the local time.
std::string plan_time_label(std::int64_t now);

// The hint of when the user chats, from the counts of the user's messages per
// local hour over the last week; empty under 10 messages.
std::string chat_rhythm_hint(const std::array<std::int64_t, 24>& per_hour);
std::string chat_rhythm_hint(storage::Store& store, std::string_view persona_id, std::int64_t now);

// Yesterday's plan as "9点 起床、12点 午饭"; empty without one.
std::string yesterday_plan_text(storage::Store& store, std::string_view persona_id, std::int64_t now);

enum class PlanFailureKind : std::uint8_t { Blocked, Transient };

// "blocked" for "no_key", "余额不足" and "Key 无效"; "transient" otherwise.
PlanFailureKind plan_failure_kind(std::string_view failure);
std::string_view plan_failure_kind_name(PlanFailureKind kind);
// The step's wait between tries at the local time `at`: an hour after a
// blocked failure; else 120 s in her waking hours, 600 s at night.
std::int64_t plan_retry_interval(const character::Persona& persona, PlanFailureKind kind, std::int64_t at);
// Seconds from the try started at `last_try` until the step first finds
// that wait passed, so the notice names the moment the retry comes.
std::int64_t plan_retry_delay(const character::Persona& persona, PlanFailureKind kind, std::int64_t last_try);
// What the user is told; `retry_secs` words when a failure of the generic
// kind is tried again.
std::string plan_failure_notice(std::string_view failure, std::int64_t retry_secs);

inline constexpr std::string_view kUnreadablePlan = "模型返回的日程无法解析";

// What the task needs; copied into it.
struct PlanTask {
    std::shared_ptr<const character::RoundServices> rounds;
    std::shared_ptr<storage::Store> store;
    std::shared_ptr<character::CompanionStates> companions;
    platform::Notifier* notifier = nullptr;
    std::shared_ptr<std::atomic<bool>> in_flight;
    character::Persona persona;
    std::string day;
    std::string yesterday;
    // When the step started this try (its "plan_last_try" stamp): the next
    // try is paced from it.
    std::int64_t last_try = 0;
};

// The request body, from the prompt texts the round services built.
nlohmann::json plan_request(const PlanTask& task, const character::ContextTexts& context, std::int64_t now);

// Asks, stores (sorted by start hour) or records the failure and tells the
// user; clears the in-flight flag at its end.
void generate_daily_plan(const PlanTask& task);

// Step 14.
void trigger_day_plan(LifePass& pass);

}  // namespace orvane::life
