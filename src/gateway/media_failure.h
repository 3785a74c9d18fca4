#pragma once
// What speech and image generation do with a failed gateway call: one warning
// with the transport detail or the unreadable body, the quota notice when the
// day's quota is spent, and the user text to return. Any thread.

#include <string>
#include <string_view>

#include "gateway/gateway.h"

namespace orvane::gateway {

// Logs "{tag} {path} 失败: {user text} ({detail})" and returns the user text.
std::string report_media_failure(GatewayContext& ctx, std::string_view tag, std::string_view path,
                                 const GatewayError& error);

}  // namespace orvane::gateway
