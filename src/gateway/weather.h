#pragma once
// The current weather of one of the built-in cities, from a public forecast
// service, without ever making the caller wait for the network: a reading
// taken in the current half of today (local time) comes from memory; any
// other call starts a background fetch, at most one per city and half-day at
// a time, and answers nothing for now.
//
// Threading: fetch() and fetch_weather() may be called from any thread. Each
// fetch runs on a thread of its own named "weather-" plus the city; it takes
// the cache lock only to store and the in-flight lock only to release its
// key, never both at once. Ownership: a WeatherService owns its fetch threads
// and joins them, at the latest in its destructor; the process-wide one
// behind fetch_weather() lasts until exit.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::gateway {

inline constexpr std::string_view kWeatherBaseUrl = "https://api.open-meteo.com";
// Overrides the forecast service's base address (tests point it at a local fake).
inline constexpr const char* kWeatherBaseUrlVariable = "ORVANE_WEATHER_BASE_URL";

// kWeatherBaseUrlVariable when set and not blank (trailing "/" removed), else kWeatherBaseUrl.
std::string weather_base_url();

struct WeatherNow {
    std::string city;         // as looked up
    std::string description;  // weather_code_text of the code
    double temperature = 0;   // degrees Celsius, as the service gave it
    std::int32_t code = 0;    // WMO weather code
};

// The Chinese text of a WMO weather code; "天气不明" for codes not listed.
std::string_view weather_code_text(std::int32_t code);

// True when the local time of day at `t` is 12:00:00 or later.
bool is_afternoon_half(std::int64_t t);

class WeatherService {
public:
    // `base_url` without a trailing "/"; tests point it at a local server.
    explicit WeatherService(std::string base_url = std::string(kWeatherBaseUrl));
    ~WeatherService();  // waits for the fetches under way
    WeatherService(const WeatherService&) = delete;
    WeatherService& operator=(const WeatherService&) = delete;

    // The reading of the city (trimmed) taken today in the current half-day,
    // or none, having started a fetch when the city is built in and none runs
    // for it in this half-day.
    std::optional<WeatherNow> fetch(std::string_view city);

    // Blocks until no fetch of this service is running.
    void wait_idle();
    // Joins the threads of the fetches that have ended.
    void join_finished_fetches();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// fetch() of the process-wide service, created on first use with weather_base_url().
std::optional<WeatherNow> fetch_weather(std::string_view city);
// Waits for the process-wide service's fetches and joins their threads: for
// the end of the program, and for tests before what the fetches log into goes.
void wait_for_weather_fetches();

}  // namespace orvane::gateway
