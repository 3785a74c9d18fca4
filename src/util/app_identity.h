#pragma once
// The application's identity as the build fixes it: every layer may read it.

#include <string_view>

namespace orvane {

inline constexpr std::string_view kAppIdentifier = "com.orvane.app";
inline constexpr std::string_view kAppName = "Orvane";
inline constexpr std::string_view kAppVersion = ORVANE_VERSION;
// Empty unless the build names a gateway.
inline constexpr std::string_view kBuildGatewayUrl = ORVANE_GATEWAY_URL;

}  // namespace orvane
