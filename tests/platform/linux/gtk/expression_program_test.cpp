// The real program's proactive message: the first pass hands her day to the
// expression pass, the fake gateway answers `express` with three lines, and
// the companion page, the store and the session's notification server see
// what a user would. With the shell tests, which run alone: whether the chat
// window is viewed depends on the display's focus, which other programs take.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/child_process.h"
#include "character/persona_catalogue.h"
#include "storage/records/messages.h"
#include "storage/store.h"
#include "storage/store_messages.h"
#include "support/fake_gateway.h"
#include "support/program_home.h"
#include "support/scoped_tz.h"
#include "support/session_notifications.h"
#include "support/temp_dir.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "support/x11_probe.h"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Collects the three "message" bubbles with their arrival times. With
// `leave_chat`, the user looks at the notes tab, so the chat is not viewed.
std::string bubble_script(bool leave_chat) {
    std::string script = R"js(
const until = async (done, what) => {
  for (let i = 0; i < 300; i++) { const v = done(); if (v) return v; await new Promise((r) => setTimeout(r, 100)); }
  throw new Error('timed out waiting for ' + what);
};
)js";
    if (leave_chat) {
        script += R"js(
const notes = await until(() => document.querySelector('.wx-rail-btn[title="纸条"]'), 'the notes tab');
notes.click();
)js";
    }
    script += R"js(
const got = [];
return await new Promise((resolve) => {
  window.__ORVANE__.listen('companion-say', (e) => {
    if (!e.payload || e.payload.kind !== 'message') return;
    got.push({ at: performance.now(), text: e.payload.text });
    if (got.length === 3) resolve(JSON.stringify(got));
  });
});
)js";
    return script;
}

struct ProgramRun {
    json bubbles;
    std::size_t stored = 0;
    std::string output;
};

// One start on a home where they have met and today is planned and greeted
// (so the first pass brings no start-up bubble, which is said, not sent), until the three
// bubbles arrived; then stops it and counts her stored messages.
ProgramRun run_program(const fs::path& binary, const std::string& zone, const std::string& text,
                       bool leave_chat, const std::function<void(Child&)>& before_stop) {
    TempDir home;
    fs::create_directories(home.path() / "run");
    fs::permissions(home.path() / "run", fs::perms::owner_all);
    fs::create_directories(home.path() / "work");
    const std::string persona(character::builtin_persona_entries().front().id);
    if (const std::string failure = seed_met_home(home.path(), {persona}); !failure.empty()) {
        ADD_FAILURE() << failure;
        return {};
    }
    const fs::path script = home.path() / "bubbles.js";
    std::ofstream(script) << bubble_script(leave_chat);
    FakeGateway gateway;
    const json express = {{"channel", "message"}, {"text", text}, {"reason", "想跟 TA 说说话"}};
    gateway.on("/v1/express",
               FakeReply::json(
                   {{"ok", true},
                    {"tool_calls",
                     json::array({{{"type", "function"},
                                   {"function", {{"name", "express"}, {"arguments", express.dump()}}}}})},
                    {"text", ""}}));
    ProgramRun run;
    Child program(
        binary,
        program_environment(home.path(), {"GATEWAY_BASE_URL=" + gateway.base_url(), "ORVANE_DEBUG=1",
                                          "ORVANE_DEBUG_PAGE_SCRIPT=" + script.string(), "TZ=" + zone}),
        home.path() / "program.out", home.path() / "work");
    constexpr std::string_view kResult = "[debug] 页面脚本结果: ";
    if (!program.wait_for_output(std::string(kResult), 90s)) {
        run.output = program.output();
        return run;
    }
    run.output = program.output();
    const std::size_t at = run.output.find(kResult) + kResult.size();
    const std::string logged = run.output.substr(at, run.output.find('\n', at) - at);
    const json result = json::parse(logged, nullptr, false);
    run.bubbles = result.is_string() ? json::parse(result.get<std::string>(), nullptr, false) : json();
    before_stop(program);
    program.signal(SIGTERM);
    EXPECT_TRUE(program.wait_for(15s)) << program.output();

    std::string failure;
    auto store = open_program_store(home.path(), failure);
    EXPECT_TRUE(store) << failure;
    if (store) {
        auto session = store->messages().current_session_id(persona);
        EXPECT_TRUE(session);
        if (session) {
            auto messages = store->messages().session_messages(*session);
            EXPECT_TRUE(messages);
            for (const auto& m : messages.value_or(std::vector<storage::StoredMessage>{})) {
                run.stored += m.role == "assistant" && m.channel == "wechat" ? 1 : 0;
            }
        }
    }
    return run;
}

// The program on the test session's display and bus, at a time when she is awake.
class ExpressionProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (binary_.empty()) {
            GTEST_SKIP() << "this build has no orvane program";
        }
        if (std::getenv("DISPLAY") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
            GTEST_SKIP() << "needs the test session (tests/support/in-test-session)";
        }
        tz_.emplace(zone_.c_str());
        ASSERT_EQ(notifications_.start(), "");
    }

    const fs::path binary_ = orvane_binary();
    const std::string zone_ = afternoon_zone();
    std::optional<ScopedTz> tz_;
    SessionNotifications notifications_;
    const std::string name_ = character::builtin_persona_list().front().name;
};

TEST_F(ExpressionProgram, AThreeLineMessageIsSaidAsThreeBubblesStoredAndNotifiedOnlyWhenTheChatIsNotViewed) {
    // Not viewed: once the last bubble is out, the notification.
    const ProgramRun away = run_program(
        binary_, zone_, "我到啦。\n你今天忙不忙？\n我先去画会儿画。", true,
        [&](Child&) { EXPECT_TRUE(notifications_.wait_for(name_ + "|", 10s)) << notifications_.seen(); });
    ASSERT_EQ(away.bubbles.size(), 3u) << away.output;
    // Paced 0.4 to 1 s apart. They are timed where the page receives them,
    // and a loaded machine may hold one back a little, so only roughly.
    const double first = away.bubbles[0]["at"].get<double>();
    const double last = away.bubbles[2]["at"].get<double>();
    EXPECT_GT(away.bubbles[1]["at"].get<double>(), first) << away.bubbles.dump();
    EXPECT_GE(last - first, 500) << away.bubbles.dump();
    EXPECT_LE(last - first, 4000) << away.bubbles.dump();
    EXPECT_EQ(away.bubbles[0]["text"], "我到啦。");
    EXPECT_EQ(away.stored, 3u) << away.output;
    std::this_thread::sleep_for(1s);  // a second notification would have come by now
    // Other programs of the test session may notify too: count this one's lines.
    const auto lines_of = [&](std::initializer_list<std::string_view> texts) {
        std::istringstream seen(notifications_.seen());
        std::size_t n = 0;
        for (std::string line; std::getline(seen, line);) {
            n += line.starts_with(name_ + "|") &&
                 std::any_of(texts.begin(), texts.end(),
                             [&](std::string_view t) { return line.find(t) != std::string::npos; });
        }
        return n;
    };
    EXPECT_EQ(lines_of({"我到啦", "你今天忙不忙", "我先去画会儿画"}), 1u) << notifications_.seen();

    // The chat window in front on the chat tab: the same message, no notification.
    // A notification would follow the last bubble within a second.
    const ProgramRun viewed = run_program(binary_, zone_, "又是我。\n刚才忘了说。\n晚点聊。", false,
                                          [](Child&) { std::this_thread::sleep_for(2s); });
    ASSERT_EQ(viewed.bubbles.size(), 3u) << viewed.output;
    EXPECT_EQ(viewed.stored, 3u) << viewed.output;
    EXPECT_EQ(lines_of({"又是我", "刚才忘了说", "晚点聊"}), 0u) << notifications_.seen();
}

TEST_F(ExpressionProgram, ActingOnHerMessagesNotificationOpensTheChatWindowWithTheKeysInItsMessageBox) {
    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    // Windows of other programs come and go: a vanished one is no failure.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const auto chat_of = [&](pid_t pid) -> Window {
        for (const auto& [id, title] : managed_windows_of(x, pid)) {
            if (title == name_) {
                return id;
            }
        }
        return 0;
    };
    const auto wait_until = [](const std::function<bool()>& done, std::chrono::milliseconds limit) {
        for (auto deadline = std::chrono::steady_clock::now() + limit; !done();) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    };

    const ProgramRun run =
        run_program(binary_, zone_, "在吗？\n想你了。\n回我一下嘛。", true, [&](Child& program) {
            ASSERT_TRUE(notifications_.wait_for(name_ + "|", 10s)) << notifications_.seen();
            std::optional<ReceivedNotification> hers;
            for (const auto& n : notifications_.received()) {
                hers = n.summary == name_ ? std::optional(n) : hers;
            }
            ASSERT_TRUE(hers);
            EXPECT_EQ(hers->actions, std::vector<std::string>{"default"});
            // The user has closed the chat window since.
            const Window before = chat_of(program.pid());
            ASSERT_NE(before, 0u) << program.output();
            request_close(x, before);
            ASSERT_TRUE(wait_until([&] { return chat_of(program.pid()) == 0; }, 10s));

            ASSERT_EQ(notifications_.invoke(hers->id, "default"), "");
            Window chat = 0;
            EXPECT_TRUE(wait_until([&] { return (chat = chat_of(program.pid())) != 0; }, 15s))
                << program.output();
            EXPECT_TRUE(wait_until([&] { return chat != 0 && active_window(x) == chat; }, 15s))
                << "the chat window is not in front";
            // Typed right away, the keys go into its message box: Enter sends them.
            type_line(x, "abcdef");
            EXPECT_TRUE(wait_until(
                [&] { return program.output().find("[chat] 用户消息 len=6 ") != std::string::npos; }, 10s))
                << "typed, not sent: " << program.output();
        });
    EXPECT_EQ(run.bubbles.size(), 3u) << run.output;
    XCloseDisplay(x);
}

}  // namespace
}  // namespace orvane::test
