#pragma once
// Argument reading shared by the action tools.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/query_tool.h"
#include "util/textutil.h"

namespace orvane::tools {

// A JSON string under `key`, trimmed of white space; empty for a missing key
// or another type.
inline std::string trimmed_text_arg(const nlohmann::json& arguments, std::string_view key) {
    auto text = text_arg(arguments, key);
    return text ? std::string(util::trim_white_space(*text)) : std::string();
}

// A JSON string under `key`, trimmed of white space (possibly empty); none
// for a missing key or another type.
inline std::optional<std::string> trimmed_optional_text_arg(const nlohmann::json& arguments,
                                                            std::string_view key) {
    auto text = text_arg(arguments, key);
    if (!text) {
        return std::nullopt;
    }
    return std::string(util::trim_white_space(*text));
}

// A JSON integer under `key` that fits a signed 64-bit integer; none for a
// fraction, an exponent form, a string, another type or a larger number.
inline std::optional<std::int64_t> int64_arg(const nlohmann::json& arguments, std::string_view key) {
    if (!arguments.is_object()) {
        return std::nullopt;
    }
    auto found = arguments.find(key);
    if (found == arguments.end()) {
        return std::nullopt;
    }
    if (found->is_number_unsigned()) {
        const auto raw = found->get<std::uint64_t>();
        if (raw > static_cast<std::uint64_t>(INT64_MAX)) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(raw);
    }
    if (found->is_number_integer()) {
        return found->get<std::int64_t>();
    }
    return std::nullopt;
}

}  // namespace orvane::tools
