#pragma once
// The process's one HTTP client (libcurl). Synchronous: a call blocks the
// calling thread until the whole answer is read or the request fails, so
// callers run it on a worker thread, never on the main loop.
//
// Threading: `shared_http_client()` is built once (concurrent first calls wait
// for the one build) and may then be used from any number of threads at once.
// Connections are kept in a pool of curl handles and reused by later requests
// to the same host; DNS answers and TLS sessions are shared between them.
// TLS is verified against the system trust store.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace orvane::util {

enum class HttpMethod { Get, Post };

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Limits of one request. Unset fields take the client's own: 10 s to connect,
// 120 s for the whole exchange (connect, send, read the whole answer).
// Production code leaves them unset; tests shorten them.
struct HttpTimeouts {
    std::optional<std::chrono::milliseconds> connect;
    std::optional<std::chrono::milliseconds> total;  // zero: no limit on the whole exchange
};

// A transfer slower than `bytes_per_second` for `duration` is broken off as
// a Timeout: a stalled server cannot hold a request without a total limit.
struct HttpLowSpeedLimit {
    std::size_t bytes_per_second = 0;
    std::chrono::seconds duration{0};
};

// Called on the requesting thread for each chunk of the answer's body, with
// the chunk's length and the size the answer announced (none without one).
using HttpChunkObserver = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// Which way a request leaves the machine. FromEnvironment follows curl's
// http_proxy / https_proxy / no_proxy variables (loopback always goes
// direct); None never uses a proxy, whatever the environment says.
enum class HttpProxy { FromEnvironment, None };

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    HttpHeaders headers;              // sent in this order
    std::optional<std::string> body;  // sent as is; the caller sets Content-Type
    HttpTimeouts timeouts;
    HttpProxy proxy = HttpProxy::FromEnvironment;
    std::optional<HttpLowSpeedLimit> low_speed;
    HttpChunkObserver on_chunk;
    // A body longer than this breaks the exchange off as it arrives (a
    // TooLarge error), so an oversized answer is never held whole; an
    // announced length past it is refused at the head.
    std::optional<std::size_t> max_body_bytes;
    // The body goes to this open file as it arrives instead of into the
    // response (which then holds none), so a large download is never held in
    // memory; max_body_bytes bounds the file as well. Only a 2xx answer's body
    // is written: any other status ends the exchange at its head and is
    // answered with an empty body. The caller owns the descriptor.
    std::optional<int> body_file;
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;  // of the final answer, names as received
    std::string body;     // raw bytes

    // The first header of that name (ASCII case-insensitive), if any.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpError {
    enum class Kind {
        Timeout,        // the connect or the whole-request deadline passed
        ConnectFailed,  // refused, unreachable, or the host name did not resolve
        Transport,      // anything else: bad URL, refused header, TLS, broken connection
        TooLarge,       // the body passed the request's max_body_bytes
        WriteFailed,    // the body could not be written to the request's body_file
    };
    Kind kind = Kind::Transport;
    std::string detail;  // the client's own error text, for logs
    // The status when the answer's head had arrived before the failure (the
    // body broke off); 0 when no answer came at all.
    int status = 0;
    HttpHeaders headers;  // the head's headers when status is not 0
    // The connection ended before the body reached its announced length.
    bool cut_short = false;

    bool timed_out() const { return kind == Kind::Timeout; }
};

class HttpClient {
public:
    HttpClient();  // throws std::runtime_error when curl cannot be set up
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // One exchange. Any status code is a response; only a missing response is
    // an error. Header names or values holding CR, LF or NUL are refused as a
    // Transport error before anything is sent. Redirects are not followed.
    util::Result<HttpResponse, HttpError> send(const HttpRequest& request);

    // For quitting: requests in flight break off within about a second and
    // later ones fail at once (both a Transport error, kClosedDetail), so no
    // thread keeps the program open waiting out a 120 s limit.
    void close();
    static constexpr std::string_view kClosedDetail = "the program is closing";

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Built on the first call; every caller gets the same client. A failing build
// is fatal ("共享 HTTP Client 构建失败").
HttpClient& shared_http_client();

// The body as UTF-8 text, converted from the charset that Content-Type
// declares (UTF-8 when it declares none); std::nullopt when it cannot be
// converted.
std::optional<std::string> http_body_text(const HttpResponse& response);

// True when a header value (or name) would split or end the header line.
bool header_text_is_unsafe(std::string_view text);

// A base address from the environment variable `name`: trimmed, trailing "/"
// removed; none when unset or blank. Read at each call.
std::optional<std::string> base_url_from_environment(const char* name);

}  // namespace orvane::util
