// The real program on the test session's display and window manager: its
// windows as the X server and the window manager see them, and what it stores.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/child_process.h"
#include "character/persona_catalogue.h"
#include "platform/posix/file_key_store.h"
#include "storage/store.h"
#include "storage/store_trips.h"
#include "support/fake_gateway.h"
#include "support/pointer_lock.h"
#include "support/program_home.h"
#include "support/scoped_tz.h"
#include "util/clock.h"
#include "util/image.h"
#include "util/utf8.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/keysym.h>
#include "support/x11_screen.h"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSetUpFinished = "[app] set-up finished";

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// A window of the program as the window manager lists it.
struct ClientWindow {
    Window id = 0;
    std::string title;
    int width = 0;
    int height = 0;
    bool viewable = false;
};

bool is_companion(const ClientWindow& w) {
    return w.title == "Orvane" && w.width == 300 && w.height == 520;
}
bool is_recovery(const ClientWindow& w) {
    return w.title == "Orvane" && w.width == 360;
}
bool is_chat(const ClientWindow& w) {
    return w.title != "Orvane" && w.width >= 600;
}
bool is_note(const ClientWindow& w) {
    return w.title.starts_with("便签 · ");
}

// Writes the picture to screenshots/<name> beside the test's working folder
// (for the eye, when a test fails) and says where.
fs::path save_screenshot(const util::Image& shot, const std::string& name) {
    const fs::path shots = fs::current_path() / "screenshots";
    fs::create_directories(shots);
    const fs::path file = shots / name;
    if (auto png = util::encode_png(shot)) {
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
        std::cout << "screenshot: " << file.string() << "\n";
    }
    return file;
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        binary_ = orvane_binary();
        if (binary_.empty()) {
            GTEST_SKIP() << "this build has no orvane program";
        }
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (tests/support/in-test-session)";
        // Windows of other test processes come and go: a vanished one is no failure.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        x_ = XOpenDisplay(nullptr);
        ASSERT_NE(x_, nullptr);
        fs::create_directories(home_.path() / "run");
        fs::permissions(home_.path() / "run", fs::perms::owner_all);
        fs::create_directories(home_.path() / "work");
    }
    void TearDown() override {
        if (x_ != nullptr) {
            XCloseDisplay(x_);
        }
    }

    std::unique_ptr<Child> launch(const std::string& name,
                                  const std::vector<std::string>& extra_environment = {}) {
        auto child = std::make_unique<Child>(binary_, program_environment(home_.path(), extra_environment),
                                             home_.path() / (name + ".out"), home_.path() / "work");
        EXPECT_TRUE(child->started());
        return child;
    }

    // The program, with a script run once in its chat page when the page is
    // ready (the debug hook); the script's result is logged.
    std::unique_ptr<Child> launch_with_page_script(const std::string& name, const std::string& script,
                                                   const std::string& window = "chat",
                                                   std::vector<std::string> extra_environment = {}) {
        const fs::path file = home_.path() / (name + ".js");
        std::ofstream(file) << script;
        extra_environment.insert(extra_environment.end(),
                                 {"ORVANE_DEBUG=1", "ORVANE_DEBUG_PAGE_SCRIPT=" + file.string(),
                                  "ORVANE_DEBUG_PAGE_WINDOW=" + window});
        return launch(name, extra_environment);
    }

    // The page script's result as the program logged it, parsed; null when it
    // never came or is no JSON.
    static nlohmann::json page_script_result(Child& program) {
        constexpr std::string_view marker = "[debug] 页面脚本结果: ";
        if (!program.wait_for_output(std::string(marker), 90s)) {
            return nullptr;
        }
        const std::string output = program.output();
        const std::size_t at = output.find(marker) + marker.size();
        return nlohmann::json::parse(output.substr(at, output.find('\n', at) - at), nullptr, false);
    }

    // The output of one statement of the database tool on the stopped program's database.
    std::string query(const std::string& name, const std::string& sql) {
        Child db(binary_.parent_path() / "orvane-db", program_environment(home_.path()),
                 home_.path() / (name + ".out"), {}, {"sql", sql});
        EXPECT_TRUE(db.wait_for(10s)) << db.output();
        return db.output();
    }

    std::vector<unsigned long> property(Window window, const char* name, Atom type) {
        return cardinal_property(x_, window, name, type);
    }

    std::string utf8_property(Window window, const char* name) {
        return test::utf8_property(x_, window, name);
    }

    std::vector<std::string> net_wm_state(Window window) { return test::net_wm_state(x_, window); }

    std::vector<ClientWindow> windows_of(const Child& child) {
        std::vector<ClientWindow> found;
        for (unsigned long id : property(DefaultRootWindow(x_), "_NET_CLIENT_LIST", XA_WINDOW)) {
            auto pid = property(id, "_NET_WM_PID", XA_CARDINAL);
            if (pid.size() != 1 || static_cast<pid_t>(pid[0]) != child.pid()) {
                continue;
            }
            XWindowAttributes attributes;
            if (XGetWindowAttributes(x_, id, &attributes) == 0) {
                continue;
            }
            found.push_back({id, utf8_property(id, "_NET_WM_NAME"), attributes.width, attributes.height,
                             attributes.map_state == IsViewable});
        }
        return found;
    }

    // The mapped window of the program that matches; none when there is no such window yet.
    std::optional<ClientWindow> find_window(const Child& child,
                                            const std::function<bool(const ClientWindow&)>& match) {
        for (const ClientWindow& window : windows_of(child)) {
            if (window.viewable && match(window)) {
                return window;
            }
        }
        return std::nullopt;
    }

    std::optional<ClientWindow> wait_for_window(const Child& child,
                                                const std::function<bool(const ClientWindow&)>& match,
                                                std::chrono::milliseconds limit = 10s) {
        std::optional<ClientWindow> window;
        wait_until([&] { return (window = find_window(child, match)).has_value(); }, limit);
        return window;
    }

    std::string describe_windows(const Child& child) {
        std::string text;
        for (const ClientWindow& w : windows_of(child)) {
            text += fmt::format("[{} \"{}\" {}x{}{}] ", w.id, w.title, w.width, w.height,
                                w.viewable ? "" : " unmapped");
        }
        return text.empty() ? "no windows" : text;
    }

    // Where the window's top-left corner is on the screen.
    std::pair<int, int> screen_position(Window window) {
        int root_x = 0;
        int root_y = 0;
        Window child;
        XTranslateCoordinates(x_, window, DefaultRootWindow(x_), 0, 0, &root_x, &root_y, &child);
        return {root_x, root_y};
    }

    // The work area of the first desktop: x, y, width, height.
    std::vector<unsigned long> work_area() {
        auto area = property(DefaultRootWindow(x_), "_NET_WORKAREA", XA_CARDINAL);
        area.resize(std::min<std::size_t>(area.size(), 4));
        return area;
    }

    bool lets_clicks_pass(Window window) { return input_rectangles(x_, window) == 0; }

    // Whether a press now goes to the window: the server places the pointer by
    // the input shapes it has applied, a moment after a window sets its own.
    bool pointer_is_in(Window window) {
        Window at = DefaultRootWindow(x_);
        Window root = None;
        Window child = None;
        int root_x = 0;
        int root_y = 0;
        int x = 0;
        int y = 0;
        unsigned int mask = 0;
        while (XQueryPointer(x_, at, &root, &child, &root_x, &root_y, &x, &y, &mask) && child != None) {
            if (child == window) {
                return true;
            }
            at = child;
        }
        return false;
    }

    // Pixels of strong colour in rows [from, to) of the window as it shows now:
    // her drawing has them (hair, clothes, furniture), the white card that
    // stands in for her has none.
    int coloured_pixels(Window window, int from, int to) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(x_, window, &attributes) == 0 || to <= from) {
            return 0;
        }
        auto image = grab(x_, window, attributes.width, std::min(to, attributes.height));
        if (!image) {
            return 0;
        }
        int count = 0;
        for (std::size_t i = static_cast<std::size_t>(from) * image->width * 4; i < image->rgba.size();
             i += 4) {
            const auto [lo, hi] = std::minmax({image->rgba[i], image->rgba[i + 1], image->rgba[i + 2]});
            count += hi - lo > 40 ? 1 : 0;
        }
        return count;
    }

    // She is drawn in the window's lower part, where the card never reaches.
    bool shows_her_drawn(Window window) { return coloured_pixels(window, 420, 520) > 2000; }

    void warp(int to_x, int to_y) { move_pointer(x_, to_x, to_y); }

    fs::path data_dir() const { return home_.path() / ".local/share/com.orvane.app"; }

    // A plain white window below hers, covering hers and 40 px around it, as
    // a page or a document behind her would. Closed with the object.
    class WhiteWindowBehind {
    public:
        WhiteWindowBehind(ProgramTest& test, Window companion)
            : test_(test),
              companion_(companion),
              window_(test.x_, test.screen_position(companion).first - 40,
                      test.screen_position(companion).second - 40, 380, 600, WhiteWindow::Kind::Desktop) {}
        WhiteWindowBehind(const WhiteWindowBehind&) = delete;
        WhiteWindowBehind& operator=(const WhiteWindowBehind&) = delete;

        // The screen shows it beside her window and through her window's
        // top-left corner, where she draws nothing, and shows her over it.
        bool shows() const {
            return wait_until(
                       [&] {
                           // Read each time: her window is placed once her page is up.
                           const auto [left, top] = test_.screen_position(companion_);
                           const auto corner =
                               grab(test_.x_, DefaultRootWindow(test_.x_), 24, 24, left - 20, top - 20);
                           const auto lower =
                               grab(test_.x_, DefaultRootWindow(test_.x_), 300, 100, left, top + 420);
                           if (!corner || !lower) {
                               return false;
                           }
                           const bool white =
                               std::ranges::all_of(corner->rgba, [](std::uint8_t v) { return v > 245; });
                           int coloured = 0;
                           for (std::size_t i = 0; i < lower->rgba.size(); i += 4) {
                               const auto [lo, hi] =
                                   std::minmax({lower->rgba[i], lower->rgba[i + 1], lower->rgba[i + 2]});
                               coloured += hi - lo > 40 ? 1 : 0;
                           }
                           return white && coloured > 2000;
                       },
                       // As long as her first drawing may take on a busy machine.
                       60s) ||
                   [&] {
                       // For the eye: what the screen showed instead.
                       if (const auto screen = grab(test_.x_, DefaultRootWindow(test_.x_), 1280, 800)) {
                           save_screenshot(*screen, "screen_without_white_behind_her.png");
                       }
                       return false;
                   }();
        }

    private:
        ProgramTest& test_;
        Window companion_;
        WhiteWindow window_;
    };

    // Asks the window manager for a new size of the window, as a user's drag
    // of its edge would, and waits until the window has it.
    bool resize_and_wait(Window window, int width, int height) {
        XResizeWindow(x_, window, width, height);
        XFlush(x_);
        return wait_until(
            [&] {
                XWindowAttributes attributes;
                return XGetWindowAttributes(x_, window, &attributes) != 0 && attributes.width == width &&
                       attributes.height == height;
            },
            10s);
    }

    // One start and a clean stop, which leaves a database under the key.
    void seed_database() {
        auto seed = launch("seed");
        ASSERT_TRUE(seed->wait_for_output(kSetUpFinished, 15s)) << seed->output();
        seed->signal(SIGTERM);
        auto status = seed->wait_for(10s);
        ASSERT_TRUE(status && WIFEXITED(*status)) << seed->output();
        // The clean stop sealed the files as intact.
        EXPECT_TRUE(fs::exists(data_dir() / "memory.db.intact"));
    }

    // The number of lines of the output that hold `text`.
    static std::size_t count_lines(const std::string& output, std::string_view text) {
        std::size_t count = 0;
        for (std::size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) {
            ++count;
        }
        return count;
    }

    // The program has shown its companion window and is still running a while later.
    void expect_running_with_window(Child& program) {
        ASSERT_TRUE(program.wait_for_output(kSetUpFinished, 15s)) << program.output();
        EXPECT_TRUE(wait_for_window(program, is_companion)) << describe_windows(program);
        EXPECT_FALSE(program.wait_for(2s)) << "the program ended: " << program.output();
        program.signal(SIGTERM);
        auto status = program.wait_for(10s);
        ASSERT_TRUE(status) << "SIGTERM was not heeded";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program.output();
    }

    fs::path binary_;
    TempDir home_;
    Display* x_ = nullptr;
};

// The local time stamp of the first log line holding the text.
std::optional<std::chrono::system_clock::time_point> log_time(const std::string& log, std::string_view text) {
    std::size_t at = log.find(text);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    std::size_t line = log.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    std::tm local{};
    int millis = 0;
    if (std::sscanf(log.c_str() + line, "[%d-%d-%d %d:%d:%d.%d]", &local.tm_year, &local.tm_mon,
                    &local.tm_mday, &local.tm_hour, &local.tm_min, &local.tm_sec, &millis) != 7) {
        return std::nullopt;
    }
    local.tm_year -= 1900;
    local.tm_mon -= 1;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(millis);
}

TEST_F(ProgramTest, CompanionWindowIsMappedAboveAndOnEveryWorkspace) {
    auto program = launch("program");
    ASSERT_TRUE(program->wait_for_output(kSetUpFinished, 15s)) << program->output();
    auto companion = wait_for_window(*program, is_companion);
    ASSERT_TRUE(companion) << describe_windows(*program);
    auto has_states = [&] {
        auto state = net_wm_state(companion->id);
        auto has = [&](const char* name) {
            return std::find(state.begin(), state.end(), name) != state.end();
        };
        return has("_NET_WM_STATE_ABOVE") && has("_NET_WM_STATE_STICKY");
    };
    EXPECT_TRUE(wait_until(has_states, 5s)) << fmt::format("{}", fmt::join(net_wm_state(companion->id), " "));
}

TEST_F(ProgramTest, CompanionShowsHerDrawnAfterAFreshStart) {
    auto program = launch("program");
    auto companion = wait_for_window(*program, is_companion, 20s);
    ASSERT_TRUE(companion) << describe_windows(*program) << program->output();
    // Her pack comes from the resources on a fresh home; the card stands in
    // for her only until it is unpacked.
    // How soon is a figure for a quiet machine (about 2 s from the window's
    // appearance): here only that she comes, drawn.
    EXPECT_TRUE(wait_until([&] { return shows_her_drawn(companion->id); }, 15s))
        << coloured_pixels(companion->id, 420, 520) << " coloured pixels\n"
        << program->output();
}

TEST_F(ProgramTest, FirstStartStoresTheWorkAreasBottomRightCorner) {
    auto program = launch("program");
    ASSERT_TRUE(program->wait_for_output(kSetUpFinished, 15s)) << program->output();
    auto companion = wait_for_window(*program, is_companion);
    ASSERT_TRUE(companion) << describe_windows(*program);
    auto area = work_area();
    ASSERT_EQ(area.size(), 4u) << "the window manager publishes no work area";
    const int want_x = static_cast<int>(area[0] + area[2]) - 300 - 24;
    const int want_y = static_cast<int>(area[1] + area[3]) - 520 - 24;
    EXPECT_TRUE(wait_until([&] { return screen_position(companion->id) == std::pair(want_x, want_y); }, 5s))
        << "at " << screen_position(companion->id).first << "," << screen_position(companion->id).second;

    program->signal(SIGTERM);
    auto status = program->wait_for(10s);
    ASSERT_TRUE(status) << program->output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program->output();

    Child db(binary_.parent_path() / "orvane-db", program_environment(home_.path()), home_.path() / "db.out",
             {}, {"sql", "SELECT value FROM meta WHERE key='win_pos'"});
    auto db_status = db.wait_for(10s);
    ASSERT_TRUE(db_status) << db.output();
    // The tool's own log lines come first; the row is the last line.
    std::string rows = db.output();
    EXPECT_TRUE(rows.ends_with(fmt::format("\n{},{}\n", want_x, want_y))) << rows;
}

TEST_F(ProgramTest, ChatWindowOpensAboutOnePointTwoSecondsAfterTheStart) {
    auto program = launch("program");
    ASSERT_TRUE(program->wait_for_output(kSetUpFinished, 15s)) << program->output();
    auto chat = wait_for_window(*program, is_chat, 10s);
    auto shown = std::chrono::system_clock::now();
    ASSERT_TRUE(chat) << describe_windows(*program);
    // Counted from the end of the set-up as the program logged it.
    auto set_up = log_time(program->output(), kSetUpFinished);
    ASSERT_TRUE(set_up) << program->output();
    EXPECT_GE(shown - *set_up, 1150ms);
    EXPECT_LT(shown - *set_up, 2500ms);
}

TEST_F(ProgramTest, SecondLaunchExitsAndTheFirstComesForward) {
    auto first = launch("first");
    ASSERT_TRUE(first->wait_for_output(kSetUpFinished, 15s)) << first->output();
    auto second = launch("second");
    auto status = second->wait_for(5s);
    ASSERT_TRUE(status) << "the second launch still runs";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << second->output();
    EXPECT_TRUE(windows_of(*second).empty());
    ASSERT_TRUE(first->wait_for_output("[app] second launch handed over", 5s)) << first->output();
    EXPECT_EQ(first->output().find("before the windows exist"), std::string::npos) << first->output();
    EXPECT_TRUE(wait_for_window(*first, is_companion, 5s)) << describe_windows(*first);
}

TEST_F(ProgramTest, ShortKeyOpensTheRecoveryWindowAndNothingThatNeedsTheStore) {
    // A key item of 16 bytes where the database key needs 32.
    fs::path keystore = home_.path() / ".config/com.orvane.app/keystore";
    fs::create_directories(keystore);
    fs::permissions(keystore, fs::perms::owner_all);
    fs::path item = keystore / "com.orvane.app.memory.db#memory-db";
    std::ofstream(item, std::ios::binary) << std::string(16, '\x5a');
    fs::permissions(item, fs::perms::owner_read | fs::perms::owner_write);

    auto program = launch("program");
    auto recovery = wait_for_window(*program, is_recovery, 15s);
    ASSERT_TRUE(recovery) << describe_windows(*program) << "\n" << program->output();
    // The lines of the start-up that follow have had their chance.
    std::this_thread::sleep_for(1500ms);
    std::string output = program->output();
    EXPECT_NE(output.find("[storage] 恢复模式（key-unavailable）: "), std::string::npos) << output;
    EXPECT_NE(
        output.find("｜这台设备取不出打开记忆要用的本机钥匙，记忆暂时打不开。可以清空记忆，重新开始。\n"),
        std::string::npos)
        << output;
    EXPECT_EQ(output.find(kSetUpFinished), std::string::npos) << output;
    EXPECT_EQ(output.find("[jobs]"), std::string::npos) << output;
    EXPECT_EQ(output.find("[life]"), std::string::npos) << output;
    EXPECT_FALSE(find_window(*program, is_chat)) << describe_windows(*program);

    program->signal(SIGTERM);
    auto status = program->wait_for(10s);
    ASSERT_TRUE(status) << program->output();
    EXPECT_TRUE(WIFEXITED(*status)) << program->output();
}

TEST_F(ProgramTest, DamagedDatabaseOpensTheRecoveryWindowAndIsNeverWritten) {
    seed_database();
    const fs::path db = data_dir() / "memory.db";
    const std::string pristine = read_file(db);
    ASSERT_GT(pristine.size(), 16'384u) << "too small to have a middle";
    auto noise = [](std::size_t length) {
        std::string bytes(length, '\0');
        std::uint32_t state = 99;
        for (char& c : bytes) {
            state = state * 1664525u + 1013904223u;
            c = static_cast<char>(state >> 24);
        }
        return bytes;
    };
    const struct {
        const char* what;
        std::string damaged;
    } cases[] = {
        {"cut in half", pristine.substr(0, pristine.size() / 2)},
        {"4 KiB in the middle",
         pristine.substr(0, pristine.size() / 2) + noise(4096) + pristine.substr(pristine.size() / 2 + 4096)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::ofstream out(db, std::ios::binary | std::ios::trunc);
            out << c.damaged;
        }
        auto program =
            launch(std::string("damaged-") + (c.damaged.size() < pristine.size() ? "cut" : "middle"));
        auto recovery = wait_for_window(*program, is_recovery, 15s);
        ASSERT_TRUE(recovery) << describe_windows(*program) << "\n" << program->output();
        std::string output = program->output();
        EXPECT_NE(output.find("[storage] 恢复模式（damaged）: [storage/damaged] "), std::string::npos)
            << output;
        EXPECT_EQ(output.find("key-rejected"), std::string::npos) << output;
        EXPECT_EQ(output.find(kSetUpFinished), std::string::npos) << output;
        program->signal(SIGTERM);
        ASSERT_TRUE(program->wait_for(10s)) << program->output();
        EXPECT_TRUE(read_file(db) == c.damaged) << "the damaged file was written";
        for (const char* companion : {"-journal", "-wal"}) {
            EXPECT_FALSE(fs::exists(data_dir() / (std::string("memory.db") + companion)));
        }
    }
}

TEST_F(ProgramTest, SettingsFileThatIsAFifoNeitherBlocksTheStartNorStops) {
    fs::create_directories(data_dir());
    ASSERT_EQ(::mkfifo((data_dir() / "settings.json").c_str(), 0600), 0);
    auto program = launch("program");
    expect_running_with_window(*program);
    std::string output = program->output();
    EXPECT_EQ(count_lines(output, "[settings] settings.json not used, defaults apply: "), 1u) << output;
    EXPECT_NE(output.find("is not a regular file"), std::string::npos) << output;
}

TEST_F(ProgramTest, OversizedDotenvIsCutWithOneWarningAndTheWindowsStillStart) {
    std::string many_lines = "ORVANE_DEBUG_PROMPTS=1\n";
    for (int i = 2; i <= 100'000; ++i) {
        many_lines += fmt::format("ORVANE_FILLER_{}=x\n", i);
    }
    const struct {
        const char* what;
        std::string text;
        const char* warning;
    } cases[] = {
        {"a 200 KiB value", "ORVANE_DEBUG_PROMPTS=1\nORVANE_HUGE=" + std::string(200 * 1024, 'v') + "\n",
         "line 2: value longer than 32768 bytes"},
        {"100,000 lines", many_lines, "line 1001: more than 1000 lines"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(home_.path() / "work" / ".env", std::ios::trunc) << c.text;
        auto program = launch("program");
        expect_running_with_window(*program);
        std::string output = program->output();
        EXPECT_EQ(count_lines(output, "[app] .env "), 1u) << output.substr(0, 4000);
        EXPECT_NE(output.find(c.warning), std::string::npos) << output.substr(0, 4000);
        // The pairs before the cut are set.
        EXPECT_NE(output.find("[debug] 提示词全量打印已开启（env=true"), std::string::npos)
            << output.substr(0, 4000);
    }
}

TEST_F(ProgramTest, AChatFromTheChatPageIsStoredAndItsReadQueued) {
    // The chat page's own call, run in the page through the bridge of the real program.
    auto program = launch_with_page_script(
        "program", "return await window.__ORVANE__.invoke('chat', {message: '在吗', personaId: null});");
    ASSERT_TRUE(program->wait_for_output("[debug] 页面脚本结果: ", 30s)) << program->output();
    std::string output = program->output();
    EXPECT_NE(output.find("\"pending\":true"), std::string::npos) << output;
    EXPECT_NE(output.find("\"user_id\":"), std::string::npos) << output;
    EXPECT_NE(output.find("[chat] 用户消息 len=2 persona=- quote=false"), std::string::npos) << output;
    program->signal(SIGTERM);
    ASSERT_TRUE(program->wait_for(10s)) << program->output();

    std::string messages = query("messages", "SELECT role, content, channel, kind FROM messages");
    EXPECT_TRUE(messages.ends_with("\nuser\t在吗\twechat\ttext\n")) << messages;
    std::string jobs = query("jobs", "SELECT job_type, dedup_key, status FROM async_jobs");
    EXPECT_NE(jobs.find("\nread_reply\tread:dazi_"), std::string::npos) << jobs;
    EXPECT_NE(jobs.find("\tpending\n"), std::string::npos) << jobs;
}

// The page scripts' wait for a state of the page, polled every 50 ms for 15 s.
constexpr const char* kUntil = R"js(
const until = async (done, what, ms = 15000) => {
  for (let i = 0; i < ms / 50; i++) {
    const value = done();
    if (value) return value;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('timed out waiting for ' + what);
};
)js";

// What a user does in the chat window: types into the composer and presses
// Enter. The events are the ones the browser sends for typing (input, then a
// keydown with no composition going on); the page's own handlers do the rest.
constexpr const char* kTypeAndPressEnter = R"js(
const box = await until(() => document.querySelector('.wx-textarea'), 'the composer');
const button = document.querySelector('.wx-send');
const idle = button.disabled;
box.focus();
box.value = '在吗';
box.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertText', data: '在吗' }));
// A key pressed before the page has taken the text would send nothing.
await until(() => !button.disabled, 'the send button to be ready');
const taken = box.dispatchEvent(new KeyboardEvent('keydown', {
  key: 'Enter', code: 'Enter', bubbles: true, cancelable: true, isComposing: false,
}));
await until(() => box.value === '' && button.disabled, 'the composer to be cleared');
const bubble = await until(() => [...document.querySelectorAll('.wx-msg.self .wx-bubble')]
  .find((b) => b.textContent === '在吗'), 'the sent message in the list');
// Recalling is offered once the page holds the stored message's id.
const recallable = await until(() => {
  bubble.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 20, clientY: 20 }));
  return [...document.querySelectorAll('.wx-ctx-item')].some((b) => b.textContent === '撤回');
}, 'the stored id');
return { idle, enterPrevented: !taken, recallable, failed: !!document.querySelector('.wx-msg.self .wx-fail') };
)js";

TEST_F(ProgramTest, AMessageTypedIntoTheComposerAndSentWithEnterIsStored) {
    auto program = launch_with_page_script("program", std::string(kUntil) + kTypeAndPressEnter);
    ASSERT_TRUE(program->wait_for_output("[debug] 页面脚本结果: ", 40s)) << program->output();
    std::string output = program->output();
    constexpr std::string_view kResult = "[debug] 页面脚本结果: ";
    const std::size_t at = output.find(kResult) + kResult.size();
    const auto result = nlohmann::json::parse(output.substr(at, output.find('\n', at) - at), nullptr,
                                              /*allow_exceptions=*/false);
    EXPECT_EQ(result, (nlohmann::json{
                          {"idle", true}, {"enterPrevented", true}, {"recallable", true}, {"failed", false}}))
        << output;
    EXPECT_EQ(count_lines(output, "[chat] 用户消息 "), 1u) << output;
    EXPECT_NE(output.find("[chat] 用户消息 len=2 persona=dazi_xiaoman quote=false"), std::string::npos)
        << output;
    program->signal(SIGTERM);
    ASSERT_TRUE(program->wait_for(10s)) << program->output();

    // One row: the page sent once, whatever else the start stored.
    std::string messages =
        query("messages", "SELECT role, content, channel, kind FROM messages WHERE role = 'user'");
    EXPECT_TRUE(messages.ends_with("\nuser\t在吗\twechat\ttext\n")) << messages;
    EXPECT_EQ(count_lines(messages, "user\t"), 1u) << messages;
}

// Opens a view of the chat window and reports where its Chinese labels are
// drawn, in the window's pixels, once the view has painted.
constexpr const char* kShowView = R"js(
const [button, ready, labels] = VIEW;
(await until(() => document.querySelector(button), 'the button')).click();
await until(() => document.querySelector(ready), 'the view');
await document.fonts.ready;
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
return labels.map((selector) => {
  const el = document.querySelector(selector);
  const range = document.createRange();
  range.selectNodeContents(el.lastChild);
  const r = range.getBoundingClientRect();
  const s = devicePixelRatio;
  return { text: el.lastChild.textContent, x: Math.round(r.x * s), y: Math.round(r.y * s),
    width: Math.round(r.width * s), height: Math.round(r.height * s) };
});
)js";

// Inked pixels per character cell of a one-line label of full-width
// characters: a pixel is ink when it stands far from the cell's commonest colour.
std::vector<int> ink_per_character(const util::Image& image, const nlohmann::json& label) {
    const auto text = label["text"].get<std::string>();
    const std::size_t characters = util::utf8_char_count(text);
    const int x0 = label["x"];
    const int y0 = label["y"];
    const int width = label["width"];
    const int height = label["height"];
    std::vector<int> ink;
    for (std::size_t c = 0; c < characters; ++c) {
        const int from = x0 + static_cast<int>(width * c / characters);
        const int to = x0 + static_cast<int>(width * (c + 1) / characters);
        std::map<std::uint32_t, int> colours;
        auto at = [&](int x, int y) {
            const std::size_t i = (static_cast<std::size_t>(y) * image.width + x) * 4;
            return std::array<int, 3>{image.rgba[i], image.rgba[i + 1], image.rgba[i + 2]};
        };
        for (int y = y0; y < y0 + height; ++y) {
            for (int x = from; x < to; ++x) {
                auto [r, g, b] = at(x, y);
                ++colours[(r << 16) | (g << 8) | b];
            }
        }
        const std::uint32_t ground = std::max_element(colours.begin(), colours.end(), [](auto& a, auto& b) {
                                         return a.second < b.second;
                                     })->first;
        int count = 0;
        for (int y = y0; y < y0 + height; ++y) {
            for (int x = from; x < to; ++x) {
                auto [r, g, b] = at(x, y);
                const int distance = std::abs(r - static_cast<int>(ground >> 16)) +
                                     std::abs(g - static_cast<int>((ground >> 8) & 255)) +
                                     std::abs(b - static_cast<int>(ground & 255));
                count += distance > 90 ? 1 : 0;
            }
        }
        ink.push_back(count);
    }
    return ink;
}

// Each view as the program's own web view draws it, kept as a screenshot
// (screenshots/ beside the test's working folder). Missing glyphs would be
// drawn as one and the same box for every character: the characters of each
// label must be inked, and inked differently.
TEST_F(ProgramTest, TheMomentsAndSettingsViewsDrawTheirChineseText) {
    struct View {
        std::string name;
        std::string setup;
    };
    const std::vector<View> views = {
        {"moments",
         R"(['button[title="朋友圈"]', '.mo-empty, .mo-item', ['.mo-cover-sub', '.mo-empty > div']])"},
        {"settings", R"(['button[title="设置"]', '.st-cell-label', ['.st-cell-label', '.st-main-header']])"},
    };
    const fs::path shots = fs::current_path() / "screenshots";
    fs::create_directories(shots);
    for (const View& view : views) {
        SCOPED_TRACE(view.name);
        std::string script = std::string(kUntil) + kShowView;
        script.replace(script.find("VIEW"), 4, view.setup);
        auto program = launch_with_page_script(view.name, script);
        ASSERT_TRUE(program->wait_for_output("[debug] 页面脚本结果: ", 40s)) << program->output();
        const std::string output = program->output();
        constexpr std::string_view kResult = "[debug] 页面脚本结果: ";
        const std::size_t at = output.find(kResult) + kResult.size();
        const auto labels =
            nlohmann::json::parse(output.substr(at, output.find('\n', at) - at), nullptr, false);
        ASSERT_TRUE(labels.is_array()) << output;
        auto chat = wait_for_window(*program, is_chat);
        ASSERT_TRUE(chat) << describe_windows(*program);
        XRaiseWindow(x_, chat->id);
        XSync(x_, False);
        std::this_thread::sleep_for(300ms);
        auto image = grab(x_, chat->id, chat->width, chat->height);
        ASSERT_TRUE(image);
        auto png = util::encode_png(*image);
        ASSERT_TRUE(png);
        std::ofstream(shots / (view.name + ".png"), std::ios::binary)
            .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
        for (const auto& label : labels) {
            SCOPED_TRACE(label.dump());
            ASSERT_LE(label["x"].get<int>() + label["width"].get<int>(), chat->width);
            ASSERT_LE(label["y"].get<int>() + label["height"].get<int>(), chat->height);
            const std::vector<int> ink = ink_per_character(*image, label);
            const std::set<int> distinct(ink.begin(), ink.end());
            EXPECT_GT(*std::min_element(ink.begin(), ink.end()), 8) << fmt::format("{}", ink);
            EXPECT_GE(distinct.size(), ink.size() - 1) << fmt::format("{}", ink);
        }
        program->signal(SIGTERM);
        ASSERT_TRUE(program->wait_for(10s)) << program->output();
    }
}

// Waits in the companion page until her frame is drawn and its last report
// is made, then answers the frame's box in the window.
constexpr const char* kHerFrameScript = R"(
const frame = () => document.querySelector('.companion-stage .sp-img');
await until(() => frame() && frame().getBoundingClientRect().width > 0, 'her frame', 60000);
await new Promise((r) => setTimeout(r, 1800));
const r = frame().getBoundingClientRect();
return [r.left, r.top, r.width, r.height].map(Math.round);
)";

// The music's streams on the test session's sound server, as `pactl` lists them.
struct SoundStream {
    std::string role;  // "music" for a media element, "webaudio" for an audio context
    bool corked = true;
    bool muted = false;
    double volume = 0;  // linear, as the page set it
};

std::string command_output(const std::string& command) {
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 4096> chunk{};
        while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) {
            text.append(chunk.data(), n);
        }
        pclose(pipe);
    }
    return text;
}

std::vector<SoundStream> sound_streams() {
    std::vector<SoundStream> streams;
    const std::string listing = command_output("LC_ALL=C pactl list sink-inputs 2>/dev/null");
    for (std::size_t at = listing.find("Sink Input #"); at != std::string::npos;) {
        const std::size_t next = listing.find("Sink Input #", at + 1);
        const std::string block =
            listing.substr(at, next == std::string::npos ? std::string::npos : next - at);
        SoundStream stream;
        stream.corked = block.find("Corked: no") == std::string::npos;
        stream.muted = block.find("Mute: yes") != std::string::npos;
        if (std::size_t role = block.find("media.role = \""); role != std::string::npos) {
            role += 14;
            stream.role = block.substr(role, block.find('"', role) - role);
        }
        // The server keeps a stream's volume on its cubic scale.
        if (std::size_t volume = block.find("Volume: front-left: "); volume != std::string::npos) {
            stream.volume = std::pow(std::stod(block.substr(volume + 20)) / 65536.0, 3);
        }
        streams.push_back(stream);
        at = next;
    }
    return streams;
}

// The streams in a line, for a failure's first words.
std::string describe_streams() {
    std::string text;
    for (const SoundStream& stream : sound_streams()) {
        text += fmt::format("[{}{}{} {:.2f}]", stream.role, stream.corked ? " corked" : "",
                            stream.muted ? " muted" : "", stream.volume);
    }
    return text.empty() ? "none" : text;
}

std::optional<SoundStream> music_stream() {
    for (const SoundStream& stream : sound_streams()) {
        if (stream.role == "music" && !stream.corked) {
            return stream;
        }
    }
    return std::nullopt;
}

// The loudest sample the null sink played in about half a second (16-bit).
int null_sink_peak() {
    const std::string samples = command_output(
        "parec --raw --device=orvane_null.monitor --format=s16le --channels=1 --rate=44100 2>/dev/null | "
        "head -c 44100");
    int peak = 0;
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
        const auto sample = static_cast<std::int16_t>(static_cast<unsigned char>(samples[i]) |
                                                      (static_cast<unsigned char>(samples[i + 1]) << 8));
        peak = std::max(peak, std::abs(static_cast<int>(sample)));
    }
    return peak;
}

// At the first key press in the chat window, its settings' music slider goes to 0.6.
constexpr const char* kSlideTheMusicOnAKey = R"js(
await new Promise((r) => window.addEventListener('keydown', r, { once: true, capture: true }));
document.querySelector('.wx-rail-btn[title="设置"]').click();
const slider = await until(() => document.querySelector('input[aria-label="背景音乐音量"]'), 'the music slider');
slider.value = '0.6';
slider.dispatchEvent(new Event('input', { bubbles: true }));
return slider.value;
)js";

TEST_F(ProgramTest, HerMusicPlaysAfterAPressAndFollowsTheVolumeSlider) {
    if (command_output("pactl info 2>/dev/null").find("orvane_null") == std::string::npos) {
        GTEST_SKIP() << "needs the test session's sound server (tests/support/in-test-session)";
    }
    PointerLock pointer;
    auto program = launch_with_page_script("program", std::string(kUntil) + kSlideTheMusicOnAKey);
    ASSERT_TRUE(program->wait_for_output(kSetUpFinished, 15s)) << program->output();
    auto chat = wait_for_window(*program, is_chat, 15s);
    ASSERT_TRUE(chat) << describe_windows(*program);
    // Her page listens for the chat window's first press once she is drawn.
    auto companion = wait_for_window(*program, is_companion);
    ASSERT_TRUE(companion) << describe_windows(*program);
    ASSERT_TRUE(wait_until([&] { return shows_her_drawn(companion->id); }, 60s)) << program->output();
    // The web view plays sound only after a press: one in the chat window
    // reaches her window as "user-gesture".
    const auto [left, top] = screen_position(chat->id);
    std::optional<SoundStream> music;
    ASSERT_TRUE(wait_until(
        [&] {
            warp(left + chat->width / 2, top + chat->height / 2);
            click_pointer(x_, 1);
            return wait_until([&] { return (music = music_stream()).has_value(); }, 3s);
        },
        60s))
        << "no music on the sound server: " << command_output("pactl info; pactl list sink-inputs 2>&1")
        << describe_windows(*program) << program->output();
    // Faded in to the default 0.2.
    EXPECT_TRUE(
        wait_until([&] { return (music = music_stream()) && std::abs(music->volume - 0.2) < 0.02; }, 10s))
        << (music ? music->volume : -1);
    // A track may fade in from silence: heard within its first seconds.
    int peak = 0;
    EXPECT_TRUE(wait_until([&] { return (peak = null_sink_peak()) > 100; }, 20s))
        << "the null sink hears silence: " << peak;

    // The slider's new volume reaches the playing track.
    ASSERT_TRUE(wait_until(
        [&] {
            XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, XK_Shift_L), True, CurrentTime);
            XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, XK_Shift_L), False, CurrentTime);
            XFlush(x_);
            return wait_until(
                [&] { return (music = music_stream()) && std::abs(music->volume - 0.6) < 0.02; }, 3s);
        },
        30s))
        << (music ? music->volume : -1) << program->output();
    EXPECT_EQ(page_script_result(*program), "0.6");
}

TEST_F(ProgramTest, CompanionTakesClicksOnlyNearHerDrawnFrame) {
    PointerLock pointer;
    auto program = launch_with_page_script("program", std::string(kUntil) + kHerFrameScript, "main");
    ASSERT_TRUE(program->wait_for_output(kSetUpFinished, 15s)) << program->output();
    auto companion = wait_for_window(*program, is_companion);
    ASSERT_TRUE(companion) << describe_windows(*program);
    const Window id = companion->id;
    // Her pack is unpacked from the resources and she is drawn.
    const nlohmann::json frame = page_script_result(*program);
    ASSERT_TRUE(frame.is_array() && frame.size() == 4) << program->output();
    const int frame_left = frame[0].get<int>();
    const int frame_top = frame[1].get<int>();
    const int frame_width = frame[2].get<int>();
    const int frame_height = frame[3].get<int>();
    ASSERT_GT(frame_width, 0);
    ASSERT_GT(frame_height, 0);
    auto [left, top] = screen_position(id);

    // A row through the middle of her frame, and its middle point. Her frame
    // fills nearly the whole window: far from her is beside the window,
    // beyond the 14 px that keep a pointer leaving her.
    const int row = top + frame_top + frame_height / 2;
    const int middle = left + frame_left + frame_width / 2;
    const int far_x = left + frame_left - 40;
    const int far_y = row;

    // Far from her: clicks pass.
    warp(far_x, far_y);
    ASSERT_TRUE(wait_until([&] { return lets_clicks_pass(id); }, 10s)) << program->output();
    auto settles_to = [&](bool passing) {
        return wait_until([&] { return lets_clicks_pass(id) == passing; }, 3s);
    };
    // The state after coming to `at` from far away or from her middle; true
    // when the window takes clicks there.
    auto takes_after = [&](int at, bool from_her) {
        warp(from_her ? middle : far_x, from_her ? row : far_y);
        EXPECT_TRUE(settles_to(!from_her)) << "no settled state to start from";
        warp(at, row);
        // Long enough for several rounds of the watcher to change the state.
        wait_until([&] { return lets_clicks_pass(id) == from_her; }, 500ms);
        return !lets_clicks_pass(id);
    };
    // The leftmost point of the row where the window takes clicks.
    auto edge = [&](bool from_her) {
        int outside = left - 40;
        int inside = middle;
        EXPECT_FALSE(takes_after(outside, from_her));
        EXPECT_TRUE(takes_after(inside, from_her));
        while (inside - outside > 1) {
            int mid = (inside + outside) / 2;
            (takes_after(mid, from_her) ? inside : outside) = mid;
        }
        return inside;
    };
    const int entering = edge(false);
    const int leaving = edge(true);
    SCOPED_TRACE(
        fmt::format("window at {},{}, her frame at {},{} {}x{}: takes clicks from {} coming in, until {} "
                    "going out",
                    left, top, frame_left, frame_top, frame_width, frame_height, entering, leaving));
    // Coming in needs 2 points of her frame, going out 14 beyond it.
    EXPECT_NEAR(entering, left + frame_left - 2, 1);
    EXPECT_GE(entering - leaving, 11);
    EXPECT_LE(entering - leaving, 13);
}

// She says a line once her stage is there; the bubble's text and box.
constexpr const char* kSayScript = R"(
await until(() => document.querySelector('.companion-stage .sp-img, .sp-pending-card'), 'her stage', 60000);
await window.__ORVANE__.emit('companion-say', { kind: 'say', text: '你回来啦，今天也辛苦了' });
await until(() => document.querySelector('.say-bubble'), 'her bubble');
const bubble = document.querySelector('.say-bubble');
await Promise.all(bubble.getAnimations().map((a) => a.finished));
await new Promise((r) => setTimeout(r, 500));
const r = bubble.getBoundingClientRect();
return { text: bubble.textContent.trim(), box: [r.left, r.top, r.width, r.height].map(Math.round) };
)";

TEST_F(ProgramTest, HerWordsShowInABubbleOverTheDesktop) {
    // The chat window's words reach every window; the companion's shows them.
    auto program = launch_with_page_script("program", std::string(kUntil) + kSayScript, "main");
    ASSERT_TRUE(program->wait_for_output(kSetUpFinished, 15s)) << program->output();
    auto companion = wait_for_window(*program, is_companion);
    ASSERT_TRUE(companion) << describe_windows(*program);
    const nlohmann::json said = page_script_result(*program);
    ASSERT_TRUE(said.is_object()) << program->output();
    EXPECT_EQ(said["text"], "你回来啦，今天也辛苦了");
    const auto box = said["box"].get<std::vector<int>>();
    ASSERT_EQ(box.size(), 4u);
    // Placed at the top, its right edge 16 px right of the window's centre.
    EXPECT_NEAR(box[1], 14, 1);
    EXPECT_NEAR(box[0] + box[2], 150 + 16, 1);

    auto grabbed = grab(x_, companion->id, 300, 520);
    ASSERT_TRUE(grabbed);
    const util::Image& shot = *grabbed;
    const fs::path file = save_screenshot(shot, "companion_bubble.png");
    // The bubble's body is near-white; the corner above her is not drawn on.
    auto pixel = [&](int x, int y) {
        const std::size_t at = (static_cast<std::size_t>(y) * shot.width + static_cast<std::size_t>(x)) * 4;
        return std::vector<int>{shot.rgba[at], shot.rgba[at + 1], shot.rgba[at + 2]};
    };
    int white = 0;
    int samples = 0;
    for (int y = box[1] + 3; y < box[1] + box[3] - 3; y += 2) {
        for (int x = box[0] + 3; x < box[0] + box[2] - 3; x += 2) {
            auto p = pixel(x, y);
            ++samples;
            white += p[0] > 225 && p[1] > 225 && p[2] > 225 ? 1 : 0;
        }
    }
    ASSERT_GT(samples, 0);
    // Most of it: its text takes the rest.
    EXPECT_GT(white * 10, samples * 6) << white << " of " << samples << " white; see " << file;
    EXPECT_NE(pixel(2, 2), pixel(box[0] + 4, box[1] + 4)) << "see " << file;
}

// On a fresh home the card stands in for her while her pack is unpacked;
// once her first frame shows, the points of the card's box that her frame
// leaves clear (window pixels, as [x, y]).
constexpr const char* kCardThenHerScript = R"(
const card = await until(() => document.querySelector('.sp-pending-card'), 'the card', 20000);
const c = card.getBoundingClientRect();
const img = await until(() => {
  const i = document.querySelector('.companion-stage .sp-img');
  return i && i.isConnected && i.naturalWidth > 0 && i.getAttribute('src') ? i : null;
}, 'her first frame', 60000);
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const shown = img.getAttribute('src');
const frame = await createImageBitmap(await (await fetch(shown)).blob());
const canvas = document.createElement('canvas');
canvas.width = frame.width;
canvas.height = frame.height;
const ctx = canvas.getContext('2d');
ctx.drawImage(frame, 0, 0);
const alpha = ctx.getImageData(0, 0, frame.width, frame.height).data;
const f = img.getBoundingClientRect();
const clear = [];
for (let y = Math.ceil(c.top) + 2; y < c.bottom - 2; y += 3) {
  for (let x = Math.ceil(c.left) + 2; x < c.right - 2; x += 3) {
    const fx = Math.floor(((x - f.left) / f.width) * frame.width);
    const fy = Math.floor(((y - f.top) / f.height) * frame.height);
    const inside = fx >= 0 && fy >= 0 && fx < frame.width && fy < frame.height;
    // Clear around the point too: her soft edges and her breath move her a little.
    let drawn = false;
    for (let dy = -6; dy <= 6 && inside && !drawn; dy++) {
      for (let dx = -6; dx <= 6 && !drawn; dx++) {
        const px = Math.min(frame.width - 1, Math.max(0, fx + dx));
        const py = Math.min(frame.height - 1, Math.max(0, fy + dy));
        drawn = alpha[(py * frame.width + px) * 4 + 3] > 0;
      }
    }
    if (!drawn) clear.push([x, y]);
  }
}
return { card: [c.left, c.top, c.width, c.height].map(Math.round), clear, frame: shown };
)";

// She says a line once her stage is there; once her bubble has faded in and
// the lean-in her words began is over, while the bubble still stands: its box.
constexpr const char* kSayAndLeanBackScript = R"js(
await until(() => document.querySelector('.companion-stage .sp-img'), 'her stage', 60000);
await window.__ORVANE__.emit('companion-say', { kind: 'say', text: '你回来啦，今天也辛苦了' });
const bubble = await until(() => document.querySelector('.say-bubble'), 'her bubble');
await Promise.all(bubble.getAnimations().map((a) => a.finished));
const approach = document.querySelector('.companion-stage .sp-approach');
await until(() => !/scale\(1\.1\)/.test(approach.style.transform), 'her lean-in over', 20000);
await Promise.all(approach.getAnimations().map((a) => a.finished));
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
if (!bubble.isConnected) throw new Error('her bubble went before her lean-in ended');
const r = bubble.getBoundingClientRect();
return { box: [r.left, r.top, r.width, r.height].map(Math.round) };
)js";

// Over a white window the compositor shows her bubble, once it has faded in,
// with its soft shadow: light grey at the darkest, never the near-black a
// shadow painted over itself again and again turns into.
TEST_F(ProgramTest, HerBubbleShowsOnlyASoftShadowOverTheWindowBehindHer) {
    auto program = launch_with_page_script("program", std::string(kUntil) + kSayAndLeanBackScript, "main");
    ASSERT_TRUE(program->wait_for_output(kSetUpFinished, 15s)) << program->output();
    auto companion = wait_for_window(*program, is_companion);
    ASSERT_TRUE(companion) << describe_windows(*program);
    const WhiteWindowBehind white(*this, companion->id);
    ASSERT_TRUE(white.shows()) << "the white window never showed around hers";
    const nlohmann::json said = page_script_result(*program);
    ASSERT_TRUE(said.is_object()) << program->output();
    const auto box = said["box"].get<std::vector<int>>();
    ASSERT_EQ(box.size(), 4u);

    // The screen as the compositor shows it, around the bubble: one look,
    // as a person's.
    constexpr int kMargin = 18;
    const auto [left, top] = screen_position(companion->id);
    const int x0 = left + box[0] - kMargin;
    const int y0 = top + std::max(0, box[1] - kMargin);
    const int width = box[2] + 2 * kMargin;
    const int height = box[3] + 2 * kMargin;
    const auto shot = grab(x_, DefaultRootWindow(x_), width, height, x0, y0);
    ASSERT_TRUE(shot);
    const fs::path file = save_screenshot(*shot, "companion_bubble_over_white.png");
    int dark = 0;
    int white_corner = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* p = &shot->rgba[(static_cast<std::size_t>(y) * width + x) * 4];
            const bool in_bubble = x >= kMargin && x < kMargin + box[2] && y >= box[1] - (y0 - top) &&
                                   y < box[1] - (y0 - top) + box[3];
            dark += !in_bubble && std::max({p[0], p[1], p[2]}) < 110 ? 1 : 0;
            white_corner += x < 3 && y < 3 && std::min({p[0], p[1], p[2]}) > 245 ? 1 : 0;
        }
    }
    // What lies behind her shows where she draws nothing.
    EXPECT_EQ(white_corner, 9) << "see " << file;
    EXPECT_EQ(dark, 0) << "near-black pixels around her bubble; see " << file;
}

// A bubble, then a click on her that leans her in while a heart rises; the
// script returns once all of it is over and nothing of it is drawn.
constexpr const char* kBubbleLeanInAndHeartScript = R"js(
await until(() => document.querySelector('.companion-stage .sp-img'), 'her stage', 60000);
await window.__ORVANE__.emit('companion-say', { kind: 'say', text: '你回来啦，今天也辛苦了' });
await until(() => document.querySelector('.say-bubble'), 'her bubble');
await until(() => !document.querySelector('.say-bubble'), 'her bubble gone', 30000);
const approach = document.querySelector('.companion-stage .sp-approach');
const leaning = () => /scale\(1\.1\)/.test(approach.style.transform);
await until(() => !leaning(), 'her lean-in for the words over', 20000);
document.querySelector('.companion-stage').dispatchEvent(new MouseEvent('click', { bubbles: true }));
await window.__ORVANE__.emit('companion-behavior', { emphasis: 'heart' });
await until(() => document.querySelector('.sp-emote') && leaning(), 'her lean-in and the heart');
await until(() => !document.querySelector('.sp-emote, .say-bubble') && !leaning(), 'both over', 30000);
await Promise.all(approach.getAnimations().map((a) => a.finished));
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
return { over: true };
)js";

// Once what she did is over, her window over a white one shows what the
// page draws now: what a fresh paint of the same moment shows, nothing of
// the bubble, the lean-in or the heart left behind. A stale pixel is one the
// fresh paint shows white with white all around (so that her breath and her
// blinking, which move her by a pixel or two, count for nothing) and the
// shots before it show darker by more than 60 of 255 in luma: the one taken
// as the page says it is over and one a second later, as what is left
// behind stays until a fresh paint (the first may still show the end of the
// lean-in on a busy machine).
TEST_F(ProgramTest, AfterABubbleALeanInAndAHeartHerWindowShowsWhatAFreshPaintShows) {
    auto program =
        launch_with_page_script("program", std::string(kUntil) + kBubbleLeanInAndHeartScript, "main");
    ASSERT_TRUE(program->wait_for_output(kSetUpFinished, 15s)) << program->output();
    auto companion = wait_for_window(*program, is_companion);
    ASSERT_TRUE(companion) << describe_windows(*program);
    const WhiteWindowBehind white(*this, companion->id);
    ASSERT_TRUE(white.shows()) << "the white window never showed around hers";
    const nlohmann::json over = page_script_result(*program);
    ASSERT_TRUE(over.is_object()) << program->output();
    const auto [left, top] = screen_position(companion->id);
    const Window root = DefaultRootWindow(x_);
    const auto seen = grab(x_, root, 300, 520, left, top);
    ASSERT_TRUE(seen);
    const fs::path seen_file = save_screenshot(*seen, "companion_after_events.png");
    std::this_thread::sleep_for(1s);
    const auto seen_later = grab(x_, root, 300, 520, left, top);
    ASSERT_TRUE(seen_later);

    // A fresh paint: a window of another size is painted anew from clear.
    // Each size is held for the page to paint at it: one WebKit has not
    // painted at before the next comes is skipped.
    ASSERT_TRUE(resize_and_wait(companion->id, 301, 520)) << "her window kept its size";
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(resize_and_wait(companion->id, 300, 520)) << "her window kept its size";
    std::this_thread::sleep_for(1s);
    const auto fresh = grab(x_, root, 300, 520, left, top);
    ASSERT_TRUE(fresh);
    const fs::path fresh_file = save_screenshot(*fresh, "companion_fresh_paint.png");

    int stale = 0;
    std::string first;
    for (int y = 0; y < 520; ++y) {
        for (int x = 0; x < 300; ++x) {
            if (luma(*seen, x, y) + 60 < luma(*fresh, x, y) &&
                luma(*seen_later, x, y) + 60 < luma(*fresh, x, y) && light_around(*fresh, x, y, 4, 235)) {
                if (stale++ == 0) {
                    first = fmt::format("({}, {}): luma {} against {}", x, y, luma(*seen, x, y),
                                        luma(*fresh, x, y));
                }
            }
        }
    }
    EXPECT_EQ(stale, 0) << "pixels left behind, the first at " << first << "; see " << seen_file
                        << " against " << fresh_file;
}

// The user tells her about the day, then closes the chat window (which
// would come to the front over the window behind her note); the fake gateway
// answers the read with a note.
constexpr const char* kTellHerScript = R"js(
await window.__ORVANE__.invoke('chat', { message: '今天好累', personaId: null });
setTimeout(() => window.__ORVANE__.window.close(), 0);
return true;
)js";

// Her note, moved over a white window that takes the focus when pressed (as
// a document would), is pressed and left ten times: reading it, going back
// to work. Each focus change repaints it. Then the screen shows what a fresh
// paint of it shows, its card's shadow as soft as at first: no near-black
// pixel (luma below 60) where the fresh paint is light, beyond a few. Its
// close button then fades it out without a ghost (see below), and once it is
// gone nothing of it is left. At both scales.
TEST_F(ProgramTest, HerNoteShowsWhatAFreshPaintShowsAfterTenFocusChangesAndFadesOutWithoutAGhost) {
    const std::string zone = afternoon_zone();
    const ScopedTz tz(zone.c_str());  // the seeded dates are the program's
    ASSERT_EQ(seed_met_home(home_.path(), {std::string(character::builtin_persona_entries().front().id)}),
              "");
    const PointerLock pointer;
    const Window root = DefaultRootWindow(x_);
    for (const int scale : {1, 2}) {
        SCOPED_TRACE(fmt::format("GDK_SCALE={}", scale));
        FakeGateway gateway;
        gateway.once("/v1/chat", write_note_reply("今天辛苦啦，早点休息，明天见。"));
        gateway.on("/v1/chat", FakeReply::json({{"content", "给你留了张纸条"}}));
        auto program = launch_with_page_script(
            fmt::format("note_at_scale_{}", scale), kTellHerScript, "chat",
            {"GATEWAY_BASE_URL=" + gateway.base_url(), fmt::format("GDK_SCALE={}", scale), "TZ=" + zone});
        const auto note = wait_for_window(*program, is_note, 120s);
        ASSERT_TRUE(note) << describe_windows(*program) << "\n" << program->output();
        const int width = 300 * scale;
        const int height = 280 * scale;
        ASSERT_EQ(std::pair(note->width, note->height), std::pair(width, height));
        // At the screen's left, away from her window at its right.
        const int margin = 20 * scale;
        const WhiteWindow white(x_, 0, 0, width + 2 * margin, height + 2 * margin,
                                WhiteWindow::Kind::Focusable);
        ASSERT_TRUE(white.placed(10s)) << "the white window was not placed";
        XMoveWindow(x_, note->id, margin, margin);
        XFlush(x_);
        ASSERT_TRUE(wait_until([&] { return screen_position(note->id) == std::pair(margin, margin); }, 10s));
        const auto shot = [&] { return grab(x_, root, width, height, margin, margin); };
        // The screen once it holds still (two looks a moment apart agree) and shows what is wanted.
        const auto settled = [&](const std::function<bool(const util::Image&)>& wanted) {
            std::optional<util::Image> held;
            wait_until(
                [&] {
                    const auto first = shot();
                    std::this_thread::sleep_for(100ms);
                    const auto second = shot();
                    if (first && second && first->rgba == second->rgba && wanted(*second)) {
                        held = second;
                    }
                    return held.has_value();
                },
                60s);
            return held;
        };
        const auto in_header = [&](const util::Image& image) { return luma(image, 40 * scale, 20 * scale); };
        const auto white_beside = [&] {
            const auto strip = grab(x_, root, margin / 2, margin / 2, margin / 4, margin / 4);
            return strip && std::ranges::all_of(strip->rgba, [](std::uint8_t v) { return v > 245; });
        };
        ASSERT_TRUE(
            settled([&](const util::Image& image) { return in_header(image) < 245 && white_beside(); }) ||
            [&] {
                // For the eye: what the screen showed instead.
                if (const auto screen = grab(x_, root, 1280, 800)) {
                    save_screenshot(*screen, fmt::format("screen_without_note_{}.png", scale));
                }
                return false;
            }())
            << "her note's card never showed over the white window";

        const auto focused = [&](Window window) {
            return wait_until([&] { return active_window(x_) == window; }, 30s);
        };
        // Each focus change is let repaint the note before the next, as a
        // person's would; the presses on the note alternate between two
        // places, so that none of them counts as a double click.
        const auto any = [](const util::Image&) { return true; };
        for (int change = 1; change <= 10; ++change) {
            press_at(x_, margin + width * (1 + change % 2) / 3, margin + height * 3 / 4);
            ASSERT_TRUE(focused(note->id)) << "a press on the note did not focus it, change " << change;
            ASSERT_TRUE(settled(any));
            press_at(x_, margin / 2, margin + height / 2);
            ASSERT_TRUE(focused(white.id())) << "a press beside the note did not focus the white window";
            ASSERT_TRUE(settled(any));
        }
        const auto seen = settled(any);
        ASSERT_TRUE(seen);
        const fs::path seen_file =
            save_screenshot(*seen, fmt::format("note_after_focus_changes_{}.png", scale));

        // A fresh paint: at another size the note is painted anew from clear.
        // Each size is held until the screen shows the note painted at it.
        ASSERT_TRUE(resize_and_wait(note->id, width + scale, height)) << "the note kept its size";
        const auto wider = settled([&](const util::Image& image) { return image.rgba != seen->rgba; });
        ASSERT_TRUE(wider) << "the note was never painted at its new size";
        ASSERT_TRUE(resize_and_wait(note->id, width, height)) << "the note kept its size";
        const auto fresh = settled([&](const util::Image& image) { return image.rgba != wider->rgba; });
        ASSERT_TRUE(fresh) << "the note was never painted at its own size again";
        const fs::path fresh_file = save_screenshot(*fresh, fmt::format("note_fresh_paint_{}.png", scale));

        int darkened = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                darkened += luma(*seen, x, y) < 60 && luma(*fresh, x, y) >= 180 ? 1 : 0;
            }
        }
        EXPECT_LE(darkened, 40) << "near-black pixels where a fresh paint is light; see " << seen_file
                                << " against " << fresh_file;

        // The close button, in the card's header at its right.
        press_at(x_, margin + (300 - 27) * scale, margin + 23 * scale);
        std::vector<util::Image> fading;
        const bool closed = wait_until(
            [&] {
                XWindowAttributes attributes;
                if (XGetWindowAttributes(x_, note->id, &attributes) == 0 ||
                    attributes.map_state != IsViewable) {
                    return true;
                }
                if (auto now = shot(); now && fading.size() < 200) {
                    fading.push_back(std::move(*now));
                }
                return false;
            },
            30s);
        ASSERT_TRUE(closed) << "the close button did not close the note";
        // The card moves up a little as it fades out, and it has moved more
        // than 2 px only once it has lost well over a tenth of its strength. A
        // shot that shows its first line of text standing higher than that
        // with the card at nine tenths of its strength or more shows the
        // fade's frames laid over each other: a ghost of the text.
        const auto strength = [&](const util::Image& image) {
            return 255 - luma(image, width / 2, height * 3 / 4);  // a plain place of the card
        };
        const auto text_top = [&](const util::Image& image) -> std::optional<int> {
            const int card = luma(image, width / 2, height * 3 / 4);
            for (int y = 40 * scale; y < height / 2; ++y) {
                for (int x = 20 * scale; x < width - 20 * scale; ++x) {
                    if (luma(image, x, y) + 30 < card) {
                        return y;
                    }
                }
            }
            return std::nullopt;
        };
        const auto rest_top = text_top(*fresh);
        ASSERT_TRUE(rest_top) << "no text found on " << fresh_file;
        int ghosts = 0;
        for (const util::Image& image : fading) {
            const auto top = text_top(image);
            if (top && *rest_top - *top > 2 * scale && strength(image) * 10 >= strength(*fresh) * 9) {
                if (ghosts++ == 0) {
                    save_screenshot(image, fmt::format("note_fading_{}.png", scale));
                }
            }
        }
        EXPECT_EQ(ghosts, 0) << "of " << fading.size() << " shots as it faded; see note_fading_" << scale
                             << ".png against " << fresh_file;
        EXPECT_TRUE(settled([](const util::Image& image) {
            return std::ranges::all_of(image.rgba, [](std::uint8_t v) { return v > 245; });
        })) << "something of the note stayed on the screen";
        program->signal(SIGTERM);
        ASSERT_TRUE(program->wait_for(10s)) << program->output();
    }
}

TEST_F(ProgramTest, TheCardStandingInForHerIsGoneWhenHerFirstFrameShows) {
    auto program = launch_with_page_script("program", std::string(kUntil) + kCardThenHerScript, "main");
    ASSERT_TRUE(program->wait_for_output(kSetUpFinished, 15s)) << program->output();
    auto companion = wait_for_window(*program, is_companion);
    ASSERT_TRUE(companion) << describe_windows(*program);
    const nlohmann::json seen = page_script_result(*program);
    ASSERT_TRUE(seen.is_object()) << program->output();
    const auto& clear = seen["clear"];
    // Enough of the card's box lies beside her for the check to mean something.
    ASSERT_GT(clear.size(), 100u) << seen.dump();
    auto grabbed = grab(x_, companion->id, 300, 520);
    ASSERT_TRUE(grabbed);
    const util::Image& shot = *grabbed;
    // A clear pixel of her window reads black here; the card's white would stay white.
    int white = 0;
    for (const auto& point : clear) {
        const int x = point[0].get<int>();
        const int y = point[1].get<int>();
        if (x < 0 || y < 0 || x >= 300 || y >= 520) {
            continue;
        }
        const std::size_t at = (static_cast<std::size_t>(y) * shot.width + static_cast<std::size_t>(x)) * 4;
        white += std::min({shot.rgba[at], shot.rgba[at + 1], shot.rgba[at + 2]}) > 200 ? 1 : 0;
    }
    const fs::path file = save_screenshot(shot, "companion_first_frame.png");
    EXPECT_EQ(white, 0) << "of " << clear.size() << " points beside her in the card's box " << seen["card"]
                        << " are still white; see " << file;
}

// Her stage once she is back from a trip that kept her window hidden: at
// rest while nobody shows the window, stepping once the user shows it. Once
// it has looked, the page opens the chat window again for the test to show her.
constexpr const char* kRestsWhileHiddenScript = R"js(
const root = () => document.querySelector('.companion-stage .sp-root');
const stage = () => root() && root().dataset.stage;
const drawn = () => document.querySelector('.companion-stage .sp-img').getAttribute('src') +
  document.querySelector('.companion-stage .sp-breath').style.transform;
await until(() => stage(), 'her stage, back from her trip', 120000);
const hidden = { hidden: document.hidden, stage: stage() };
await window.__ORVANE__.invoke('open_chat_window');
await until(() => !document.hidden, 'her window shown', 60000);
await until(() => stage() === 'stepping', 'her stage stepping');
const before = drawn();
await until(() => drawn() !== before, 'her next step', 30000);
return { hidden, shown: { hidden: document.hidden, stage: stage() } };
)js";

TEST_F(ProgramTest, HerStageRestsWhileHerWindowIsHiddenAndStepsWhenShown) {
    const fs::path data = data_dir();
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    {
        // A trip under way at the start, over before her first life pass.
        platform::FileKeyStore keys(home_.path() / ".config/com.orvane.app/keystore");
        auto store = storage::Store::open(storage::Store::db_path_in(data), keys);
        ASSERT_TRUE(store) << store.error().display();
        const std::int64_t now = util::now_secs();
        ASSERT_TRUE((*store)->trips().add_trip(character::builtin_persona_entries().front().id, "杭州",
                                               "去杭州办点事", now - 3600, now + 20, "active"));
    }
    auto program = launch_with_page_script("program", std::string(kUntil) + kRestsWhileHiddenScript, "main");
    ASSERT_TRUE(program->wait_for_output(kSetUpFinished, 15s)) << program->output();
    // Closed, the chat window tells when the page has looked by coming back.
    auto chat = wait_for_window(*program, is_chat);
    ASSERT_TRUE(chat) << describe_windows(*program);
    request_close(x_, chat->id);
    ASSERT_TRUE(wait_until([&] { return !find_window(*program, is_chat); }, 10s))
        << describe_windows(*program);
    ASSERT_TRUE(program->wait_for_output("[outing] 回来了", 90s)) << program->output();
    ASSERT_TRUE(wait_for_window(*program, is_chat, 120s)) << program->output();
    EXPECT_FALSE(find_window(*program, is_companion)) << describe_windows(*program);

    // The user asks for her, as the tray's item or the launcher's does.
    Child show(binary_, program_environment(home_.path()), home_.path() / "show.out", home_.path() / "work",
               {"--action=show_companion"});
    auto status = show.wait_for(10s);
    ASSERT_TRUE(status && WIFEXITED(*status)) << show.output();
    EXPECT_TRUE(wait_for_window(*program, is_companion)) << describe_windows(*program);

    const nlohmann::json result = page_script_result(*program);
    ASSERT_TRUE(result.is_object()) << program->output();
    EXPECT_EQ(result["hidden"], (nlohmann::json{{"hidden", true}, {"stage", "resting"}})) << result.dump();
    EXPECT_EQ(result["shown"], (nlohmann::json{{"hidden", false}, {"stage", "stepping"}})) << result.dump();
}

// Files planted in her data folder: a FIFO at the modes marker once held the
// start in open() for good (SIGTERM too), a hard link at the data lock had
// its other name's file overwritten. The start goes on, names what it refused
// and writes into no file but its own.
TEST_F(ProgramTest, FilesPlantedInHerDataFolderNeitherHoldTheStartNorAreWrittenThrough) {
    fs::create_directories(data_dir());
    const fs::path marker = data_dir() / ".modes-private";
    ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);
    const fs::path theirs = home_.path() / "theirs.txt";
    std::ofstream(theirs) << "their file";
    fs::create_hard_link(theirs, data_dir() / "instance.lock");
    auto program = launch("program");
    expect_running_with_window(*program);
    const std::string output = program->output();
    EXPECT_EQ(count_lines(output, "[privacy] 权限收紧记号 " + marker.string() + " "), 2u) << output;
    EXPECT_NE(output.find("is not a regular file"), std::string::npos) << output;
    EXPECT_EQ(count_lines(output, "[privacy] " + (data_dir() / "instance.lock").string() +
                                      " 另有 1 个名字（硬链接）"),
              1u)
        << output;
    EXPECT_EQ(read_file(theirs), "their file");
    EXPECT_EQ(fs::hard_link_count(theirs), 1u);
    EXPECT_EQ(fs::symlink_status(marker).type(), fs::file_type::fifo);
}

// What lies in a folder and below it, without following links: each folder's
// mode, each file's mode and content (a long one by its size and hash), each
// link's target.
std::map<std::string, std::string> contents_and_modes(const fs::path& root) {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const auto status = entry.symlink_status();
        std::string& seen = found[fs::relative(entry.path(), root).string()];
        seen = fmt::format("{:o} ", static_cast<unsigned>(status.permissions()));
        if (fs::is_symlink(status)) {
            seen += "-> " + fs::read_symlink(entry.path()).string();
        } else if (fs::is_regular_file(status)) {
            const std::string content = read_file(entry.path());
            seen += content.size() <= 40
                        ? content
                        : fmt::format("{} bytes #{:x}", content.size(), std::hash<std::string>{}(content));
        }
    }
    return found;
}

// Folders of her own planted as links to someone else's folders, and files of
// her own planted as second names of someone else's files: each start refuses
// what it finds, says so, goes on, and leaves everything in those folders as
// it was, contents and modes.
TEST_F(ProgramTest, LinksAndSecondNamesAtHerPlacesLeaveEverythingOutsideAsItWas) {
    const fs::path theirs = home_.path() / "theirs";
    const fs::path logs = home_.path() / ".local/state/com.orvane.app/logs";
    const fs::path cache = home_.path() / ".cache/com.orvane.app";
    const std::string linked_folder =
        "is a symbolic link where a folder of the program's own belongs, not followed";
    auto second_name = [](const fs::path& at) {
        return "[privacy] " + at.string() + " 另有 1 个名字（硬链接），权限不动";
    };
    enum class Planted { LinkToFolder, SecondName };
    struct Place {
        fs::path at;
        Planted planted;
        std::vector<std::string> lines;
    };
    const struct {
        const char* what;
        std::vector<Place> places;
        bool recovery;  // the store stays closed: the recovery window instead of hers
    } starts[] = {
        {"her folders as links",
         {
             {data_dir() / ".db-backup",
              Planted::LinkToFolder,
              {"[dbmigrate] 明文备份目录 " + (data_dir() / ".db-backup").string() +
               " 不清理: " + linked_folder}},
             {logs,
              Planted::LinkToFolder,
              {"[log] log file cannot be opened " + logs.string() + ": " + linked_folder}},
             {data_dir() / "webview",
              Planted::LinkToFolder,
              {"[window] 目录 " + (data_dir() / "webview").string() + " 用不了: " + linked_folder,
               "[window] 这次启动网页数据只放在内存里"}},
             {cache / "webview",
              Planted::LinkToFolder,
              {"[window] 目录 " + (cache / "webview").string() + " 用不了: " + linked_folder}},
         },
         false},
        {"her files as second names",
         {
             {logs / "panic.log", Planted::SecondName, {second_name(logs / "panic.log")}},
             {data_dir() / "voice" / "1.wav",
              Planted::SecondName,
              {second_name(data_dir() / "voice" / "1.wav")}},
             {data_dir() / "memory.db.intact",
              Planted::SecondName,
              {second_name(data_dir() / "memory.db.intact")}},
             {data_dir() / ".modes-private",
              Planted::SecondName,
              {second_name(data_dir() / ".modes-private")}},
             {data_dir() / "planted.txt", Planted::SecondName, {second_name(data_dir() / "planted.txt")}},
         },
         false},
        {"her reset marker as a second name",
         {
             {data_dir() / "memory.db.factory-reset-pending",
              Planted::SecondName,
              {second_name(data_dir() / "memory.db.factory-reset-pending"),
               "[dbmigrate] 恢复出厂标记不认得，没按它删任何东西（原样留着，请人工查看）",
               "[storage] 恢复模式（foreign-reset-marker）"}},
         },
         true},
    };
    int serial = 0;
    for (const auto& start : starts) {
        SCOPED_TRACE(start.what);
        for (const Place& place : start.places) {
            // What an earlier start left in its place, such as its seal, goes first.
            fs::create_directories(place.at.parent_path());
            fs::remove(place.at);
            const fs::path target = theirs / std::to_string(++serial);
            if (place.planted == Planted::LinkToFolder) {
                fs::create_directories(target);
                // Named as one of her backups would be.
                std::ofstream(target / "memory.db.old") << "their file " << serial;
                fs::permissions(target, static_cast<fs::perms>(0755));
                fs::permissions(target / "memory.db.old", static_cast<fs::perms>(0644));
                fs::create_directory_symlink(target, place.at);
            } else {
                // Her own base, as a marker of hers would say.
                std::ofstream(target) << "com.orvane.app";
                fs::permissions(target, static_cast<fs::perms>(0644));
                fs::create_hard_link(target, place.at);
            }
        }
        const auto before = contents_and_modes(theirs);
        // The page stores something of its own, as hers do, and gives WebKit time to write it.
        auto program = launch_with_page_script(fmt::format("start-{}", serial), R"js(
localStorage.setItem('probe', 'stored');
try {
  await (await caches.open('probe')).put('/probe', new Response('x'));
} catch (e) {}
await new Promise((done) => setTimeout(done, 1500));
return localStorage.getItem('probe');
)js");
        if (start.recovery) {
            ASSERT_TRUE(wait_for_window(*program, is_recovery, 15s)) << describe_windows(*program) << "\n"
                                                                     << program->output();
            program->signal(SIGTERM);
            ASSERT_TRUE(program->wait_for(10s)) << program->output();
        } else {
            EXPECT_EQ(page_script_result(*program), "stored") << program->output();
            expect_running_with_window(*program);
        }
        const std::string output = program->output();
        for (const Place& place : start.places) {
            for (const std::string& line : place.lines) {
                EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
            }
        }
        EXPECT_EQ(contents_and_modes(theirs), before);
        for (const Place& place : start.places) {
            fs::remove(place.at);
        }
    }
}

// A dock matches windows to the menu entry whose StartupWMClass is their
// WM_CLASS class: the entry the start writes names the class her windows
// carry, also when the program was started under another name.
TEST_F(ProgramTest, HerMenuEntryNamesTheWindowClassHerWindowsCarry) {
    const fs::path renamed = home_.path() / "Orvane-0.2.5.AppImage";
    fs::create_symlink(binary_, renamed);
    for (const fs::path& program_file : {binary_, renamed}) {
        SCOPED_TRACE(program_file.filename().string());
        Child program(program_file, program_environment(home_.path()), home_.path() / "program.out",
                      home_.path() / "work");
        ASSERT_TRUE(program.wait_for_output(kSetUpFinished, 15s)) << program.output();
        auto companion = wait_for_window(program, is_companion);
        auto chat = wait_for_window(program, is_chat, 15s);
        ASSERT_TRUE(companion && chat) << describe_windows(program);
        std::ifstream file(home_.path() / ".local/share/applications/com.orvane.app.desktop");
        std::ostringstream entry;
        entry << file.rdbuf();
        const std::string text = entry.str();
        constexpr std::string_view kKey = "\nStartupWMClass=";
        const std::size_t at = text.find(kKey);
        ASSERT_NE(at, std::string::npos) << text;
        const std::string named = text.substr(at + kKey.size(), text.find('\n', at + 1) - at - kKey.size());
        for (Window window : {companion->id, chat->id}) {
            EXPECT_EQ(window_class(x_, window), (std::pair<std::string, std::string>{"orvane", named}));
        }
        program.signal(SIGTERM);
        ASSERT_TRUE(program.wait_for(10s)) << program.output();
    }
}

// What of her is drawn where, in the window's CSS pixels, while she leans in
// (a click) with the pointer in each corner of her window (her gaze and
// approach follow it), in her widest scenes; then with every emote up at
// once while she leans in, angry. Her drawn pixels are the box of the
// frame's opaque pixels, carried through all her layers' transforms.
constexpr const char* kWhatOfHerIsDrawnWhereScript = R"js(
const img = () => document.querySelector('.companion-stage .sp-img');
await until(() => img() && img().naturalWidth > 0, 'her frame', 60000);
const boxes = new Map();
const drawnBox = (url) => {
  if (!boxes.has(url)) boxes.set(url, (async () => {
    const bitmap = await createImageBitmap(await (await fetch(url)).blob());
    const c = document.createElement('canvas');
    c.width = bitmap.width;
    c.height = bitmap.height;
    const ctx = c.getContext('2d');
    ctx.drawImage(bitmap, 0, 0);
    const a = ctx.getImageData(0, 0, c.width, c.height).data;
    let x0 = c.width, y0 = c.height, x1 = -1, y1 = -1;
    for (let y = 0; y < c.height; y++) for (let x = 0; x < c.width; x++) if (a[(y * c.width + x) * 4 + 3]) {
      x0 = Math.min(x0, x); x1 = Math.max(x1, x); y0 = Math.min(y0, y); y1 = Math.max(y1, y);
    }
    return { x0: x0 / c.width, y0: y0 / c.height, x1: (x1 + 1) / c.width, y1: (y1 + 1) / c.height };
  })());
  return boxes.get(url);
};
// Laid out where her picture is, in its parent: every layer's transform applies to it.
const probe = document.createElement('div');
probe.style.cssText = 'position:absolute;pointer-events:none;visibility:hidden';
let reach;
const grow = (r) => {
  reach = reach ? [Math.min(reach[0], r.left), Math.min(reach[1], r.top), Math.max(reach[2], r.right),
    Math.max(reach[3], r.bottom)] : [r.left, r.top, r.right, r.bottom];
};
const sample = async () => {
  const i = img();
  const b = await drawnBox(i.getAttribute('src'));
  if (probe.parentNode !== i.parentNode) i.parentNode.appendChild(probe);
  probe.style.left = `${i.offsetLeft - i.offsetWidth / 2 + b.x0 * i.offsetWidth}px`;
  probe.style.top = `${i.offsetTop + b.y0 * i.offsetHeight}px`;
  probe.style.width = `${(b.x1 - b.x0) * i.offsetWidth}px`;
  probe.style.height = `${(b.y1 - b.y0) * i.offsetHeight}px`;
  grow(probe.getBoundingClientRect());
  for (const e of document.querySelectorAll('.sp-emote')) {
    if (Number(getComputedStyle(e).opacity) > 0.01) grow(e.getBoundingClientRect());
  }
};
const wrap = document.querySelector('.companion-wrap');
const watch = async (ms) => {
  reach = null;
  for (const end = performance.now() + ms; performance.now() < end;) {
    await sample();
    await new Promise((r) => requestAnimationFrame(r));
  }
  return reach.map((v) => Math.round(v * 10) / 10);
};
const leanIn = (x, y) => {
  wrap.dispatchEvent(new MouseEvent('mousemove', { bubbles: true, clientX: x, clientY: y }));
  wrap.dispatchEvent(new MouseEvent('click', { bubbles: true }));
};
const corners = [[0, 0], [innerWidth - 1, 0], [0, innerHeight - 1], [innerWidth - 1, innerHeight - 1]];
const reached = {};
for (const clip of ['bed_sleep', 'kitchen_cook', 'sofa_idle', 'tidy']) {
  await window.__ORVANE__.emit('companion-activity', { clip });
  await until(() => img().getAttribute('src').includes(`/${clip}/`), clip);
  for (const [x, y] of corners) {
    leanIn(x, y);
    reached[`${clip} at ${x},${y}`] = await watch(1500);
  }
}
leanIn(0, 0);
await window.__ORVANE__.emit('companion-mood', { mood: 'angry', intensity: 3 });
for (const emphasis of ['heart', 'star', 'sparkle', 'music', 'question', 'exclaim', 'zzz', 'dotdot', 'steam', 'tear'])
  await window.__ORVANE__.emit('companion-behavior', { emphasis });
reached.emotes = await watch(2800);
return { window: [innerWidth, innerHeight], reached };
)js";

TEST_F(ProgramTest, NothingSheDrawsLeavesHerWindowAtEitherScaleLeaningInIncluded) {
    for (const std::string scale : {"1", "2"}) {
        SCOPED_TRACE("GDK_SCALE=" + scale);
        const fs::path file = home_.path() / "drawn.js";
        std::ofstream(file) << std::string(kUntil) + kWhatOfHerIsDrawnWhereScript;
        auto program = launch("program", {"ORVANE_DEBUG=1", "ORVANE_DEBUG_PAGE_SCRIPT=" + file.string(),
                                          "ORVANE_DEBUG_PAGE_WINDOW=main", "GDK_SCALE=" + scale});
        const nlohmann::json drawn = page_script_result(*program);
        ASSERT_TRUE(drawn.is_object()) << program->output();
        const double width = drawn["window"][0];
        const double height = drawn["window"][1];
        ASSERT_GE(width, 299);
        ASSERT_EQ(height, 520);
        for (const auto& [what, box] : drawn["reached"].items()) {
            SCOPED_TRACE(what + " " + box.dump());
            EXPECT_GE(box[0].get<double>(), 0);
            EXPECT_GE(box[1].get<double>(), 0);
            EXPECT_LE(box[2].get<double>(), width);
            EXPECT_LE(box[3].get<double>(), height);
        }
        program->signal(SIGTERM);
        ASSERT_TRUE(program->wait_for(10s)) << program->output();
    }
}

// Whenever the chat window is opened for the user (at the start, by her
// menu entry's action, which is the tray's item, after the user closed it or
// from behind another window), the keys typed as soon as it is in front go
// into its message box: Enter sends them.
TEST_F(ProgramTest, TheChatWindowOpenedForTheUserTakesTheKeysInItsMessageBox) {
    auto program = launch("program");
    ASSERT_TRUE(program->wait_for_output(kSetUpFinished, 15s)) << program->output();
    auto open_chat = [&] {
        Child action(binary_, program_environment(home_.path()), home_.path() / "action.out",
                     home_.path() / "work", {"--action=open_chat"});
        auto status = action.wait_for(10s);
        ASSERT_TRUE(status && WIFEXITED(*status)) << action.output();
    };
    auto types_into_the_message_box = [&](const std::string& text) {
        std::optional<ClientWindow> chat;
        EXPECT_TRUE(wait_until(
            [&] { return (chat = find_window(*program, is_chat)) && active_window(x_) == chat->id; }, 20s))
            << "the chat window is not in front: " << describe_windows(*program);
        type_line(x_, text);
        const std::string sent = fmt::format("[chat] 用户消息 len={} ", text.size());
        EXPECT_TRUE(wait_until([&] { return program->output().find(sent) != std::string::npos; }, 10s))
            << "typed \"" << text << "\", not sent: " << program->output();
        return chat;
    };
    SCOPED_TRACE("at the start");
    auto chat = types_into_the_message_box("abc");
    ASSERT_TRUE(chat);

    SCOPED_TRACE("closed, then opened again");
    request_close(x_, chat->id);
    ASSERT_TRUE(wait_until([&] { return !find_window(*program, is_chat); }, 10s))
        << describe_windows(*program);
    open_chat();
    chat = types_into_the_message_box("abcd");
    ASSERT_TRUE(chat);

    SCOPED_TRACE("from behind another window");
    const Window other = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 400, 300, 0, 0,
                                             WhitePixel(x_, DefaultScreen(x_)));
    XMapWindow(x_, other);
    XFlush(x_);
    ASSERT_TRUE(wait_until([&] { return active_window(x_) == other; }, 10s));
    open_chat();
    types_into_the_message_box("abcde");
    XDestroyWindow(x_, other);
    XFlush(x_);
}

// Ten starts in a row, each with one click on her as soon as she is drawn:
// her music's stream plays on the sound server, and is heard within 2 s of
// the press every time; at the first start, nothing is heard before it. The
// web view opens her track without failing it: where it did, it failed it in
// about every third start, and now and then locked up all her pages as it
// dropped it (her window never drawn).
TEST_F(ProgramTest, HerMusicStartsWithinTwoSecondsOfTheFirstPressOnHerAtEveryStart) {
    if (command_output("pactl info 2>/dev/null").find("orvane_null") == std::string::npos) {
        GTEST_SKIP() << "needs the test session's sound server (tests/support/in-test-session)";
    }
    PointerLock pointer;
    for (int start = 1; start <= 10; ++start) {
        SCOPED_TRACE(fmt::format("start {}", start));
        // The media source's errors, a file per process.
        const std::string media_log = fmt::format("media-errors-{}-", start);
        auto program = launch(fmt::format("program{}", start),
                              {"GST_DEBUG=webkitwebsrc:1", "GST_DEBUG_NO_COLOR=1",
                               "GST_DEBUG_FILE=" + (home_.path() / (media_log + "%p.log")).string()});
        ASSERT_TRUE(program->wait_for_output(kSetUpFinished, 15s)) << program->output();
        auto companion = wait_for_window(*program, is_companion);
        ASSERT_TRUE(companion) << describe_windows(*program);
        ASSERT_TRUE(wait_until([&] { return shows_her_drawn(companion->id); }, 60s)) << program->output();
        if (start == 1) {
            // Her music plays from the start, and neither it nor her activity
            // sounds are heard.
            std::optional<SoundStream> music;
            EXPECT_TRUE(wait_until([&] { return (music = music_stream()) && music->volume > 0.1; }, 30s))
                << command_output("pactl list sink-inputs 2>&1");
            EXPECT_TRUE(music && music->muted) << "her music is heard before any press";
            EXPECT_EQ(null_sink_peak(), 0) << command_output("pactl list sink-inputs 2>&1");
        }
        const auto [left, top] = screen_position(companion->id);
        warp(left + 150, top + 440);
        ASSERT_TRUE(wait_until([&] { return pointer_is_in(companion->id); }, 10s)) << program->output();
        click_pointer(x_, 1);
        const auto pressed = Clock::now();
        const bool playing = wait_until(
            [] {
                auto music = music_stream();
                return music && !music->muted;
            },
            30s);
        const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pressed);
        EXPECT_TRUE(playing && after <= 2s)
            << (playing ? fmt::format("her music began {} ms after the press", after.count())
                        : std::string("no music 30 s after the press"))
            << "; streams: " << describe_streams() << "\n"
            << program->output();
        program->signal(SIGTERM);
        ASSERT_TRUE(program->wait_for(10s)) << program->output();
        ASSERT_TRUE(wait_until([] { return !music_stream(); }, 10s)) << "her music outlived her program";
        for (const auto& entry : fs::directory_iterator(home_.path())) {
            if (entry.path().filename().string().starts_with(media_log)) {
                const std::string errors = read_file(entry.path());
                EXPECT_EQ(errors.find("webkitwebsrc"), std::string::npos) << errors;
            }
        }
    }
}

// A stop, by the launcher's quit or by SIGTERM, ends the program within
// seconds whatever its chat page is doing: a script that never ends, a page
// busy in a loop, a page awaiting a command whose gateway never answers.
// Here, alone on the display: its busy pages once stalled another test's
// program for 25 s at a time.
TEST_F(ProgramTest, AStopEndsTheProgramWhateverItsPageIsDoing) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "needs an X display (tests/support/in-test-session)";
    }
    FakeGateway gateway;
    gateway.on("/v1/misc", "greeting", FakeReply::stalled(10min));
    const auto greeting_asked = [&] {
        for (const auto& request : gateway.requests_to("/v1/misc")) {
            if (request.kind() == "greeting") {
                return true;
            }
        }
        return false;
    };
    struct Case {
        std::string name;
        std::string script;
        bool awaits_the_gateway = false;
    };
    const std::vector<Case> pages = {
        // Held by the page: a promise nothing holds is collected, and its call fails.
        {"never-ends", "window.forever = new Promise(() => {}); await window.forever;"},
        {"busy", "for (;;) {}"},
        {"awaits-a-command", "await window.__ORVANE__.invoke('get_greeting', {}); return 'answered';", true},
    };
    for (const Case& page : pages) {
        for (const bool by_signal : {false, true}) {
            const std::string name = page.name + (by_signal ? "-sigterm" : "-quit");
            SCOPED_TRACE(name);
            gateway.clear_requests();
            const fs::path script = home_.path() / (name + ".js");
            std::ofstream(script) << page.script;
            Child program(binary_,
                          program_environment(
                              home_.path(), {"ORVANE_DEBUG=1", "ORVANE_DEBUG_PAGE_SCRIPT=" + script.string(),
                                             "GATEWAY_BASE_URL=" + gateway.base_url()}),
                          home_.path() / (name + ".out"), home_.path() / "work");
            ASSERT_TRUE(program.wait_for_output("[debug] 页面脚本开始运行", 60s)) << program.output();
            if (page.awaits_the_gateway) {
                for (const auto until = std::chrono::steady_clock::now() + 30s;
                     !greeting_asked() && std::chrono::steady_clock::now() < until;) {
                    std::this_thread::sleep_for(20ms);
                }
                ASSERT_TRUE(greeting_asked()) << program.output();
            }
            if (by_signal) {
                program.signal(SIGTERM);
            } else {
                Child quit(binary_, program_environment(home_.path()), home_.path() / (name + "-action.out"),
                           home_.path() / "work", {"--action=quit"});
                EXPECT_TRUE(quit.wait_for(15s)) << quit.output();
            }
            auto status = program.wait_for(10s);
            EXPECT_TRUE(status) << "still running after the stop\n" << program.output();
            EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program.output();
        }
    }
}

}  // namespace
}  // namespace orvane::test
