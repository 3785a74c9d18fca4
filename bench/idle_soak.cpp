// The running program's idle cost and memory, over a scripted session in the
// chat window against a local fake gateway. Not run by CI; inside the test
// session's display:
//
//   tests/support/in-test-session build/bench/idle_soak [idle seconds] [messages] [images] [script]
//
// The script defaults to soak/chat_soak.js; soak/tab_visits.js visits the tabs
// alone (messages is then the visits per stretch).
// Reports CPU of orvane and its web process over the idle stretch (both
// windows open, nothing happening), wake-ups of orvane's main thread, and PSS
// summed over orvane and its WebKit processes at start and after the session.
// Before orvane, the same idle figures of its yardstick, bare WebKitGTK
// showing her clip in the same windows (webkit_floor), and the ratios.
//
// ORVANE_SOAK_STATE measures her elsewhere than on show, reached through her
// own trips (a row put into her Store before the start):
//   hidden    on a trip since before the start: her window hidden, her page empty
//   away      a trip that begins once she is up: her window shown and empty
//   returned  back from a trip that ended while her window was hidden: her
//             stage in a window nobody shows
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/child_process.h"
#include "character/persona_catalogue.h"
#include "platform/posix/file_key_store.h"
#include "process_figures.h"
#include "storage/store.h"
#include "storage/store_trips.h"
#include "support/fake_gateway.h"
#include "util/clock.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvane::test::Child;
using orvane::test::FakeGateway;
using orvane::test::FakeReply;

using namespace orvane::bench;

namespace {

constexpr auto kSettle = 20s;  // start-up work (the first life round, page loads) done
struct Floor {
    Memory at_start;
    Idle idle;
};

// Bare WebKitGTK in the same windows, showing her clip (`clip` of `pack`)
// as her stage does: what the program's idle figures are set beside.
std::optional<Floor> measure_floor(const fs::path& binary, const fs::path& pack, const std::string& clip,
                                   const fs::path& home, int idle_seconds) {
    if (!fs::exists(binary) || !fs::exists(pack)) {
        std::fprintf(stderr, "no yardstick: %s or %s is missing\n", binary.c_str(), pack.c_str());
        return std::nullopt;
    }
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    Child floor(binary, orvane::test::program_environment(home, {}), home / "floor.out", home,
                {pack.string(), clip});
    if (!floor.wait_for_output("[floor] ready", 60s)) {
        std::fprintf(stderr, "the yardstick did not start:\n%s\n", floor.output().c_str());
        return std::nullopt;
    }
    std::this_thread::sleep_for(kSettle);
    Floor measured;
    measured.at_start = steady_memory(floor.pid());
    report_memory(fmt::format("of bare WebKit showing {}, at start", clip).c_str(), measured.at_start);
    measured.idle = idle_stretch(floor.pid(), idle_seconds);
    print_idle(fmt::format("bare WebKit showing {}", clip).c_str(), measured.idle);
    std::fflush(stdout);
    floor.signal(SIGTERM);
    (void)floor.wait_for(20s);
    return measured;
}

// Where ORVANE_SOAK_STATE puts her, and from when the program is there.
struct SoakState {
    std::string name = "shown";
    std::string reached_line;                       // the program's log line once she is there
    std::chrono::system_clock::time_point changes;  // when the trip starts or ends
};

// A trip of hers in a fresh Store under `home`, as her outings write one.
// Her life pass looks at her trips every half minute and logs what it finds.
std::optional<SoakState> seed_state(const fs::path& home, const char* asked) {
    SoakState state;
    if (asked == nullptr || *asked == '\0' || std::string_view(asked) == "shown") {
        return state;
    }
    state.name = asked;
    constexpr std::int64_t kBeforeTheChange = 45;  // past her set-up
    const std::int64_t now = orvane::util::now_secs();
    std::int64_t start_at = now - 3600;
    std::int64_t end_at = now + 86400;
    std::int64_t changes = now;
    state.reached_line = "[activity] 状态切换 → away";
    if (state.name == "away") {
        start_at = changes = now + kBeforeTheChange;
    } else if (state.name == "returned") {
        end_at = changes = now + kBeforeTheChange;
        state.reached_line = "[outing] 回来了";
    } else if (state.name != "hidden") {
        std::fprintf(stderr, "ORVANE_SOAK_STATE is hidden, away or returned, not %s\n", asked);
        return std::nullopt;
    }
    const fs::path data = home / ".local/share/com.orvane.app";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    orvane::platform::FileKeyStore keys(home / ".config/com.orvane.app/keystore");
    auto store = orvane::storage::Store::open(orvane::storage::Store::db_path_in(data), keys);
    if (!store) {
        std::fprintf(stderr, "no Store to seed: %s\n", store.error().display().c_str());
        return std::nullopt;
    }
    const std::string persona(orvane::character::builtin_persona_entries().front().id);
    if (!(*store)->trips().add_trip(persona, "杭州", "去杭州玩两天", start_at, end_at, "active")) {
        std::fprintf(stderr, "the trip was not stored\n");
        return std::nullopt;
    }
    state.changes = std::chrono::system_clock::from_time_t(changes);
    return state;
}

std::string soak_script(const fs::path& file, int idle_ms, int messages, int images) {
    // The helpers both scripts use go first: a page script is one function body.
    std::string script =
        read_text(file.parent_path() / "page_helpers.js").value_or("") + read_text(file).value_or("");
    auto fill = [&](const std::string& name, int value) {
        const std::string mark = "@" + name + "@";
        for (auto at = script.find(mark); at != std::string::npos; at = script.find(mark)) {
            script.replace(at, mark.size(), std::to_string(value));
        }
    };
    fill("IDLE_MS", idle_ms);
    fill("MESSAGES", messages);
    fill("IMAGES", images);
    return script;
}

}  // namespace

int main(int argc, char** argv) {
    const int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int messages = argc > 2 ? std::atoi(argv[2]) : 200;
    const int images = argc > 3 ? std::atoi(argv[3]) : 20;
    const fs::path script = argc > 4 ? fs::path(argv[4]) : fs::path(ORVANE_SOAK_SCRIPT);
    if (!fs::exists(script)) {
        std::fprintf(stderr, "no page script at %s\n", script.c_str());
        return 2;
    }
    const auto found = program_to_run(argv[0]);
    if (!found) {
        return 2;
    }
    const fs::path& binary = *found;
    char pattern[] = "/tmp/orvane-soak-XXXXXX";
    const fs::path home = mkdtemp(pattern);
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    fs::create_directories(home / "work");
    // The yardstick first, alone, so that neither run loads the other. By day
    // she idles on the sofa; ORVANE_SOAK_FLOOR_CLIP names another clip of the
    // default pack (bed_sleep at night). Hidden or away she has goals of her
    // own, not set beside WebKit's.
    const char* asked_state = std::getenv("ORVANE_SOAK_STATE");
    const bool on_show =
        asked_state == nullptr || *asked_state == '\0' || std::string_view(asked_state) == "shown";
    const char* clip = std::getenv("ORVANE_SOAK_FLOOR_CLIP");
    const auto floor = on_show
                           ? measure_floor(fs::read_symlink("/proc/self/exe").parent_path() / "webkit_floor",
                                           binary.parent_path() / "share/orvane/sprites/dazi_xiaoman.zip",
                                           clip != nullptr ? clip : "sofa_idle", home / "floor", idle_seconds)
                           : std::nullopt;

    // After the yardstick: the state's changes are timed from now.
    const auto state = seed_state(home, asked_state);
    if (!state) {
        return 2;
    }
    FakeGateway gateway;
    gateway.on("/v1/chat", FakeReply::json({{"content", "刚下班呢\n你也辛苦啦"}}));
    // The script's own idle wait: from the chat page's readiness past the
    // state's change, the settling and the measured stretch.
    const auto until_state = std::max<std::chrono::system_clock::duration>(
        state->name == "shown" ? 0s : state->changes + 40s - std::chrono::system_clock::now(), 0s);
    const auto idle_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(until_state + kSettle + kSteadyMax + 5s)
            .count() +
        idle_seconds * 1000;
    std::ofstream(home / "soak.js") << soak_script(script, static_cast<int>(idle_ms), messages, images);
    std::vector<std::string> extra{"GATEWAY_BASE_URL=" + gateway.base_url(), "ORVANE_DEBUG=1",
                                   "ORVANE_DEBUG_PAGE_SCRIPT=" + (home / "soak.js").string()};
    // WebKit's own switches pass through: its logs (WEBKIT_DEBUG=MemoryPressure)
    // go to the program's output, and a figure can be taken without
    // compositing (WEBKIT_DISABLE_COMPOSITING_MODE=1).
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::string_view(*entry).starts_with("WEBKIT_")) {
            extra.emplace_back(*entry);
        }
    }
    // What she does idle follows the local hour (asleep at night, so her
    // drawing hardly changes): TZ picks the hour measured.
    if (const char* zone = std::getenv("TZ")) {
        extra.push_back(std::string("TZ=") + zone);
    }
    auto environment = orvane::test::program_environment(home, extra);
    Child program(binary, environment, home / "program.out", home / "work");
    if (!program.wait_for_output("[app] set-up finished", 60s)) {
        std::fprintf(stderr, "the program did not start:\n%s\n", program.output().c_str());
        return 1;
    }
    if (state->name != "shown") {
        if (std::chrono::system_clock::now() > state->changes && state->name != "hidden") {
            std::fprintf(stderr, "set-up took too long: the trip changed before she was up\n");
        }
        if (!program.wait_for_output(state->reached_line, 3min)) {
            std::fprintf(stderr, "she never got %s:\n%s\n", state->name.c_str(), program.output().c_str());
            return 1;
        }
    }
    std::this_thread::sleep_for(kSettle);
    const pid_t pid = program.pid();
    const Memory at_start = steady_memory(pid);
    report_memory("at start", at_start);
    fmt::print("  heaviest mappings at start:\n{}", heaviest_mappings(family(pid), 14));
    fmt::print("  orvane's own:\n{}", heaviest_mappings({pid}, 6));
    std::fflush(stdout);

    const Idle idle = idle_stretch(pid, idle_seconds);
    print_idle(state->name == "shown" ? "both windows open"
                                      : fmt::format("{}, chat window open", state->name).c_str(),
               idle);
    if (state->name != "shown") {
        fmt::print(
            "{}: CPU of the program {:.2f} %, of the web process {:.2f} %, together {:.2f} % of a core; "
            "main-thread wake-ups {:.1f} a second\n",
            state->name, idle.program, idle.web, idle.program + idle.web, idle.wake_ups);
    }
    if (floor) {
        fmt::print(
            "ours / bare WebKit: CPU of the program {:.2f} / {:.2f} % = {:.1f}, of the web process "
            "{:.2f} / {:.2f} % = {:.1f}, main-thread wake-ups {:.1f} / {:.1f} = {:.1f}, PSS at start "
            "{:.1f} / {:.1f} MB = {:.2f}\n",
            idle.program, floor->idle.program, idle.program / floor->idle.program, idle.web, floor->idle.web,
            idle.web / floor->idle.web, idle.wake_ups, floor->idle.wake_ups,
            idle.wake_ups / floor->idle.wake_ups, at_start.total_kb / 1024.0,
            floor->at_start.total_kb / 1024.0,
            static_cast<double>(at_start.total_kb) / static_cast<double>(floor->at_start.total_kb));
        const auto beside = [&](const char* what, long ours, long bare, long ours_web, long bare_web) {
            fmt::print(
                "{} at start, ours / bare WebKit: {:.1f} / {:.1f} MB = {:+.1f} MB (web process {:.1f} / "
                "{:.1f} MB)\n",
                what, ours / 1024.0, bare / 1024.0, (ours - bare) / 1024.0, ours_web / 1024.0,
                bare_web / 1024.0);
        };
        beside("private memory", at_start.private_kb, floor->at_start.private_kb, at_start.web_private_kb,
               floor->at_start.web_private_kb);
        beside("written private memory", at_start.written_kb, floor->at_start.written_kb,
               at_start.web_written_kb, floor->at_start.web_written_kb);
    }

    // The growth over the session, to tell its stretches apart (the script's
    // result gives the second at which each ended).
    const auto soak_start = std::chrono::steady_clock::now();
    const auto soak_end = soak_start + 4h;
    bool finished = false;
    // A long soak is judged from its tenth minute on, once her day's first rounds are done.
    std::optional<Memory> tenth_minute;
    long peak_private_kb = 0;
    while (!finished && std::chrono::steady_clock::now() < soak_end) {
        finished = program.wait_for_output("[debug] 页面脚本结果", kSample);
        const Memory now = pss(pid);
        if (!tenth_minute && std::chrono::steady_clock::now() - soak_start >= 10min) {
            tenth_minute = now;
        }
        if (tenth_minute) {
            peak_private_kb = std::max(peak_private_kb, now.private_kb);
        }
        fmt::print("  +{:.0f} s: {:.1f} MB, anonymous {:.1f} MB, private {:.1f} MB, written {:.1f} MB ({})\n",
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - soak_start).count(),
                   now.total_kb / 1024.0, now.anonymous_kb / 1024.0, now.private_kb / 1024.0,
                   now.written_kb / 1024.0, now.anonymous_by_process.substr(1));
        std::fflush(stdout);
    }
    if (!finished) {
        std::fprintf(stderr, "the session did not finish\n");
        return 1;
    }
    auto output = program.output();
    auto at = output.find("[debug] 页面脚本结果");
    fmt::print("session ({:.0f} s): {}\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - soak_start).count(),
               output.substr(at, output.find('\n', at) - at));
    fmt::print("gateway chat requests: {}\n", gateway.requests_to("/v1/chat").size());
    const Memory right_after = pss(pid);
    report_memory("right after the session", right_after);
    if (tenth_minute) {
        fmt::print(
            "private memory from the session's tenth minute to its end: {:.1f} -> {:.1f} MB = {:+.1f} MB "
            "(highest since {:.1f} MB; anonymous {:+.1f} MB)\n",
            tenth_minute->private_kb / 1024.0, right_after.private_kb / 1024.0,
            (right_after.private_kb - tenth_minute->private_kb) / 1024.0, peak_private_kb / 1024.0,
            (right_after.anonymous_kb - tenth_minute->anonymous_kb) / 1024.0);
    }
    std::this_thread::sleep_for(kSettle + 20s);
    report_memory("after the session, settled", steady_memory(pid));
    fmt::print("  heaviest mappings, settled:\n{}", heaviest_mappings(family(pid), 14));
    fmt::print("  orvane's own:\n{}", heaviest_mappings({pid}, 6));

    program.signal(SIGTERM);
    (void)program.wait_for(20s);
    if (const char* keep = std::getenv("ORVANE_SOAK_OUTPUT")) {
        std::ofstream(keep) << program.output();
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
