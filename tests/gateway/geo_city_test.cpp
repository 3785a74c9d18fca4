#include "gateway/geo_city.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "gateway/weather.h"
#include "storage/store_meta.h"
#include "support/captured_log.h"
#include "support/fake_gateway.h"
#include "support/temp_store.h"

namespace orvane::gateway {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeGateway;
using test::FakeReply;

using Parser = std::optional<std::string> (*)(std::string_view);

TEST(StripCitySuffix, TrimsAndDropsOneTrailingCityMark) {
    const struct {
        std::string_view text;
        std::string_view stripped;
    } cases[] = {
        {" 成都市 ", "成都"}, {"北京", "北京"}, {"市", "市"}, {" 市\t", "市"}, {"市市", "市"}, {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip_city_suffix(c.text), c.stripped) << c.text;
    }
}

TEST(IpCityParsers, ReadTheCityOutOfEachSourcesAnswer) {
    const struct {
        Parser parse;
        std::string body;
        std::optional<std::string> city;
    } cases[] = {
        // Source 1: "key : value" lines.
        {parse_ip_colon_lines, "地址 : 中国 广东 深圳", "深圳"},
        {parse_ip_colon_lines, "地址 : 中国 北京 北京市", "北京"},
        {parse_ip_colon_lines, "IP\t: 1.2.3.4\r\n地址\t: 中国  浙江  杭州\r\n运营商\t: 电信\r\n", "杭州"},
        {parse_ip_colon_lines, "数据二 : 中国 湖南 长沙 | 电信", "长沙"},
        {parse_ip_colon_lines, "数据三 : 美国 | 中国 上海", std::nullopt},
        {parse_ip_colon_lines, "运营商 : 中国 电信\nURL : 中国 深圳", std::nullopt},
        {parse_ip_colon_lines, "地址 中国 广东 深圳", std::nullopt},
        {parse_ip_colon_lines, "地址 : 中国 广东省", std::nullopt},
        {parse_ip_colon_lines, "地址 : 中国 Shenzhen", std::nullopt},
        {parse_ip_colon_lines, "地址 : 中国 湖北 Wuhan市", "湖北"},
        {parse_ip_colon_lines, "地址 : 美国\n数据二 : 中国 四川 成都市", "成都"},
        {parse_ip_colon_lines, "", std::nullopt},
        // Source 2: text after "来自于：", the network operator last.
        {parse_ip_from_marker, "当前 IP：1.2.3.4  来自于：中国 浙江 杭州  电信\n", "杭州"},
        {parse_ip_from_marker, "当前 IP：1.2.3.4  来自于：中国 上海 上海市 联通", "上海"},
        {parse_ip_from_marker, "来自于：中国 北京 电信 来自于：中国 上海 联通", "北京"},
        {parse_ip_from_marker, "来自于：美国 加利福尼亚 洛杉矶 电信", std::nullopt},
        {parse_ip_from_marker, "来自于：中国", std::nullopt},
        {parse_ip_from_marker, "来自于：中国 广东省 电信", std::nullopt},
        {parse_ip_from_marker, "当前 IP：1.2.3.4 中国 浙江 杭州 电信", std::nullopt},
        {parse_ip_from_marker, "来自于：中国 Zhejiang Hangzhou 电信", std::nullopt},
        // Source 3: JSON.
        {parse_ip_json, R"({"status":"success","country":"中国","city":"  成都市 "})", "成都"},
        {parse_ip_json, R"({"status":"success","country":"中国","city":"南京"})", "南京"},
        {parse_ip_json, R"({"status":"success","country":"日本","city":"东京"})", std::nullopt},
        {parse_ip_json, R"({"status":"fail","country":"中国","city":"南京"})", std::nullopt},
        {parse_ip_json, R"({"status":"success","country":"中国","city":"  "})", std::nullopt},
        {parse_ip_json, R"({"status":"success","country":"中国","city":"Chengdu"})", std::nullopt},
        {parse_ip_json, R"({"status":"success","country":"中国","city":12})", std::nullopt},
        {parse_ip_json, R"({"status":"success","country":"中国"})", std::nullopt},
        {parse_ip_json, R"(["success","中国","南京"])", std::nullopt},
        {parse_ip_json, "南京", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.parse(c.body), c.city) << c.body;
    }
}

TEST(ProxyExit, IsReportedOnlyWhenBothFirstCitiesDiffer) {
    using Cities = std::vector<std::string>;
    const struct {
        Cities direct;
        Cities proxied;
        bool noted;
    } cases[] = {
        {{"深圳"}, {"上海"}, true},
        {{"深圳", "上海"}, {"深圳", "北京"}, false},
        {{}, {"上海"}, false},
        {{"深圳"}, {}, false},
    };
    for (const auto& c : cases) {
        test::CapturedLog log;
        note_proxy_exit(c.direct, c.proxied);
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), c.noted ? 1u : 0u) << log.text();
        if (c.noted) {
            EXPECT_EQ(lines[0].level, spdlog::level::info);
            EXPECT_EQ(lines[0].text, "[geo] 直连=深圳 ≠ 代理出口=上海 → 判定代理生效，采纳直连结果");
        }
    }
}

// Three fake lookup sources and the store that a pass writes to.
class GeoPassTest : public ::testing::Test {
protected:
    using Answers = std::array<std::optional<std::string>, 3>;  // none: the source fails

    test::TempStore store_;
    FakeGateway colon_lines_;
    FakeGateway from_marker_;
    FakeGateway json_;
    GeoSources sources_{colon_lines_.base_url(), from_marker_.base_url(), json_.base_url()};
    std::optional<std::string> pending_;

    void answer(const Answers& cities) {
        auto reply = [](const std::optional<std::string>& city, std::string body) {
            return city ? FakeReply::text(std::move(body), 200, "text/plain; charset=utf-8")
                        : FakeReply::text("busy", 500, "text/plain");
        };
        const std::string first = cities[0].value_or("");
        const std::string second = cities[1].value_or("");
        const std::string third = cities[2].value_or("");
        colon_lines_.on(
            "/", reply(cities[0], "IP\t: 1.2.3.4\n地址\t: 中国  广东  " + first + "\n运营商\t: 电信\n"));
        from_marker_.on("/", reply(cities[1], "当前 IP：1.2.3.4  来自于：中国 广东 " + second + "  电信\n"));
        json_.on("/json/",
                 reply(cities[2],
                       json{{"status", "success"}, {"country", "中国"}, {"city", third + "市"}}.dump()));
    }

    std::optional<std::string> pass(const Answers& cities) {
        answer(cities);
        run_geo_city_pass(store_.store(), sources_, pending_);
        return store_.store().meta().get_meta(kUserCityKey);
    }
};

TEST_F(GeoPassTest, StoresACityThatTwoSourcesNameOrTwoPassesInARowPutOnTop) {
    using Pass = std::pair<Answers, std::optional<std::string>>;  // answers, "user_city" after the pass
    const std::optional<std::string> none;
    const struct {
        const char* name;
        std::optional<std::string> stored_before;
        std::vector<Pass> passes;
    } cases[] = {
        {"three agree", none, {{{"深圳", "深圳", "深圳"}, "深圳"}}},
        {"two of three", none, {{{"杭州", "上海", "杭州"}, "杭州"}}},
        {"two agree against the stored city", "北京", {{{none, "杭州", "杭州"}, "杭州"}}},
        {"one source, confirmed by the next pass",
         none,
         {{{"上海", none, none}, none}, {{none, "上海", none}, "上海"}}},
        {"a tie goes to the first source and needs confirmation",
         none,
         {{{"杭州", "上海", "南京"}, none}, {{"杭州", "上海", "南京"}, "杭州"}}},
        {"a pass without answers drops the candidate",
         none,
         {{{"上海", none, none}, none},
          {{none, none, none}, none},
          {{"上海", none, none}, none},
          {{"上海", none, none}, "上海"}}},
        {"the stored city winning drops the candidate",
         "北京",
         {{{"上海", none, none}, "北京"}, {{"北京", none, none}, "北京"}, {{"上海", none, none}, "北京"}}},
        {"another candidate replaces the first",
         none,
         {{{"上海", none, none}, none}, {{"南京", none, none}, none}, {{"南京", none, none}, "南京"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pending_.reset();
        ASSERT_TRUE(store_.store().meta().delete_meta(kUserCityKey));
        if (c.stored_before) {
            ASSERT_TRUE(store_.store().meta().set_meta(kUserCityKey, *c.stored_before));
        }
        for (std::size_t i = 0; i < c.passes.size(); ++i) {
            EXPECT_EQ(pass(c.passes[i].first), c.passes[i].second) << "pass " << i + 1;
        }
    }
}

TEST_F(GeoPassTest, AsksEachSourceDirectAndThroughTheProxyAsCurl) {
    test::CapturedLog log;

    EXPECT_EQ(pass({"深圳", "深圳", "深圳"}), "深圳");

    for (const FakeGateway* source : {&colon_lines_, &from_marker_, &json_}) {
        auto sent = source->requests();
        ASSERT_EQ(sent.size(), 2u) << "once direct, once with the system's proxy settings";
        for (const auto& request : sent) {
            EXPECT_EQ(request.method, "GET");
            EXPECT_EQ(request.path, source == &json_ ? "/json/" : "/");
            EXPECT_EQ(request.header("user-agent").value_or(""), "curl/8.4.0");
        }
    }
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_EQ(lines[0].level, spdlog::level::info);
    EXPECT_EQ(lines[0].text, R"([geo] 用户城市更新: 无 -> 深圳（results=["深圳", "深圳", "深圳"]）)");
}

TEST_F(GeoPassTest, LogsTheCandidateTheUpdateAndThePassWithoutAnswers) {
    ASSERT_TRUE(store_.store().meta().set_meta(kUserCityKey, "北京"));
    test::CapturedLog log;

    pass({"上海", std::nullopt, std::nullopt});
    EXPECT_EQ(pending_, "上海");
    pass({std::nullopt, "上海", std::nullopt});
    EXPECT_EQ(pending_, std::nullopt);
    pass({std::nullopt, std::nullopt, std::nullopt});

    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u) << log.text();
    EXPECT_EQ(lines[0].level, spdlog::level::info);
    EXPECT_EQ(lines[0].text, R"([geo] 城市候选 上海 证据不足（results=["上海"]），暂不采纳)");
    EXPECT_EQ(lines[1].level, spdlog::level::info);
    EXPECT_EQ(lines[1].text, R"([geo] 用户城市更新: 北京 -> 上海（results=["上海"]）)");
    EXPECT_EQ(lines[2].level, spdlog::level::warn);
    EXPECT_EQ(lines[2].text, "[geo] IP 归属地全部拉取失败，保留原值，下轮重试");
    EXPECT_EQ(store_.store().meta().get_meta(kUserCityKey), "上海") << "failures never clear the stored city";
}

TEST_F(GeoPassTest, TheThreadStopsDuringItsFirstWaitWithoutAskingAnything) {
    answer({"深圳", "深圳", "深圳"});
    auto thread = spawn_geo_city_thread(store_.shared(), sources_);
    ASSERT_TRUE(thread.has_value()) << thread.error();

    thread->reset();  // returns at once: the first pass is 15 s away

    EXPECT_EQ(colon_lines_.request_count() + from_marker_.request_count() + json_.request_count(), 0u);
}

TEST(OutsideServiceOverrides, SendTheLookupsToOneLocalBase) {
    // Unset: the public services.
    ::unsetenv(kIpCityBaseUrlVariable);
    ::unsetenv(kWeatherBaseUrlVariable);
    EXPECT_EQ(geo_sources_from_environment().colon_lines_base, GeoSources{}.colon_lines_base);
    EXPECT_EQ(weather_base_url(), kWeatherBaseUrl);
    ::setenv(kWeatherBaseUrlVariable, "  http://127.0.0.1:1/// ", 1);
    EXPECT_EQ(weather_base_url(), "http://127.0.0.1:1");
    ::setenv(kWeatherBaseUrlVariable, "  ", 1);
    EXPECT_EQ(weather_base_url(), kWeatherBaseUrl) << "blank counts as unset";
    ::unsetenv(kWeatherBaseUrlVariable);

    // Set: each source under its own path of the one server.
    test::TempStore store;
    FakeGateway fake;
    fake.on("/cip.cc/", FakeReply::text("地址\t: 中国  浙江  杭州\n", 200, "text/plain; charset=utf-8"));
    fake.on("/myip.ipip.net/",
            FakeReply::text("来自于：中国 浙江 杭州  电信\n", 200, "text/plain; charset=utf-8"));
    fake.on("/ip-api.com/json/",
            FakeReply::json({{"status", "success"}, {"country", "中国"}, {"city", "杭州"}}));
    ::setenv(kIpCityBaseUrlVariable, (fake.base_url() + "/").c_str(), 1);
    std::optional<std::string> pending;
    run_geo_city_pass(store.store(), geo_sources_from_environment(), pending);
    ::unsetenv(kIpCityBaseUrlVariable);
    EXPECT_EQ(store.store().meta().get_meta(kUserCityKey), "杭州");
    EXPECT_EQ(fake.requests_to("/cip.cc/").size(), 2u);
    EXPECT_EQ(fake.requests_to("/myip.ipip.net/").size(), 2u);
    EXPECT_EQ(fake.requests_to("/ip-api.com/json/").size(), 2u);
    EXPECT_EQ(fake.request_count(), 6u);
}

TEST(ResolveUserCity, PrefersTheLockThenTheFoundCityThenTheDefault) {
    const struct {
        std::optional<std::string> lock;
        std::optional<std::string> city;
        std::string expected;
    } cases[] = {
        {std::nullopt, std::nullopt, " 默认城 "},
        {"  ", "苏州", "苏州"},
        {std::nullopt, " 苏州\n", "苏州"},
        {" 杭州 ", "苏州", "杭州"},
        {"", "  ", " 默认城 "},
    };
    test::TempStore temp;
    storage::Store& store = temp.store();
    for (const auto& c : cases) {
        for (auto [key, value] : {std::pair(kUserCityLockKey, c.lock), std::pair(kUserCityKey, c.city)}) {
            ASSERT_TRUE(value ? store.meta().set_meta(key, *value) : store.meta().delete_meta(key));
        }
        EXPECT_EQ(resolve_user_city(store, " 默认城 "), c.expected) << c.expected;
    }
}

}  // namespace
}  // namespace orvane::gateway
