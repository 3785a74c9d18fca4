#include "gateway/media_failure.h"

#include <spdlog/spdlog.h>

namespace orvane::gateway {

std::string report_media_failure(GatewayContext& ctx, std::string_view tag, std::string_view path,
                                 const GatewayError& error) {
    std::string text = gateway_error_text(error);
    std::string_view detail;
    if (error.kind == GatewayError::Kind::Transport) {
        detail = error.detail;
    } else if (error.kind == GatewayError::Kind::BadResponse) {
        detail = error.body;
    }
    spdlog::warn("{} {} 失败: {} ({})", tag, path, text, detail);
    if (is_quota_exhausted(error)) {
        quota_notice(ctx);
    }
    return text;
}

}  // namespace orvane::gateway
