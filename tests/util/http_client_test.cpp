#include "util/http_client.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "support/fake_gateway.h"
#include "support/temp_dir.h"

namespace orvane::util {
namespace {

using namespace std::chrono_literals;
using test::FakeGateway;
using test::FakeReply;

HttpRequest post(const FakeGateway& gateway, std::string path, std::string body) {
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = gateway.base_url() + path;
    request.headers = {{"Content-Type", "application/json"}, {"X-Test", "1"}};
    request.body = std::move(body);
    return request;
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReturnsTheAnswer) {
    FakeGateway gateway;
    gateway.on("/echo", FakeReply::text("teapot body", 418, "text/plain"));

    auto response = shared_http_client().send(post(gateway, "/echo", R"({"kind":"x"})"));

    ASSERT_TRUE(response.has_value()) << response.error().detail;
    EXPECT_EQ(response->status, 418);
    EXPECT_EQ(response->body, "teapot body");
    EXPECT_EQ(response->header("content-type").value_or(""), "text/plain");
    auto sent = gateway.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, "/echo");
    EXPECT_EQ(sent[0].body, R"({"kind":"x"})");
    EXPECT_EQ(sent[0].header("X-Test").value_or(""), "1");
    EXPECT_FALSE(sent[0].has_header("Expect"));

    HttpRequest get;
    get.url = gateway.base_url() + "/echo";
    ASSERT_TRUE(shared_http_client().send(get).has_value());
    EXPECT_EQ(gateway.requests().back().method, "GET");
}

TEST(HttpClient, ABodyFileTakesOnlyASuccessfulBodyAndNoMoreThanItsLimit) {
    FakeGateway gateway;
    gateway.on("/ok", FakeReply::text(std::string(3000, 'a'), 200, "application/octet-stream"));
    gateway.on("/gone", FakeReply::text("not here", 404, "text/plain"));
    test::TempDir dir{"orvane-http-file"};
    const std::filesystem::path file = dir / "body";
    auto fetch = [&](const std::string& path, std::size_t limit, int flags) {
        const int fd = ::open(file.c_str(), flags | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        HttpRequest request;
        request.url = gateway.base_url() + path;
        request.body_file = fd;
        request.max_body_bytes = limit;
        auto answer = shared_http_client().send(request);
        ::close(fd);
        return answer;
    };

    auto whole = fetch("/ok", 3000, O_WRONLY);
    ASSERT_TRUE(whole.has_value()) << whole.error().detail;
    EXPECT_EQ(whole->status, 200);
    EXPECT_TRUE(whole->body.empty());
    EXPECT_EQ(std::filesystem::file_size(file), 3000u);

    auto refused = fetch("/gone", 3000, O_WRONLY);
    ASSERT_TRUE(refused.has_value()) << refused.error().detail;
    EXPECT_EQ(refused->status, 404);
    EXPECT_EQ(std::filesystem::file_size(file), 0u);

    auto too_large = fetch("/ok", 2999, O_WRONLY);
    ASSERT_FALSE(too_large.has_value());
    EXPECT_EQ(too_large.error().kind, HttpError::Kind::TooLarge);
    EXPECT_EQ(std::filesystem::file_size(file), 0u);  // the stated length was enough to refuse it

    auto unwritable = fetch("/ok", 3000, O_RDONLY);
    ASSERT_FALSE(unwritable.has_value());
    EXPECT_EQ(unwritable.error().kind, HttpError::Kind::WriteFailed);
}

TEST(HttpClient, APostIsSentOnceWhenTheServerHangsUpWithoutAnAnswer) {
    FakeGateway gateway;
    gateway.once("/x", FakeReply::json({{"ok", true}}));
    gateway.once("/x", FakeReply::closed());
    ASSERT_TRUE(shared_http_client().send(post(gateway, "/x", "{}")).has_value());

    auto second = shared_http_client().send(post(gateway, "/x", "{}"));

    EXPECT_FALSE(second.has_value());
    EXPECT_EQ(gateway.requests().size(), 2u) << "a lost answer must not make the request go out again";
}

TEST(HttpClient, RefusesHeaderValuesThatWouldSplitTheHeaderLine) {
    FakeGateway gateway;
    gateway.on("/x", FakeReply::json({}));
    for (std::string value :
         {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
        HttpRequest request = post(gateway, "/x", "{}");
        request.headers.emplace_back("Authorization", "Bearer " + value);
        auto response = shared_http_client().send(request);
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind, HttpError::Kind::Transport);
        EXPECT_EQ(response.error().detail.find("Bearer"), std::string::npos)
            << "the value must not be echoed";
    }
    HttpRequest bad_name = post(gateway, "/x", "{}");
    bad_name.headers.emplace_back("X-A: b", "c");
    EXPECT_FALSE(shared_http_client().send(bad_name).has_value());
    EXPECT_EQ(gateway.request_count(), 0u) << "nothing may be sent";
}

TEST(HttpClient, TellsTimeOutFromRefusedAndClosedConnections) {
    FakeGateway gateway;
    gateway.on("/slow", FakeReply::stalled(5s));
    gateway.on("/closed", FakeReply::closed());

    HttpRequest slow = post(gateway, "/slow", "{}");
    slow.timeouts.total = 300ms;
    auto timed_out = shared_http_client().send(slow);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().kind, HttpError::Kind::Timeout) << timed_out.error().detail;
    EXPECT_TRUE(timed_out.error().timed_out());
    EXPECT_EQ(timed_out.error().status, 0);

    auto closed = shared_http_client().send(post(gateway, "/closed", "{}"));
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().kind, HttpError::Kind::Transport) << closed.error().detail;
    EXPECT_EQ(closed.error().status, 0);

    int dead_port = 0;
    {
        FakeGateway gone;
        dead_port = gone.port();
    }
    HttpRequest refused;
    refused.url = "http://127.0.0.1:" + std::to_string(dead_port) + "/x";
    auto result = shared_http_client().send(refused);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, HttpError::Kind::ConnectFailed) << result.error().detail;
    EXPECT_FALSE(result.error().timed_out());
}

TEST(HttpClient, CloseBreaksOffARequestInFlightAndRefusesLaterOnes) {
    FakeGateway gateway;
    gateway.on("/slow", FakeReply::stalled(60s));
    HttpClient client;
    auto in_flight =
        std::async(std::launch::async, [&] { return client.send(post(gateway, "/slow", "{}")); });
    ASSERT_TRUE(gateway.wait_for_requests(1, 10s));

    client.close();

    auto broken_off = in_flight.get();
    ASSERT_FALSE(broken_off.has_value());
    EXPECT_EQ(broken_off.error().detail, HttpClient::kClosedDetail);
    auto later = client.send(post(gateway, "/slow", "{}"));
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().detail, HttpClient::kClosedDetail);
    EXPECT_EQ(gateway.request_count(), 1u) << "nothing goes out after close";
    EXPECT_TRUE(shared_http_client().send(post(gateway, "/missing", "{}")).has_value())
        << "closing one client leaves the others alone";
}

TEST(HttpClient, RefusesUrlsThatAreNotHttp) {
    for (const char* url : {"file:///etc/passwd", "not a url", "ftp://127.0.0.1/x"}) {
        HttpRequest request;
        request.url = url;
        auto response = shared_http_client().send(request);
        ASSERT_FALSE(response.has_value()) << url;
        EXPECT_EQ(response.error().kind, HttpError::Kind::Transport) << url;
    }
}

TEST(HttpClient, ReusesConnectionsForGetsAndServesManyThreadsAtOnce) {
    FakeGateway gateway;
    gateway.on("/a", FakeReply::json({{"ok", true}}).after(20ms));
    HttpRequest first;
    first.url = gateway.base_url() + "/a";
    ASSERT_TRUE(shared_http_client().send(first).has_value());
    ASSERT_TRUE(shared_http_client().send(first).has_value());
    auto sequential = gateway.requests();
    EXPECT_EQ(sequential[0].client_port, sequential[1].client_port) << "a second GET reuses the connection";

    gateway.clear_requests();
    std::vector<std::future<bool>> results;
    for (int i = 0; i < 8; ++i) {
        results.push_back(std::async(std::launch::async, [&gateway, i] {
            auto response = shared_http_client().send(post(gateway, "/a", std::to_string(i)));
            return response.has_value() && response->status == 200 && response->body == R"({"ok":true})";
        }));
    }
    for (auto& result : results) {
        EXPECT_TRUE(result.get());
    }
    std::set<std::string> bodies;
    for (const auto& request : gateway.requests()) {
        bodies.insert(request.body);
    }
    EXPECT_EQ(bodies.size(), 8u);
}

// Sets one environment variable for a scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            previous_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (previous_) {
            ::setenv(name_, previous_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> previous_;
};

TEST(HttpClient, GoesThroughTheEnvironmentsProxyUnlessTheRequestRefusesAnyProxy) {
    FakeGateway proxy;
    ScopedEnv http_proxy("http_proxy", proxy.base_url());
    HttpRequest request;
    // Not 127.0.0.1, which never takes a proxy; nothing listens there.
    request.url = "http://127.0.0.2:" + std::to_string(proxy.port()) + "/where";

    auto proxied = shared_http_client().send(request);
    ASSERT_TRUE(proxied.has_value()) << proxied.error().detail;  // the proxy's own "unscripted" answer
    ASSERT_EQ(proxy.request_count(), 1u);
    EXPECT_TRUE(proxy.requests()[0].path.ends_with("/where")) << proxy.requests()[0].path;

    request.proxy = HttpProxy::None;
    auto direct = shared_http_client().send(request);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().kind, HttpError::Kind::ConnectFailed) << direct.error().detail;
    EXPECT_EQ(proxy.request_count(), 1u);
}

TEST(HttpClient, SharedClientIsOneInstance) {
    EXPECT_EQ(&shared_http_client(), &shared_http_client());
}

TEST(HttpBodyText, ConvertsTheDeclaredCharset) {
    HttpResponse response;
    response.body = "\xc4\xe3\xba\xc3";  // 你好 in GBK
    response.headers = {{"Content-Type", "application/json; charset=\"GBK\""}};
    EXPECT_EQ(http_body_text(response).value_or("?"), "你好");

    response.headers = {{"Content-Type", "application/json"}};
    response.body = "你好";
    EXPECT_EQ(http_body_text(response).value_or("?"), "你好") << "UTF-8 when none is declared";

    response.headers = {{"Content-Type", "text/plain; charset=no-such-charset"}};
    EXPECT_FALSE(http_body_text(response).has_value());
}

}  // namespace
}  // namespace orvane::util
