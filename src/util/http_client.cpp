#include "util/http_client.h"
#include "util/result.h"

#include <curl/curl.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include <fmt/core.h>

#include "util/private_files.h"
#include "util/textutil.h"

namespace orvane::util {

namespace {

constexpr long kConnectTimeoutMs = 10'000;
constexpr long kTotalTimeoutMs = 120'000;
// Idle handles kept for reuse; each one holds its own live connections.
constexpr std::size_t kMaxIdleHandles = 16;

bool ascii_iequal(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

bool header_name_is_valid(std::string_view name) {
    if (name.empty() || header_text_is_unsafe(name)) {
        return false;
    }
    return std::ranges::none_of(name, [](char c) { return c == ':' || c == ' ' || c == '\t'; });
}

// Loopback never goes through a proxy, whatever the environment says.
std::string no_proxy_list() {
    std::string list = "127.0.0.1,localhost,::1";
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
            list += ',';
            list += value;
            break;
        }
    }
    return list;
}

struct BodySink {
    std::string* body;
    const HttpChunkObserver* observer;
    CURL* handle;
    std::optional<std::size_t> limit;
    std::optional<int> file;
    std::uint64_t received = 0;
    bool head_seen = false;
    bool exceeded = false;
    bool status_refused = false;  // a file download whose answer is not 2xx
    std::optional<std::error_code> write_error;
};

std::optional<std::uint64_t> announced_length(CURL* handle) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
        return static_cast<std::uint64_t>(length);
    }
    return std::nullopt;
}

// Returning anything but the chunk's length makes curl end the transfer.
size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t bytes = size * count;
    const std::optional<std::uint64_t> total = announced_length(sink->handle);
    if (!sink->head_seen) {
        sink->head_seen = true;
        if (sink->file) {
            long status = 0;
            curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
            if (status < 200 || status > 299) {
                sink->status_refused = true;
                return 0;
            }
        }
        if (sink->limit && total && *total > *sink->limit) {
            sink->exceeded = true;
            return 0;
        }
    }
    if (sink->limit && sink->received + bytes > *sink->limit) {
        sink->exceeded = true;
        return 0;
    }
    if (sink->file) {
        if (auto written = write_all_bytes(*sink->file, {data, bytes}); !written) {
            sink->write_error = written.error();
            return 0;
        }
    } else {
        sink->body->append(data, bytes);
    }
    sink->received += bytes;
    if (*sink->observer) {
        (*sink->observer)(bytes, total);
    }
    return bytes;
}

size_t write_header(char* data, size_t size, size_t count, void* user) {
    auto* headers = static_cast<HttpHeaders*>(user);
    std::string_view line(data, size * count);
    // A new status line starts a new answer (after 100 Continue or a proxy's
    // CONNECT reply): only the final answer's headers are kept.
    if (line.starts_with("HTTP/")) {
        headers->clear();
        return size * count;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        headers->emplace_back(std::string(trim_ascii(line.substr(0, colon))),
                              std::string(trim_ascii(line.substr(colon + 1))));
    }
    return size * count;
}

HttpError::Kind error_kind(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return HttpError::Kind::Timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return HttpError::Kind::ConnectFailed;
        default:
            return HttpError::Kind::Transport;
    }
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

struct HttpClient::Impl {
    CURLSH* share = nullptr;
    // One lock per kind of shared data, as curl asks.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    std::mutex pool_mutex;
    std::vector<CURL*> idle;
    std::string no_proxy = no_proxy_list();
    std::atomic<bool> closed{false};

    CURL* acquire() {
        {
            std::lock_guard lock(pool_mutex);
            if (!idle.empty()) {
                CURL* handle = idle.back();
                idle.pop_back();
                return handle;
            }
        }
        return curl_easy_init();
    }

    void release(CURL* handle) {
        // reset keeps the handle's live connections, which is the point of the pool.
        curl_easy_reset(handle);
        std::lock_guard lock(pool_mutex);
        if (idle.size() < kMaxIdleHandles) {
            idle.push_back(handle);
            return;
        }
        curl_easy_cleanup(handle);
    }

    // curl calls it at least once a second while a transfer waits.
    static int check_closed(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<Impl*>(user)->closed.load() ? 1 : 0;
    }

    static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock_share(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
    }
};

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (ascii_iequal(key, name)) {
            return std::string_view(value);
        }
    }
    return std::nullopt;
}

bool header_text_is_unsafe(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
    static std::once_flag global_init;
    static CURLcode global_result = CURLE_OK;
    std::call_once(global_init, [] { global_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global_result != CURLE_OK) {
        throw std::runtime_error(fmt::format("curl_global_init: {}", curl_easy_strerror(global_result)));
    }
    impl_->share = curl_share_init();
    if (impl_->share == nullptr) {
        throw std::runtime_error("curl_share_init failed");
    }
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock_share);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_share);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() {
    for (CURL* handle : impl_->idle) {
        curl_easy_cleanup(handle);
    }
    if (impl_->share != nullptr) {
        curl_share_cleanup(impl_->share);
    }
}

void HttpClient::close() {
    impl_->closed.store(true);
}

util::Result<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) {
    if (impl_->closed.load()) {
        return std::unexpected(HttpError{HttpError::Kind::Transport, std::string(kClosedDetail)});
    }
    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    auto append = [&](const std::string& line) -> bool {
        curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
        if (next == nullptr) {
            return false;
        }
        (void)header_list.release();
        header_list.reset(next);
        return true;
    };
    for (const auto& [name, value] : request.headers) {
        if (!header_name_is_valid(name) || header_text_is_unsafe(value)) {
            return std::unexpected(
                HttpError{HttpError::Kind::Transport,
                          fmt::format("header {} refused: name or value holds CR, LF or NUL",
                                      header_text_is_unsafe(name) ? "?" : name)});
        }
        // curl drops "Name:" with an empty value; "Name;" sends it empty.
        if (!append(value.empty() ? name + ";" : name + ": " + value)) {
            return std::unexpected(HttpError{HttpError::Kind::Transport, "out of memory"});
        }
    }
    // The body goes out at once; no waiting for a 100 Continue.
    if (!append("Expect:")) {
        return std::unexpected(HttpError{HttpError::Kind::Transport, "out of memory"});
    }

    CURL* handle = impl_->acquire();
    if (handle == nullptr) {
        return std::unexpected(HttpError{HttpError::Kind::Transport, "curl_easy_init failed"});
    }
    struct Release {
        Impl* impl;
        CURL* handle;
        ~Release() { impl->release(handle); }
    } release{impl_.get(), handle};

    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    HttpResponse response;
    long connect_ms =
        request.timeouts.connect ? static_cast<long>(request.timeouts.connect->count()) : kConnectTimeoutMs;
    long total_ms =
        request.timeouts.total ? static_cast<long>(request.timeouts.total->count()) : kTotalTimeoutMs;

    curl_easy_setopt(handle, CURLOPT_SHARE, impl_->share);
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, total_ms);
    if (request.proxy == HttpProxy::None) {
        // An empty proxy overrides the environment's.
        curl_easy_setopt(handle, CURLOPT_PROXY, "");
    } else {
        curl_easy_setopt(handle, CURLOPT_NOPROXY, impl_->no_proxy.c_str());
    }
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer.data());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());
    BodySink sink{&response.body, &request.on_chunk, handle, request.max_body_bytes, request.body_file};
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    // Pooled handles keep options: the limit is set or cleared on every request.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT,
                     request.low_speed ? static_cast<long>(request.low_speed->bytes_per_second) : 0L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                     request.low_speed ? static_cast<long>(request.low_speed->duration.count()) : 0L);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &write_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &response.headers);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &Impl::check_closed);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, impl_.get());
    if (request.method == HttpMethod::Post) {
        // curl reads the body during perform, straight from the request.
        std::string_view body = request.body ? std::string_view(*request.body) : std::string_view("");
        // A POST never rides a kept-alive connection: curl silently re-sends a
        // request whose reused connection dies before the answer, and a chat or
        // image request must never reach the gateway twice.
        curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    } else {
        curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 0L);
        curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 0L);
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }

    CURLcode code = curl_easy_perform(handle);
    if (code == CURLE_ABORTED_BY_CALLBACK) {
        return std::unexpected(HttpError{HttpError::Kind::Transport, std::string(kClosedDetail)});
    }
    if (sink.exceeded) {
        return std::unexpected(HttpError{
            HttpError::Kind::TooLarge, fmt::format("answer longer than {} bytes", *request.max_body_bytes)});
    }
    if (sink.write_error) {
        return std::unexpected(HttpError{HttpError::Kind::WriteFailed, sink.write_error->message()});
    }
    if (code != CURLE_OK && !sink.status_refused) {
        std::string detail = curl_easy_strerror(code);
        if (error_buffer[0] != '\0') {
            detail = fmt::format("{}: {}", detail, trim_ascii(error_buffer.data()));
        }
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        HttpError error{error_kind(code), std::move(detail)};
        error.status = static_cast<int>(status);
        error.cut_short = code == CURLE_PARTIAL_FILE;
        if (status != 0) {
            error.headers = std::move(response.headers);
        }
        return std::unexpected(std::move(error));
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    return response;
}

HttpClient& shared_http_client() {
    // A build that throws is retried by the next caller; this one fails.
    // Never destroyed: detached threads may still be sending while the process exits.
    try {
        static HttpClient* client = new HttpClient();
        return *client;
    } catch (const std::exception& error) {
        throw std::runtime_error(fmt::format("共享 HTTP Client 构建失败: {}", error.what()));
    }
}

std::optional<std::string> http_body_text(const HttpResponse& response) {
    std::string charset;
    if (auto type = response.header("Content-Type")) {
        std::string_view rest = *type;
        while (!rest.empty()) {
            auto semicolon = rest.find(';');
            std::string_view part = trim_ascii(rest.substr(0, semicolon));
            rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
            if (part.size() > 8 && ascii_iequal(part.substr(0, 8), "charset=")) {
                std::string_view value = trim_ascii(part.substr(8));
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                    value = value.substr(1, value.size() - 2);
                }
                charset = value;
            }
        }
    }
    if (charset.empty() || ascii_iequal(charset, "utf-8") || ascii_iequal(charset, "utf8") ||
        ascii_iequal(charset, "us-ascii")) {
        return response.body;
    }
    iconv_t converter = iconv_open("UTF-8", charset.c_str());
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        return std::nullopt;
    }
    std::string out;
    std::string in = response.body;
    char* in_ptr = in.data();
    size_t in_left = in.size();
    std::array<char, 4096> chunk{};
    bool ok = true;
    while (in_left > 0) {
        char* out_ptr = chunk.data();
        size_t out_left = chunk.size();
        size_t rc = iconv(converter, &in_ptr, &in_left, &out_ptr, &out_left);
        out.append(chunk.data(), chunk.size() - out_left);
        if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
            ok = false;
            break;
        }
    }
    iconv_close(converter);
    if (!ok) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> base_url_from_environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    std::string_view text = trim_white_space(value);
    while (!text.empty() && text.back() == '/') {
        text.remove_suffix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    return std::string(text);
}

}  // namespace orvane::util
