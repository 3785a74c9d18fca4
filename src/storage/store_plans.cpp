#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <set>

#include "storage/store.h"
#include "storage/store_support.h"
#include "util/clock.h"
#include "util/result.h"

namespace orvane::storage {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 7> kIntentKeys = {"start_hour", "text",  "status", "clip",
                                                         "out",        "place", "sleep"};

bool is_intent_key(std::string_view key) {
    for (std::string_view known : kIntentKeys) {
        if (key == known) {
            return true;
        }
    }
    return false;
}

// Reads an optional member: absent leaves the default, a value of another
// type (null included) makes the item unreadable.
template <class T>
bool read_member(const json& item, const char* key, json::value_t type, T& field) {
    auto it = item.find(key);
    if (it == item.end()) {
        return true;
    }
    if (it->type() != type) {
        return false;
    }
    field = it->get<T>();
    return true;
}

std::optional<Intent> intent_from_json(const json& item) {
    if (!item.is_object() || !item.contains("start_hour") || !item.contains("text")) {
        return std::nullopt;
    }
    const json& hour = item["start_hour"];
    // Whole numbers only: 7.5 and 7.0 alike are floats to the parser.
    std::uint64_t start_hour = 0;
    if (hour.is_number_unsigned()) {
        start_hour = hour.get<std::uint64_t>();
    } else if (hour.is_number_integer() && hour.get<std::int64_t>() >= 0) {
        start_hour = static_cast<std::uint64_t>(hour.get<std::int64_t>());
    } else {
        return std::nullopt;
    }
    if (start_hour > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    Intent intent;
    intent.start_hour = static_cast<std::uint32_t>(start_hour);
    if (!item["text"].is_string()) {
        return std::nullopt;
    }
    intent.text = item["text"].get<std::string>();
    if (!read_member(item, "status", json::value_t::string, intent.status) ||
        !read_member(item, "clip", json::value_t::string, intent.clip) ||
        !read_member(item, "out", json::value_t::boolean, intent.out) ||
        !read_member(item, "place", json::value_t::string, intent.place) ||
        !read_member(item, "sleep", json::value_t::boolean, intent.sleep)) {
        return std::nullopt;
    }
    return intent;
}

}  // namespace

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
            if (is_intent_key(key) && !item_keys.insert(key).second) {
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
    if (parsed.is_discarded() || !parsed.is_array() || repeated_key) {
        return std::nullopt;
    }
    std::vector<Intent> plan;
    plan.reserve(parsed.size());
    for (const json& item : parsed) {
        auto intent = intent_from_json(item);
        if (!intent) {
            return std::nullopt;
        }
        plan.push_back(std::move(*intent));
    }
    return plan;
}

std::optional<std::vector<Intent>> Store::get_schedule_day(std::string_view persona_id,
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

DbResult<void> Store::upsert_schedule_day(std::string_view persona_id, std::string_view day,
                                          const std::vector<Intent>& plan) {
    const std::string plan_json = day_plan_to_json(plan);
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

DbResult<void> Store::delete_schedule_day(std::string_view persona_id, std::string_view day) {
    std::lock_guard lock(mutex_);
    return detail::as_void(sql::execute(
        connection_, "DELETE FROM schedule_days WHERE persona_id = ?1 AND day = ?2", persona_id, day));
}

}  // namespace orvane::storage
