#include "gateway/gateway.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "platform/headless/memory_key_store.h"
#include "platform/headless/recording_event_sink.h"
#include "support/captured_log.h"
#include "support/fake_gateway.h"
#include "support/temp_dir.h"
#include "util/app_identity.h"
#include "util/clock.h"
#include "util/redact.h"

namespace orvane::gateway {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::FakeReply;
using Kind = GatewayError::Kind;

class GatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings_ = std::make_unique<storage::SettingsFile>(dir_.path());
        loader_ = std::make_unique<storage::DeviceTokenLoader>(*settings_, keys_);
        ctx_ = std::make_unique<GatewayContext>(*loader_, events_);
    }
    void store_token(std::string_view token) {
        ASSERT_TRUE(storage::device_token_slot(keys_)
                        .set(platform::SecretBytes(token.begin(), token.end()))
                        .has_value());
    }

    test::TempDir dir_{"orvane-gateway"};
    platform::MemoryKeyStore keys_;
    platform::RecordingEventSink events_;
    std::unique_ptr<storage::SettingsFile> settings_;
    std::unique_ptr<storage::DeviceTokenLoader> loader_;
    std::unique_ptr<GatewayContext> ctx_;
    test::FakeGateway gateway_;
    test::ScopedGatewayUrl url_{gateway_};
};

struct StatusCase {
    int status;
    std::string body;
    Kind kind;
    std::string text;
};

TEST_F(GatewayTest, MapsEveryErrorStatusToItsErrorAndUserText) {
    const std::vector<StatusCase> cases = {
        {401, R"({"error":"token revoked"})", Kind::Unauthorized, gateway_error_text({Kind::Unauthorized})},
        {403, R"({"error":"  此设备已停用  "})", Kind::Forbidden, "此设备已停用"},
        {403, R"({"error":"   "})", Kind::Forbidden, "这台设备已不能再使用服务"},
        {403, R"({"error":5})", Kind::Forbidden, "这台设备已不能再使用服务"},
        {426, R"({"download_url":" https://example.invalid/d "})", Kind::UpgradeRequired,
         "版本太旧，请下载新版本"},
        {426, R"({"error":"请先升级"})", Kind::UpgradeRequired, "请先升级"},
        {429, R"({"error":"  今天聊够啦  ","retry_after_day":true})", Kind::RateLimited, "今天聊够啦"},
        {429, R"({"retry_after_day":"true"})", Kind::RateLimited, "聊得太快啦，歇一会儿再试～"},
        {400, R"({"error":"缺少 text"})", Kind::Status, "缺少 text"},
        {404, "", Kind::Status, "请求有误（HTTP 404）"},
        {499, "<html>no</html>", Kind::Status, "请求有误（HTTP 499）"},
        {302, "", Kind::Status, "服务暂时不可用，稍后再试"},
        {500, R"({"error":"上游炸了"})", Kind::Status, "上游炸了"},
        {503, "", Kind::Status, "服务暂时不可用，稍后再试"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << " " << c.body);
        gateway_.once("/v1/chat", FakeReply::text(c.body, c.status, "application/json"));
        auto result = gateway_post(*ctx_, "/v1/chat", {{"kind", "chat"}});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, c.kind);
        EXPECT_EQ(gateway_error_text(result.error()), c.text);
        if (c.kind == Kind::Status) {
            EXPECT_EQ(result.error().code, c.status);
        }
    }
    EXPECT_EQ(gateway_error_text({Kind::Unauthorized}),
              "这台设备的服务凭证缺失或已失效，请重新安装或联系我们");
}

TEST_F(GatewayTest, ReadsTheExtraFieldsOfUpgradeAndRateLimit) {
    gateway_.once("/p", FakeReply::json({{"download_url", " https://example.invalid/d "}}, 426));
    gateway_.once("/p", FakeReply::json({{"retry_after_day", true}}, 429));
    gateway_.once("/p", FakeReply::json({{"retry_after_day", "yes"}}, 429));
    auto upgrade = gateway_post(*ctx_, "/p", nlohmann::json::object());
    EXPECT_EQ(upgrade.error().download_url, "https://example.invalid/d");
    EXPECT_EQ(gateway_error_text(upgrade.error()).find("example"), std::string::npos);
    auto day = gateway_post(*ctx_, "/p", nlohmann::json::object());
    EXPECT_TRUE(day.error().retry_after_day);
    EXPECT_TRUE(is_quota_exhausted(day.error()));
    auto not_bool = gateway_post(*ctx_, "/p", nlohmann::json::object());
    EXPECT_FALSE(not_bool.error().retry_after_day);
    EXPECT_FALSE(is_quota_exhausted(not_bool.error()));

    GatewayError unavailable{Kind::Status};
    unavailable.code = 503;
    EXPECT_TRUE(is_quota_exhausted(unavailable));
    unavailable.code = 502;
    EXPECT_FALSE(is_quota_exhausted(unavailable));
    EXPECT_EQ(gateway_error_text(unavailable), "服务暂时不可用（HTTP 502）") << "a Status without a message";
}

TEST_F(GatewayTest, SuccessIsAnyJsonValueAndOtherBodiesAreBadResponses) {
    gateway_.once("/v1/misc", FakeReply::text("null", 200, "application/json"));
    gateway_.once("/v1/misc", FakeReply::json({{"text", "好"}}, 201));
    gateway_.once("/v1/misc", FakeReply::text("<html>maintenance</html>", 200));
    gateway_.once("/v1/misc", FakeReply::text("", 200, "application/json"));
    test::CapturedLog log;

    auto null_answer = gateway_post(*ctx_, "/v1/misc", {{"kind", "recap"}});
    ASSERT_TRUE(null_answer.has_value());
    EXPECT_TRUE(null_answer->is_null());
    auto object = gateway_post(*ctx_, "/v1/misc", {{"kind", "recap"}});
    ASSERT_TRUE(object.has_value());
    EXPECT_EQ((*object)["text"], "好");

    auto html = gateway_post(*ctx_, "/v1/misc", {{"kind", "recap"}});
    ASSERT_FALSE(html.has_value());
    EXPECT_EQ(html.error().kind, Kind::BadResponse);
    EXPECT_EQ(html.error().body, "<html>maintenance</html>");
    EXPECT_EQ(gateway_error_text(html.error()), "服务响应异常，再试一次？");
    auto empty = gateway_post(*ctx_, "/v1/misc", {{"kind", "recap"}});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().kind, Kind::BadResponse);

    auto lines = log.lines_with("[gateway] /v1/misc 响应非 JSON: ");
    ASSERT_EQ(lines.size(), 2u) << log.text();
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_NE(lines[0].text.find("| body len=24 h="), std::string::npos) << lines[0].text;
    EXPECT_EQ(log.text().find("maintenance"), std::string::npos) << "bodies reach the log only redacted";
}

TEST_F(GatewayTest, LogsOneWarningPerFailureWithTheRedactedBody) {
    gateway_.once("/v1/chat", FakeReply::text("", 503, "application/json"));
    test::CapturedLog log;
    (void)gateway_post(*ctx_, "/v1/chat", nlohmann::json::object());
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_EQ(lines[0].text,
              "[gateway] /v1/chat HTTP 503 | 服务暂时不可用，稍后再试 | body len=0 h=84222325");
}

// A gateway's "error" often echoes the request; the user sees it, the log
// does not.
TEST_F(GatewayTest, AnErrorTextFromTheGatewayReachesTheLogOnlyRedacted) {
    const std::string echoed = "内容违规：我今天和小林吵架了";
    for (int status : {400, 403, 429, 502}) {
        SCOPED_TRACE(status);
        gateway_.once("/v1/chat", FakeReply::json({{"error", echoed}}, status));
        test::CapturedLog log;
        auto answer = gateway_post(*ctx_, "/v1/chat", nlohmann::json::object());
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(gateway_error_text(answer.error()), echoed) << "the user still reads it";
        EXPECT_EQ(gateway_error_log_text(answer.error()), util::redact_for_log(echoed));
        EXPECT_EQ(log.text().find("小林"), std::string::npos) << log.text();
        EXPECT_NE(log.text().find(util::redact_for_log(echoed)), std::string::npos) << log.text();
    }
    // Our own texts stay readable in the log.
    gateway_.once("/v1/chat", FakeReply::json({{"error", "  "}}, 403));
    auto answer = gateway_post(*ctx_, "/v1/chat", nlohmann::json::object());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(gateway_error_log_text(answer.error()), "这台设备已不能再使用服务");
}

TEST_F(GatewayTest, AnAnswerOverTheLimitIsRefusedAsABadResponse) {
    const std::string huge = std::string(10 * 1024 * 1024, 'a');
    gateway_.once("/v1/chat", FakeReply::json({{"content", huge}}));
    gateway_.once("/v1/tts", FakeReply::json({{"audio_b64", std::string(2 * 1024 * 1024, 'A')}}));
    test::CapturedLog log;
    auto answer = gateway_post(*ctx_, "/v1/chat", nlohmann::json::object());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, Kind::BadResponse);
    EXPECT_TRUE(answer.error().body.empty());
    auto warned = log.lines_with("[gateway] /v1/chat 响应超过 1048576 字节上限，已丢弃");
    ASSERT_EQ(warned.size(), 1u) << log.text();
    EXPECT_EQ(warned[0].level, spdlog::level::warn);
    // Speech and pictures come base64 and may be larger.
    EXPECT_TRUE(gateway_post(*ctx_, "/v1/tts", nlohmann::json::object(), kMaxMediaAnswerBytes).has_value());
}

TEST_F(GatewayTest, SendsTheCredentialAndVersionAndNothingElseOfItsOwn) {
    store_token("device-secret");
    gateway_.on("/v1/tts", FakeReply::json({{"ok", true}}));
    ASSERT_TRUE(gateway_post(*ctx_, "/v1/tts", {{"text", "hi"}, {"persona_id", "p"}}).has_value());

    auto sent = gateway_.requests_to("/v1/tts");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer device-secret");
    EXPECT_EQ(sent[0].header("X-App-Version"), std::string(kAppVersion));
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].body, R"({"persona_id":"p","text":"hi"})") << "compact, members in ascending order";
    // Beyond what HTTP itself needs, only our three headers go out.
    std::set<std::string> own;
    for (const auto& [name, value] : sent[0].headers) {
        if (name != "Host" && name != "Accept" && name != "Content-Length") {
            own.insert(name);
        }
    }
    EXPECT_EQ(own, (std::set<std::string>{"Authorization", "Content-Type", "X-App-Version"}));

    ASSERT_TRUE(storage::device_token_slot(keys_).remove().has_value());
    ASSERT_TRUE(gateway_post(*ctx_, "/v1/tts", {{"text", "hi"}}).has_value());
    auto without = gateway_.requests_to("/v1/tts").back();
    EXPECT_FALSE(without.has_header("Authorization")) << "no credential, no header";
    EXPECT_EQ(without.header("X-App-Version"), std::string(kAppVersion));
}

TEST_F(GatewayTest, AuthHeadersFollowTheCredentialInOrder) {
    EXPECT_EQ(auth_headers(*ctx_), (util::HttpHeaders{{"X-App-Version", std::string(kAppVersion)}}));
    store_token("t");
    EXPECT_EQ(auth_headers(*ctx_), (util::HttpHeaders{{"Authorization", "Bearer t"},
                                                      {"X-App-Version", std::string(kAppVersion)}}));
}

TEST_F(GatewayTest, RefusesACredentialThatWouldBreakTheHeader) {
    gateway_.on("/v1/chat", FakeReply::json({}));
    for (std::string token :
         {std::string("abc\r\nX-Evil: 1"), std::string("abc\n"), std::string("a\0c", 3)}) {
        ASSERT_TRUE(storage::device_token_slot(keys_)
                        .set(platform::SecretBytes(token.begin(), token.end()))
                        .has_value());
        test::CapturedLog log;
        auto result = gateway_post(*ctx_, "/v1/chat", nlohmann::json::object());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, Kind::Transport);
        EXPECT_FALSE(result.error().timeout);
        EXPECT_EQ(log.lines_with("[gateway] /v1/chat 请求失败（timeout=false）: ").size(), 1u) << log.text();
        EXPECT_EQ(log.text().find("abc"), std::string::npos);
    }
    EXPECT_EQ(gateway_.request_count(), 0u) << "nothing was sent";
}

TEST_F(GatewayTest, TheCredentialNeverTravelsOverPlainHttpToAnotherHost) {
    store_token("device-secret");
    {
        // TEST-NET-1: refused before any connection is tried.
        test::ScopedGatewayUrl remote("http://192.0.2.1:8400");
        test::CapturedLog log;
        auto result = gateway_post(*ctx_, "/v1/chat", nlohmann::json::object());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, Kind::Transport);
        EXPECT_EQ(gateway_error_text(result.error()), "连不上服务，检查一下网络再试");
        auto lines =
            log.lines_with("[gateway] /v1/chat 请求失败（timeout=false）: refused: the device credential");
        ASSERT_EQ(lines.size(), 1u) << log.text();
        EXPECT_NE(lines[0].text.find("192.0.2.1"), std::string::npos);
        EXPECT_EQ(log.text().find("device-secret"), std::string::npos);
    }
    // Loopback by name is allowed.
    gateway_.on("/v1/chat", FakeReply::json({}));
    test::ScopedGatewayUrl local("http://localhost:" + std::to_string(gateway_.port()) + "/");
    ASSERT_TRUE(gateway_post(*ctx_, "/v1/chat", nlohmann::json::object()).has_value());
    EXPECT_EQ(gateway_.requests().back().header("Authorization"), "Bearer device-secret");
}

TEST_F(GatewayTest, TellsATimeOutFromARefusedOrClosedConnection) {
    gateway_.on("/v1/slow", FakeReply::stalled(10s));
    gateway_.on("/v1/closed", FakeReply::closed());
    ctx_->timeouts.total = 300ms;
    test::CapturedLog log;

    auto slow = gateway_post(*ctx_, "/v1/slow", nlohmann::json::object());
    ASSERT_FALSE(slow.has_value());
    EXPECT_EQ(slow.error().kind, Kind::Transport);
    EXPECT_TRUE(slow.error().timeout);
    EXPECT_EQ(gateway_error_text(slow.error()), "服务响应超时，再试一次？");
    EXPECT_EQ(log.lines_with("[gateway] /v1/slow 请求失败（timeout=true）: ").size(), 1u) << log.text();

    auto closed = gateway_post(*ctx_, "/v1/closed", nlohmann::json::object());
    ASSERT_FALSE(closed.has_value());
    EXPECT_FALSE(closed.error().timeout);
    EXPECT_EQ(gateway_error_text(closed.error()), "连不上服务，检查一下网络再试");

    int dead_port = 0;
    {
        test::FakeGateway gone;
        dead_port = gone.port();
    }
    test::ScopedGatewayUrl dead("http://127.0.0.1:" + std::to_string(dead_port));
    auto refused = gateway_post(*ctx_, "/v1/chat", nlohmann::json::object());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Kind::Transport);
    EXPECT_FALSE(refused.error().timeout);
    EXPECT_FALSE(refused.error().detail.empty());
    EXPECT_EQ(gateway_error_text(refused.error()), "连不上服务，检查一下网络再试");
}

// No answer at all: one quiet notice an hour in the chat, naming the address
// without its credentials; the gateway's next answer, an error one too,
// takes it back and runs the hook once.
TEST_F(GatewayTest, NoAnswerIsToldOnceAnHourAndTheNextAnswerTakesItBack) {
    util::ScopedNow now(1'700'000'000);
    int hooks = 0;
    ctx_->set_on_reachable_again([&hooks] { ++hooks; });
    const int port = test::closed_loopback_port();
    const std::string shown = "http://127.0.0.1:" + std::to_string(port);
    auto notices = [this] { return events_.events(); };
    {
        test::ScopedGatewayUrl closed("http://me:secret@127.0.0.1:" + std::to_string(port) + "/?key=k");
        EXPECT_TRUE(is_unreachable(gateway_post(*ctx_, "/v1/chat", nlohmann::json::object()).error()));
        now.set(1'700'000'000 + 3'599);
        EXPECT_FALSE(gateway_post(*ctx_, "/v1/misc", nlohmann::json::object()).has_value());
    }
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_EQ(notices()[0].name, "app-notice");
    EXPECT_EQ(notices()[0].payload, (nlohmann::json{{"kind", "offline"},
                                                    {"id", "gateway-unreachable"},
                                                    {"text", unreachable_notice_text(shown)}}));
    const std::string text = notices()[0].payload["text"];
    EXPECT_TRUE(text.starts_with("连不上网关 " + shown + "：")) << text;
    EXPECT_NE(text.find("README"), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(hooks, 0);

    gateway_.on("/v1/chat", FakeReply::json({{"error", "busy"}}, 500));
    EXPECT_FALSE(is_unreachable(gateway_post(*ctx_, "/v1/chat", nlohmann::json::object()).error()));
    EXPECT_FALSE(gateway_post(*ctx_, "/v1/chat", nlohmann::json::object()).has_value());
    ASSERT_EQ(notices().size(), 2u);
    EXPECT_EQ(notices()[1].name, "app-notice-clear");
    EXPECT_EQ(notices()[1].payload, (nlohmann::json{{"id", "gateway-unreachable"}}));
    EXPECT_EQ(hooks, 1);

    // Down again within the hour: still unread-safe, but not told twice.
    test::ScopedGatewayUrl closed("http://127.0.0.1:" + std::to_string(port));
    EXPECT_FALSE(gateway_post(*ctx_, "/v1/chat", nlohmann::json::object()).has_value());
    EXPECT_EQ(notices().size(), 2u);
    now.set(1'700'000'000 + 3'600);
    EXPECT_FALSE(gateway_post(*ctx_, "/v1/chat", nlohmann::json::object()).has_value());
    EXPECT_EQ(notices().size(), 3u);
}

TEST_F(GatewayTest, QuotaGetAsksWithGetAndPassesTheAnswerOn) {
    gateway_.once("/v1/quota", FakeReply::json({{"remaining", 3}, {"limit", 100}}));
    gateway_.once("/v1/quota", FakeReply::json({{"error", "x"}}, 401));
    auto quota = quota_status(*ctx_);
    ASSERT_TRUE(quota.has_value());
    EXPECT_EQ(*quota, (nlohmann::json{{"limit", 100}, {"remaining", 3}}));
    auto sent = gateway_.requests_to("/v1/quota");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_TRUE(sent[0].body.empty());
    EXPECT_FALSE(sent[0].has_header("Content-Type"));

    auto failed = quota_status(*ctx_);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), gateway_error_text({Kind::Unauthorized}));
    EXPECT_TRUE(events_.events().empty()) << "quota_get sends no notice";
}

TEST_F(GatewayTest, QuotaNoticeReachesThePagesAtMostOncePerHour) {
    util::ScopedNow now(1'700'000'000);
    test::CapturedLog log;
    quota_notice(*ctx_);
    now.set(1'700'000'000 + 3'599);
    quota_notice(*ctx_);
    auto events = events_.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "app-notice");
    EXPECT_EQ(events[0].payload,
              (nlohmann::json{{"kind", "warn"}, {"text", "额度不足了，明天再来找她吧～"}}));
    auto lines = log.lines_with("[quota] 额度不足：已提示用户（1 小时内不重复）");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::info);

    now.set(1'700'000'000 + 3'600);
    quota_notice(*ctx_);
    EXPECT_EQ(events_.events().size(), 2u);

    // A page that cannot be reached does not stop the hour from counting.
    events_.fail_with("no page");
    now.set(1'700'000'000 + 7'200);
    quota_notice(*ctx_);
    events_.fail_with(std::nullopt);
    now.set(1'700'000'000 + 7'300);
    quota_notice(*ctx_);
    EXPECT_EQ(events_.events().size(), 2u);
}

TEST(GatewayBaseUrl, UsesTheTrimmedEnvironmentElseTheLocalGateway) {
    ASSERT_TRUE(kBuildGatewayUrl.empty()) << "tests expect a build without a gateway address";
    {
        test::ScopedGatewayUrl url("  https://gw.example.invalid//  ");
        EXPECT_EQ(gateway_base_url(), "https://gw.example.invalid//");
        EXPECT_EQ(join_gateway_url(gateway_base_url(), "/v1/chat"), "https://gw.example.invalid/v1/chat");
    }
    {
        test::ScopedGatewayUrl blank("   ");
        EXPECT_EQ(gateway_base_url(), "http://127.0.0.1:8400");
    }
    ::unsetenv("GATEWAY_BASE_URL");
    EXPECT_EQ(gateway_base_url(), "http://127.0.0.1:8400");
    EXPECT_EQ(join_gateway_url("http://h", "/v1/tts"), "http://h/v1/tts");
}

// Where a request goes for each form of address: below the address's own
// path, before its query; a fragment is never sent.
struct AddressCase {
    const char* name;
    std::string userinfo;  // before the host
    std::string rest;      // after the port
    std::string target;    // what the gateway sees asked for
};

class GatewayAddress : public GatewayTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(GatewayAddress, PutsThePathBeforeTheQuery) {
    const AddressCase& c = GetParam();
    const std::string host = "127.0.0.1:" + std::to_string(gateway_.port());
    const std::string base = "http://" + c.userinfo + host + c.rest;
    EXPECT_EQ(join_gateway_url(base, "/v1/chat"), "http://" + c.userinfo + host + c.target);
    test::ScopedGatewayUrl url(base);
    (void)gateway_post(*ctx_, "/v1/chat", {{"kind", "chat"}});  // unscripted: any answer will do
    const auto sent = gateway_.requests();
    ASSERT_EQ(sent.size(), 1u) << base;
    EXPECT_EQ(sent[0].target, c.target) << base;
    EXPECT_EQ(sent[0].has_header("Authorization"), !c.userinfo.empty()) << "the user and password still go";
    // What the chat and the log show of it: neither the query nor the password.
    const std::string shown = unreachable_notice_text(base);
    EXPECT_NE(shown.find("http://" + host), std::string::npos) << shown;
    EXPECT_EQ(shown.find("abc"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("pw"), std::string::npos) << shown;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GatewayAddress,
    ::testing::Values(AddressCase{"HostOnly", "", "", "/v1/chat"},
                      AddressCase{"TrailingSlashes", "", "//", "/v1/chat"},
                      AddressCase{"Path", "", "/gw", "/gw/v1/chat"},
                      AddressCase{"PathAndSlash", "", "/gw/", "/gw/v1/chat"},
                      AddressCase{"Query", "", "/gw?token=abc", "/gw/v1/chat?token=abc"},
                      AddressCase{"SlashAndQuery", "", "/gw/?token=abc&n=1", "/gw/v1/chat?token=abc&n=1"},
                      AddressCase{"QueryWithoutPath", "", "?token=abc", "/v1/chat?token=abc"},
                      AddressCase{"Fragment", "", "/gw#top", "/gw/v1/chat"},
                      AddressCase{"QueryAndFragment", "", "/gw/?token=abc#top", "/gw/v1/chat?token=abc"},
                      AddressCase{"FragmentBeforeAQuestionMark", "", "/gw#a?b", "/gw/v1/chat"},
                      AddressCase{"Userinfo", "me:pw@", "/gw?token=abc", "/gw/v1/chat?token=abc"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LlmOverrides, ModelIsTakenAsSetAndEffortTrimmed) {
    ::setenv("LLM_MODEL", "  big-model ", 1);
    ::setenv("LLM_REASONING_EFFORT", "  high  ", 1);
    LlmOverrides set = llm_overrides();
    EXPECT_EQ(set.model, "  big-model ");
    EXPECT_EQ(set.reasoning_effort, "high");

    ::setenv("LLM_REASONING_EFFORT", "   ", 1);
    ::setenv("LLM_MODEL", "\xff", 1);
    LlmOverrides odd = llm_overrides();
    EXPECT_EQ(odd.model, "") << "not valid Unicode counts as unset";
    EXPECT_EQ(odd.reasoning_effort, std::nullopt);

    ::unsetenv("LLM_MODEL");
    ::unsetenv("LLM_REASONING_EFFORT");
    LlmOverrides unset = llm_overrides();
    EXPECT_EQ(unset.model, "");
    EXPECT_EQ(unset.reasoning_effort, std::nullopt);
}

}  // namespace
}  // namespace orvane::gateway
