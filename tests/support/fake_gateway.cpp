#include "support/fake_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/gateway_document.h"
#include "util/base64.h"
#include "util/image.h"

namespace orvane::test {

namespace {

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

int socket_port(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return -1;
}

// httplib gives handlers no socket, so the connection is found by its ports
// and shut down: the client then reads end-of-stream without any answer.
// client_port -1: every connection to the server.
void shut_down_connection(int server_port, int client_port) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t length = sizeof(local);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            continue;
        }
        length = sizeof(peer);
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
            continue;
        }
        if (socket_port(local) == server_port && (client_port == -1 || socket_port(peer) == client_port)) {
            ::shutdown(fd, SHUT_RDWR);
            if (client_port != -1) {
                return;
            }
        }
    }
}

using ScriptKey = std::pair<std::string, std::string>;  // path, kind

struct Script {
    std::optional<FakeReply> standing;
    std::vector<FakeReply> queued;
};

}  // namespace

struct FakeGateway::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;  // guards scripts, recorded, stopping
    mutable std::condition_variable changed;
    std::map<ScriptKey, Script> scripts;
    std::vector<RecordedRequest> recorded;
    bool stopping = false;
    bool document_answers = false;
    bool require_documented = false;

    bool stopping_now() {
        std::lock_guard lock(mutex);
        return stopping;
    }

    // The reply for a request: one-shot before standing, kind before any kind.
    std::optional<FakeReply> take_reply(const std::string& path, const std::string& kind) {
        std::lock_guard lock(mutex);
        for (const auto& key : {ScriptKey(path, kind), ScriptKey(path, "")}) {
            auto it = scripts.find(key);
            if (it == scripts.end()) {
                continue;
            }
            if (!it->second.queued.empty()) {
                FakeReply reply = std::move(it->second.queued.front());
                it->second.queued.erase(it->second.queued.begin());
                return reply;
            }
            if (it->second.standing) {
                return it->second.standing;
            }
        }
        return std::nullopt;
    }

    void handle(const httplib::Request& request, httplib::Response& response) {
        RecordedRequest record;
        record.method = request.method;
        record.path = request.path;
        record.target = request.target;
        for (const auto& [name, value] : request.headers) {
            // httplib adds these itself; they were not sent by the client.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
                name == "LOCAL_PORT") {
                continue;
            }
            record.headers.emplace_back(name, value);
        }
        record.body = request.body;
        record.client_port = request.remote_port;
        record.json = nlohmann::json::parse(request.body, nullptr, false);
        if (record.json.is_discarded()) {
            record.json = nullptr;
        }
        std::string kind = record.kind();
        const std::string name = request_name(record);
        bool from_document = false;
        {
            std::lock_guard lock(mutex);
            recorded.push_back(std::move(record));
            from_document = document_answers;
        }
        changed.notify_all();

        std::optional<FakeReply> reply = take_reply(request.path, kind);
        if (!reply && from_document) {
            const auto& answers = gateway_document().answers;
            if (auto found = answers.find(name); found != answers.end()) {
                reply = FakeReply::json(found->second);
            }
        }
        if (!reply) {
            response.status = 404;
            response.set_content(R"({"error":"unscripted"})", "application/json");
            return;
        }
        if (reply->on_request) {
            reply->on_request();
        }
        if (reply->delay.count() > 0) {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, reply->delay, [this] { return stopping; });
        }
        if (reply->close_connection) {
            shut_down_connection(port, request.remote_port);
            return;
        }
        response.status = reply->status;
        if (reply->generated) {
            auto piece = std::make_shared<std::string>(64 * 1024, 'z');
            if (reply->generated_length) {
                response.set_content_provider(
                    *reply->generated_length, reply->content_type,
                    [this, piece](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                        (void)offset;
                        return !stopping_now() && sink.write(piece->data(), std::min(length, piece->size()));
                    });
            } else {
                response.set_chunked_content_provider(
                    reply->content_type, [this, piece](std::size_t, httplib::DataSink& sink) {
                        return !stopping_now() && sink.write(piece->data(), piece->size());
                    });
            }
            return;
        }
        if (reply->chunked) {
            auto body = std::make_shared<std::string>(std::move(reply->body));
            auto sent = std::make_shared<std::size_t>(0);
            const auto stall = reply->stall;
            response.set_chunked_content_provider(
                reply->content_type, [this, body, sent, stall](std::size_t, httplib::DataSink& sink) {
                    if (*sent == 0 && body->size() > 1) {
                        *sent = body->size() / 2;
                        sink.write(body->data(), *sent);
                        std::unique_lock lock(mutex);
                        changed.wait_for(lock, stall, [this] { return stopping; });
                        return true;
                    }
                    sink.write(body->data() + *sent, body->size() - *sent);
                    sink.done();
                    return true;
                });
            return;
        }
        response.set_content(reply->body, reply->content_type.c_str());
    }
};

FakeReply FakeReply::stream(std::string body, std::string content_type, std::chrono::milliseconds stall) {
    FakeReply reply;
    reply.body = std::move(body);
    reply.content_type = std::move(content_type);
    reply.chunked = true;
    reply.stall = stall;
    return reply;
}

FakeReply FakeReply::json(const nlohmann::json& value, int status) {
    FakeReply reply;
    reply.status = status;
    reply.body = value.dump();
    return reply;
}

FakeReply FakeReply::text(std::string body, int status, std::string content_type) {
    FakeReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.content_type = std::move(content_type);
    return reply;
}

FakeReply FakeReply::closed() {
    FakeReply reply;
    reply.close_connection = true;
    return reply;
}

FakeReply FakeReply::generated_body(std::optional<std::uint64_t> length, std::string content_type) {
    FakeReply reply;
    reply.body.clear();
    reply.content_type = std::move(content_type);
    reply.generated = true;
    reply.generated_length = length;
    return reply;
}

FakeReply FakeReply::stalled(std::chrono::milliseconds delay) {
    FakeReply reply;
    reply.delay = delay;
    return reply;
}

FakeReply&& FakeReply::after(std::chrono::milliseconds wait) && {
    delay = wait;
    return std::move(*this);
}

FakeReply&& FakeReply::when_asked(std::function<void()> action) && {
    on_request = std::move(action);
    return std::move(*this);
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequal(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::string RecordedRequest::kind() const {
    if (json.is_object()) {
        auto it = json.find("kind");
        if (it != json.end() && it->is_string()) {
            return it->get<std::string>();
        }
    }
    return {};
}

FakeGateway::FakeGateway() : FakeGateway(0) {}

FakeGateway::FakeGateway(int port) : impl_(std::make_unique<Impl>()) {
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        impl_->handle(request, response);
    };
    impl_->server.Get(".*", handler);
    impl_->server.Post(".*", handler);
    impl_->server.Put(".*", handler);
    impl_->server.Delete(".*", handler);
    // Accepted sockets inherit TCP_NODELAY from the listener on Linux; without
    // it every answer waits for the client's delayed ACK (about 40 ms).
    impl_->server.set_socket_options([](int fd) {
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    });
    if (port == 0) {
        impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
    } else {
        impl_->port = impl_->server.bind_to_port("127.0.0.1", port) ? port : -1;
    }
    if (impl_->port <= 0) {
        throw std::runtime_error("fake gateway: cannot listen on 127.0.0.1");
    }
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    while (!impl_->server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

FakeGateway::~FakeGateway() {
    bool require_documented = false;
    {
        std::lock_guard lock(impl_->mutex);
        require_documented = impl_->require_documented;
    }
    if (require_documented) {
        const std::vector<RecordedRequest> sent = requests();
        for (const std::string& name : undocumented_requests(sent)) {
            ADD_FAILURE() << "the program sent " << name << ", which docs/gateway.md does not describe";
        }
        std::set<std::string> told;  // each fault once, however often it was sent
        for (const RecordedRequest& request : sent) {
            const std::string name = request_name(request);
            for (const std::string& fault : member_faults(name, request.json)) {
                if (told.insert(name + ": " + fault).second) {
                    ADD_FAILURE() << "the program sent " << name
                                  << " where docs/gateway.md's table says otherwise: " << fault;
                }
            }
        }
    }
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    impl_->server.stop();
    // Idle keep-alive connections would hold the workers for seconds.
    shut_down_connection(impl_->port, -1);
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

int FakeGateway::port() const {
    return impl_->port;
}

std::string FakeGateway::base_url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeGateway::on(std::string path, FakeReply reply) {
    on(std::move(path), "", std::move(reply));
}

void FakeGateway::on(std::string path, std::string kind, FakeReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts[ScriptKey(std::move(path), std::move(kind))].standing = std::move(reply);
}

void FakeGateway::once(std::string path, FakeReply reply) {
    once(std::move(path), "", std::move(reply));
}

void FakeGateway::once(std::string path, std::string kind, FakeReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts[ScriptKey(std::move(path), std::move(kind))].queued.push_back(std::move(reply));
}

void FakeGateway::answer_from_document() {
    (void)gateway_document();  // an unreadable document fails here, not in the server thread
    std::lock_guard lock(impl_->mutex);
    impl_->document_answers = true;
}

void FakeGateway::answer_posts(const std::string& text) {
    on("/v1/moments",
       FakeReply::json({{"ok", true}, {"skip", false}, {"text", text}, {"image_prompt", "窗边的书桌"}}));
    const util::Image pixel{2, 2, false, std::vector<std::uint8_t>(16, 180)};
    on("/v1/imgen", FakeReply::json({{"image_b64", util::base64_encode(*util::encode_png(pixel))}}));
}

void FakeGateway::require_documented_requests() {
    (void)gateway_document();
    std::lock_guard lock(impl_->mutex);
    impl_->require_documented = true;
}

std::vector<RecordedRequest> FakeGateway::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

std::vector<RecordedRequest> FakeGateway::requests_to(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& request : impl_->recorded) {
        if (request.path == path) {
            out.push_back(request);
        }
    }
    return out;
}

std::size_t FakeGateway::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded.size();
}

bool FakeGateway::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= count; });
}

void FakeGateway::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->recorded.clear();
}

int closed_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        throw std::runtime_error("closed_loopback_port: no socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);  // bound, never listening: nothing lingers in TIME_WAIT
    if (port <= 0) {
        throw std::runtime_error("closed_loopback_port: no free port");
    }
    return port;
}

ScopedGatewayUrl::ScopedGatewayUrl(const FakeGateway& gateway) : ScopedGatewayUrl(gateway.base_url()) {}

ScopedGatewayUrl::ScopedGatewayUrl(const std::string& url) {
    if (const char* previous = std::getenv("GATEWAY_BASE_URL")) {
        previous_ = previous;
    }
    ::setenv("GATEWAY_BASE_URL", url.c_str(), 1);
}

ScopedGatewayUrl::~ScopedGatewayUrl() {
    if (previous_) {
        ::setenv("GATEWAY_BASE_URL", previous_->c_str(), 1);
    } else {
        ::unsetenv("GATEWAY_BASE_URL");
    }
}

}  // namespace orvane::test
