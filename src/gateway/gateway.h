#pragma once
// The client of the model gateway: one JSON request per call, with the device
// credential and the application version as headers, and its outcome as the
// parsed JSON answer or one GatewayError whose text can be shown to the user.
//
// Calls are synchronous (they block for up to the shared client's 120 s), so
// run them on a worker thread. Everything here may run from many threads at
// once. Nothing is retried. Each failure is logged once ("[gateway] ...")
// by gateway_send before it is returned.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/event_sink.h"
#include "storage/secretstore.h"
#include "util/http_client.h"
#include "util/result.h"

namespace orvane::gateway {

// What gateway calls need of the running application. The application builds
// one at start-up and keeps it for the process (it holds the process's quota
// notice time); tests build their own. The referenced services are not owned.
struct GatewayContext {
    GatewayContext(storage::DeviceTokenLoader& credential, platform::EventSink& events)
        : credential(credential), events(events) {}
    GatewayContext(const GatewayContext&) = delete;
    GatewayContext& operator=(const GatewayContext&) = delete;

    storage::DeviceTokenLoader& credential;
    platform::EventSink& events;
    // Unset in the program (the shared client's 10 s / 120 s); tests shorten them.
    util::HttpTimeouts timeouts;
    // Time of the last quota notice, 0 at start, never persisted.
    std::atomic<std::int64_t> last_quota_notice{0};
    // Whether the last exchange got no answer at all, and when the chat was
    // last told so (0 at start, never persisted).
    std::atomic<bool> unreachable{false};
    std::atomic<std::int64_t> last_unreachable_notice{0};

    // What runs (on the requesting thread) when the gateway answers after an
    // exchange that got no answer, so that what waited for it is done now.
    void set_on_reachable_again(std::function<void()> hook) {
        std::lock_guard lock(hook_mutex_);
        on_reachable_again_ = std::move(hook);
    }
    std::function<void()> on_reachable_again() const {
        std::lock_guard lock(hook_mutex_);
        return on_reachable_again_;
    }

private:
    mutable std::mutex hook_mutex_;  // guards on_reachable_again_
    std::function<void()> on_reachable_again_;
};

struct GatewayError {
    enum class Kind { Transport, Unauthorized, Forbidden, UpgradeRequired, RateLimited, Status, BadResponse };
    Kind kind = Kind::Transport;
    std::string detail;                 // Transport: the HTTP client's error text (logs only)
    bool timeout = false;               // Transport
    std::string message;                // Forbidden, UpgradeRequired, RateLimited, Status
    bool message_from_gateway = false;  // the message is the answer's own "error" text
    std::string download_url;           // UpgradeRequired, may be empty (never shown to the user)
    bool retry_after_day = false;       // RateLimited
    std::uint16_t code = 0;             // Status
    std::string body;                   // BadResponse: the whole body as received (logs only)
};

// The user-facing text of an error; its display form everywhere.
std::string gateway_error_text(const GatewayError& error);
// The same for log lines: a message the gateway wrote may echo the user's
// words, so it appears only redacted (util::redact_for_log), as bodies do.
std::string gateway_error_log_text(const GatewayError& error);

// The longest answer taken from the gateway: text answers are far below it;
// speech and pictures come as base64 and have a limit of their own.
inline constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;
inline constexpr std::size_t kMaxMediaAnswerBytes = 32 * 1024 * 1024;

struct GatewayRequest {
    util::HttpMethod method = util::HttpMethod::Post;
    std::string path;                    // begins with "/"
    std::optional<nlohmann::json> body;  // sent as "application/json" when present
    // A longer answer fails as BadResponse before anything reads it.
    std::size_t max_answer_bytes = kMaxAnswerBytes;
};

// The build's address when not blank, else GATEWAY_BASE_URL when not blank
// (both trimmed), else "http://127.0.0.1:8400". Read afresh on every call.
std::string gateway_base_url();
// The base's path without any trailing "/", then the path unchanged, then
// the base's query: "http://h/gw/?token=a" with "/v1/chat" gives
// "http://h/gw/v1/chat?token=a". A fragment is the client's own and is left out.
std::string join_gateway_url(std::string_view base, std::string_view path);

// "Authorization: Bearer {token}" when the loader yields a token, then
// "X-App-Version". Loads the credential anew on every call.
util::HttpHeaders auth_headers(GatewayContext& ctx);

// One exchange and its mapping. The credential goes only over HTTPS or to a
// loopback host; otherwise the request is refused as Transport unsent.
util::Result<nlohmann::json, GatewayError> gateway_send(GatewayContext& ctx, const GatewayRequest& request,
                                                        const util::HttpHeaders& headers);
util::Result<nlohmann::json, GatewayError> gateway_request(GatewayContext& ctx,
                                                           const GatewayRequest& request);
// POST of a JSON body: the one entry every subsystem uses. Sends no quota notice.
util::Result<nlohmann::json, GatewayError> gateway_post(GatewayContext& ctx, std::string_view path,
                                                        nlohmann::json body,
                                                        std::size_t max_answer_bytes = kMaxAnswerBytes);

// Tells the pages ("app-notice") that the day's quota is spent, at most once
// per 3,600 s. Callers decide when (RateLimited with retry_after_day, Status 503).
void quota_notice(GatewayContext& ctx);
// True for the errors after which callers send the quota notice.
bool is_quota_exhausted(const GatewayError& error);
// True when the request got no answer of the gateway at all (refused, not
// resolved, TLS, time-out, or refused unsent): waiting work stays due.
bool is_unreachable(const GatewayError& error);

// The chat's notice while no gateway answers: shown at most once per
// 3,600 s, taken back ("app-notice-clear") by the next answer.
inline constexpr std::string_view kUnreachableNoticeId = "gateway-unreachable";
// "连不上网关 {address}…": the address without any user name, password or query.
std::string unreachable_notice_text(std::string_view base_url);
// For a chat page that opened after the notice went out: the same notice
// again while the gateway still has not answered; nothing otherwise.
void repeat_unreachable_notice(GatewayContext& ctx);

// The page command quota_get: GET "/v1/quota", the answer unchanged, or the
// error's user text.
util::Result<nlohmann::json, std::string> quota_status(GatewayContext& ctx);

struct LlmOverrides {
    std::string model;                            // LLM_MODEL as set, empty when unset
    std::optional<std::string> reasoning_effort;  // LLM_REASONING_EFFORT trimmed, none when blank
};
// Read from the environment at each call.
LlmOverrides llm_overrides();

}  // namespace orvane::gateway
