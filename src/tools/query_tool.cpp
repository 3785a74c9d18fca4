#include "tools/query_tool.h"

#include <algorithm>
#include <utility>

#include <spdlog/spdlog.h>

namespace orvane::tools {

namespace {

struct QuerySlot {
    std::string_view name;
    QueryToolFactory make = nullptr;
};

// One slot per query tool. A family fills its slots with its factories.
constexpr std::array<QuerySlot, kQueryToolNames.size()> kQuerySlots = {{
    // 1
    {"mutter", &make_mutter_tool},
    // 2
    {"search_memory", nullptr},
    // 3
    {"recall", nullptr},
    // 4
    {"browse_moments", nullptr},
    // 5
    {"read_notes", nullptr},
    // 6
    {"view_user_avatar", nullptr},
    // 7
    {"remember_face", nullptr},
    // 8
    {"check_balance", nullptr},
    // 9
    {"check_ledger", nullptr},
}};

constexpr bool slots_follow_names() {
    for (std::size_t i = 0; i < kQuerySlots.size(); ++i) {
        if (kQuerySlots[i].name != kQueryToolNames[i]) {
            return false;
        }
    }
    return true;
}
static_assert(slots_follow_names(), "the slots must list the query tools in order");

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

QueryToolSet::QueryToolSet(std::vector<std::shared_ptr<const QueryTool>> tools) : tools_(std::move(tools)) {}

const QueryTool* QueryToolSet::find(std::string_view name) const {
    for (const auto& tool : tools_) {
        if (tool->name() == name) {
            return tool.get();
        }
    }
    return nullptr;
}

QueryToolSet build_query_tools() {
    std::vector<std::shared_ptr<const QueryTool>> tools;
    for (const QuerySlot& slot : kQuerySlots) {
        if (slot.make == nullptr) {
            continue;
        }
        std::shared_ptr<const QueryTool> tool = slot.make();
        if (tool == nullptr || tool->name() != slot.name) {
            spdlog::error("[tools] 查询工具槽位 {} 的实现名字不符，未登记", slot.name);
            continue;
        }
        tools.push_back(std::move(tool));
    }
    return QueryToolSet(std::move(tools));
}

const QueryToolSet& query_tools() {
    static const QueryToolSet tools = build_query_tools();
    return tools;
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
