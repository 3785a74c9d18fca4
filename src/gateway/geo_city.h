#pragma once
// The user's city, found from the public IP address. A background thread asks
// three public IP-lookup sources every six hours, takes a vote over the cities
// they name and stores the winner in meta "user_city" only when two sources
// agree or the same city already won the pass before. Readers go through
// resolve_user_city, where a manual "user_city_lock" wins.
//
// Threading: resolve_user_city, strip_city_suffix, the parsers and
// fetch_ip_city may run on any thread. run_geo_city_pass is called by the one
// "geo-city" thread (or by a test); it touches shared state only through the
// Store. Ownership: the GeoCityThread handle owns its thread and stops and
// joins it when destroyed; the thread shares ownership of the Store.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "storage/store.h"
#include "util/http_client.h"
#include "util/result.h"

namespace orvane::gateway {

inline constexpr std::string_view kUserCityKey = "user_city";
inline constexpr std::string_view kUserCityLockKey = "user_city_lock";

// Where the lookups go, in the order they are asked; base addresses without a
// trailing "/". Tests point them at local servers.
struct GeoSources {
    std::string colon_lines_base = "https://www.cip.cc";     // "/": lines "key : value"
    std::string from_marker_base = "https://myip.ipip.net";  // "/": text with "来自于："
    std::string json_base = "http://ip-api.com";             // "/json/?lang=zh-CN&fields=status,city,country"
};

// Trimmed; one trailing "市" removed when something is left before it.
std::string strip_city_suffix(std::string_view text);

// The city of each source's answer; none when the answer names no plain
// Chinese city name (at most 8 ideographs, not "中国", not a province).
std::optional<std::string> parse_ip_colon_lines(std::string_view body);
std::optional<std::string> parse_ip_from_marker(std::string_view body);
std::optional<std::string> parse_ip_json(std::string_view body);

// Asks the sources in order (5 s each) and returns the city of each source
// that named one, in source order. A failed source is skipped silently; a stop
// request ends the walk early.
std::vector<std::string> fetch_ip_city(util::HttpClient& client, util::HttpProxy proxy,
                                       const GeoSources& sources, std::stop_token stop = {});

// Logs when the lookups through the system's proxy name another city first
// than the direct ones (the proxy's exit is somewhere else).
void note_proxy_exit(const std::vector<std::string>& direct, const std::vector<std::string>& proxied);

// One pass: the direct lookups decide, the proxied ones are only compared.
// `pending` is the candidate that won the previous pass on a single vote; the
// pass reads and updates it. A stop request abandons the pass undecided.
void run_geo_city_pass(storage::Store& store, const GeoSources& sources, std::optional<std::string>& pending,
                       std::stop_token stop = {});

// meta "user_city_lock" trimmed when not blank, else meta "user_city" trimmed
// when not blank, else the default unchanged.
std::string resolve_user_city(storage::Store& store, std::string_view default_city);

class GeoCityThread;

// Starts the "geo-city" thread; the error text when it cannot be started.
util::Result<std::unique_ptr<GeoCityThread>, std::string> spawn_geo_city_thread(
    std::shared_ptr<storage::Store> store, GeoSources sources = {});

// The running "geo-city" thread: first pass 15 s after the start, then one
// every 6 hours. Its sleeps end at once on a stop request.
class GeoCityThread {
public:
    ~GeoCityThread();  // stop()
    GeoCityThread(const GeoCityThread&) = delete;
    GeoCityThread& operator=(const GeoCityThread&) = delete;

    // Asks the thread to stop and joins it; a pass under way ends after its
    // current request.
    void stop();

private:
    friend util::Result<std::unique_ptr<GeoCityThread>, std::string> spawn_geo_city_thread(
        std::shared_ptr<storage::Store> store, GeoSources sources);
    GeoCityThread() = default;

    void run(std::stop_token stop, storage::Store& store, const GeoSources& sources);
    // False when a stop request ended the sleep.
    bool sleep_for(std::stop_token stop, std::chrono::seconds duration);

    std::mutex sleep_mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;  // last: joined before the members it uses go away
};

}  // namespace orvane::gateway
