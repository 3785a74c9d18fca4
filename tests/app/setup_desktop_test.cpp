// The set-up from the data directory on, on a real encrypted Store in a
// temporary home, with the recording shell as the desktop.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/child_process.h"
#include "app/headless_window_system.h"
#include "app/setup.h"
#include "character/persona_catalogue.h"
#include "expression/event_bus.h"
#include "gateway/faceid.h"
#include "platform/headless/memory_key_store.h"
#include "platform/headless/recording_shell.h"
#include "platform/posix/file_key_store.h"
#include "platform/posix/paths.h"
#include "storage/db_files.h"
#include "storage/records/day_plans.h"
#include "storage/sql.h"
#include "storage/store_jobs.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "storage/store_moments.h"
#include "storage/store_money.h"
#include "storage/store_plans.h"
#include "storage/store_profile.h"
#include "support/captured_log.h"
#include "support/recording_notifier.h"
#include "support/store_seed.h"
#include "support/temp_store.h"
#include "util/async_runtime.h"
#include "util/clock.h"
#include "util/result.h"

namespace orvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One start of the program on the home: its own shell, states and threads.
class Start {
public:
    explicit Start(const fs::path& key_dir)
        : Start([key_dir](const fs::path&)
                    -> util::Result<std::unique_ptr<platform::KeyStore>, platform::KeyStoreError> {
              return std::make_unique<platform::FileKeyStore>(key_dir);
          }) {}
    explicit Start(KeyStoreOpener open_key_store)
        : autostart_("/usr/bin/orvane"), context_{states_,    managed_,  "0.1.0",
                                                  windows_,   &notifier, std::move(open_key_store),
                                                  &autostart_} {
        states_.persona->persona = character::default_persona();
        shell.set_work_areas({{0, 0, 1280, 800}});
    }

    // The shell's threads and the IP-city thread end here, before the first
    // lookup (it waits 15 s), so nothing leaves the machine.
    ~Start() {
        if (context_.shell_windows) {
            context_.shell_windows->stop_threads();
            for (int i = 0; i < 400 && context_.shell_windows->running_threads() > 0; ++i) {
                std::this_thread::sleep_for(5ms);
            }
        }
        context_.geo_city_thread.reset();
    }

    std::optional<int> run() { return setup_desktop(context_, shell); }

    // Runs the main loop after run() until done() holds or the limit passes;
    // whether it held.
    bool loop_until(const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::shared_ptr<util::AsyncRuntime::Timer> next;
        std::function<void()> check = [&] {
            if (done() || std::chrono::steady_clock::now() > deadline) {
                windows_.quit(0);
                return;
            }
            next = context_.runtime->after(10ms, [&] { windows_.post_to_main(check); });
        };
        windows_.post_to_main(check);
        windows_.run_event_loop([] {});
        if (next) {
            next->cancel();
        }
        return done();
    }

    const ManagedState& managed() const { return managed_; }
    const StoreReady& store_ready() const { return *states_.store_ready; }
    storage::Store& store() { return *context_.store; }

    platform::headless::RecordingShell shell;
    test::RecordingNotifier notifier;

private:
    SharedStates states_;
    ManagedState managed_;
    HeadlessWindowSystem windows_;
    platform::Autostart autostart_;
    SetupContext context_;
};

class SetUpRoutine : public ::testing::Test {
protected:
    fs::path key_dir() const { return home_.root() / "keys"; }

    // Writes into the database before a start opens it.
    template <class Fn>
    void seed(Fn&& write) {
        platform::FileKeyStore keys(key_dir());
        auto store = storage::Store::open(home_.db_path(), keys);
        ASSERT_TRUE(store) << store.error().display();
        write(**store);
    }

    static void sql(storage::Store& store, const std::string& statement) {
        auto done = store.with_connection([&](storage::sql::Connection& c) { return c.exec(statement); });
        ASSERT_TRUE(done) << done.error().message;
    }

    static std::optional<std::string> meta(Start& start, const std::string& key) {
        return start.store().meta().get_meta(key);
    }

    // The captured lines that contain the fragment.
    std::vector<std::string> texts_of(std::string_view fragment) const {
        std::vector<std::string> texts;
        for (const auto& line : log_.lines_with(fragment)) {
            texts.push_back(line.text);
        }
        return texts;
    }

    const character::Persona persona_ = character::default_persona();
    test::TempHome home_;
    test::CapturedLog log_;
};

TEST_F(SetUpRoutine, FirstStartTurnsOnLaunchAtLoginAndSeedsTheRelationshipOnce) {
    const std::string seeded = fmt::format("[memory] 新建关系起点：{}和 TA 刚加为好友", persona_.name);
    {
        Start first(key_dir());
        ASSERT_EQ(first.run(), std::nullopt) << log_.text();
        EXPECT_TRUE(first.store_ready().value.load());
        EXPECT_EQ(
            first.managed().registration_order(),
            (std::vector<std::type_index>{typeid(StoreReady), typeid(storage::Store),
                                          typeid(reply::ReadingLock), typeid(expression::ExpressionHub)}));
        EXPECT_EQ(meta(first, "autostart"), "1");
        EXPECT_EQ(platform::Autostart("/usr/bin/orvane").is_enabled(), true);
        EXPECT_EQ(log_.lines_with("[autostart] 首次启动，已默认开启开机自启动").size(), 1u);
        auto profile = first.store().profile().list_user_profile(persona_.id);
        ASSERT_TRUE(profile);
        ASSERT_EQ(profile->size(), 1u);
        EXPECT_EQ((*profile)[0].category, "我们的关系");
        EXPECT_EQ((*profile)[0].content,
                  fmt::format("{}和 TA 是刚加的好友，第一次聊天，彼此还不了解", persona_.name));
        EXPECT_FALSE((*profile)[0].core);
        EXPECT_EQ(log_.lines_with(seeded).size(), 1u);
    }
    // The user turned launch at login off; the next start leaves that alone.
    ASSERT_TRUE(platform::Autostart("/usr/bin/orvane").disable());
    Start second(key_dir());
    ASSERT_EQ(second.run(), std::nullopt) << log_.text();
    EXPECT_EQ(platform::Autostart("/usr/bin/orvane").is_enabled(), false);
    EXPECT_EQ(log_.lines_with("[autostart]").size(), 1u);
    EXPECT_EQ(log_.lines_with(seeded).size(), 1u);
    EXPECT_EQ(second.store().profile().list_user_profile(persona_.id)->size(), 1u);
}

TEST_F(SetUpRoutine, AFailedLaunchAtLoginIsLoggedAndNotRetried) {
    // A file where the autostart folder should be.
    fs::create_directories(platform::config_home());
    std::ofstream(platform::config_home() / "autostart") << "not a folder";
    for (int run = 0; run < 2; ++run) {
        Start start(key_dir());
        ASSERT_EQ(start.run(), std::nullopt) << log_.text();
        EXPECT_EQ(meta(start, "autostart"), "1");
    }
    auto failed = log_.lines_with("[autostart] 默认开启失败: ");
    ASSERT_EQ(failed.size(), 1u) << log_.text();
    EXPECT_EQ(failed[0].level, spdlog::level::err);
    EXPECT_TRUE(log_.lines_with("[autostart] 首次启动").empty());
}

TEST_F(SetUpRoutine, ReturningDatabaseIsRepairedAndReported) {
    const std::string other(character::builtin_persona_entries()[1].id);
    seed([&](storage::Store& store) {
        ASSERT_TRUE(store.meta().set_meta("autostart", "0"));
        ASSERT_TRUE(store.meta().set_meta("plan_fallback", "2026-03-01"));
        for (const char* day : {"2026-03-01", "2026-03-02"}) {
            ASSERT_TRUE(store.plans().upsert_schedule_day(persona_.id, day,
                                                          {storage::new_planned_intent(9, "晨跑")}));
        }
        ASSERT_TRUE(store.moments().add_moment("", "daily", "旧版本的朋友圈", "", "", "public", ""));
        sql(store,
            "INSERT INTO impressions (persona_id, text, strength, mentions, created_at, last_reinforced) "
            "VALUES ('', 'TA 喜欢猫', 1.0, 3, strftime('%s','now'), strftime('%s','now'))");
        // A balance that no ledger row explains.
        sql(store,
            fmt::format("INSERT INTO accounts (persona_id, balance_cents, updated_at) VALUES ('{}', 500, 0)",
                        other));
    });
    Start start(key_dir());
    ASSERT_EQ(start.run(), std::nullopt) << log_.text();
    storage::Store& store = start.store();

    EXPECT_EQ(meta(start, "autostart"), "0");
    EXPECT_FALSE(fs::exists(platform::Autostart::entry_path()));
    EXPECT_TRUE(log_.lines_with("[autostart]").empty());

    auto moments = store.moments().list_moments(10, std::nullopt, std::string_view(persona_.id));
    ASSERT_TRUE(moments);
    EXPECT_EQ(moments->size(), 1u);
    // The orphan impression went to her, then into her profile instead of the seed.
    EXPECT_EQ(log_.lines_with("[memory] 旧印象迁移进记忆画像：1 条").size(), 1u) << log_.text();
    auto profile = store.profile().list_user_profile(persona_.id);
    ASSERT_TRUE(profile);
    ASSERT_EQ(profile->size(), 1u);
    EXPECT_EQ((*profile)[0].content, "TA 喜欢猫");
    EXPECT_TRUE((*profile)[0].core);
    EXPECT_TRUE(log_.lines_with("新建关系起点").empty());
    EXPECT_TRUE(store.profile().list_impressions(persona_.id)->empty());

    auto mismatch = log_.lines_with("[economy] 对账不平");
    ASSERT_EQ(mismatch.size(), 1u) << log_.text();
    EXPECT_EQ(mismatch[0].level, spdlog::level::err);
    EXPECT_EQ(mismatch[0].text, fmt::format("[economy] 对账不平 {}: balance=500 Σledger=0", other));
    EXPECT_EQ(store.money().get_balance(other), 500) << "reconciliation corrects nothing";

    EXPECT_FALSE(store.plans().get_schedule_day(persona_.id, "2026-03-01"));
    EXPECT_TRUE(store.plans().get_schedule_day(persona_.id, "2026-03-02"));
    EXPECT_EQ(meta(start, "plan_fallback"), "2026-03-01");
}

TEST_F(SetUpRoutine, TheRelationshipLineIsLoggedWhateverTheWrite) {
    seed([&](storage::Store& store) {
        sql(store,
            "CREATE TRIGGER refuse_profile BEFORE INSERT ON user_profile "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    });
    Start start(key_dir());
    ASSERT_EQ(start.run(), std::nullopt) << log_.text();
    EXPECT_TRUE(start.store().profile().user_profile_is_empty(persona_.id).value());
    EXPECT_EQ(log_.lines_with(fmt::format("[memory] 新建关系起点：{}和 TA 刚加为好友", persona_.name)).size(),
              1u);
}

// The recovery runs before the start-up reads: a batch taken but never
// answered is unread again when they look, so it is read at once.
TEST_F(SetUpRoutine, AnUnansweredBatchIsReadAtOnceAfterTheRecovery) {
    const std::int64_t now = util::now_secs();
    std::int64_t message = 0;
    seed([&](storage::Store& store) {
        message = test::add_message(store, persona_.id, "user", "在吗", now - 600);
        auto session = store.messages().current_session_id(persona_.id);
        ASSERT_TRUE(session);
        ASSERT_TRUE(store.meta().set_meta("chat_read_" + persona_.id, std::to_string(message)));
        ASSERT_TRUE(store.meta().set_meta(
            "pending_reply_" + persona_.id,
            fmt::format(R"({{"max_id":{0},"prev":0,"sid":{1},"up_to":{0}}})", message, *session)));
    });
    Start start(key_dir());
    ASSERT_EQ(start.run(), std::nullopt) << log_.text();
    EXPECT_EQ(meta(start, "chat_read_" + persona_.id), "0");
    EXPECT_EQ(meta(start, "pending_reply_" + persona_.id), std::nullopt);
    auto due = start.store().jobs().pending_job_trigger_at("read:" + persona_.id);
    ASSERT_TRUE(due) << log_.text();
    EXPECT_LE(*due, util::now_secs());
    // The face engine knows where the program's files are.
    gateway::FaceEngine* engine = gateway::face_engine();
    ASSERT_NE(engine, nullptr);
    auto handle = engine->handle();
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->data_dir, platform::data_dir());
}

TEST_F(SetUpRoutine, DebugPromptReportFollowsTheExactFlags) {
    struct Case {
        std::optional<std::string> meta;
        const char* env;  // null: unset
        std::optional<std::string> line;
    };
    const std::vector<Case> cases = {
        {"True", nullptr, "[debug] 提示词全量打印已开启（env=false meta=true）"},
        {"yes", nullptr, std::nullopt},
        {"1", "true", "[debug] 提示词全量打印已开启（env=false meta=true）"},
        {std::nullopt, "1", "[debug] 提示词全量打印已开启（env=true meta=false）"},
        {" true", " 1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("meta {} env {}", c.meta.value_or("(none)"), c.env ? c.env : "(unset)"));
        test::TempHome home;
        test::CapturedLog log;
        if (c.meta) {
            platform::FileKeyStore keys(home.root() / "keys");
            auto store = storage::Store::open(home.db_path(), keys);
            ASSERT_TRUE(store);
            ASSERT_TRUE((*store)->meta().set_meta("debug_prompts", *c.meta));
        }
        if (c.env) {
            setenv("ORVANE_DEBUG_PROMPTS", c.env, 1);
        }
        {
            Start start(home.root() / "keys");
            ASSERT_EQ(start.run(), std::nullopt);
        }
        unsetenv("ORVANE_DEBUG_PROMPTS");
        auto lines = log.lines_with("[debug]");
        if (c.line) {
            ASSERT_EQ(lines.size(), 1u) << log.text();
            EXPECT_EQ(lines[0].text, *c.line);
            EXPECT_EQ(lines[0].level, spdlog::level::warn);
        } else {
            EXPECT_TRUE(lines.empty()) << log.text();
        }
    }
}

// A first start whose keyring cannot be used: there is no memory to clear,
// so the window says why and offers nothing to erase; with a database on
// disk the same failure still opens the recovery window.
TEST_F(SetUpRoutine, AFirstStartOnALockedKeyringWaitsWithoutOfferingAnErase) {
    auto locked =
        [](const fs::path&) -> util::Result<std::unique_ptr<platform::KeyStore>, platform::KeyStoreError> {
        auto keys = std::make_unique<platform::MemoryKeyStore>();
        keys->fail_with(
            platform::KeyStoreError{platform::KeyStoreError::Kind::Locked, "collection is locked"});
        return keys;
    };
    {
        Start start(locked);
        ASSERT_EQ(start.run(), std::nullopt) << log_.text();
        auto waiting = start.shell.window("keyring-wait");
        ASSERT_TRUE(waiting) << log_.text();
        EXPECT_NE(waiting->declared.page.find("index.html#/keyring-wait?msg="), std::string::npos);
        EXPECT_FALSE(start.shell.window("memory-recovery"));
        EXPECT_TRUE(texts_of("[storage] 恢复模式（").empty()) << log_.text();
        EXPECT_FALSE(start.managed().get<storage::Store>());
        EXPECT_FALSE(fs::exists(home_.db_path()));
    }

    seed([](storage::Store&) {});
    Start start(locked);
    ASSERT_EQ(start.run(), std::nullopt) << log_.text();
    EXPECT_TRUE(start.shell.window("memory-recovery"));
    EXPECT_FALSE(start.shell.window("keyring-wait"));
}

// A keyring whose prompt is left open: its answer, given by send(), at the
// latest when the test ends, so the runtime's thread is free.
struct KeyringAnswer {
    std::promise<void> promise;
    std::shared_future<void> given = promise.get_future().share();
    bool sent = false;
    std::atomic<bool> returned{false};
    void send() {
        if (!sent) {
            sent = true;
            promise.set_value();
        }
    }
    ~KeyringAnswer() { send(); }

    // Waits for the answer, then gives the key store in `dir`; a start that
    // waits for the try itself gets the keyring's own time-out.
    KeyStoreOpener opener(const fs::path& dir) {
        return [this, dir](const fs::path&)
                   -> util::Result<std::unique_ptr<platform::KeyStore>, platform::KeyStoreError> {
            const bool was_answered = given.wait_for(30s) == std::future_status::ready;
            returned = true;
            if (!was_answered) {
                return std::unexpected(
                    platform::KeyStoreError{platform::KeyStoreError::Kind::TimedOut, "no answer"});
            }
            return std::make_unique<platform::FileKeyStore>(dir);
        };
    }
};

// A keyring whose prompt is left open holds the first try: the window says so
// without waiting for the try, and once the keyring answers she goes on.
TEST_F(SetUpRoutine, AFirstStartWhoseKeyringHasNotAnsweredSaysSoAndGoesOnOnceItDoes) {
    KeyringAnswer answer;
    std::atomic<bool>& returned = answer.returned;
    Start start(answer.opener(key_dir()));
    ASSERT_EQ(start.run(), std::nullopt) << log_.text();
    EXPECT_FALSE(returned.load());
    auto waiting = start.shell.window("keyring-wait");
    ASSERT_TRUE(waiting) << log_.text();
    EXPECT_NE(waiting->declared.page.find("index.html#/keyring-wait?msg="), std::string::npos);
    EXPECT_FALSE(start.managed().get<storage::Store>());
    EXPECT_FALSE(fs::exists(home_.db_path()));

    answer.send();
    ASSERT_TRUE(start.loop_until([&] { return start.store_ready().value.load(); }, 60s)) << log_.text();
    EXPECT_FALSE(start.shell.window("keyring-wait"));
    EXPECT_FALSE(start.shell.window("memory-recovery"));
    EXPECT_EQ(texts_of("[storage] 钥匙串可以用了").size(), 1u) << log_.text();
    EXPECT_EQ(texts_of("[app] set-up finished").size(), 1u) << log_.text();
    EXPECT_EQ(storage::db_file_state(home_.db_path()), storage::DbFileState::Encrypted);
}

// The companion page loads while the keyring is still waited for and reports
// her first meeting at once: the command waits for the Store rather than
// failing, and her introduction is there once it opens. What needs no Store
// answers at once.
TEST_F(SetUpRoutine, APageCommandThatNeedsTheStoreWaitsUntilTheStoreIsOpen) {
    KeyringAnswer answer;
    Start start(answer.opener(key_dir()));
    ASSERT_EQ(start.run(), std::nullopt) << log_.text();
    ASSERT_TRUE(start.shell.window("keyring-wait")) << log_.text();
    std::optional<platform::CommandResult> met;
    std::optional<platform::CommandResult> persona;
    start.shell.commands().dispatch("onboarding_first_meet_complete", nlohmann::json::object(), "main",
                                    [&](platform::CommandResult result) { met = std::move(result); });
    start.shell.commands().dispatch("get_persona", nlohmann::json::object(), "main",
                                    [&](platform::CommandResult result) { persona = std::move(result); });
    ASSERT_TRUE(persona && *persona) << (persona ? persona->error() : "not answered");
    EXPECT_EQ((**persona)["id"], persona_.id);
    EXPECT_FALSE(met) << (*met ? (*met)->dump() : (*met).error());

    answer.send();
    ASSERT_TRUE(start.loop_until([&] { return met.has_value(); }, 60s)) << log_.text();
    ASSERT_TRUE(*met) << met->error();
    EXPECT_EQ(**met, nlohmann::json(nullptr));
    EXPECT_EQ(start.store().messages().count_wechat_messages(persona_.id), 3);
    EXPECT_TRUE(start.store().meta().get_meta("moments_initial_history_v2"));
    EXPECT_EQ(
        texts_of("[dispatch] 记忆库还没打开，命令 onboarding_first_meet_complete 等它打开再执行").size(), 1u)
        << log_.text();
}

TEST_F(SetUpRoutine, UnreadableDatabaseOpensTheRecoveryWindowWithItsLogLine) {
    // A key item of 16 bytes where the database key needs 32.
    platform::FileKeyStore keys(key_dir());
    ASSERT_TRUE(keys.store("com.orvane.app.memory.db", "memory-db", platform::SecretBytes(16, 0x5a)));
    auto expected = storage::Store::open(home_.db_path(), keys);
    ASSERT_FALSE(expected);
    const std::string user_text(storage::db_open_error_message(expected.error().kind));
    const std::string line =
        fmt::format("[storage] 恢复模式（{}）: {}｜{}", storage::db_open_error_kind(expected.error().kind),
                    expected.error().display(), user_text);

    {
        Start start(key_dir());
        ASSERT_EQ(start.run(), std::nullopt) << log_.text();
        auto recovery = start.shell.window("memory-recovery");
        ASSERT_TRUE(recovery);
        EXPECT_NE(recovery->declared.page.find("memory-recovery"), std::string::npos);
        EXPECT_EQ(texts_of("[storage] "), (std::vector<std::string>{line}));
        // store_ready exists, false, and nothing that needs the Store does.
        EXPECT_TRUE(start.managed().get<StoreReady>());
        EXPECT_FALSE(start.store_ready().value.load());
        EXPECT_FALSE(start.managed().get<storage::Store>());
        EXPECT_FALSE(start.shell.tray());
        EXPECT_FALSE(start.shell.window("main")->visible);
        EXPECT_TRUE(start.notifier.shown().empty());
    }

    // Without the window: the notification, and the process ends.
    Start start(key_dir());
    start.shell.fail("create_window");
    EXPECT_EQ(start.run(), 1);
    auto fallback = log_.lines_with("[storage] 恢复窗起不来，退回系统通知: ");
    ASSERT_EQ(fallback.size(), 1u) << log_.text();
    EXPECT_EQ(fallback[0].text, "[storage] 恢复窗起不来，退回系统通知: create_window failed");
    EXPECT_EQ(fallback[0].level, spdlog::level::err);
    EXPECT_EQ(texts_of("[storage] 恢复模式（"), (std::vector<std::string>{line, line}));
    EXPECT_EQ(start.notifier.shown(),
              (std::vector<test::RecordingNotifier::Shown>{{"Orvane没能启动", user_text}}));
    EXPECT_TRUE(start.managed().get<StoreReady>());
}

TEST_F(SetUpRoutine, TrayAndTransparencyFailuresPanic) {
    struct Case {
        const char* failing;
        const char* report;
    };
    for (const Case& c : {Case{"create_tray", "托盘图标: create_tray failed"},
                          Case{"make_window_transparent",
                               "failed to patch webview transparency: make_window_transparent failed"}}) {
        SCOPED_TRACE(c.failing);
        const fs::path panic_log = platform::log_dir() / "panic.log";
        fs::remove(panic_log);
        // In a child of its own, as the program would end.
        pid_t child = fork();
        if (child == 0) {
            Start start(key_dir());
            start.shell.fail(c.failing);
            (void)start.run();
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "wait status " << status;
        std::string entry = test::read_file(panic_log);
        EXPECT_NE(entry.find(c.report), std::string::npos) << entry;
    }
}

}  // namespace
}  // namespace orvane::app
