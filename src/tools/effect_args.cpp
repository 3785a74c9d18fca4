#include "tools/effect_args.h"

#include "util/textutil.h"

namespace orvane::tools {

std::optional<std::string> trimmed_string_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) {
        return std::nullopt;
    }
    std::string_view text = util::trim_white_space(found->get_ref<const std::string&>());
    if (text.empty()) {
        return std::nullopt;
    }
    return std::string(text);
}

std::optional<std::uint64_t> non_negative_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    auto found = object.find(key);
    if (found == object.end()) {
        return std::nullopt;
    }
    if (found->is_number_unsigned()) {
        return found->get<std::uint64_t>();
    }
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(found->get<std::int64_t>());
    }
    return std::nullopt;
}

}  // namespace orvane::tools
