#include "gateway/gateway.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdlib>

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "util/app_identity.h"
#include "util/clock.h"
#include "util/redact.h"
#include "util/result.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::gateway {

namespace {

constexpr std::string_view kLocalGateway = "http://127.0.0.1:8400";
constexpr std::string_view kUnauthorizedText = "这台设备的服务凭证缺失或已失效，请重新安装或联系我们";
constexpr std::string_view kForbiddenText = "这台设备已不能再使用服务";

using util::trim_white_space;

bool host_is_loopback(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    for (char& c : host) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (host == "localhost") {
        return true;
    }
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        return IN6_IS_ADDR_LOOPBACK(&v6);
    }
    return false;
}

struct UrlParts {
    std::string scheme;
    std::string host;
};

std::optional<UrlParts> parse_url(const std::string& url) {
    CURLU* handle = curl_url();
    if (handle == nullptr) {
        return std::nullopt;
    }
    std::optional<UrlParts> parts;
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        parts = UrlParts{scheme, host};
    }
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(handle);
    return parts;
}

bool carries_credential(const util::HttpHeaders& headers) {
    for (const auto& [name, value] : headers) {
        if (curl_strequal(name.c_str(), "Authorization")) {
            return true;
        }
    }
    return false;
}

// The message of an error body: its "error" member when a non-blank string.
std::string error_message(const nlohmann::json& body) {
    if (body.is_object()) {
        auto it = body.find("error");
        if (it != body.end() && it->is_string()) {
            return std::string(trim_white_space(it->get_ref<const std::string&>()));
        }
    }
    return {};
}

GatewayError map_status(int status, const nlohmann::json& body) {
    GatewayError error;
    std::string message = error_message(body);
    error.message_from_gateway = !message.empty();
    auto or_default = [&](std::string_view fallback) {
        return message.empty() ? std::string(fallback) : message;
    };
    if (status == 401) {
        error.kind = GatewayError::Kind::Unauthorized;
    } else if (status == 403) {
        error.kind = GatewayError::Kind::Forbidden;
        error.message = or_default(kForbiddenText);
    } else if (status == 426) {
        error.kind = GatewayError::Kind::UpgradeRequired;
        error.message = or_default("版本太旧，请下载新版本");
        if (body.is_object() && body.contains("download_url") && body["download_url"].is_string()) {
            error.download_url =
                std::string(trim_white_space(body["download_url"].get_ref<const std::string&>()));
        }
    } else if (status == 429) {
        error.kind = GatewayError::Kind::RateLimited;
        error.message = or_default("聊得太快啦，歇一会儿再试～");
        if (body.is_object() && body.contains("retry_after_day") && body["retry_after_day"].is_boolean()) {
            error.retry_after_day = body["retry_after_day"].get<bool>();
        }
    } else {
        error.kind = GatewayError::Kind::Status;
        error.code = static_cast<std::uint16_t>(status);
        if (status >= 400 && status <= 499) {
            error.message = message.empty() ? fmt::format("请求有误（HTTP {}）", status) : message;
        } else {
            error.message = or_default("服务暂时不可用，稍后再试");
        }
    }
    return error;
}

// The address as the notice shows it: credentials and query left out.
std::string shown_address(std::string_view base_url) {
    const std::string url(base_url);
    CURLU* handle = curl_url();
    if (handle == nullptr) {
        return url;
    }
    std::string shown = url;
    char* text = nullptr;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_set(handle, CURLUPART_USER, nullptr, 0) == CURLUE_OK &&
        curl_url_set(handle, CURLUPART_PASSWORD, nullptr, 0) == CURLUE_OK &&
        curl_url_set(handle, CURLUPART_QUERY, nullptr, 0) == CURLUE_OK &&
        curl_url_set(handle, CURLUPART_FRAGMENT, nullptr, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_URL, &text, 0) == CURLUE_OK) {
        shown = text;
        while (shown.size() > 1 && shown.back() == '/') {
            shown.pop_back();
        }
    }
    curl_free(text);
    curl_url_cleanup(handle);
    return shown;
}

// Only the chat hears it: a desktop notification would nag about a
// gateway the user may not have set up yet.
void emit_unreachable_notice(GatewayContext& ctx, const std::string& base_url) {
    // A notice no page hears is lost; the chat page asks again when it opens.
    (void)ctx.events.emit("app-notice", nlohmann::json{{"kind", "offline"},
                                                       {"id", kUnreachableNoticeId},
                                                       {"text", unreachable_notice_text(base_url)}});
}

void unreachable_notice(GatewayContext& ctx, const std::string& base_url) {
    ctx.unreachable.store(true, std::memory_order_relaxed);
    const std::int64_t now = util::now_secs();
    if (now - ctx.last_unreachable_notice.load(std::memory_order_relaxed) < 3600) {
        return;
    }
    ctx.last_unreachable_notice.store(now, std::memory_order_relaxed);
    spdlog::warn("[gateway] 网关无应答，已在聊天里提示（1 小时内不重复）: {}", shown_address(base_url));
    emit_unreachable_notice(ctx, base_url);
}

void reachable_again(GatewayContext& ctx) {
    if (!ctx.unreachable.exchange(false, std::memory_order_relaxed)) {
        return;
    }
    spdlog::info("[gateway] 网关恢复应答");
    (void)ctx.events.emit("app-notice-clear", nlohmann::json{{"id", kUnreachableNoticeId}});
    if (auto hook = ctx.on_reachable_again()) {
        hook();
    }
}

GatewayError transport_error(std::string_view path, std::string detail, bool timeout) {
    spdlog::warn("[gateway] {} 请求失败（timeout={}）: {}", path, timeout ? "true" : "false", detail);
    GatewayError error;
    error.kind = GatewayError::Kind::Transport;
    error.detail = std::move(detail);
    error.timeout = timeout;
    return error;
}

}  // namespace

std::string gateway_error_text(const GatewayError& error) {
    switch (error.kind) {
        case GatewayError::Kind::Transport:
            return error.timeout ? "服务响应超时，再试一次？" : "连不上服务，检查一下网络再试";
        case GatewayError::Kind::Unauthorized:
            return std::string(kUnauthorizedText);
        case GatewayError::Kind::Forbidden:
        case GatewayError::Kind::UpgradeRequired:
        case GatewayError::Kind::RateLimited:
            return error.message;
        case GatewayError::Kind::Status:
            return error.message.empty() ? fmt::format("服务暂时不可用（HTTP {}）", error.code)
                                         : error.message;
        case GatewayError::Kind::BadResponse:
            return "服务响应异常，再试一次？";
    }
    return "服务响应异常，再试一次？";
}

std::string gateway_error_log_text(const GatewayError& error) {
    std::string text = gateway_error_text(error);
    const bool shows_message = error.kind != GatewayError::Kind::Transport &&
                               error.kind != GatewayError::Kind::Unauthorized &&
                               error.kind != GatewayError::Kind::BadResponse;
    return shows_message && error.message_from_gateway ? util::redact_for_log(text) : text;
}

std::string gateway_base_url() {
    if (auto built = trim_white_space(kBuildGatewayUrl); !built.empty()) {
        return std::string(built);
    }
    if (const char* env = std::getenv("GATEWAY_BASE_URL"); env != nullptr) {
        if (auto value = trim_white_space(env); !value.empty()) {
            return std::string(value);
        }
    }
    return std::string(kLocalGateway);
}

std::string join_gateway_url(std::string_view base, std::string_view path) {
    // No "?" or "#" may stand unescaped before the query or the fragment, so
    // the first of them ends the base's own path.
    std::string_view query;
    if (const std::size_t end = base.find_first_of("?#"); end != std::string_view::npos) {
        std::string_view rest = base.substr(end);
        base = base.substr(0, end);
        if (rest.front() == '?') {
            query = rest.substr(0, rest.find('#'));
        }
    }
    while (!base.empty() && base.back() == '/') {
        base.remove_suffix(1);
    }
    return fmt::format("{}{}{}", base, path, query);
}

util::HttpHeaders auth_headers(GatewayContext& ctx) {
    util::HttpHeaders headers;
    storage::DeviceToken token = ctx.credential.load_device_token();
    if (token.has_token()) {
        headers.emplace_back("Authorization", "Bearer " + token.token);
    }
    headers.emplace_back("X-App-Version", std::string(kAppVersion));
    return headers;
}

util::Result<nlohmann::json, GatewayError> gateway_send(GatewayContext& ctx, const GatewayRequest& request,
                                                        const util::HttpHeaders& headers) {
    util::HttpRequest http;
    http.method = request.method;
    const std::string base_url = gateway_base_url();
    http.url = join_gateway_url(base_url, request.path);
    http.headers = headers;
    http.timeouts = ctx.timeouts;
    http.max_body_bytes = request.max_answer_bytes;
    if (request.body) {
        http.headers.emplace_back("Content-Type", "application/json");
        // Invalid UTF-8 inside a caller's text must not abort the request.
        http.body = request.body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

    if (carries_credential(headers)) {
        auto parts = parse_url(http.url);
        if (!parts) {
            return std::unexpected(transport_error(request.path, "base address is not a valid URL", false));
        }
        if (parts->scheme != "https" && !host_is_loopback(parts->host)) {
            return std::unexpected(transport_error(
                request.path,
                fmt::format("refused: the device credential goes only over HTTPS or to a loopback "
                            "address, not over plain {} to {}",
                            parts->scheme, parts->host),
                false));
        }
    }

    auto response = util::shared_http_client().send(http);
    std::string text;
    int status = 0;
    if (response || response.error().status != 0 ||
        response.error().kind == util::HttpError::Kind::TooLarge) {
        reachable_again(ctx);
    }
    if (response) {
        status = response->status;
        text = util::http_body_text(*response).value_or(std::string());
    } else if (response.error().kind == util::HttpError::Kind::TooLarge) {
        spdlog::warn("[gateway] {} 响应超过 {} 字节上限，已丢弃: {}", request.path, request.max_answer_bytes,
                     response.error().detail);
        GatewayError error;
        error.kind = GatewayError::Kind::BadResponse;
        return std::unexpected(std::move(error));
    } else if (response.error().status != 0) {
        // The head arrived and the body broke off: an unreadable body counts as empty.
        status = response.error().status;
    } else {
        GatewayError error =
            transport_error(request.path, response.error().detail, response.error().timed_out());
        unreachable_notice(ctx, base_url);
        return std::unexpected(std::move(error));
    }

    if (status >= 200 && status <= 299) {
        try {
            return nlohmann::json::parse(text);
        } catch (const nlohmann::json::exception& parse_error) {
            spdlog::warn("[gateway] {} 响应非 JSON: {} | body {}", request.path, parse_error.what(),
                         util::redact_for_log(text));
            GatewayError error;
            error.kind = GatewayError::Kind::BadResponse;
            error.body = std::move(text);
            return std::unexpected(std::move(error));
        }
    }

    nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
    if (body.is_discarded()) {
        body = nlohmann::json();
    }
    GatewayError error = map_status(status, body);
    spdlog::warn("[gateway] {} HTTP {} | {} | body {}", request.path, status, gateway_error_log_text(error),
                 util::redact_for_log(text));
    return std::unexpected(std::move(error));
}

util::Result<nlohmann::json, GatewayError> gateway_request(GatewayContext& ctx,
                                                           const GatewayRequest& request) {
    return gateway_send(ctx, request, auth_headers(ctx));
}

util::Result<nlohmann::json, GatewayError> gateway_post(GatewayContext& ctx, std::string_view path,
                                                        nlohmann::json body, std::size_t max_answer_bytes) {
    GatewayRequest request;
    request.method = util::HttpMethod::Post;
    request.path = std::string(path);
    request.body = std::move(body);
    request.max_answer_bytes = max_answer_bytes;
    return gateway_request(ctx, request);
}

void quota_notice(GatewayContext& ctx) {
    std::int64_t now = util::now_secs();
    std::int64_t last = ctx.last_quota_notice.load(std::memory_order_relaxed);
    if (now - last < 3600) {
        return;
    }
    ctx.last_quota_notice.store(now, std::memory_order_relaxed);
    spdlog::info("[quota] 额度不足：已提示用户（1 小时内不重复）");
    // A notice no page hears is lost; the line above logged it.
    (void)ctx.events.emit("app-notice",
                          nlohmann::json{{"kind", "warn"}, {"text", "额度不足了，明天再来找她吧～"}});
}

bool is_quota_exhausted(const GatewayError& error) {
    return (error.kind == GatewayError::Kind::RateLimited && error.retry_after_day) ||
           (error.kind == GatewayError::Kind::Status && error.code == 503);
}

bool is_unreachable(const GatewayError& error) {
    return error.kind == GatewayError::Kind::Transport;
}

std::string unreachable_notice_text(std::string_view base_url) {
    return fmt::format(
        "连不上网关 {}：她现在收不到你的消息，也回不了。请确认网关已经启动、地址没有写错（见 README 的"
        "「Without a gateway」一节）；网关一有回应，她就会接着读你的消息。",
        shown_address(base_url));
}

void repeat_unreachable_notice(GatewayContext& ctx) {
    if (ctx.unreachable.load(std::memory_order_relaxed) &&
        ctx.last_unreachable_notice.load(std::memory_order_relaxed) != 0) {
        emit_unreachable_notice(ctx, gateway_base_url());
    }
}

util::Result<nlohmann::json, std::string> quota_status(GatewayContext& ctx) {
    GatewayRequest request;
    request.method = util::HttpMethod::Get;
    request.path = "/v1/quota";
    auto answer = gateway_request(ctx, request);
    if (!answer) {
        return std::unexpected(gateway_error_text(answer.error()));
    }
    return std::move(*answer);
}

LlmOverrides llm_overrides() {
    LlmOverrides overrides;
    // Values that are not valid UTF-8 count as unset.
    if (const char* model = std::getenv("LLM_MODEL"); model != nullptr && util::is_valid_utf8(model)) {
        overrides.model = model;
    }
    if (const char* effort = std::getenv("LLM_REASONING_EFFORT");
        effort != nullptr && util::is_valid_utf8(effort)) {
        if (auto value = trim_white_space(effort); !value.empty()) {
            overrides.reasoning_effort = std::string(value);
        }
    }
    return overrides;
}

}  // namespace orvane::gateway
