#pragma once
// Lenient readers of tool-call argument members, shared by the record-only
// and mood tools. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane::tools {

// The trimmed string member; none when it is absent, not a string or blank.
std::optional<std::string> trimmed_string_member(const nlohmann::json& object, std::string_view key);

// A non-negative JSON integer member; none for anything else (2.5, "3", -2).
std::optional<std::uint64_t> non_negative_member(const nlohmann::json& object, std::string_view key);

}  // namespace orvane::tools
