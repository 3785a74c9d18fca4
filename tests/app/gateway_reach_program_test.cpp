// The real program without a gateway at its address, and then with one:
// the chat says so once, her reader keeps the message due, and the message
// is answered once a gateway starts there, without a restart.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "app/child_process.h"
#include "character/persona_catalogue.h"
#include "platform/posix/file_key_store.h"
#include "storage/records/day_plans.h"
#include "storage/store.h"
#include "storage/store_plans.h"
#include "support/fake_gateway.h"
#include "support/gateway_document.h"
#include "support/store_seed.h"
#include "util/clock.h"
#include "util/local_dates.h"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits in the chat page for the notice; resolves with what it saw. The
// gateway starts only after it: on a loaded machine the chat page may get
// ready only after the gateway has answered again and the notice has gone.
constexpr const char* kWatchNotice = R"(
// A notice sent before the page listened is lost; opening the chat asks for
// it again once the page has drawn, which a hidden chat never does.
await window.__ORVANE__.invoke('chat_window_ready', {}).catch(() => {});
const end = Date.now() + 120000;
for (;;) {
  const text = [...document.querySelectorAll('.wx-notice')].map((e) => e.textContent)
    .find((t) => t.includes('连不上网关'));
  if (text) return 'shown: ' + text;
  if (Date.now() > end) return 'no notice';
  await new Promise((r) => setTimeout(r, 200));
}
)";

// A home with the program's database holding today's plan and the user's
// message waiting for her.
class GatewayReachProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = program_unavailable(binary_); !why.empty()) {
            GTEST_SKIP() << why;
        }
        prepare_program_home(home_.path());
        fs::create_directories(data_);
        fs::permissions(data_, fs::perms::owner_all);
    }

    std::shared_ptr<storage::Store> open_store() {
        platform::FileKeyStore keys(home_.path() / ".config/com.orvane.app/keystore");
        auto store = storage::Store::open(storage::Store::db_path_in(data_), keys);
        EXPECT_TRUE(store) << store.error().display();
        return store ? *store : nullptr;
    }
    // `history` alternates user and her lines, an hour ago; `waiting` a minute ago.
    void seed(const std::string& waiting, const std::vector<std::string>& history = {}) {
        auto store = open_store();
        ASSERT_TRUE(store);
        const std::int64_t now = util::now_secs();
        for (std::size_t i = 0; i < history.size(); ++i) {
            test::add_message(*store, persona_, i % 2 ? "assistant" : "user", history[i],
                              now - 3600 + static_cast<std::int64_t>(i));
        }
        test::add_message(*store, persona_, "user", waiting, now - 60);
        ASSERT_TRUE(store->plans().upsert_schedule_day(persona_, util::local_date_string(now),
                                                       {storage::new_planned_intent(0, "在家待着")}));
    }
    // The program's environment with the gateway at `address` and `script`
    // run in its chat page.
    std::vector<std::string> environment(const std::string& address, const std::string& script,
                                         std::vector<std::string> extra = {}) {
        const fs::path file = home_.path() / "page_script.js";
        std::ofstream(file) << script;
        extra.insert(extra.end(), {"GATEWAY_BASE_URL=" + address, "ORVANE_DEBUG=1",
                                   "ORVANE_DEBUG_PAGE_SCRIPT=" + file.string()});
        return program_environment(home_.path(), extra);
    }

    const fs::path binary_ = orvane_binary();
    TempDir home_;
    const fs::path data_ = home_.path() / ".local/share/com.orvane.app";
    const std::string persona_{character::builtin_persona_entries().front().id};
};

// Run in every chat page the program opens. While the gateway answers, the
// page closes at once; a page opened after the gateway went silent looks
// for the notice for 8 s, without asking for it, then closes.
constexpr const char* kEachChatPage = R"(
const close = () => setTimeout(() => window.__ORVANE__.window.close().catch(() => {}), 0);
if (await window.__ORVANE__.invoke('quota_get', {}).then(() => true, () => false)) {
  close();
  return 'the gateway answers';
}
const end = Date.now() + 8000;
for (;;) {
  const text = [...document.querySelectorAll('.wx-notice')].map((e) => e.textContent)
    .find((t) => t.includes('连不上网关'));
  if (text || Date.now() > end) {
    close();
    return text ? 'shown: ' + text : 'no notice';
  }
  await new Promise((r) => setTimeout(r, 200));
}
)";

// The number of times the output holds `text`.
std::size_t occurrences(const std::string& output, std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) {
        ++count;
    }
    return count;
}

// The gateway answers at start, holding her read of a message; then it goes
// away, cutting that read off unanswered. A chat opened 0.1 s and 10 s after
// that first failure, and one closed and opened again, each show the notice.
TEST_F(GatewayReachProgram, AChatOpenedAfterTheFirstFailureShowsTheNotice) {
    // A long history, as a user has after a while: its page is still on its
    // way when a newly opened chat is told of the gateway.
    std::string long_line;
    for (int i = 0; i < 5000; ++i) {
        long_line += "今天也聊了好多";
    }
    seed("在吗", std::vector<std::string>(20, long_line));
    const int port = closed_loopback_port();
    auto gateway = std::make_unique<FakeGateway>(port);
    gateway->require_documented_requests();
    gateway->answer_from_document();
    gateway->on("/v1/chat", FakeReply::closed().after(600s));
    const std::vector<std::string> env = environment(
        "http://127.0.0.1:" + std::to_string(port), kEachChatPage, {"ORVANE_DEBUG_PAGE_SCRIPT_EVERY_PAGE=1"});
    Child program(binary_, env, home_.path() / "program.out", home_.path() / "work");
    constexpr std::string_view kResult = "[debug] 页面脚本结果: ";
    constexpr std::string_view kClosed = "[debug] 页面脚本所在的窗口已关闭";
    auto wait_for_count = [&](std::string_view text, std::size_t count, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (occurrences(program.output(), text) < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        return occurrences(program.output(), text) >= count;
    };
    // The results of the pages in the order they opened.
    auto results = [&] {
        std::vector<std::string> found;
        const std::string output = program.output();
        for (std::size_t at = output.find(kResult); at != std::string::npos;
             at = output.find(kResult, at + 1)) {
            const std::size_t from = at + kResult.size();
            found.push_back(output.substr(from, output.find('\n', from) - from));
        }
        return found;
    };
    auto open_chat = [&](const std::string& name) {
        Child second(binary_, env, home_.path() / (name + ".out"), home_.path() / "work",
                     {"--action=open_chat"});
        auto status = second.wait_for(15s);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << second.output();
    };

    ASSERT_TRUE(program.wait_for_output("[app] set-up finished", 15s)) << program.output();
    // The chat that opens at start finds the gateway answering and closes.
    ASSERT_TRUE(wait_for_count(kResult, 1, 90s)) << program.output();
    ASSERT_EQ(results()[0], R"("the gateway answers")") << program.output();
    ASSERT_TRUE(wait_for_count(kClosed, 1, 90s)) << program.output();
    const auto chat_asked = [&] { return !gateway->requests_to("/v1/chat").empty(); };
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         !chat_asked() && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(chat_asked()) << program.output();

    gateway.reset();
    constexpr std::string_view kFirstFailure = "[gateway] 网关无应答，已在聊天里提示";
    ASSERT_TRUE(wait_for_count(kFirstFailure, 1, 30s)) << program.output();
    const auto failed_at = std::chrono::steady_clock::now();
    const std::string shown = R"("shown: 连不上网关 http://127.0.0.1:)" + std::to_string(port) + "：";
    std::this_thread::sleep_until(failed_at + 100ms);
    open_chat("after_100ms");
    ASSERT_TRUE(wait_for_count(kResult, 2, 90s)) << program.output();
    EXPECT_TRUE(results()[1].starts_with(shown)) << "opened 0.1 s after: " << results()[1];
    ASSERT_TRUE(wait_for_count(kClosed, 2, 90s)) << program.output();

    std::this_thread::sleep_until(failed_at + 10s);
    open_chat("after_10s");
    ASSERT_TRUE(wait_for_count(kResult, 3, 90s)) << program.output();
    EXPECT_TRUE(results()[2].starts_with(shown)) << "opened 10 s after: " << results()[2];
    ASSERT_TRUE(wait_for_count(kClosed, 3, 90s)) << program.output();

    open_chat("again");
    ASSERT_TRUE(wait_for_count(kResult, 4, 90s)) << program.output();
    EXPECT_TRUE(results()[3].starts_with(shown)) << "closed and opened again: " << results()[3];
    EXPECT_EQ(occurrences(program.output(), kFirstFailure), 1u) << "said once; the pages were told the state";

    program.signal(SIGTERM);
    auto status = program.wait_for(15s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program.output();
}

TEST_F(GatewayReachProgram, WithNoGatewayTheChatSaysSoAndTheMessageIsAnsweredOnceOneStarts) {
    seed("今天好累啊，你在干嘛");
    const int port = closed_loopback_port();
    const std::string address = "http://127.0.0.1:" + std::to_string(port);
    Child program(binary_, environment(address, kWatchNotice), home_.path() / "program.out",
                  home_.path() / "work");
    ASSERT_TRUE(program.wait_for_output("[app] set-up finished", 15s)) << program.output();
    ASSERT_TRUE(program.wait_for_output("[read] " + persona_ + " 本轮结束：gateway_unreachable", 60s))
        << program.output();
    EXPECT_NE(program.output().find("[gateway] 网关无应答，已在聊天里提示（1 小时内不重复）: " + address),
              std::string::npos)
        << program.output();
    EXPECT_EQ(program.output().find("已执行"), std::string::npos) << "nothing is given up";
    ASSERT_TRUE(program.wait_for_output("[debug] 页面脚本结果: ", 150s)) << program.output();
    EXPECT_NE(program.output().find(R"([debug] 页面脚本结果: "shown: 连不上网关 )" + address + "："),
              std::string::npos)
        << program.output();

    FakeGateway gateway(port);
    gateway.require_documented_requests();
    gateway.answer_from_document();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(program.wait_for_output("[read] " + persona_ + " 本轮结束：delivered", 120s))
        << program.output();
    const auto answered_after = std::chrono::steady_clock::now() - started;
    EXPECT_NE(program.output().find("[gateway] 网关恢复应答"), std::string::npos) << program.output();
    program.signal(SIGTERM);
    auto status = program.wait_for(15s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program.output();
    // The read's back-off starts at a minute; the machine may be slow.
    RecordProperty(
        "answered_after_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(answered_after).count()));

    auto store = open_store();
    ASSERT_TRUE(store);
    std::vector<std::string> said;
    for (const auto& message : test::assistant_messages(*store, persona_)) {
        said.push_back(message.content);
    }
    EXPECT_EQ(said, (std::vector<std::string>{"刚下班呢", "你也辛苦啦，早点歇着"}));
}

}  // namespace
}  // namespace orvane::test
