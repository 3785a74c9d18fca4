#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <set>

#include "storage/store_meta.h"
#include "storage/store_plans.h"
#include "storage/store_support.h"
#include "util/clock.h"
#include "util/dotenv.h"
#include "util/local_dates.h"
#include "util/result.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::storage {

namespace {

using nlohmann::json;

constexpr std::array<IntentField, 7> kFieldOrder = {
    IntentField::StartHour, IntentField::Text,  IntentField::Status, IntentField::Clip,
    IntentField::Out,       IntentField::Place, IntentField::Sleep,
};

// Whole numbers only: 7.5 and 7.0 alike are floats to the parser.
std::optional<std::uint32_t> hour_of(const json& value) {
    std::uint64_t hour = 0;
    if (value.is_number_unsigned()) {
        hour = value.get<std::uint64_t>();
    } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        hour = static_cast<std::uint64_t>(value.get<std::int64_t>());
    } else {
        return std::nullopt;
    }
    if (hour > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(hour);
}

template <class T>
bool take(const json& value, json::value_t type, T& field) {
    if (value.type() != type) {
        return false;
    }
    field = value.get<T>();
    return true;
}

// A value of another type (null included) makes the item unreadable.
bool assign(Intent& intent, IntentField field, const json& value) {
    switch (field) {
        case IntentField::StartHour: {
            auto hour = hour_of(value);
            if (hour) {
                intent.start_hour = *hour;
            }
            return hour.has_value();
        }
        case IntentField::Text:
            return take(value, json::value_t::string, intent.text);
        case IntentField::Status:
            return take(value, json::value_t::string, intent.status);
        case IntentField::Clip:
            return take(value, json::value_t::string, intent.clip);
        case IntentField::Out:
            return take(value, json::value_t::boolean, intent.out);
        case IntentField::Place:
            return take(value, json::value_t::string, intent.place);
        case IntentField::Sleep:
            return take(value, json::value_t::boolean, intent.sleep);
        case IntentField::Ignored:
            return true;
    }
    return false;
}

std::optional<Intent> intent_from_json(const json& item) {
    Intent intent;
    if (item.is_object()) {
        if (!item.contains("start_hour") || !item.contains("text")) {
            return std::nullopt;
        }
        for (const auto& [key, value] : item.items()) {
            if (!assign(intent, intent_field(key), value)) {
                return std::nullopt;
            }
        }
        return intent;
    }
    // The array form: the values in field order, start_hour and text required.
    if (!item.is_array() || item.size() < 2 || item.size() > kFieldOrder.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < item.size(); ++i) {
        if (!assign(intent, kFieldOrder[i], item[i])) {
            return std::nullopt;
        }
    }
    return intent;
}

std::optional<std::vector<Intent>> plan_from_value(const json& value) {
    if (!value.is_array()) {
        return std::nullopt;
    }
    std::vector<Intent> plan;
    plan.reserve(value.size());
    for (const json& item : value) {
        auto intent = intent_from_json(item);
        if (!intent) {
            return std::nullopt;
        }
        plan.push_back(std::move(*intent));
    }
    sort_by_start_hour(plan);
    return plan;
}

bool is_quote_mark(char32_t c) {
    return c == U'"' || c == U'\u201C' || c == U'\u201D' || c == U'.' || c == U'\u3001';
}

}  // namespace

IntentField intent_field(std::string_view key) {
    static constexpr std::array<std::string_view, 7> kKeys = {"start_hour", "text",  "status", "clip",
                                                              "out",        "place", "sleep"};
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        if (key == kKeys[i]) {
            return kFieldOrder[i];
        }
    }
    return IntentField::Ignored;
}

std::string day_plan_to_json(const std::vector<Intent>& plan) {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const Intent& intent : plan) {
        items.push_back({{"start_hour", intent.start_hour},
                         {"text", intent.text},
                         {"status", intent.status},
                         {"clip", intent.clip},
                         {"out", intent.out},
                         {"place", intent.place},
                         {"sleep", intent.sleep}});
    }
    try {
        return items.dump();
    } catch (const nlohmann::json::exception&) {
        // A text that is not valid UTF-8.
        return "[]";
    }
}

Intent new_planned_intent(std::uint32_t hour, std::string_view text) {
    Intent intent;
    intent.start_hour = hour;
    intent.text = std::string(text);
    return intent;
}

Intent with_desk_work_clip(Intent intent) {
    intent.clip = "desk_work";
    return intent;
}

std::optional<std::vector<Intent>> day_plan_from_json(std::string_view text) {
    // nlohmann keeps the last of repeated keys silently, so the items' known
    // keys are checked while parsing. An item of the top-level array opens at
    // depth 1 and its keys come at depth 2.
    std::set<std::string> item_keys;
    bool repeated_key = false;
    auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start && depth == 1) {
            item_keys.clear();
        } else if (event == json::parse_event_t::key && depth == 2 && parsed.is_string()) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (intent_field(key) != IntentField::Ignored && !item_keys.insert(key).second) {
                repeated_key = true;
            }
        }
        return true;
    };
    // The parser would skip a byte order mark, which is no JSON white space.
    const auto first = text.find_first_not_of(" \t\n\r");
    if (first == std::string_view::npos || text[first] != '[') {
        return std::nullopt;
    }
    const json parsed = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || repeated_key) {
        return std::nullopt;
    }
    return plan_from_value(parsed);
}

std::vector<Intent> parse_intent(const json& value) {
    return plan_from_value(value).value_or(std::vector<Intent>{});
}

std::vector<Intent> parse_intent_text(std::string_view text) {
    return day_plan_from_json(text).value_or(std::vector<Intent>{});
}

void sort_by_start_hour(std::vector<Intent>& plan) {
    std::stable_sort(plan.begin(), plan.end(),
                     [](const Intent& a, const Intent& b) { return a.start_hour < b.start_hour; });
}

std::optional<PlanSlot> current_slot(std::span<const Intent> plan, std::uint32_t hour) {
    for (std::size_t i = plan.size(); i-- > 0;) {
        const Intent& intent = plan[i];
        if (intent.start_hour > hour || intent.status == kStatusOuting || intent.status == kStatusSkipped ||
            intent.status == kStatusPostponed) {
            continue;
        }
        if (intent.status == kStatusDone) {
            return std::nullopt;
        }
        return PlanSlot{i, intent};
    }
    return std::nullopt;
}

SlotClip current_slot_clip(std::span<const Intent> plan, std::uint32_t hour) {
    auto slot = current_slot(plan, hour);
    if (!slot) {
        return {};
    }
    if (!slot->intent.clip.empty()) {
        return {slot->intent.clip, true};
    }
    return {{}, !util::trim_white_space(slot->intent.text).empty()};
}

bool insert_with_friend_slot(std::vector<Intent>& plan, std::uint32_t hour, std::string_view text) {
    const std::string_view trimmed = util::trim_white_space(text);
    if (trimmed.empty()) {
        return false;
    }
    for (const Intent& intent : plan) {
        if (intent.status == kStatusOuting) {
            return false;
        }
    }
    for (Intent& intent : plan) {
        if (intent.start_hour == hour) {
            intent.text = std::string(trimmed);
            intent.out = false;
            intent.place.clear();
            intent.status = std::string(kStatusWithFriend);
            return true;
        }
    }
    Intent added = new_planned_intent(hour, trimmed);
    added.status = std::string(kStatusWithFriend);
    plan.push_back(std::move(added));
    sort_by_start_hour(plan);
    return true;
}

std::string plan_gate_defers_key(std::string_view persona_id, std::string_view day) {
    return fmt::format("plan_gate_defers_{}_{}", persona_id, day);
}

bool plan_gate_active(Store& store, std::string_view persona_id, std::string_view day) {
    if (store.plans().get_schedule_day(persona_id, day)) {
        return false;
    }
    if (store.meta().get_meta(kPlanFallbackKindKey) == "blocked") {
        return false;
    }
    return plan_gate_defers(store, persona_id, day) < kPlanGateMaxDefers;
}

std::int64_t plan_gate_defers(Store& store, std::string_view persona_id, std::string_view day) {
    auto stored = store.meta().get_meta(plan_gate_defers_key(persona_id, day));
    return stored ? util::parse_i64_text(*stored).value_or(0) : 0;
}

std::int64_t bump_plan_gate_defers(Store& store, std::string_view persona_id, std::string_view day) {
    const std::int64_t count = plan_gate_defers(store, persona_id, day) + 1;
    if (auto written = store.meta().set_meta(plan_gate_defers_key(persona_id, day), std::to_string(count));
        !written) {
        spdlog::warn("[plan] 日程门控计数未写入: {}", written.error().display());
    }
    return count;
}

bool is_rest_day(const util::CalendarDate& date) {
    struct MonthDay {
        unsigned month;
        unsigned day;
    };
    static constexpr std::array<MonthDay, 6> kMakeUpWorkdays2026 = {
        MonthDay{1, 4}, MonthDay{2, 14}, MonthDay{2, 28}, MonthDay{5, 9}, MonthDay{9, 20}, MonthDay{10, 10},
    };
    if (date.year == 2026) {
        for (const MonthDay& workday : kMakeUpWorkdays2026) {
            if (date.month == workday.month && date.day == workday.day) {
                return false;
            }
        }
    }
    if (auto weekday = util::iso_weekday(date); weekday && *weekday >= 6) {
        return true;
    }
    if (util::holiday_name(date)) {
        return true;
    }
    const unsigned m = date.month;
    const unsigned d = date.day;
    return (m == 1 && d == 1) || (m == 5 && d <= 3) || (m == 6 && d == 1) || (m == 10 && d <= 7);
}

bool is_rest_day(std::int64_t t) {
    auto date = util::local_date(t);
    return date && is_rest_day(*date);
}

AnchorPhase anchor_phase(std::span<const ScenarioAnchor> anchors, std::int64_t now) {
    using namespace std::chrono;
    auto days_of = [](const util::CalendarDate& date) {
        return sys_days(year_month_day(year(date.year), month(date.month), day(date.day)))
            .time_since_epoch()
            .count();
    };
    auto rank = [](AnchorPhase phase) {
        switch (phase) {
            case AnchorPhase::LongPast:
                return -1;
            case AnchorPhase::JustPast:
                return 5;
            default:
                return static_cast<int>(phase) + 1;
        }
    };
    const auto today = util::local_date(now);
    std::optional<AnchorPhase> best;
    for (const ScenarioAnchor& anchor : anchors) {
        if (!anchor.anchor_at || !today) {
            continue;
        }
        const auto anchor_day = util::local_date(*anchor.anchor_at);
        if (!anchor_day) {
            continue;
        }
        const std::int64_t ahead = days_of(*anchor_day) - days_of(*today);
        AnchorPhase phase = AnchorPhase::JustPast;
        if (ahead >= 61) {
            phase = AnchorPhase::FarAhead;
        } else if (ahead >= 31) {
            phase = AnchorPhase::MonthAhead;
        } else if (ahead >= 8) {
            phase = AnchorPhase::Sprint;
        } else if (ahead >= 1) {
            phase = AnchorPhase::ThisWeek;
        } else if (ahead == 0) {
            phase = AnchorPhase::Today;
        } else if (ahead <= -4) {
            phase = AnchorPhase::LongPast;
        }
        if (!best || rank(phase) > rank(*best)) {
            best = phase;
        }
    }
    return best.value_or(AnchorPhase::FarAhead);
}

std::string strip_quote_marks(std::string_view text) {
    const std::u32string chars = util::utf8_decode(util::trim_white_space(text));
    std::size_t begin = 0;
    std::size_t end = chars.size();
    while (begin < end && is_quote_mark(chars[begin])) {
        ++begin;
    }
    while (end > begin && is_quote_mark(chars[end - 1])) {
        --end;
    }
    return util::utf8_encode(std::u32string_view(chars).substr(begin, end - begin));
}

std::optional<std::vector<Intent>> PlanStore::get_schedule_day(std::string_view persona_id,
                                                               std::string_view day) {
    std::lock_guard lock(mutex_);
    auto stored = sql::query_optional(
        connection_, "SELECT plan_json FROM schedule_days WHERE persona_id = ?1 AND day = ?2",
        [](const sql::Statement& row) { return row.get_text(0); }, persona_id, day);
    if (!stored || !*stored) {
        return std::nullopt;
    }
    return day_plan_from_json(**stored);
}

DbResult<void> PlanStore::upsert_schedule_day(std::string_view persona_id, std::string_view day,
                                              const std::vector<Intent>& plan) {
    std::vector<Intent> sorted = plan;
    sort_by_start_hour(sorted);
    const std::string plan_json = day_plan_to_json(sorted);
    std::lock_guard lock(mutex_);
    // No upsert in this SQLite; a replace would renew the row's id and created_at.
    ORVANE_TRY(tx, sql::Transaction::begin(connection_));
    ORVANE_TRY(updated,
               sql::execute(connection_,
                            "UPDATE schedule_days SET plan_json = ?3 WHERE persona_id = ?1 AND day = ?2",
                            persona_id, day, plan_json));
    if (*updated == 0) {
        ORVANE_TRY(
            inserted,
            sql::execute(
                connection_,
                "INSERT INTO schedule_days (persona_id, day, plan_json, created_at) VALUES (?1, ?2, ?3, ?4)",
                persona_id, day, plan_json, util::now_secs()));
    }
    return tx->commit();
}

DbResult<void> PlanStore::delete_schedule_day(std::string_view persona_id, std::string_view day) {
    std::lock_guard lock(mutex_);
    return detail::as_void(sql::execute(
        connection_, "DELETE FROM schedule_days WHERE persona_id = ?1 AND day = ?2", persona_id, day));
}

DbResult<std::int64_t> PlanStore::delete_schedule_days_before(std::string_view persona_id,
                                                              std::string_view day) {
    std::lock_guard lock(mutex_);
    ORVANE_TRY(deleted,
               sql::execute(connection_, "DELETE FROM schedule_days WHERE persona_id = ?1 AND day < ?2",
                            persona_id, day));
    return *deleted;
}

PlanStore Store::plans() {
    return PlanStore(*this);
}

}  // namespace orvane::storage
