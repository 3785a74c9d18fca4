// The real program: one instance per user, and the recovery self-test mode.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/child_process.h"
#include "character/persona_catalogue.h"
#include "platform/posix/file_key_store.h"
#include "storage/db_files.h"
#include "storage/raw_connection.h"
#include "storage/records/day_plans.h"
#include "storage/records/messages.h"
#include "storage/store.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "storage/store_plans.h"
#include "support/fake_gateway.h"
#include "support/private_keyring.h"
#include "support/store_seed.h"
#include "util/clock.h"
#include "util/local_dates.h"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeGateway;
using test::FakeReply;

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        binary_ = orvane_binary();
        if (binary_.empty()) {
            GTEST_SKIP() << "this build has no orvane program";
        }
        fs::create_directories(home_.path() / "run");
        fs::permissions(home_.path() / "run", fs::perms::owner_all);
        fs::create_directories(home_.path() / "work");
    }

    std::vector<std::string> environment(std::vector<std::string> extra = {}) const {
        return program_environment(home_.path(), extra);
    }

    // A second start hands over to `first` and exits 0. How fast is no matter
    // for a test: a loaded machine may take seconds to start a program at all.
    void expect_hand_over(Child& first) {
        Child second(binary_, environment(), home_.path() / "second.out", home_.path() / "work");
        auto status = second.wait_for(15s);
        ASSERT_TRUE(status) << "the second start still runs";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << second.output();
        EXPECT_TRUE(first.wait_for_output("[app] second launch handed over", 5s)) << first.output();
    }

    // SIGTERM, and the program ends within `limit` with exit code 0.
    static void stop_cleanly(Child& program, std::chrono::milliseconds limit) {
        program.signal(SIGTERM);
        auto status = program.wait_for(limit);
        ASSERT_TRUE(status) << program.output();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program.output();
    }

    fs::path data_dir() const { return home_.path() / ".local/share/com.orvane.app"; }
    // The program's database as the program opens it, for seeding and checking.
    std::shared_ptr<storage::Store> open_store() const {
        fs::create_directories(data_dir());
        fs::permissions(data_dir(), fs::perms::owner_all);
        platform::FileKeyStore keys(home_.path() / ".config/com.orvane.app/keystore");
        auto store = storage::Store::open(storage::Store::db_path_in(data_dir()), keys);
        EXPECT_TRUE(store) << store.error().display();
        return store ? *store : nullptr;
    }

    // A message of the first persona's waiting for her, her day planned, so the
    // start-up read answers it without waiting for the planner.
    std::string seed_unread_message() {
        const std::string persona(character::builtin_persona_entries().front().id);
        auto store = open_store();
        EXPECT_TRUE(store);
        if (store) {
            const std::int64_t now = util::now_secs();
            test::add_message(*store, persona, "user", "今天好累啊，你在干嘛", now - 60);
            EXPECT_TRUE(store->plans().upsert_schedule_day(persona, util::local_date_string(now),
                                                           {storage::new_planned_intent(0, "在家待着")}));
        }
        return persona;
    }

    fs::path key_item() const {
        return home_.path() / ".config/com.orvane.app/keystore/com.orvane.app.memory.db#memory-db";
    }

    // A page script that asks for a factory reset while there is history.
    fs::path reset_script() const {
        const fs::path script = home_.path() / "reset.js";
        std::ofstream(script) << R"js(
const history = await window.__ORVANE__.invoke('get_history', {personaId: null});
if (history.total > 0) {
  window.__ORVANE__.invoke('factory_reset', {});
  return 'reset';
}
return 'fresh';
)js";
        return script;
    }

    // A message of the persona's, a picture and a voice clip; the key the
    // reset is to replace.
    std::string seed_what_a_reset_clears(const std::string& persona) {
        if (auto store = open_store()) {
            test::add_message(*store, persona, "user", "记住我", util::now_secs() - 60);
        }
        fs::create_directories(data_dir() / "images");
        std::ofstream(data_dir() / "images" / "a.png") << "png";
        fs::create_directories(data_dir() / "voice");
        std::ofstream(data_dir() / "voice" / "1.wav") << "wav";
        return read_file(key_item());
    }

    // What a finished reset leaves: no marker, no pictures, a new key, and a
    // fresh encrypted database without her messages.
    void expect_reset_done(const std::string& old_key, const std::string& persona) {
        const fs::path db = storage::Store::db_path_in(data_dir());
        EXPECT_FALSE(storage::factory_reset_marker_exists(db));
        EXPECT_FALSE(fs::exists(data_dir() / "images"));
        EXPECT_FALSE(fs::exists(data_dir() / "voice"));
        EXPECT_EQ(storage::db_file_state(db), storage::DbFileState::Encrypted);
        const std::string new_key = read_file(key_item());
        EXPECT_EQ(new_key.size(), 32u);
        EXPECT_NE(new_key, old_key);
        auto store = open_store();
        ASSERT_TRUE(store);
        EXPECT_EQ(*store->messages().count_wechat_messages(persona), 0);
    }

    static std::vector<std::string> her_words(storage::Store& store, const std::string& persona) {
        std::vector<std::string> said;
        auto session = store.messages().current_session_id(persona);
        auto messages = store.messages().session_messages(session.value_or(0));
        EXPECT_TRUE(session && messages);
        for (const auto& message : messages.value_or(std::vector<storage::StoredMessage>{})) {
            if (message.role == "assistant") {
                said.push_back(message.content);
            }
        }
        return said;
    }

    fs::path binary_;
    TempDir home_;
};

TEST_F(Program, SecondStartHandsOverAndExits) {
    Child first(binary_, environment(), home_.path() / "first.out", home_.path() / "work");
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(first.wait_for_output("[app] set-up finished", 10s)) << first.output();

    expect_hand_over(first);
    // The second start opened nothing, not even the log: the start-up lines
    // in the file are the first instance's alone.
    std::string file_log = read_file(home_.path() / ".local/state/com.orvane.app/logs/Orvane.log");
    const std::string start_line = "[update] 后台更新任务已启动";
    ASSERT_NE(file_log.find(start_line), std::string::npos) << file_log;
    EXPECT_EQ(file_log.find(start_line), file_log.rfind(start_line)) << file_log;

    ASSERT_NO_FATAL_FAILURE(stop_cleanly(first, 5s));
    EXPECT_FALSE(fs::exists(home_.path() / "run" / "com.orvane.app.sock"));

    // With the first gone, the next start is the first instance again.
    Child third(binary_, environment(), home_.path() / "third.out", home_.path() / "work");
    EXPECT_TRUE(third.wait_for_output("[app] set-up finished", 10s)) << third.output();
}

// The launcher's actions reach the running program through the same hand-over;
// with nothing running, "quit" starts nothing.
TEST_F(Program, TheLaunchersQuitActionEndsTheRunningProgram) {
    Child first(binary_, environment(), home_.path() / "first.out", home_.path() / "work");
    ASSERT_TRUE(first.wait_for_output("[app] set-up finished", 10s)) << first.output();
    const std::string menu = read_file(home_.path() / ".local/share/applications/com.orvane.app.desktop");
    EXPECT_NE(menu.find("\nActions=open_chat;show_companion;quit;\n"), std::string::npos) << menu;
    EXPECT_NE(menu.find("\n[Desktop Action quit]\nName=退出\nExec="), std::string::npos) << menu;

    Child quit(binary_, environment(), home_.path() / "quit.out", home_.path() / "work", {"--action=quit"});
    auto quit_status = quit.wait_for(15s);
    ASSERT_TRUE(quit_status);
    EXPECT_TRUE(WIFEXITED(*quit_status) && WEXITSTATUS(*quit_status) == 0) << quit.output();
    auto first_status = first.wait_for(10s);
    ASSERT_TRUE(first_status) << first.output();
    EXPECT_TRUE(WIFEXITED(*first_status) && WEXITSTATUS(*first_status) == 0) << first.output();
    EXPECT_NE(first.output().find("[app] second launch handed over (quit)"), std::string::npos)
        << first.output();

    Child alone(binary_, environment(), home_.path() / "alone.out", home_.path() / "work", {"--action=quit"});
    auto alone_status = alone.wait_for(15s);
    ASSERT_TRUE(alone_status);
    EXPECT_TRUE(WIFEXITED(*alone_status) && WEXITSTATUS(*alone_status) == 0) << alone.output();
    EXPECT_NE(alone.output().find("Orvane is not running."), std::string::npos) << alone.output();
}

// Without a runtime directory the guard keeps to a private folder of the data
// directory: still one program per user.
TEST_F(Program, WithoutARuntimeDirectoryTheSecondStartStillHandsOver) {
    const std::vector<std::string> no_runtime_dir = {"XDG_RUNTIME_DIR="};
    Child first(binary_, environment(no_runtime_dir), home_.path() / "first.out", home_.path() / "work");
    ASSERT_TRUE(first.wait_for_output("[app] set-up finished", 10s)) << first.output();
    Child second(binary_, environment(no_runtime_dir), home_.path() / "second.out", home_.path() / "work");
    auto status = second.wait_for(5s);
    ASSERT_TRUE(status) << "the second start still runs";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << second.output();
    EXPECT_NE(second.output().find("Orvane is already running; handed over to it."), std::string::npos)
        << second.output();
    EXPECT_TRUE(first.wait_for_output("[app] second launch handed over", 5s)) << first.output();
    EXPECT_EQ(file_mode(home_.path() / ".local/share/com.orvane.app/instance"), 0700u);
    EXPECT_FALSE(first.wait_for(0ms)) << "the first one runs on";
}

// A start with a runtime directory and one of the same user without it (a
// cron job, an ssh session) share the database: in either order the later
// one hands over and ends before it opens anything.
TEST_F(Program, StartsWithAndWithoutARuntimeDirectoryAreOneProgram) {
    const std::vector<std::string> with = environment();
    const std::vector<std::string> without = environment({"XDG_RUNTIME_DIR="});
    for (bool first_has_runtime_dir : {true, false}) {
        SCOPED_TRACE(first_has_runtime_dir ? "with, then without" : "without, then with");
        Child first(binary_, first_has_runtime_dir ? with : without, home_.path() / "first.out",
                    home_.path() / "work");
        ASSERT_TRUE(first.wait_for_output("[app] set-up finished", 15s)) << first.output();
        Child second(binary_, first_has_runtime_dir ? without : with, home_.path() / "second.out",
                     home_.path() / "work");
        auto status = second.wait_for(15s);
        ASSERT_TRUE(status) << "the second start still runs: " << second.output();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << second.output();
        EXPECT_NE(second.output().find("Orvane is already running; handed over to it."), std::string::npos)
            << second.output();
        EXPECT_TRUE(first.wait_for_output("[app] second launch handed over (show)", 5s)) << first.output();
        EXPECT_FALSE(first.wait_for(0ms)) << "the first one runs on";
        ASSERT_NO_FATAL_FAILURE(stop_cleanly(first, 10s));
    }
}

// A guard that cannot be set up stops the start; it never runs unguarded.
TEST_F(Program, AGuardThatCannotBeSetUpStopsTheStart) {
    const fs::path shared = home_.path() / "shared-run";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all);
    Child program(binary_, environment({"XDG_RUNTIME_DIR=" + shared.string()}), home_.path() / "program.out",
                  home_.path() / "work");
    auto status = program.wait_for(10s);
    ASSERT_TRUE(status) << program.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << program.output();
    EXPECT_NE(program.output().find("[app] 启动失败（single-instance）: " + shared.string() +
                                    " is not a private folder of this user"),
              std::string::npos)
        << program.output();
    EXPECT_NE(program.output().find("｜Orvane 用不了 " + shared.string() + "，"), std::string::npos)
        << program.output();
}

TEST_F(Program, RecoverySmokeModeStopsBeforeTheRestOfTheSetUp) {
    Child smoke(binary_, environment({"ORVANE_RECOVERY_SMOKE=1"}), home_.path() / "smoke.out",
                home_.path() / "work");
    auto status = smoke.wait_for(10s);
    ASSERT_TRUE(status) << smoke.output();
    // Without a database there is nothing to test on: "not run".
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 2) << smoke.output();
    std::string output = smoke.output();
    EXPECT_NE(output.find("[storage] 恢复模式自测没开跑（前提不成立）: 当前库不是加密态（Missing）"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("[update]"), std::string::npos) << "no update bookkeeping in the self-test mode";
    EXPECT_FALSE(fs::exists(home_.path() / ".local/share/com.orvane.app/memory.db"));
}

// The self-test needs the database and its key, not a display: on a machine
// without one it runs, and 1 stays the code of a check that failed.
TEST_F(Program, WithoutADisplayTheRecoverySelfTestRunsItsChecks) {
    const std::vector<std::string> no_display = {"DISPLAY=", "WAYLAND_DISPLAY=", "ORVANE_RECOVERY_SMOKE=1"};
    Child missing(binary_, environment(no_display), home_.path() / "missing.out", home_.path() / "work");
    auto status = missing.wait_for(20s);
    ASSERT_TRUE(status) << missing.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << missing.output();
    EXPECT_NE(missing.output().find("[storage] 恢复模式自测没开跑（前提不成立）"), std::string::npos)
        << missing.output();

    seed_unread_message();
    Child healthy(binary_, environment(no_display), home_.path() / "healthy.out", home_.path() / "work");
    status = healthy.wait_for(30s);
    ASSERT_TRUE(status) << healthy.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << healthy.output();
    EXPECT_NE(healthy.output().find("[storage] 恢复模式自测通过：旧记忆 1 条"), std::string::npos)
        << healthy.output();
    EXPECT_EQ(healthy.output().find("X11"), std::string::npos) << healthy.output();
}

TEST_F(Program, OnlyAnExactOneTurnsOnTheSmokeMode) {
    Child normal(binary_, environment({"ORVANE_RECOVERY_SMOKE=true"}), home_.path() / "normal.out",
                 home_.path() / "work");
    EXPECT_TRUE(normal.wait_for_output("[app] set-up finished", 10s)) << normal.output();
    normal.signal(SIGINT);
    auto status = normal.wait_for(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(Program, StalePendingUpdateInTheSettingsFileIsCleared) {
    fs::path data = home_.path() / ".local/share/com.orvane.app";
    fs::create_directories(data);
    std::ofstream(data / "settings.json")
        << R"({"update_pending_version": "0.2.5", "auto_update_enabled": false})";
    Child program(binary_, environment(), home_.path() / "program.out", home_.path() / "work");
    EXPECT_TRUE(program.wait_for_output("[app] set-up finished", 10s)) << program.output();
    std::string output = program.output();
    EXPECT_NE(output.find("[info] [update] 清理陈旧待应用记账 0.2.5（当前运行 0.2.5，已不再更新）"),
              std::string::npos)
        << output;
}

TEST_F(Program, DotenvFillsOnlyVariablesNotSetAlready) {
    // A .env one level up from the working directory turns on the smoke mode...
    std::ofstream(home_.path() / ".env") << "# start-up switches\nexport ORVANE_RECOVERY_SMOKE=\"1\"\n";
    Child from_file(binary_, environment(), home_.path() / "file.out", home_.path() / "work");
    auto status = from_file.wait_for(10s);
    ASSERT_TRUE(status) << from_file.output();
    EXPECT_EQ(WEXITSTATUS(*status), 2) << from_file.output();

    // ...unless the environment already holds the variable.
    Child from_env(binary_, environment({"ORVANE_RECOVERY_SMOKE=0"}), home_.path() / "env.out",
                   home_.path() / "work");
    EXPECT_TRUE(from_env.wait_for_output("[app] set-up finished", 10s)) << from_env.output();
}

TEST_F(Program, SecondStartHandsOverWhileTwoHundredIdleConnectionsAreHeld) {
    Child first(binary_, environment(), home_.path() / "first.out", home_.path() / "work");
    ASSERT_TRUE(first.wait_for_output("[app] set-up finished", 10s)) << first.output();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string socket_path = (home_.path() / "run" / "com.orvane.app.sock").string();
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
        int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << i;
        idle.push_back(client);
    }

    expect_hand_over(first);
    for (int client : idle) {
        ::close(client);
    }
}

TEST_F(Program, LooseKeyStoreModesAreTightenedAtStart) {
    fs::path keystore = home_.path() / ".config/com.orvane.app/keystore";
    fs::create_directories(keystore);
    fs::path item = keystore / "com.orvane.app.memory.db#memory-db";
    std::ofstream(item, std::ios::binary) << std::string(32, '\x21');
    ::chmod(keystore.c_str(), 0755);
    ::chmod(item.c_str(), 0644);

    Child program(binary_, environment(), home_.path() / "program.out", home_.path() / "work");
    ASSERT_TRUE(program.wait_for_output("[app] set-up finished", 10s)) << program.output();
    EXPECT_EQ(file_mode(keystore), 0700u);
    EXPECT_EQ(file_mode(item), 0600u);
    EXPECT_EQ(read_file(item), std::string(32, '\x21')) << "the key itself is kept";
}

// The real program's IP-city lookups go to the base address it is given; with
// the loopback default of every other test they never leave the machine.
TEST_F(Program, IpCityLookupsGoOnlyToTheLocalAddressTheyAreGiven) {
    FakeGateway lookups;
    lookups.on("/cip.cc/", FakeReply::text("地址\t: 中国  四川  成都\n", 200, "text/plain; charset=utf-8"));
    lookups.on("/myip.ipip.net/",
               FakeReply::text("来自于：中国 四川 成都  电信\n", 200, "text/plain; charset=utf-8"));
    lookups.on("/ip-api.com/json/",
               FakeReply::json({{"status", "success"}, {"country", "中国"}, {"city", "成都"}}));
    Child program(binary_, environment({"ORVANE_IP_CITY_BASE_URL=" + lookups.base_url()}),
                  home_.path() / "program.out", home_.path() / "work");
    ASSERT_TRUE(program.wait_for_output("[app] set-up finished", 10s)) << program.output();
    // The first pass comes 15 s after the start: direct, then through the
    // (absent) proxy settings, three sources each.
    ASSERT_TRUE(lookups.wait_for_requests(6, 25s)) << lookups.request_count() << "\n" << program.output();
    ASSERT_TRUE(program.wait_for_output("[geo] 用户城市更新: 无 -> 成都", 5s)) << program.output();
    EXPECT_EQ(lookups.requests_to("/cip.cc/").size(), 2u);
    EXPECT_EQ(lookups.requests_to("/myip.ipip.net/").size(), 2u);
    EXPECT_EQ(lookups.requests_to("/ip-api.com/json/").size(), 2u);
    ASSERT_NO_FATAL_FAILURE(stop_cleanly(program, 5s));
}

// A message left unread when the program last ran is answered at start:
// the start-up read, the jobs thread, the read job and the whole round
// against the gateway it is given, down to her bubbles in the database.
TEST_F(Program, AStoredUserMessageIsAnsweredThroughTheGateway) {
    const std::string persona = seed_unread_message();

    FakeGateway gateway;
    gateway.require_documented_requests();
    gateway.on("/v1/chat", FakeReply::json({{"content", "刚下班呢\n你也辛苦啦"}}));
    Child program(binary_, environment({"GATEWAY_BASE_URL=" + gateway.base_url()}),
                  home_.path() / "program.out", home_.path() / "work");
    ASSERT_TRUE(program.wait_for_output("[app] set-up finished", 10s)) << program.output();
    ASSERT_TRUE(program.wait_for_output("[read] " + persona + " 本轮结束：delivered", 30s))
        << program.output();
    ASSERT_NO_FATAL_FAILURE(stop_cleanly(program, 10s));

    auto sent = gateway.requests_to("/v1/chat");
    ASSERT_EQ(sent.size(), 1u) << program.output();
    EXPECT_NE(sent[0].body.find("今天好累啊，你在干嘛"), std::string::npos) << sent[0].body;

    auto store = open_store();
    ASSERT_TRUE(store);
    EXPECT_EQ(her_words(*store, persona), (std::vector<std::string>{"刚下班呢", "你也辛苦啦"}));
    EXPECT_EQ(store->meta().get_meta("pending_reply_" + persona), std::nullopt);
}

// A backup tool or the sqlite3 shell opening and closing the database once a
// second while she answers: after a crash every bubble she delivered is there.
TEST_F(Program, BubblesSurviveACrashWhileASecondProcessReadsTheDatabase) {
    const fs::path db_tool = binary_.parent_path() / "orvane-db";
    if (!fs::exists(db_tool)) {
        GTEST_SKIP() << "this build has no orvane-db";
    }
    const std::string persona = seed_unread_message();

    FakeGateway gateway;
    gateway.require_documented_requests();
    // Slow enough that the readers come and go between her open and her bubbles.
    gateway.on("/v1/chat", FakeReply::json({{"content", "刚下班呢\n你也辛苦啦"}}).after(2500ms));
    Child program(binary_, environment({"GATEWAY_BASE_URL=" + gateway.base_url()}),
                  home_.path() / "program.out", home_.path() / "work");
    ASSERT_TRUE(program.wait_for_output("[app] set-up finished", 10s)) << program.output();

    int reads = 0;
    bool delivered = false;
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (!delivered && std::chrono::steady_clock::now() < deadline) {
        Child reader(db_tool, environment(), home_.path() / "reader.out", home_.path() / "work",
                     {"sql", "SELECT count(*) FROM messages"});
        auto status = reader.wait_for(10s);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << reader.output();
        ++reads;
        delivered = program.wait_for_output("[read] " + persona + " 本轮结束：delivered", 1s);
    }
    ASSERT_TRUE(delivered) << program.output();
    EXPECT_GE(reads, 2);
    program.signal(SIGKILL);
    ASSERT_TRUE(program.wait_for(10s));

    auto store = open_store();
    ASSERT_TRUE(store);
    EXPECT_EQ(her_words(*store, persona), (std::vector<std::string>{"刚下班呢", "你也辛苦啦"}));
    auto check = store->with_connection([](storage::sql::Connection& c) {
        auto row = storage::sql::query_optional(
            c, "PRAGMA integrity_check", [](const storage::sql::Statement& r) { return r.get_text(0); });
        return row && *row ? **row : std::string("no answer");
    });
    EXPECT_EQ(check, "ok");
}

// A factory reset from the chat page: every record and the key go, and the
// program starts again in the same process into a new database.
TEST_F(Program, FactoryResetRestartsIntoAFreshEncryptedDatabaseUnderANewKey) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "needs an X display (tests/support/in-test-session)";
    }
    const std::string persona(character::builtin_persona_entries().front().id);
    const std::string old_key = seed_what_a_reset_clears(persona);
    ASSERT_EQ(old_key.size(), 32u);

    // Run once per start: the first start (with history) resets, the second reports.
    Child program(binary_,
                  environment({"ORVANE_DEBUG=1", "ORVANE_DEBUG_PAGE_SCRIPT=" + reset_script().string()}),
                  home_.path() / "program.out", home_.path() / "work");
    ASSERT_TRUE(program.wait_for_output("[factory-reset] 已清除 ", 60s)) << program.output();
    ASSERT_TRUE(program.wait_for_output("[debug] 页面脚本结果: \"fresh\"", 60s)) << program.output();
    ASSERT_NO_FATAL_FAILURE(stop_cleanly(program, 10s));
    expect_reset_done(old_key, persona);
}

// A factory reset killed half-way, at each of its steps: the next start
// finishes it before anything else, and the old key, the files, the pictures
// and the voice clips are gone, under a fresh encrypted database.
TEST_F(Program, AStartFinishesAFactoryResetKilledAtAnyStep) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "needs an X display (tests/support/in-test-session)";
    }
    const fs::path data = data_dir();
    const std::string persona(character::builtin_persona_entries().front().id);
    const fs::path script = reset_script();
    for (const char* step : {"factory-reset-marker", "factory-reset-tables", "factory-reset-key"}) {
        SCOPED_TRACE(step);
        const std::string old_key = seed_what_a_reset_clears(persona);
        ASSERT_EQ(old_key.size(), 32u);

        Child killed(binary_,
                     environment({"ORVANE_DEBUG=1", "ORVANE_DEBUG_PAGE_SCRIPT=" + script.string(),
                                  std::string("ORVANE_DEBUG_STOP_AT=") + step}),
                     home_.path() / "killed.out", home_.path() / "work");
        ASSERT_TRUE(killed.wait_for_output(std::string("[debug] 停在 ") + step, 60s)) << killed.output();
        killed.signal(SIGKILL);
        ASSERT_TRUE(killed.wait_for(10s));
        ASSERT_TRUE(storage::factory_reset_marker_exists(storage::Store::db_path_in(data)));

        Child next(binary_, environment(), home_.path() / "next.out", home_.path() / "work");
        ASSERT_TRUE(next.wait_for_output("[app] set-up finished", 60s)) << next.output();
        ASSERT_NO_FATAL_FAILURE(stop_cleanly(next, 10s));
        expect_reset_done(old_key, persona);
    }
}

// A first start on a locked keyring: there is no memory yet, so she offers
// no erase; her window says the keyring is locked and how to unlock it, and
// once it is unlocked she goes on without a restart.
TEST_F(Program, AFirstStartOnALockedKeyringTellsTheCauseAndGoesOnOnceUnlocked) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "needs an X display (tests/support/in-test-session)";
    }
    PrivateKeyring keyring;
    const std::string failed = keyring.start();
    if (!failed.empty()) {
        GTEST_SKIP() << failed;
    }
    ASSERT_TRUE(keyring.lock());
    const fs::path script = home_.path() / "read.js";
    std::ofstream(script) << "return document.body.innerText + '|buttons=' + "
                             "document.querySelectorAll('button').length;";
    Child program(binary_,
                  environment({keyring.bus_entry(), "ORVANE_KEYSTORE=secret-service", "NO_AT_BRIDGE=1",
                               "ORVANE_DEBUG=1", "ORVANE_DEBUG_PAGE_SCRIPT=" + script.string(),
                               "ORVANE_DEBUG_PAGE_WINDOW=keyring-wait"}),
                  home_.path() / "program.out", home_.path() / "work");
    ASSERT_TRUE(program.wait_for_output("[storage] 钥匙串暂时用不了，记忆库还没建", 60s)) << program.output();
    ASSERT_TRUE(program.wait_for_output("|buttons=0", 40s)) << program.output();
    const std::string output = program.output();
    EXPECT_NE(output.find("钥匙串现在是锁着的"), std::string::npos) << output;
    EXPECT_NE(output.find("解锁「登录」钥匙串"), std::string::npos) << output;
    EXPECT_EQ(output.find("恢复模式"), std::string::npos) << output;
    EXPECT_EQ(output.find("清空记忆"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(data_dir() / "memory.db"));

    ASSERT_TRUE(keyring.unlock());
    ASSERT_TRUE(program.wait_for_output("[storage] 钥匙串可以用了，接着启动", 90s)) << program.output();
    ASSERT_TRUE(program.wait_for_output("[app] set-up finished", 30s)) << program.output();
    EXPECT_EQ(storage::db_file_state(storage::Store::db_path_in(data_dir())),
              storage::DbFileState::Encrypted);
    ASSERT_NO_FATAL_FAILURE(stop_cleanly(program, 15s));
}

// A first start held by a locked keyring: her companion page loads and calls
// while the memory is not open yet, the keyring is unlocked later, and her
// first meeting still happens: her three lines of introduction and her
// move-in post are stored.
TEST_F(Program, AFirstStartHeldByALockedKeyringKeepsHerFirstMeeting) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "needs an X display (tests/support/in-test-session)";
    }
    const fs::path db_tool = binary_.parent_path() / "orvane-db";
    if (!fs::exists(db_tool)) {
        GTEST_SKIP() << "this build has no orvane-db";
    }
    PrivateKeyring keyring;
    const std::string failed = keyring.start();
    if (!failed.empty()) {
        GTEST_SKIP() << failed;
    }
    ASSERT_TRUE(keyring.lock());
    FakeGateway gateway;
    gateway.require_documented_requests();
    gateway.answer_posts("搬到新桌面的第一天");
    const fs::path script = home_.path() / "loaded.js";
    std::ofstream(script) << "return document.readyState;";
    const std::vector<std::string> keyring_env{keyring.bus_entry(), "ORVANE_KEYSTORE=secret-service",
                                               "NO_AT_BRIDGE=1"};
    std::vector<std::string> program_env = keyring_env;
    program_env.insert(program_env.end(),
                       {"GATEWAY_BASE_URL=" + gateway.base_url(), "ORVANE_DEBUG=1",
                        "ORVANE_DEBUG_PAGE_SCRIPT=" + script.string(), "ORVANE_DEBUG_PAGE_WINDOW=main"});
    Child program(binary_, environment(program_env), home_.path() / "program.out", home_.path() / "work");
    ASSERT_TRUE(program.wait_for_output("[storage] 钥匙串暂时用不了，记忆库还没建", 60s)) << program.output();
    // Her page has loaded and made its first calls, and the start has kept
    // waiting for the keyring since.
    ASSERT_TRUE(program.wait_for_output("[debug] 页面脚本结果: \"complete\"", 60s)) << program.output();
    ASSERT_TRUE(program.wait_for_output("[storage] 钥匙串还是用不了", 60s)) << program.output();
    EXPECT_FALSE(fs::exists(data_dir() / "memory.db"));

    ASSERT_TRUE(keyring.unlock());
    ASSERT_TRUE(program.wait_for_output("[storage] 钥匙串可以用了，接着启动", 90s)) << program.output();
    ASSERT_TRUE(program.wait_for_output("[moments] 初始历史完成", 60s)) << program.output();
    ASSERT_NO_FATAL_FAILURE(stop_cleanly(program, 15s));

    auto query = [&](const std::string& name, const std::string& sql) {
        Child db(db_tool, environment(keyring_env), home_.path() / (name + ".out"), home_.path() / "work",
                 {"sql", sql});
        auto status = db.wait_for(30s);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << db.output();
        return db.output();
    };
    // The tool's log lines share its output: each answer carries its own name.
    const std::string lines = query(
        "lines",
        "SELECT 'lines=' || COUNT(*) || '|' || group_concat(content, '|') FROM (SELECT content FROM messages "
        "WHERE role = 'assistant' AND channel = 'wechat' ORDER BY id)");
    EXPECT_NE(lines.find("lines=3|诶，你来啦。我先自我介绍："), std::string::npos) << lines;
    EXPECT_NE(lines.find("|你叫什么呀？\n"), std::string::npos) << lines;
    const std::string moments =
        query("moments", "SELECT 'moments=' || COUNT(*) || '|' || content FROM moments");
    EXPECT_NE(moments.find("moments=1|搬到新桌面的第一天\n"), std::string::npos) << moments;
}

// A keyring whose prompt nobody answers holds the key store's call for
// minutes: her window says why while the call is still waiting, and offers
// no erase.
TEST_F(Program, AFirstStartOnAKeyringThatNeverAnswersTellsTheCauseWhileItWaits) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "needs an X display (tests/support/in-test-session)";
    }
    PrivateKeyring keyring;
    const std::string failed = keyring.start_silent();
    if (!failed.empty()) {
        GTEST_SKIP() << failed;
    }
    const fs::path script = home_.path() / "read.js";
    std::ofstream(script) << "return document.body.innerText + '|buttons=' + "
                             "document.querySelectorAll('button').length;";
    Child program(binary_,
                  environment({keyring.bus_entry(), "ORVANE_KEYSTORE=secret-service", "NO_AT_BRIDGE=1",
                               "ORVANE_DEBUG=1", "ORVANE_DEBUG_PAGE_SCRIPT=" + script.string(),
                               "ORVANE_DEBUG_PAGE_WINDOW=keyring-wait"}),
                  home_.path() / "program.out", home_.path() / "work");
    ASSERT_TRUE(program.wait_for_output("|buttons=0", 60s)) << program.output();
    const std::string output = program.output();
    // The key store's call has neither failed nor been given up on yet.
    EXPECT_EQ(output.find("钥匙串暂时用不了"), std::string::npos) << output;
    EXPECT_EQ(output.find("KeyStore."), std::string::npos) << output;
    EXPECT_NE(output.find("钥匙串正在等它的密码"), std::string::npos) << output;
    EXPECT_NE(output.find("右键「登录」选「解锁」"), std::string::npos) << output;
    EXPECT_EQ(output.find("恢复模式"), std::string::npos) << output;
    EXPECT_EQ(output.find("清空记忆"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(data_dir() / "memory.db"));
}

}  // namespace
}  // namespace orvane::test
