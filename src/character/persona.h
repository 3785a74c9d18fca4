#pragma once
// The fixed definition of one character, read from a persona document.
//
// Personas exist only as documents carried in the program; nothing writes one
// back. A parsed Persona owns all its data and is a plain value: copy it
// freely (the shared slot keeps one, every pass and task works on its own).
// Reading is pure and thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace orvane::character {

// How she calls one person of her life.
struct Relationship {
    std::string name;

    bool operator==(const Relationship&) const = default;
};

// One idle animation clip.
struct ClipChoice {
    std::string key;
    std::string desc;
    std::string group;  // place group ("desk", "sofa", ...); may be empty

    bool operator==(const ClipChoice&) const = default;
};

// Per-persona overrides of one drive's tuning; an absent field keeps the
// drive's default. Clamping to the accepted ranges belongs to the drives.
struct DriveTuning {
    std::optional<double> threshold;
    std::optional<double> gain;
    std::optional<double> decay_per_hour;
    std::optional<std::uint64_t> refractory_secs;

    bool operator==(const DriveTuning&) const = default;
};

struct DriveTunings {
    DriveTuning social;
    DriveTuning fun;
    DriveTuning connection;
    DriveTuning hunger;

    bool operator==(const DriveTunings&) const = default;
};

// Money amounts are whole yuan.
struct IncomeProfile {
    std::string mode = "commission";  // "commission", "salary" or "allowance"
    std::optional<std::uint32_t> salary_day;
    std::pair<std::int64_t, std::int64_t> salary_amount{0, 0};
    std::pair<std::int64_t, std::int64_t> commission_range{0, 0};
    double deposit_rate = 0.3;

    bool operator==(const IncomeProfile&) const = default;
};

struct ExpenseProfile {
    std::uint32_t rent_day = 1;
    std::int64_t rent = 0;
    std::int64_t daily_base = 0;
    std::int64_t subscriptions_monthly = 0;

    bool operator==(const ExpenseProfile&) const = default;
};

struct TraitProfile {
    double spender = 0.55;
    std::int64_t reserve_floor = 2000;

    bool operator==(const TraitProfile&) const = default;
};

// A missing `income` object is not the same as an empty one: it brings the
// commission range [800, 8000].
IncomeProfile default_income_profile();

struct EconomicProfile {
    IncomeProfile income = default_income_profile();
    ExpenseProfile expense;
    TraitProfile traits;
    std::int64_t start_balance = 8600;

    bool operator==(const EconomicProfile&) const = default;
};

// Start and end hour of her night.
struct SleepWindow {
    std::uint8_t start_hour = 23;
    std::uint8_t end_hour = 7;

    bool operator==(const SleepWindow&) const = default;
};

struct Persona {
    std::string id;
    std::string name;
    std::string city;
    std::string life_track;
    std::vector<std::string> hobbies;
    std::vector<Relationship> friends;
    std::vector<ClipChoice> clips;
    std::vector<std::string> pat_phrases;
    DriveTunings drives;
    std::optional<EconomicProfile> economic_profile;
    std::optional<SleepWindow> sleep_window;  // none: users take 23 and 7

    bool operator==(const Persona&) const = default;
};

// Reads one persona document, object or array form. Only `name` is required.
// Error: "人设 JSON 解析失败：{description with field, expectation, line and column}".
util::Result<Persona, std::string> parse_persona(std::string_view document);

}  // namespace orvane::character
