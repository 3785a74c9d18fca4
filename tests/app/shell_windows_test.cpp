#include "app/shell_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "character/notify_gate.h"
#include "platform/headless/recording_shell.h"
#include "platform/posix/paths.h"
#include "support/temp_dir.h"
#include "util/result.h"

#include <stdlib.h>
#include <fstream>

namespace orvane::app {
namespace {

using namespace platform;

using headless::RecordingShell;
using namespace std::chrono_literals;

struct Fixture {
    RecordingShell shell;
    std::map<std::string, std::string, std::less<>> meta;
    bool trip = false;
    std::uint64_t now_ms = 10'000'000;
    std::shared_ptr<ShellWindows> windows;

    ShellTiming timing;

    explicit Fixture(ShellTiming timing_ = {}) : timing(timing_) {
        ShellHooks hooks;
        hooks.get_meta = [this](std::string_view key) -> std::optional<std::string> {
            auto it = meta.find(key);
            return it == meta.end() ? std::nullopt : std::optional(it->second);
        };
        hooks.set_meta = [this](std::string_view key, std::string_view value) {
            meta[std::string(key)] = std::string(value);
        };
        hooks.trip_active_now = [this] { return trip; };
        hooks.current_persona_name = [] { return std::string("小满"); };
        windows = ShellWindows::create(shell, std::move(hooks), timing, [this] { return now_ms; });
        windows->register_commands();
    }

    // A chat window opened here starts a re-show thread that uses the shell: let it finish.
    ~Fixture() {
        if (timing.chat_reshow_delay < 1s) {
            std::this_thread::sleep_for(timing.chat_reshow_delay + 50ms);
        }
    }

    void companion_shown() {
        ASSERT_TRUE(windows->create_companion_window());
        ASSERT_TRUE(shell.show("main"));
    }
};

TEST(WinPos, ParsesSignedPairsWithBlanksAndRejectsTheRest) {
    struct Case {
        std::string_view text;
        std::optional<PhysicalPosition> want;
    };
    const Case cases[] = {
        {"10,20", PhysicalPosition{10, 20}},
        {" -5 ,\t+7\u3000", PhysicalPosition{-5, 7}},
        {"2147483647,-2147483648", PhysicalPosition{2147483647, -2147483648}},
        {"1,2,3", std::nullopt},  // the second part is "2,3"
        {"2147483648,0", std::nullopt},
        {"12", std::nullopt},
        {"", std::nullopt},
        {"a,1", std::nullopt},
        {"+,1", std::nullopt},
        {"1.5,2", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_win_pos(c.text), c.want) << c.text;
    }
    EXPECT_EQ(format_win_pos({-3, 40}), "-3,40");
}

TEST(RestoreWindowPosition, UsesTheStoredPositionElseTheCornerAndStoresIt) {
    Fixture f;
    f.companion_shown();
    f.meta["win_pos"] = " 100 , 200 ";
    f.windows->restore_window_position();
    EXPECT_EQ(f.shell.window("main")->position, (PhysicalPosition{100, 200}));
    EXPECT_EQ(f.meta["win_pos"], " 100 , 200 ");  // not rewritten

    for (std::string bad : {"", "12", "x,1", "99999999999,1"}) {
        f.meta["win_pos"] = bad;
        f.windows->restore_window_position();
        // 1280 x 800 work area, 300 x 520 window, 24 in from the corner.
        EXPECT_EQ(f.shell.window("main")->position, (PhysicalPosition{956, 256})) << bad;
        EXPECT_EQ(f.meta["win_pos"], "956,256") << bad;
    }
}

TEST(RestoreWindowPosition, ReplacesAPositionOffEveryWorkArea) {
    Fixture f;
    f.shell.set_work_areas({{0, 30, 1920, 1050}, {1920, 0, 1280, 1024}});
    f.companion_shown();
    f.meta["win_pos"] = "3000,100";  // on the second monitor: kept
    f.windows->restore_window_position();
    EXPECT_EQ(f.shell.window("main")->position, (PhysicalPosition{3000, 100}));

    f.meta["win_pos"] = "5000,-900";  // a monitor that is gone
    f.windows->restore_window_position();
    EXPECT_EQ(f.shell.window("main")->position, (PhysicalPosition{1920 - 300 - 24, 30 + 1050 - 520 - 24}));
    EXPECT_EQ(f.meta["win_pos"], "1596,536");
}

TEST(RestoreWindowPosition, SavesMovesAtMostOnceASecond) {
    Fixture f;
    f.companion_shown();
    f.meta["win_pos"] = "1,1";
    f.windows->restore_window_position();
    auto move = [&](int x) { f.shell.deliver("main", {WindowEventKind::Moved, {x, 5}, {}}); };
    move(10);
    EXPECT_EQ(f.meta["win_pos"], "10,5");
    f.now_ms += 500;
    move(20);
    EXPECT_EQ(f.meta["win_pos"], "10,5");
    f.shell.deliver("main", {WindowEventKind::Resized, {}, {400, 400}});
    f.now_ms += 500;
    move(30);
    EXPECT_EQ(f.meta["win_pos"], "30,5");
}

TEST(ClickThrough, FollowsThePointerWithTwoAndFourteenPointMargins) {
    Fixture f;
    f.companion_shown();
    ASSERT_TRUE(f.shell.set_position("main", {200, 100}));
    bool through = false;

    f.shell.set_pointer(PointerPoint{0, 0});
    f.windows->click_through_tick(through);  // no rectangle yet: takes clicks everywhere
    EXPECT_FALSE(through);
    EXPECT_FALSE(f.shell.window("main")->ignore_cursor_events);

    // Rectangle 50..150 x 60..260 on screen (window at 200,100 plus 50,60... see below).
    ASSERT_TRUE(f.shell.commands().dispatch(
        "set_interactive_region", {{"x", 50}, {"y", 60.5}, {"width", 100}, {"height", 200}}, "main"));
    const double left = 250, top = 160.5;
    struct Step {
        PointerPoint pointer;
        bool want_through;
    };
    const Step steps[] = {
        {{left - 10, top + 10}, false},    // within 14 of it: keeps taking clicks
        {{left - 15, top + 10}, true},     // beyond 14: clicks pass
        {{left - 10, top + 10}, true},     // still beyond 2
        {{left - 2, top - 2}, false},      // the 2-point corner counts as inside
        {{left + 114, top + 214}, false},  // the 14-point corner still inside
        {{left + 115, top + 100}, true},
    };
    for (const auto& step : steps) {
        f.shell.set_pointer(step.pointer);
        f.windows->click_through_tick(through);
        EXPECT_EQ(through, step.want_through) << step.pointer.x << "," << step.pointer.y;
        EXPECT_EQ(f.shell.window("main")->ignore_cursor_events, step.want_through);
    }
}

TEST(ClickThrough, DividesThePositionByTheScaleAndLetsClicksPassWhileHidden) {
    Fixture f;
    f.companion_shown();
    f.shell.set_scale(2.0);
    ASSERT_TRUE(f.shell.set_position("main", {400, 200}));  // 200,100 in points
    f.windows->region().set({0, 0, 10, 10});
    bool through = false;
    f.shell.set_pointer(PointerPoint{205, 105});
    f.windows->click_through_tick(through);
    EXPECT_FALSE(through);
    f.shell.set_pointer(PointerPoint{405, 205});  // physical coordinates would be inside, points are not
    f.windows->click_through_tick(through);
    EXPECT_TRUE(through);

    f.shell.set_pointer(PointerPoint{205, 105});
    ASSERT_TRUE(f.shell.hide("main"));
    // Hidden, there is no pointer to follow until she shows again.
    EXPECT_EQ(f.windows->click_through_tick(through), ShellWindows::Watch::Nothing);
    EXPECT_TRUE(through);
    EXPECT_TRUE(f.shell.window("main")->ignore_cursor_events);
    ASSERT_TRUE(f.shell.show("main"));
    EXPECT_EQ(f.windows->click_through_tick(through), ShellWindows::Watch::Pointer);
    EXPECT_FALSE(through);

    f.shell.fail("outer_position");  // a failed read only skips the tick
    f.shell.set_pointer(PointerPoint{900, 900});
    f.windows->click_through_tick(through);
    EXPECT_FALSE(through);
}

TEST(ClickThrough, AnEmptyRectangleLetsClicksPassEverywhere) {
    Fixture f;
    f.companion_shown();
    ASSERT_TRUE(f.shell.set_position("main", {200, 100}));
    bool through = false;
    f.windows->region().set({0, 0, 10, 10});
    f.shell.set_pointer(PointerPoint{201, 101});
    f.windows->click_through_tick(through);
    ASSERT_FALSE(through);
    // She left: the page reports nothing drawn, even under the pointer.
    f.windows->region().set({0, 0, 0, 0});
    EXPECT_EQ(f.windows->click_through_tick(through), ShellWindows::Watch::Nothing);
    EXPECT_TRUE(through);
    EXPECT_TRUE(f.shell.window("main")->ignore_cursor_events);
    f.windows->region().set({0, 0, 10, 10});
    EXPECT_EQ(f.windows->click_through_tick(through), ShellWindows::Watch::Pointer);
    EXPECT_FALSE(through);
}

TEST(Commands, SetInteractiveRegionChecksItsNumbers) {
    Fixture f;
    auto& commands = f.shell.commands();
    auto missing = commands.dispatch("set_interactive_region", {{"x", 1}, {"y", 2}, {"width", 3}}, "main");
    EXPECT_EQ(missing.error(), "command set_interactive_region missing required key height");
    auto wrong = commands.dispatch("set_interactive_region",
                                   {{"x", "1"}, {"y", 2}, {"width", 3}, {"height", 4}}, "main");
    EXPECT_FALSE(wrong);
    EXPECT_FALSE(f.windows->region().get());
    auto ok = commands.dispatch("set_interactive_region",
                                {{"x", -1.5}, {"y", 0}, {"width", 0}, {"height", -4}}, "main");
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->is_null());
    EXPECT_EQ(f.windows->region().get()->x, -1.5);
    EXPECT_EQ(f.windows->region().get()->height, -4);
    EXPECT_EQ(commands.dispatch("no_such", {}, "main").error(), "Command no_such not found");
}

TEST(Commands, TheChatWindowCommandsOpenAndRaiseItWithHerName) {
    RecordingShell shell;
    auto windows = ShellWindows::create(shell, {}, {.chat_reshow_delay = 10ms});
    commands::CommandServices services;
    services.active_persona = [] {
        character::Persona persona;
        persona.name = "小满";
        return persona;
    };
    windows->register_commands(std::move(services));
    auto& commands = shell.commands();
    // No chat window yet: the page's ready call changes nothing.
    EXPECT_TRUE(commands.dispatch("chat_window_ready", {}, "chat")->is_null());
    EXPECT_EQ(shell.front_count(), 0);

    EXPECT_TRUE(commands.dispatch("open_chat_window", {}, "main")->is_null());
    ASSERT_TRUE(shell.window("chat"));
    EXPECT_EQ(shell.window("chat")->declared.title, "小满");
    EXPECT_GE(shell.front_count(), 1);
    std::this_thread::sleep_for(60ms);  // the re-show thread of the new window has run
    shell.clear_log();
    EXPECT_TRUE(commands.dispatch("chat_window_ready", {}, "chat")->is_null());
    EXPECT_EQ(shell.log(), (std::vector<std::string>{"show chat", "focus chat", "bring_app_to_front"}));
}

TEST(RecoveryWindow, OpensWithTheEncodedTextAndOnlyItMayErase) {
    Fixture f;
    auto& commands = f.shell.commands();
    EXPECT_EQ(commands.dispatch("memory_recovery_erase", {}, "memory-recovery").error(),
              "当前不是恢复模式，不该在这里清库");

    ASSERT_TRUE(f.windows->open_memory_recovery_window("打不开 a&b"));
    EXPECT_TRUE(f.windows->recovery_mode());
    auto window = f.shell.window("memory-recovery");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->declared.page, "index.html#/memory-recovery?msg=%E6%89%93%E4%B8%8D%E5%BC%80%20a%26b");
    EXPECT_EQ(window->declared.title, "Orvane");
    EXPECT_EQ(window->declared.width, 360);
    EXPECT_EQ(window->declared.height, 210);
    EXPECT_TRUE(f.windows->open_memory_recovery_window("again"));  // the open one stays
    EXPECT_EQ(f.shell.window("memory-recovery")->declared.page, window->declared.page);

    EXPECT_EQ(commands.dispatch("memory_recovery_erase", {}, "main").error(),
              "command memory_recovery_erase not allowed from window main");
    EXPECT_EQ(commands.dispatch("memory_recovery_erase", {}, "memory-recovery").error(), kEraseNotAvailable);
    EXPECT_FALSE(f.shell.exit_code());

    f.shell.deliver("memory-recovery", {WindowEventKind::CloseRequested, {}, {}});
    EXPECT_EQ(f.shell.exit_code(), 0);
}

TEST(RecoveryWindow, ASuccessfulEraseExitsAndAFailedOneAnswersItsText) {
    RecordingShell shell;
    int erases = 0;
    bool succeed = false;
    ShellHooks hooks;
    hooks.erase_store_in_place = [&]() -> util::Result<void, std::string> {
        ++erases;
        if (!succeed) {
            return std::unexpected(std::string("打恢复出厂标记失败: denied"));
        }
        return {};
    };
    auto windows = ShellWindows::create(shell, std::move(hooks));
    windows->register_commands();
    ASSERT_TRUE(windows->open_memory_recovery_window(""));
    EXPECT_EQ(shell.window("memory-recovery")->declared.page, "index.html#/memory-recovery?msg=");
    EXPECT_EQ(shell.commands().dispatch("memory_recovery_erase", {}, "memory-recovery").error(),
              "打恢复出厂标记失败: denied");
    EXPECT_FALSE(shell.exit_code());
    succeed = true;
    auto done = shell.commands().dispatch("memory_recovery_erase", {}, "memory-recovery");
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->is_null());
    EXPECT_EQ(shell.exit_code(), 0);
    EXPECT_EQ(erases, 2);
}

TEST(SecondLaunch, FocusesRecoveryElseTheCompanionUnlessOnATrip) {
    Fixture f;
    f.companion_shown();
    ASSERT_TRUE(f.shell.hide("main"));
    f.trip = true;
    f.shell.clear_log();
    f.windows->on_second_launch("show");
    EXPECT_TRUE(f.shell.log().empty());

    f.trip = false;
    f.windows->on_second_launch("show");
    EXPECT_EQ(f.shell.log(),
              (std::vector<std::string>{"show main", "unminimize main", "focus main", "bring_app_to_front"}));
    ASSERT_TRUE(f.windows->open_memory_recovery_window("x"));
    f.shell.clear_log();
    f.windows->on_second_launch("show");
    EXPECT_EQ(f.shell.log(), (std::vector<std::string>{"unminimize memory-recovery", "focus memory-recovery",
                                                       "bring_app_to_front"}));
    // A launcher action does what the tray's item does.
    f.shell.clear_log();
    f.windows->on_second_launch("quit");
    EXPECT_EQ(f.shell.log(), (std::vector<std::string>{"exit 0"}));
}

TEST(Tray, MenuItemsAndTheLeftClick) {
    Fixture f({.watcher_period = 40ms, .chat_open_delay = 10ms, .chat_reshow_delay = 10ms});
    f.companion_shown();
    TraySpec tray = f.windows->tray_spec("png");
    EXPECT_EQ(tray.tooltip, "Orvane");
    ASSERT_EQ(tray.items.size(), 3u);
    EXPECT_EQ(tray.items[0].id, "open_chat");
    EXPECT_EQ(tray.items[0].text, "打开聊天");
    EXPECT_EQ(tray.items[1].text, "显示搭子");
    EXPECT_EQ(tray.items[2].text, "退出");

    ASSERT_TRUE(f.shell.hide("main"));
    f.trip = true;
    tray.on_menu_item("show_companion");
    EXPECT_FALSE(f.shell.window("main")->visible);
    f.trip = false;
    tray.on_menu_item("show_companion");
    EXPECT_TRUE(f.shell.window("main")->visible);
    EXPECT_TRUE(f.shell.window("main")->always_on_top);

    tray.on_left_click();
    auto chat = f.shell.window("chat");
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->declared.title, "小满");
    EXPECT_EQ(chat->declared.page, "chat.html");
    EXPECT_EQ(chat->declared.min_width, 600);
    tray.on_menu_item("unknown");
    EXPECT_FALSE(f.shell.exit_code());
    tray.on_menu_item("quit");
    EXPECT_EQ(f.shell.exit_code(), 0);
}

TEST(ChatWindow, ACreatedChatWindowIsShownAgainWhenHiddenAndAnExistingOneOnlyFocused) {
    Fixture f({.watcher_period = 40ms, .chat_open_delay = 5ms, .chat_reshow_delay = 50ms});
    f.windows->start_chat_opener();
    for (int i = 0; i < 200 && !f.shell.window_exists("chat"); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(f.shell.window_exists("chat"));
    ASSERT_TRUE(f.shell.hide("chat"));
    for (int i = 0; i < 200 && f.shell.front_count() < 2; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(f.shell.front_count(), 2);
    EXPECT_TRUE(f.shell.window("chat")->visible);

    f.shell.clear_log();
    ASSERT_TRUE(f.windows->show_chat_window("other"));
    EXPECT_EQ(f.shell.log(),
              (std::vector<std::string>{"unminimize chat", "focus chat", "bring_app_to_front"}));
    EXPECT_EQ(f.shell.window("chat")->declared.title, "小满");

    f.shell.fail("create_window");
    ASSERT_TRUE(f.shell.close("chat"));
    EXPECT_EQ(f.windows->show_chat_window("x").error().text, "create_window failed");
}

// The page's own report on leaving cannot arrive once its window is closing.
TEST(ChatWindow, ClosingItEndsTheViewingStateOfEachChatWindowCreated) {
    Fixture f({.watcher_period = 40ms, .chat_open_delay = 5ms, .chat_reshow_delay = 10ms});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(f.windows->show_chat_window("小满"));
        ASSERT_TRUE(f.shell.commands().dispatch("set_chat_viewing", {{"viewing", true}}, "chat"));
        f.shell.deliver("chat", {WindowEventKind::Focused, {}, {}});
        EXPECT_TRUE(character::chat_viewing());
        f.shell.deliver("chat", {WindowEventKind::CloseRequested, {}, {}});
        EXPECT_FALSE(character::chat_viewing());
        ASSERT_TRUE(f.shell.close("chat"));
    }
}

TEST(StartUp, WindowStepsRunInOrderAndATripHidesTheCompanion) {
    Fixture f({.watcher_period = 10ms, .chat_open_delay = 10ms, .chat_reshow_delay = 10ms});
    ASSERT_TRUE(f.windows->create_companion_window());
    f.shell.clear_log();
    f.windows->show_companion_at_saved_position();
    EXPECT_EQ(f.meta["win_pos"], "956,256");
    f.trip = true;
    ASSERT_TRUE(f.windows->finish_shell_setup("png"));
    auto watched = [&] {
        auto log = f.shell.log();
        return std::find(log.begin(), log.end(), "is_visible main") != log.end();
    };
    for (int i = 0; i < 200 && !(f.shell.window_exists("chat") && watched()); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    f.windows->stop_threads();
    for (int i = 0; i < 200 && f.windows->running_threads() > 0; ++i) {
        std::this_thread::sleep_for(5ms);
    }

    // The watcher's rounds run beside the later steps.
    std::vector<std::string> steps;
    for (const std::string& call : f.shell.log()) {
        if (!call.starts_with("is_visible main") && !call.starts_with("set_ignore_cursor_events main")) {
            steps.push_back(call);
        }
    }
    ASSERT_GE(steps.size(), 9u);
    steps.resize(9);
    EXPECT_EQ(steps, (std::vector<std::string>{"show main", "outer_size main", "set_position main 956,256",
                                               "on_window_event main", "create_tray",
                                               "set_always_on_top main true", "make_window_transparent main",
                                               "hide main", "create_window chat chat.html"}));
    EXPECT_TRUE(watched()) << "the click-through watcher never ran";
    EXPECT_TRUE(f.shell.window("main")->transparent);
    EXPECT_TRUE(f.shell.tray());

    RecordingShell failing;
    failing.fail("create_tray");
    auto other = ShellWindows::create(failing, {});
    EXPECT_EQ(other->finish_shell_setup("png").error(), "托盘图标: create_tray failed");
}

TEST(LogDirThread, TightensTheLogDirectoryAgainLater) {
    test::TempDir home;
    setenv("XDG_STATE_HOME", home.path().c_str(), 1);
    namespace fs = std::filesystem;
    fs::create_directories(log_dir() / "old");
    std::ofstream(log_dir() / "Orvane.log") << "x";
    fs::permissions(log_dir(), fs::perms(0755));
    fs::permissions(log_dir() / "Orvane.log", fs::perms(0644));
    RecordingShell shell;
    auto windows = ShellWindows::create(shell, {}, {.log_dir_recheck_delay = 20ms});
    windows->start_log_dir_hardening();
    for (int i = 0; i < 400 && windows->running_threads() > 0; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(fs::status(log_dir()).permissions(), fs::perms(0700));
    EXPECT_EQ(fs::status(log_dir() / "Orvane.log").permissions(), fs::perms(0600));
    unsetenv("XDG_STATE_HOME");
}

TEST(ShellThreads, StoppingWakesSleepingThreadsAndTheyLeaveTheShellAlone) {
    RecordingShell shell;
    auto windows = ShellWindows::create(shell, {}, {.chat_open_delay = 1h, .log_dir_recheck_delay = 1h});
    windows->start_chat_opener();
    windows->start_log_dir_hardening();
    ASSERT_EQ(windows->running_threads(), 2);
    shell.clear_log();
    windows->stop_threads();
    for (int i = 0; i < 400 && windows->running_threads() > 0; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(windows->running_threads(), 0) << "an hour-long sleep must end at the stop";
    EXPECT_TRUE(shell.log().empty());
}

}  // namespace
}  // namespace orvane::app
