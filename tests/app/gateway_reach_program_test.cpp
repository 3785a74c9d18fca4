// The real program without a gateway at its address, and then with one:
// the chat says so once, her reader keeps the message due, and the message
// is answered once a gateway starts there, without a restart.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>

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

TEST(GatewayReachProgram, WithNoGatewayTheChatSaysSoAndTheMessageIsAnsweredOnceOneStarts) {
    const fs::path binary = orvane_binary();
    if (const std::string why = program_unavailable(binary); !why.empty()) {
        GTEST_SKIP() << why;
    }
    TempDir home;
    prepare_program_home(home.path());
    const fs::path data = home.path() / ".local/share/com.orvane.app";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    auto open_store = [&] {
        platform::FileKeyStore keys(home.path() / ".config/com.orvane.app/keystore");
        auto store = storage::Store::open(storage::Store::db_path_in(data), keys);
        EXPECT_TRUE(store) << store.error().display();
        return store ? *store : nullptr;
    };
    const std::string persona(character::builtin_persona_entries().front().id);
    {
        auto store = open_store();
        ASSERT_TRUE(store);
        const std::int64_t now = util::now_secs();
        test::add_message(*store, persona, "user", "今天好累啊，你在干嘛", now - 60);
        ASSERT_TRUE(store->plans().upsert_schedule_day(persona, util::local_date_string(now),
                                                       {storage::new_planned_intent(0, "在家待着")}));
    }
    const int port = closed_loopback_port();
    const std::string address = "http://127.0.0.1:" + std::to_string(port);
    const fs::path script = home.path() / "watch.js";
    std::ofstream(script) << kWatchNotice;
    Child program(binary,
                  program_environment(home.path(), {"GATEWAY_BASE_URL=" + address, "ORVANE_DEBUG=1",
                                                    "ORVANE_DEBUG_PAGE_SCRIPT=" + script.string()}),
                  home.path() / "program.out", home.path() / "work");
    ASSERT_TRUE(program.wait_for_output("[app] set-up finished", 15s)) << program.output();
    ASSERT_TRUE(program.wait_for_output("[read] " + persona + " 本轮结束：gateway_unreachable", 60s))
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
    ASSERT_TRUE(program.wait_for_output("[read] " + persona + " 本轮结束：delivered", 120s))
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
    for (const auto& message : test::assistant_messages(*store, persona)) {
        said.push_back(message.content);
    }
    EXPECT_EQ(said, (std::vector<std::string>{"刚下班呢", "你也辛苦啦，早点歇着"}));
}

}  // namespace
}  // namespace orvane::test
