#include "gateway/weather.h"

#include <pthread.h>
#include <time.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "util/clock.h"
#include "util/http_client.h"
#include "util/local_dates.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::gateway {

namespace {

using namespace std::chrono_literals;

constexpr auto kFetchTimeout = 15s;
// Linux keeps this many bytes of a thread's name.
constexpr std::size_t kThreadNameBytes = 15;

struct City {
    std::string_view name;
    double latitude;
    double longitude;
};

constexpr std::array<City, 21> kCities{{
    {"绍兴", 30.00, 120.58}, {"苏州", 31.30, 120.62}, {"深圳", 22.54, 114.06},   {"太原", 37.87, 112.55},
    {"杭州", 30.27, 120.15}, {"厦门", 24.48, 118.09}, {"成都", 30.57, 104.07},   {"上海", 31.23, 121.47},
    {"北京", 39.90, 116.40}, {"青岛", 36.07, 120.38}, {"重庆", 29.56, 106.55},   {"广州", 23.13, 113.27},
    {"武汉", 30.59, 114.31}, {"长沙", 28.23, 112.94}, {"哈尔滨", 45.80, 126.53}, {"南京", 32.06, 118.80},
    {"昆明", 25.04, 102.71}, {"天津", 39.13, 117.20}, {"西安", 34.34, 108.94},   {"株洲", 27.83, 113.13},
    {"丽江", 26.87, 100.23},
}};

const City* find_city(std::string_view name) {
    for (const City& city : kCities) {
        if (city.name == name) {
            return &city;
        }
    }
    return nullptr;
}

// Cut at a character boundary, so a long city name still reads as a name.
void name_current_thread(std::string_view name) {
    std::size_t end = 0;
    for (std::size_t next = 0; next < name.size();) {
        util::utf8_next(name, next);
        if (next > kThreadNameBytes) {
            break;
        }
        end = next;
    }
    pthread_setname_np(pthread_self(), std::string(name.substr(0, end)).c_str());
}

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

// The reading in the answer's "current" object; none when a field is missing
// or of another type.
std::optional<WeatherNow> read_current(const std::string& city, const nlohmann::json& answer) {
    if (!answer.is_object()) {
        return std::nullopt;
    }
    auto current = answer.find("current");
    if (current == answer.end() || !current->is_object()) {
        return std::nullopt;
    }
    auto temperature = current->find("temperature_2m");
    auto code = current->find("weather_code");
    if (temperature == current->end() || !temperature->is_number() || code == current->end() ||
        !code->is_number_unsigned()) {
        return std::nullopt;
    }
    auto low_bits = static_cast<std::int32_t>(static_cast<std::uint32_t>(code->get<std::uint64_t>()));
    return WeatherNow{city, std::string(weather_code_text(low_bits)), temperature->get<double>(), low_bits};
}

std::optional<WeatherNow> request_reading(const std::string& base_url, const std::string& city,
                                          const City& place) {
    util::HttpRequest request;
    request.url = fmt::format(
        "{}/v1/forecast?latitude={:.4f}&longitude={:.4f}"
        "&current=temperature_2m,weather_code,wind_speed_10m,relative_humidity_2m",
        base_url, place.latitude, place.longitude);
    request.headers = {{"user-agent", "orvane/0.1"}};
    request.timeouts.total = kFetchTimeout;
    auto response = util::shared_http_client().send(request);
    if (!response) {
        const util::HttpError& error = response.error();
        if (error.status == 0) {
            spdlog::warn("[weather] {} 天气拉取失败: {}，跳过注入", city, error.detail);
        } else if (!is_success(error.status)) {
            spdlog::warn("[weather] {} 天气 API 返回 {}，跳过注入", city, error.status);
        } else {
            spdlog::warn("[weather] {} 天气响应读取失败: {}，跳过注入", city, error.detail);
        }
        return std::nullopt;
    }
    if (!is_success(response->status)) {
        spdlog::warn("[weather] {} 天气 API 返回 {}，跳过注入", city, response->status);
        return std::nullopt;
    }
    auto text = util::http_body_text(*response);
    if (!text) {
        spdlog::warn("[weather] {} 天气响应读取失败: {}，跳过注入", city,
                     "the declared charset cannot be read");
        return std::nullopt;
    }
    nlohmann::json answer;
    try {
        answer = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::parse_error& error) {
        spdlog::warn("[weather] {} 天气响应解析失败: {}，跳过注入", city, error.what());
        return std::nullopt;
    }
    return read_current(city, answer);
}

std::string in_flight_key(std::string_view city, bool afternoon) {
    return fmt::format("{}|{}", city, afternoon);
}

}  // namespace

struct WeatherService::State {
    struct Cached {
        WeatherNow reading;
        std::string date;  // local "%Y-%m-%d" when stored
        bool afternoon = false;
    };

    std::string base_url;

    std::mutex cache_mutex;  // guards cache
    std::map<std::string, Cached, std::less<>> cache;

    std::mutex in_flight_mutex;  // guards in_flight and fetchers
    std::condition_variable idle;
    std::set<std::string, std::less<>> in_flight;
    // Every fetch thread is joined: by the next fetch once it has finished,
    // at the latest by the service's destructor.
    struct Fetcher {
        std::string key;
        std::thread thread;
    };
    std::vector<Fetcher> fetchers;

    // Joins the fetchers whose key is released; call with in_flight_mutex
    // held. A finished thread only has its return left to run.
    void join_finished();

    void run_fetch(const std::string& city, bool afternoon, const City& place);
};

void WeatherService::State::join_finished() {
    std::erase_if(fetchers, [this](Fetcher& fetcher) {
        if (in_flight.contains(fetcher.key)) {
            return false;
        }
        fetcher.thread.join();
        return true;
    });
}

void WeatherService::State::run_fetch(const std::string& city, bool afternoon, const City& place) {
    name_current_thread("weather-" + city);
    std::optional<WeatherNow> reading = request_reading(base_url, city, place);
    if (reading) {
        std::int64_t stored_at = util::now_secs();
        std::lock_guard lock(cache_mutex);
        cache.insert_or_assign(city, Cached{std::move(*reading), util::local_date_string(stored_at),
                                            is_afternoon_half(stored_at)});
    } else {
        spdlog::warn("[weather] {} 后台拉取失败，本窗口内暂不注入天气", city);
    }
    // Last: once the key is gone the service may be destroyed.
    std::lock_guard lock(in_flight_mutex);
    in_flight.erase(in_flight_key(city, afternoon));
    if (in_flight.empty()) {
        idle.notify_all();
    }
}

std::string_view weather_code_text(std::int32_t code) {
    switch (code) {
        case 0:
            return "晴";
        case 1:
            return "大致晴朗";
        case 2:
            return "局部多云";
        case 3:
            return "阴";
        case 45:
        case 48:
            return "有雾";
        case 51:
        case 53:
        case 55:
            return "毛毛雨";
        case 56:
        case 57:
            return "冻毛毛雨";
        case 61:
            return "小雨";
        case 63:
            return "中雨";
        case 65:
            return "大雨";
        case 66:
        case 67:
            return "冻雨";
        case 71:
            return "小雪";
        case 73:
            return "中雪";
        case 75:
            return "大雪";
        case 77:
            return "雪粒";
        case 80:
            return "阵雨";
        case 81:
            return "强阵雨";
        case 82:
            return "暴雨";
        case 85:
            return "阵雪";
        case 86:
            return "强阵雪";
        case 95:
            return "雷阵雨";
        case 96:
        case 99:
            return "雷阵雨伴冰雹";
        default:
            return "天气不明";
    }
}

bool is_afternoon_half(std::int64_t t) {
    auto seconds = static_cast<std::time_t>(t);
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) {
        return false;
    }
    return local.tm_hour >= 12;
}

WeatherService::WeatherService(std::string base_url) : state_(std::make_shared<State>()) {
    state_->base_url = std::move(base_url);
}

WeatherService::~WeatherService() {
    wait_idle();
    std::lock_guard lock(state_->in_flight_mutex);
    state_->join_finished();
}

void WeatherService::join_finished_fetches() {
    std::lock_guard lock(state_->in_flight_mutex);
    state_->join_finished();
}

void WeatherService::wait_idle() {
    std::unique_lock lock(state_->in_flight_mutex);
    state_->idle.wait(lock, [this] { return state_->in_flight.empty(); });
}

std::optional<WeatherNow> WeatherService::fetch(std::string_view city_text) {
    std::string_view city = util::trim_white_space(city_text);
    if (city.empty()) {
        return std::nullopt;
    }
    const std::int64_t now = util::now_secs();
    const bool afternoon = is_afternoon_half(now);
    const std::string today = util::local_date_string(now);
    {
        std::lock_guard lock(state_->cache_mutex);
        auto cached = state_->cache.find(city);
        // A reading from another day is stale even in the same half-day.
        if (cached != state_->cache.end() && cached->second.afternoon == afternoon &&
            cached->second.date == today) {
            return cached->second.reading;
        }
    }
    const City* place = find_city(city);
    if (place == nullptr) {
        return std::nullopt;
    }
    std::string key = in_flight_key(city, afternoon);
    std::lock_guard lock(state_->in_flight_mutex);
    state_->join_finished();
    if (state_->in_flight.contains(key)) {
        return std::nullopt;
    }
    state_->in_flight.insert(key);
    try {
        // The destructor waits for the key and joins the thread.
        state_->fetchers.push_back(
            {key, std::thread([state = state_.get(), name = std::string(city), afternoon, place] {
                 state->run_fetch(name, afternoon, *place);
             })});
    } catch (const std::system_error& error) {
        spdlog::warn("[weather] {} 后台线程创建失败: {}", city, error.what());
        state_->in_flight.erase(key);
        if (state_->in_flight.empty()) {
            state_->idle.notify_all();
        }
    }
    return std::nullopt;
}

std::string weather_base_url() {
    return util::base_url_from_environment(kWeatherBaseUrlVariable).value_or(std::string(kWeatherBaseUrl));
}

namespace {
WeatherService& process_weather() {
    // Destroyed at exit after its fetches (bounded by the fetch time-out, and
    // cut short once the shared HTTP client is closed).
    static WeatherService service(weather_base_url());
    return service;
}
}  // namespace

std::optional<WeatherNow> fetch_weather(std::string_view city) {
    return process_weather().fetch(city);
}

void wait_for_weather_fetches() {
    process_weather().wait_idle();
    process_weather().join_finished_fetches();
}

}  // namespace orvane::gateway
