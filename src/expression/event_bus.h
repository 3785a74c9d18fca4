#pragma once
// What proactive expression makes of the events on its bus (the bus itself
// is in character/event_bus.h): their salience and their prompt material.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "character/event_bus.h"

namespace orvane::expression {

// Worth deliberating about: the score in [0, 1] and its threshold of 0.15.
double salience_score(const ExpressionEvent& event);
bool passes_salience(const ExpressionEvent& event);

// One line of material for the expression request.
struct MaterialItem {
    std::string text;
    std::string label;
    std::uint64_t age_secs = 0;

    bool operator==(const MaterialItem&) const = default;
};

// The drained events as prompt material, in order: full-screen changes are
// never described, and while `in_setback` reads true (it is read at each
// event) her money and her own successes are left out.
std::vector<MaterialItem> describe_events(const std::vector<AgedEvent>& events,
                                          const std::atomic<bool>& in_setback);

// The one-line care hint for a user still up late for fun.
std::string_view late_night_care_hint();

}  // namespace orvane::expression
