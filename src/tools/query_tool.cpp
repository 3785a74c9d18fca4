#include "tools/query_tool.h"

#include <algorithm>
#include <utility>

#include "util/clock.h"
#include "util/textutil.h"

namespace orvane::tools {

namespace {

// One slot per query tool. A family fills its slots with its factories.
constexpr std::array<ToolSlot<QueryTool>, kQueryToolNames.size()> kQuerySlots = {{
    // 1
    {"mutter", &make_mutter_tool},
    // 2
    {"search_memory", &make_search_memory_tool},
    // 3
    {"recall", &make_recall_tool},
    // 4
    {"browse_moments", &make_browse_moments_tool},
    // 5
    {"read_notes", &make_read_notes_tool},
    // 6
    {"view_user_avatar", &make_view_user_avatar_tool},
    // 7
    {"remember_face", &make_remember_face_tool},
    // 8
    {"check_balance", &make_check_balance_tool},
    // 9
    {"check_ledger", &make_check_ledger_tool},
}};

static_assert(slots_follow(kQuerySlots, kQueryToolNames), "the slots must list the query tools in order");

const nlohmann::json* member(const nlohmann::json& arguments, std::string_view key) {
    if (!arguments.is_object()) {
        return nullptr;
    }
    auto found = arguments.find(key);
    return found == arguments.end() ? nullptr : &*found;
}

}  // namespace

bool is_query_tool_name(std::string_view name) {
    return std::find(kQueryToolNames.begin(), kQueryToolNames.end(), name) != kQueryToolNames.end();
}

QueryToolSet build_query_tools() {
    return build_from_slots(kQuerySlots);
}

const QueryToolSet& query_tools() {
    static const QueryToolSet tools = build_query_tools();
    return tools;
}

std::int64_t query_now() {
    return std::max<std::int64_t>(util::now_secs(), 0);
}

std::string logged_persona_name(const character::Persona& persona) {
    return util::clip_text(persona.name, 12);
}

std::optional<std::int64_t> integer_arg(const nlohmann::json& arguments, std::string_view key,
                                        NegativeIntegers negatives) {
    const nlohmann::json* value = member(arguments, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (value->is_number_unsigned()) {
        const auto raw = value->get<std::uint64_t>();
        // Past the signed range only a clamp would use it; the largest value does.
        return raw > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(raw);
    }
    if (value->is_number_integer()) {
        const auto raw = value->get<std::int64_t>();
        if (raw < 0 && negatives == NegativeIntegers::Ignored) {
            return std::nullopt;
        }
        return raw;
    }
    return std::nullopt;
}

std::int64_t clamped_integer_arg(const nlohmann::json& arguments, std::string_view key, std::int64_t fallback,
                                 std::int64_t lo, std::int64_t hi, NegativeIntegers negatives) {
    return std::clamp(integer_arg(arguments, key, negatives).value_or(fallback), lo, hi);
}

std::optional<std::string> text_arg(const nlohmann::json& arguments, std::string_view key) {
    const nlohmann::json* value = member(arguments, key);
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

}  // namespace orvane::tools
