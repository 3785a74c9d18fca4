#pragma once
// A fake model gateway for tests: a real HTTP server on 127.0.0.1 with an
// ephemeral port, answering from a script and recording every request.
//
//   orvane::test::FakeGateway gateway;                 // listening once constructed
//   orvane::test::ScopedGatewayUrl url(gateway);      // GATEWAY_BASE_URL -> gateway
//   gateway.on("/v1/misc", "recap", FakeReply::json({{"text", "hi"}}));
//   gateway.on("/v1/tts", FakeReply::json({{"error", "busy"}}, 503));
//   gateway.once("/v1/chat", FakeReply::closed());     // the first /v1/chat only
//   ... code under test ...
//   auto sent = gateway.requests_to("/v1/misc");       // method, path, headers, json
//
// Matching: a request matches (path, kind) where kind is the string member
// "kind" of its JSON body ("" when it has none). One-shot replies queued with
// `once` are used first, in order; then the standing reply set with `on`; a
// script for the kind wins over one for any kind (""). Unscripted requests get
// 404 with {"error": "unscripted"}, or, after answer_from_document(), the
// example answer docs/gateway.md gives for that request.
//
// A closed reply on a connection the client had kept from an earlier request
// looks like a stale connection to curl, which then sends the request once
// more on a new one: script closed() with `on` when the failure must be seen.
//
// Threading: every method may be called from any thread while the server runs.
// The destructor cuts short pending delays, stops the server and joins it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::test {

struct FakeReply {
    int status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
    // Waited before answering (or before closing). Cut short when the gateway stops.
    std::chrono::milliseconds delay{0};
    // Close the connection without sending any answer.
    bool close_connection = false;
    // Sent in chunks without Content-Length: the first half, then, after
    // `stall`, the rest.
    bool chunked = false;
    std::chrono::milliseconds stall{0};
    // Run on the server's thread once the request is in, before the answer:
    // the moment the client waits, for a test to change the world under it.
    std::function<void()> on_request;
    // A body made as it is sent, never held whole: `generated_length` bytes
    // with Content-Length, or without one an endless chunked body that stops
    // only when the client hangs up.
    bool generated = false;
    std::optional<std::uint64_t> generated_length;

    static FakeReply json(const nlohmann::json& value, int status = 200);
    static FakeReply text(std::string body, int status = 200, std::string content_type = "text/html");
    static FakeReply closed();
    // The body in two chunks with no announced size, the second `stall` later.
    static FakeReply stream(std::string body, std::string content_type, std::chrono::milliseconds stall = {});
    // Accepts the request and answers only after `delay` (use one longer than
    // the client's time-out to see a time-out).
    static FakeReply stalled(std::chrono::milliseconds delay);
    // See `generated`; none: endless.
    static FakeReply generated_body(std::optional<std::uint64_t> length, std::string content_type);
    FakeReply&& after(std::chrono::milliseconds wait) &&;
    FakeReply&& when_asked(std::function<void()> action) &&;  // sets on_request
};

struct RecordedRequest {
    std::string method;  // "GET", "POST"
    std::string path;
    std::string target;  // the path and query as the request line named them
    std::vector<std::pair<std::string, std::string>> headers;  // as received
    std::string body;
    nlohmann::json json;  // the parsed body; null when empty or not JSON
    int client_port = 0;  // the client's end of the connection (same port: same connection)

    // The first header of that name, case-insensitively.
    std::optional<std::string> header(std::string_view name) const;
    bool has_header(std::string_view name) const { return header(name).has_value(); }
    // The body's "kind" string member, "" when none.
    std::string kind() const;
};

class FakeGateway {
public:
    FakeGateway();  // throws std::runtime_error when it cannot listen
    // On that port of 127.0.0.1 (one a test found free), e.g. to start a
    // gateway where the program has so far found none.
    explicit FakeGateway(int port);
    ~FakeGateway();
    FakeGateway(const FakeGateway&) = delete;
    FakeGateway& operator=(const FakeGateway&) = delete;

    int port() const;
    std::string base_url() const;  // "http://127.0.0.1:{port}"

    // Standing reply for every request to the path (any kind / that kind).
    void on(std::string path, FakeReply reply);
    void on(std::string path, std::string kind, FakeReply reply);
    // One-shot replies, used before the standing one, in the order queued.
    void once(std::string path, FakeReply reply);
    void once(std::string path, std::string kind, FakeReply reply);

    // Unscripted requests get docs/gateway.md's example answer for them.
    void answer_from_document();
    // Every post she drafts is this text with a picture prompt (/v1/moments),
    // and every picture asked for is a small PNG (/v1/imgen).
    void answer_posts(const std::string& text);
    // The destructor fails the test for every request received that
    // docs/gateway.md does not list, or whose members its table does not
    // give with their types (for fakes standing in for the model gateway,
    // not for other services).
    void require_documented_requests();

    // Every request received so far, in arrival order.
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(std::string_view path) const;
    std::size_t request_count() const;
    // Waits until at least `count` requests have arrived; false on time-out.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
    void clear_requests();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A port of 127.0.0.1 that was free a moment ago and has no listener now:
// connections to it are refused until a test listens there.
int closed_loopback_port();

// Sets GATEWAY_BASE_URL to the gateway (or to any address) for its lifetime
// and restores the previous value after.
class ScopedGatewayUrl {
public:
    explicit ScopedGatewayUrl(const FakeGateway& gateway);
    explicit ScopedGatewayUrl(const std::string& url);
    ~ScopedGatewayUrl();
    ScopedGatewayUrl(const ScopedGatewayUrl&) = delete;
    ScopedGatewayUrl& operator=(const ScopedGatewayUrl&) = delete;

private:
    std::optional<std::string> previous_;
};

}  // namespace orvane::test
