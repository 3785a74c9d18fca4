#pragma once
// Data files compiled into the program: everything under a src/<folder>/data/
// directory, named by its path below src/ ("character/data/personas/x.json").

#include <optional>
#include <string_view>
#include <vector>

namespace orvane::util {

std::optional<std::string_view> embedded_resource(std::string_view name);

// Names starting with `prefix`, in a stable order.
std::vector<std::string_view> embedded_resource_names(std::string_view prefix);

}  // namespace orvane::util
