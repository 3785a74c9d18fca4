#include "gateway/geo_city.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "storage/store_meta.h"
#include "util/result.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::gateway {

namespace {

using namespace std::chrono_literals;

constexpr auto kLookupTimeout = 5s;
constexpr auto kFirstPassDelay = 15s;
constexpr auto kPassInterval = 21'600s;  // 6 hours
constexpr std::size_t kMaxCityChars = 8;
constexpr std::string_view kCitySuffix = "市";
constexpr std::string_view kFromMarker = "来自于：";

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = std::string_view::npos;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t here = pos;
        bool blank = util::is_white_space(util::utf8_next(text, pos));
        if (blank && start != std::string_view::npos) {
            words.push_back(text.substr(start, here - start));
            start = std::string_view::npos;
        } else if (!blank && start == std::string_view::npos) {
            start = here;
        }
    }
    if (start != std::string_view::npos) {
        words.push_back(text.substr(start));
    }
    return words;
}

// A bare Chinese city name: ideographs only, short, neither the country nor
// a province.
bool is_plain_city_name(std::string_view text) {
    std::string_view name = util::trim_white_space(text);
    if (name.empty() || name == "中国" || name.ends_with("省") ||
        util::utf8_char_count(name) > kMaxCityChars) {
        return false;
    }
    for (std::size_t pos = 0; pos < name.size();) {
        char32_t c = util::utf8_next(name, pos);
        if (c < 0x4E00 || c > 0x9FFF) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> plain_city(std::string_view candidate) {
    if (!is_plain_city_name(candidate)) {
        return std::nullopt;
    }
    return std::string(util::trim_white_space(candidate));
}

// The last word ending in "市", without it; none when there is no such word
// or it is no plain name once the suffix is gone.
std::optional<std::string> last_city_word(const std::vector<std::string_view>& words) {
    for (auto word = words.rbegin(); word != words.rend(); ++word) {
        if (word->ends_with(kCitySuffix)) {
            return plain_city(strip_city_suffix(*word));
        }
    }
    return std::nullopt;
}

struct Source {
    std::string url;
    std::optional<std::string> (*parse)(std::string_view body);
};

struct Vote {
    std::string city;
    std::size_t votes = 0;
};

// The most named city, the earliest named on a tie.
std::optional<Vote> count_votes(const std::vector<std::string>& cities) {
    std::vector<Vote> tallies;
    for (const std::string& city : cities) {
        auto tally = std::ranges::find(tallies, city, &Vote::city);
        if (tally == tallies.end()) {
            tallies.push_back(Vote{city, 1});
        } else {
            ++tally->votes;
        }
    }
    std::optional<Vote> winner;
    for (Vote& tally : tallies) {
        if (!winner || tally.votes > winner->votes) {
            winner = std::move(tally);
        }
    }
    return winner;
}

}  // namespace

GeoSources geo_sources_from_environment() {
    auto base = util::base_url_from_environment(kIpCityBaseUrlVariable);
    if (!base) {
        return GeoSources{};
    }
    return GeoSources{*base + "/cip.cc", *base + "/myip.ipip.net", *base + "/ip-api.com"};
}

std::string strip_city_suffix(std::string_view text) {
    std::string_view name = util::trim_white_space(text);
    if (name.ends_with(kCitySuffix) && name.size() > kCitySuffix.size()) {
        name.remove_suffix(kCitySuffix.size());
    }
    return std::string(name);
}

std::optional<std::string> parse_ip_colon_lines(std::string_view body) {
    while (!body.empty()) {
        std::size_t end = body.find('\n');
        std::string_view line = body.substr(0, end);
        body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        std::string_view key = line.substr(0, colon);
        if (!contains(key, "数据") && !contains(key, "地址")) {
            continue;
        }
        std::string_view place = line.substr(colon + 1);
        place = place.substr(0, place.find('|'));
        if (!contains(place, "中国")) {
            continue;
        }
        auto words = split_words(place);
        if (auto city = last_city_word(words)) {
            return city;
        }
        for (auto word = words.rbegin(); word != words.rend(); ++word) {
            if (auto city = plain_city(*word)) {
                return city;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> parse_ip_from_marker(std::string_view body) {
    std::size_t marker = body.find(kFromMarker);
    if (marker == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view place = body.substr(marker + kFromMarker.size());
    place = place.substr(0, place.find(kFromMarker));
    if (!contains(place, "中国")) {
        return std::nullopt;
    }
    auto words = split_words(place);
    if (auto city = last_city_word(words)) {
        return city;
    }
    // The last word is the network operator.
    if (words.size() >= 2) {
        return plain_city(strip_city_suffix(words[words.size() - 2]));
    }
    return std::nullopt;
}

std::optional<std::string> parse_ip_json(std::string_view body) {
    auto answer = nlohmann::json::parse(body, nullptr, false);
    if (!answer.is_object()) {
        return std::nullopt;
    }
    auto is_text = [&answer](const char* key, std::string_view want) {
        auto field = answer.find(key);
        return field != answer.end() && field->is_string() && field->get_ref<const std::string&>() == want;
    };
    if (!is_text("status", "success") || !is_text("country", "中国")) {
        return std::nullopt;
    }
    auto city = answer.find("city");
    if (city == answer.end() || !city->is_string()) {
        return std::nullopt;
    }
    return plain_city(strip_city_suffix(city->get_ref<const std::string&>()));
}

std::vector<std::string> fetch_ip_city(util::HttpClient& client, util::HttpProxy proxy,
                                       const GeoSources& sources, std::stop_token stop) {
    const Source order[] = {
        {sources.colon_lines_base + "/", &parse_ip_colon_lines},
        {sources.from_marker_base + "/", &parse_ip_from_marker},
        {sources.json_base + "/json/?lang=zh-CN&fields=status,city,country", &parse_ip_json},
    };
    std::vector<std::string> cities;
    for (const Source& source : order) {
        if (stop.stop_requested()) {
            break;
        }
        util::HttpRequest request;
        request.url = source.url;
        request.headers = {{"user-agent", "curl/8.4.0"}};
        request.timeouts.total = kLookupTimeout;
        request.proxy = proxy;
        auto response = client.send(request);
        if (!response || response->status < 200 || response->status > 299) {
            continue;
        }
        auto text = util::http_body_text(*response);
        if (!text) {
            continue;
        }
        if (auto city = source.parse(*text)) {
            cities.push_back(std::move(*city));
        }
    }
    return cities;
}

void note_proxy_exit(const std::vector<std::string>& direct, const std::vector<std::string>& proxied) {
    if (!direct.empty() && !proxied.empty() && direct.front() != proxied.front()) {
        spdlog::info("[geo] 直连={} ≠ 代理出口={} → 判定代理生效，采纳直连结果", direct.front(),
                     proxied.front());
    }
}

void run_geo_city_pass(storage::Store& store, const GeoSources& sources, std::optional<std::string>& pending,
                       std::stop_token stop) {
    util::HttpClient& client = util::shared_http_client();
    std::vector<std::string> direct = fetch_ip_city(client, util::HttpProxy::None, sources, stop);
    std::vector<std::string> proxied = fetch_ip_city(client, util::HttpProxy::FromEnvironment, sources, stop);
    if (stop.stop_requested()) {
        return;
    }
    note_proxy_exit(direct, proxied);

    std::optional<std::string> stored = store.meta().get_meta(kUserCityKey);
    std::optional<Vote> winner = count_votes(direct);
    if (!winner) {
        spdlog::warn("[geo] IP 归属地全部拉取失败，保留原值，下轮重试");
        pending.reset();
        return;
    }
    if (stored == winner->city) {
        pending.reset();
        return;
    }
    if (winner->votes >= 2 || pending == winner->city) {
        spdlog::info("[geo] 用户城市更新: {} -> {}（results={}）", stored.value_or("无"), winner->city,
                     direct);
        util::warn_if_failed(store.meta().set_meta(kUserCityKey, winner->city), "[geo] 用户城市没存上");
        pending.reset();
        return;
    }
    spdlog::info("[geo] 城市候选 {} 证据不足（results={}），暂不采纳", winner->city, direct);
    pending = winner->city;
}

std::string resolve_user_city(storage::Store& store, std::string_view default_city) {
    for (std::string_view key : {kUserCityLockKey, kUserCityKey}) {
        if (auto value = store.meta().get_meta(key)) {
            std::string_view city = util::trim_white_space(*value);
            if (!city.empty()) {
                return std::string(city);
            }
        }
    }
    return std::string(default_city);
}

util::Result<std::unique_ptr<GeoCityThread>, std::string> spawn_geo_city_thread(
    std::shared_ptr<storage::Store> store, GeoSources sources) {
    std::unique_ptr<GeoCityThread> handle(new GeoCityThread());
    try {
        handle->thread_ =
            std::jthread([owner = handle.get(), store = std::move(store), sources = std::move(sources)](
                             std::stop_token stop) { owner->run(stop, *store, sources); });
    } catch (const std::system_error& error) {
        return std::unexpected(std::string(error.what()));
    }
    return handle;
}

GeoCityThread::~GeoCityThread() {
    stop();
}

void GeoCityThread::stop() {
    thread_.request_stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool GeoCityThread::sleep_for(std::stop_token stop, std::chrono::seconds duration) {
    std::unique_lock lock(sleep_mutex_);
    wake_.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

void GeoCityThread::run(std::stop_token stop, storage::Store& store, const GeoSources& sources) {
    pthread_setname_np(pthread_self(), "geo-city");
    // Carried from pass to pass only; a restart starts without one.
    std::optional<std::string> pending;
    if (!sleep_for(stop, kFirstPassDelay)) {
        return;
    }
    do {
        run_geo_city_pass(store, sources, pending, stop);
    } while (sleep_for(stop, kPassInterval));
}

}  // namespace orvane::gateway
