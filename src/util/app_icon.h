#pragma once
// The program's icon among the built-in data files: her picture, 512 x 512
// RGBA PNG, for the windows and the desktop's menu.

#include <string_view>

namespace orvane {

inline constexpr std::string_view kAppIconResource = "ui/data/app-icon.png";

}  // namespace orvane
