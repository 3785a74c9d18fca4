#include "gateway/weather.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "support/captured_log.h"
#include "support/fake_gateway.h"
#include "support/scoped_tz.h"
#include "util/clock.h"

namespace orvane::gateway {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeGateway;
using test::FakeReply;

// Wall-clock time in Shanghai (UTC+8, no daylight saving).
std::int64_t shanghai(int day, int hour, int minute = 0, int second = 0) {
    return test::utc(2026, 3, day, hour, minute, second) - 8 * 3600;
}

json forecast(const json& temperature, const json& code) {
    return {{"current", {{"temperature_2m", temperature}, {"weather_code", code}, {"wind_speed_10m", 3.1}}}};
}

std::set<std::string> thread_names() {
    std::set<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    return names;
}

class WeatherTest : public ::testing::Test {
protected:
    test::ScopedTz tz_{"Asia/Shanghai"};
    util::ScopedNow now_{shanghai(5, 9)};
    test::CapturedLog log_;
    std::unique_ptr<FakeGateway> gateway_ = std::make_unique<FakeGateway>();
    // Last: waits for its fetches before the log and the server go.
    std::unique_ptr<WeatherService> service_ = std::make_unique<WeatherService>(gateway_->base_url());

    // Asks, lets the fetch it started finish, and asks again.
    std::optional<WeatherNow> fetch_settled(std::string_view city) {
        EXPECT_FALSE(service_->fetch(city).has_value()) << city;
        service_->wait_idle();
        return service_->fetch(city);
    }
};

TEST(WeatherCodeText, NamesTheWmoCodesAndNothingElse) {
    const struct {
        std::int32_t code;
        std::string_view text;
    } cases[] = {
        {0, "晴"},        {1, "大致晴朗"},  {2, "局部多云"},      {3, "阴"},       {48, "有雾"},
        {55, "毛毛雨"},   {56, "冻毛毛雨"}, {67, "冻雨"},         {77, "雪粒"},    {82, "暴雨"},
        {86, "强阵雪"},   {95, "雷阵雨"},   {99, "雷阵雨伴冰雹"}, {4, "天气不明"}, {100, "天气不明"},
        {-1, "天气不明"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(weather_code_text(c.code), c.text) << c.code;
    }
}

TEST(WeatherHalfDay, TurnsAtNoonLocalTime) {
    test::ScopedTz tz("Asia/Shanghai");
    EXPECT_FALSE(is_afternoon_half(shanghai(5, 0)));
    EXPECT_FALSE(is_afternoon_half(shanghai(5, 11, 59, 59)));
    EXPECT_TRUE(is_afternoon_half(shanghai(5, 12)));
    EXPECT_TRUE(is_afternoon_half(shanghai(5, 23, 59, 59)));
}

TEST_F(WeatherTest, BlankAndUnknownCitiesAskNothing) {
    gateway_->on("/v1/forecast", FakeReply::json(forecast(21.6, 2)));
    for (std::string_view city : {"", "  \t", "纽约", "上海市"}) {
        EXPECT_FALSE(service_->fetch(city).has_value()) << city;
    }
    service_->wait_idle();
    EXPECT_EQ(gateway_->request_count(), 0u);
}

TEST_F(WeatherTest, ATrimmedTableCityIsFetchedOnceAndThenServedFromMemory) {
    gateway_->on("/v1/forecast", FakeReply::json(forecast(21.6, 2)));

    auto reading = fetch_settled(" 北京 ");

    ASSERT_TRUE(reading.has_value()) << log_.text();
    EXPECT_EQ(reading->city, "北京");
    EXPECT_EQ(reading->description, "局部多云");
    EXPECT_DOUBLE_EQ(reading->temperature, 21.6);
    EXPECT_EQ(reading->code, 2);
    EXPECT_TRUE(service_->fetch("北京").has_value());
    auto sent = gateway_->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].header("user-agent").value_or(""), "orvane/0.1");
}

// 哈尔滨 also shows the thread name cut to Linux's 15 bytes at a character boundary.
TEST_F(WeatherTest, AFetchUnderWayIsNotStartedTwice) {
    gateway_->on("/v1/forecast", FakeReply::stalled(60s));

    EXPECT_FALSE(service_->fetch("哈尔滨").has_value());
    ASSERT_TRUE(gateway_->wait_for_requests(1, 10s));
    EXPECT_FALSE(service_->fetch("哈尔滨").has_value());
    EXPECT_TRUE(thread_names().contains("weather-哈尔"));

    gateway_.reset();  // ends the stalled answer
    service_->wait_idle();
    EXPECT_EQ(log_.lines_with("[weather] 哈尔滨 后台拉取失败，本窗口内暂不注入天气").size(), 1u)
        << log_.text();
}

TEST_F(WeatherTest, AReadingServesOnlyItsOwnHalfOfItsOwnDay) {
    const struct {
        std::int64_t stored_at;
        std::int64_t asked_at;
        bool reused;
    } cases[] = {
        {shanghai(5, 9), shanghai(5, 11, 59, 59), true},  {shanghai(5, 11, 59, 59), shanghai(5, 12), false},
        {shanghai(5, 12), shanghai(5, 23, 59, 59), true}, {shanghai(5, 23, 59, 59), shanghai(6, 0), false},
        {shanghai(5, 13), shanghai(6, 13), false},        {shanghai(5, 9), shanghai(6, 9), false},
    };
    gateway_->on("/v1/forecast", FakeReply::json(forecast(8, 61)));
    for (const auto& c : cases) {
        WeatherService service(gateway_->base_url());
        gateway_->clear_requests();
        now_.set(c.stored_at);
        ASSERT_FALSE(service.fetch("上海").has_value());
        service.wait_idle();

        now_.set(c.asked_at);
        auto reading = service.fetch("上海");
        service.wait_idle();

        EXPECT_EQ(reading.has_value(), c.reused) << c.stored_at << " -> " << c.asked_at;
        EXPECT_EQ(gateway_->request_count(), c.reused ? 1u : 2u) << c.stored_at << " -> " << c.asked_at;
    }
}

TEST_F(WeatherTest, OddAnswersGiveNoReadingOrTheUnknownDescription) {
    const struct {
        std::string body;
        std::optional<std::string> description;  // none: no reading
        double temperature = 0;
    } cases[] = {
        {forecast(5, 2.0).dump(), std::nullopt},
        {forecast(5, -1).dump(), std::nullopt},
        {forecast(5, "2").dump(), std::nullopt},
        {forecast("5", 2).dump(), std::nullopt},
        {forecast(nullptr, 2).dump(), std::nullopt},
        {R"({"current": {"weather_code": 2}})", std::nullopt},
        {R"({"current": [5, 2]})", std::nullopt},
        {R"({"hourly": {}})", std::nullopt},
        {"[]", std::nullopt},
        {forecast(5, 100).dump(), "天气不明", 5},
        {forecast(-3, 0).dump(), "晴", -3},
        {forecast(0.25, 96).dump(), "雷阵雨伴冰雹", 0.25},
    };
    for (const auto& c : cases) {
        WeatherService service(gateway_->base_url());
        gateway_->on("/v1/forecast", FakeReply::text(c.body, 200, "application/json"));
        ASSERT_FALSE(service.fetch("成都").has_value());
        service.wait_idle();
        auto reading = service.fetch("成都");
        service.wait_idle();
        ASSERT_EQ(reading.has_value(), c.description.has_value()) << c.body;
        if (reading) {
            EXPECT_EQ(reading->description, *c.description) << c.body;
            EXPECT_DOUBLE_EQ(reading->temperature, c.temperature) << c.body;
        }
    }
}

TEST_F(WeatherTest, AnAnswerThatIsNoJsonIsLoggedAsUnparsable) {
    gateway_->on("/v1/forecast", FakeReply::text("<html>busy</html>", 200, "text/html"));

    EXPECT_FALSE(service_->fetch("成都").has_value());
    service_->wait_idle();

    EXPECT_EQ(log_.lines_with("[weather] 成都 天气响应解析失败: ").size(), 1u) << log_.text();
}

TEST_F(WeatherTest, AServerErrorLogsTwoWarningsAndTheNextCallTriesAgain) {
    gateway_->on("/v1/forecast", FakeReply::json({{"error", "down"}}, 500));

    EXPECT_FALSE(service_->fetch("上海").has_value());
    service_->wait_idle();

    auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 2u) << log_.text();
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_EQ(lines[0].text, "[weather] 上海 天气 API 返回 500，跳过注入");
    EXPECT_EQ(lines[1].level, spdlog::level::warn);
    EXPECT_EQ(lines[1].text, "[weather] 上海 后台拉取失败，本窗口内暂不注入天气");

    gateway_->on("/v1/forecast", FakeReply::json(forecast(12, 3)));
    auto reading = fetch_settled("上海");
    ASSERT_TRUE(reading.has_value()) << log_.text();
    EXPECT_EQ(reading->description, "阴");
    EXPECT_EQ(gateway_->request_count(), 2u);
}

}  // namespace
}  // namespace orvane::gateway
