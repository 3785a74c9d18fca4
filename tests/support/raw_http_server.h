#pragma once
// A loopback server that answers every connection with the same raw bytes
// and then closes it: for answers a real server library will not send (no
// Content-Length, a body shorter than announced).
//
//   RawHttpServer server(RawHttpServer::response(200, body));
//   fetch(server.base_url() + "/x.zip");
//
// Threading: the accept loop runs on one joined thread; requests() and
// set_response() may be called from any thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace orvane::test {

class RawHttpServer {
public:
    explicit RawHttpServer(std::string raw) : raw_(std::move(raw)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("raw server cannot listen");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawHttpServer() {
        stopping_ = true;
        thread_.join();
        ::close(fd_);
    }
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    // A whole answer: status line, the headers given, and the body. With
    // `content_length` the header states that length (which may differ from
    // the body's); without it the body ends when the connection closes.
    static std::string response(int status, const std::string& body,
                                std::optional<std::size_t> content_length, std::string_view reason = "OK") {
        std::string head = fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n", status, reason);
        if (content_length) {
            head += fmt::format("Content-Length: {}\r\n", *content_length);
        }
        return head + "\r\n" + body;
    }

    std::string base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        while (!stopping_) {
            pollfd waiting{fd_, POLLIN, 0};
            if (::poll(&waiting, 1, 50) <= 0) {
                continue;
            }
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t got = ::recv(client, buffer, sizeof(buffer), 0);
                if (got <= 0) {
                    break;
                }
                request.append(buffer, static_cast<std::size_t>(got));
            }
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request.substr(0, request.find("\r\n")));
            }
            std::size_t sent = 0;
            while (sent < raw_.size()) {
                ssize_t n = ::send(client, raw_.data() + sent, raw_.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(client, SHUT_WR);
            ::close(client);
        }
    }

    std::string raw_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;  // guards requests_
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace orvane::test
