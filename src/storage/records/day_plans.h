#pragma once
// A day's plan: the list of activities the character lives by, one row of
// schedule_days per persona and local day, stored as JSON text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::storage {

// One activity of a day's plan (the life loop's item type).
struct Intent {
    std::uint32_t start_hour = 0;  // 0 to 23 in practice
    std::string text;
    std::string status = "planned";  // the other values are the life loop's
    std::string clip;                // animation key; may be empty
    bool out = false;                // away from home
    std::string place;               // may be empty
    bool sleep = false;              // a sleep slot

    friend bool operator==(const Intent&, const Intent&) = default;
};

// A planned item at that hour with that text; every other field its default.
Intent new_planned_intent(std::uint32_t hour, std::string_view text);

// Compact JSON, the seven keys of every item in the field order above, UTF-8
// unescaped; "[]" when a text is not valid UTF-8.
std::string day_plan_to_json(const std::vector<Intent>& plan);

// None when the text is not one JSON array of items with start_hour and text,
// when a known key repeats in an item, or when a value has the wrong type.
// Unknown keys are ignored; missing optional keys take the defaults above.
std::optional<std::vector<Intent>> day_plan_from_json(std::string_view text);

}  // namespace orvane::storage
