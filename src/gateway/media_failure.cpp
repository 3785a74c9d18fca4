#include "gateway/media_failure.h"

#include <spdlog/spdlog.h>

#include "util/redact.h"

namespace orvane::gateway {

std::string report_media_failure(GatewayContext& ctx, std::string_view tag, std::string_view path,
                                 const GatewayError& error) {
    std::string text = gateway_error_text(error);
    std::string detail;
    if (error.kind == GatewayError::Kind::Transport) {
        detail = error.detail;
    } else if (error.kind == GatewayError::Kind::BadResponse) {
        // The body may hold the words of the request.
        detail = util::redact_for_log(error.body);
    }
    spdlog::warn("{} {} 失败: {} ({})", tag, path, gateway_error_log_text(error), detail);
    if (is_quota_exhausted(error)) {
        quota_notice(ctx);
    }
    return text;
}

}  // namespace orvane::gateway
