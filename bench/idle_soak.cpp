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
#include "storage/store.h"
#include "storage/store_trips.h"
#include "support/fake_gateway.h"
#include "util/clock.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvane::test::Child;
using orvane::test::FakeGateway;
using orvane::test::FakeReply;

namespace {

constexpr auto kSettle = 20s;  // start-up work (the first life round, page loads) done
constexpr auto kSample = 20s;  // PSS over the session this often
// Past the settle, frames decoded late and heaps collected late (the more
// so on a loaded machine) still move a figure by tens of MB: the start's is
// taken once two samples this far apart agree within a megabyte, and so is
// the settled one after the session.
constexpr auto kSteadyStep = 5s;
constexpr auto kSteadyMax = 40s;

struct ProcessTimes {
    std::string name;
    double cpu_seconds = 0;
};

std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream file(path);
    if (!file) {
        return std::nullopt;
    }
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The fields of /proc/<pid>/stat after the command name.
std::vector<std::string> stat_fields(pid_t pid) {
    auto text = read_text(fmt::format("/proc/{}/stat", pid));
    std::vector<std::string> fields;
    if (!text) {
        return fields;
    }
    auto close = text->rfind(')');
    std::istringstream rest(text->substr(close + 2));
    for (std::string field; rest >> field;) {
        fields.push_back(field);
    }
    return fields;
}

std::string command_name(pid_t pid) {
    auto text = read_text(fmt::format("/proc/{}/comm", pid));
    return text ? text->substr(0, text->find('\n')) : std::string();
}

// The program and every process below it (the WebKit ones, through any sandbox launcher).
std::vector<pid_t> family(pid_t root) {
    std::map<pid_t, pid_t> parent;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        pid_t pid = std::stoi(name);
        auto fields = stat_fields(pid);
        if (fields.size() > 1) {
            parent[pid] = std::stoi(fields[1]);
        }
    }
    std::vector<pid_t> found{root};
    for (std::size_t i = 0; i < found.size(); ++i) {
        for (const auto& [pid, ppid] : parent) {
            if (ppid == found[i]) {
                found.push_back(pid);
            }
        }
    }
    return found;
}

double cpu_seconds_in(const std::vector<std::string>& fields) {
    if (fields.size() < 13) {
        return 0;
    }
    // utime and stime, the 14th and 15th fields of the whole line.
    return static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

double cpu_seconds(pid_t pid) {
    return cpu_seconds_in(stat_fields(pid));
}

// Each thread of the process: its name and CPU seconds, to tell what keeps a
// process busy (her stage's frames, an audio thread, a timer).
std::map<pid_t, ProcessTimes> thread_times(pid_t pid) {
    std::map<pid_t, ProcessTimes> threads;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        const pid_t tid = std::stoi(entry.path().filename().string());
        auto name = read_text(entry.path() / "comm").value_or("");
        auto stat = read_text(entry.path() / "stat");
        if (!stat) {
            continue;
        }
        std::istringstream rest(stat->substr(stat->rfind(')') + 2));
        std::vector<std::string> fields;
        for (std::string field; rest >> field;) {
            fields.push_back(field);
        }
        threads[tid] = {name.substr(0, name.find('\n')), cpu_seconds_in(fields)};
    }
    return threads;
}

long status_value(const fs::path& path, const std::string& key) {
    auto text = read_text(path);
    if (!text) {
        return 0;
    }
    auto at = text->find(key + ":");
    return at == std::string::npos ? 0 : std::stol(text->substr(at + key.size() + 1));
}

long main_thread_switches(pid_t pid) {
    fs::path status = fmt::format("/proc/{}/task/{}/status", pid, pid);
    return status_value(status, "voluntary_ctxt_switches") +
           status_value(status, "nonvoluntary_ctxt_switches");
}

struct Memory {
    long total_kb = 0;
    long anonymous_kb = 0;  // steadier than the total, whose shared libraries swing with the machine
    long private_kb = 0;    // pages no other process maps
    // Of those, the ones it wrote: its clean private pages are mostly the
    // WebKit libraries' code, private only while no other WebKit program on
    // the machine maps them, so the private figure swings by some 50 MB a
    // web process with what else runs. This one does not.
    long written_kb = 0;
    std::string detail;
    std::string anonymous_by_process;  // each process's anonymous MB, to tell which one grows
    long web_private_kb = 0;           // the web processes' own share of private_kb
    long web_written_kb = 0;           // and of written_kb
};

Memory pss(pid_t root) {
    Memory memory;
    for (pid_t pid : family(root)) {
        const fs::path rollup = fmt::format("/proc/{}/smaps_rollup", pid);
        long kb = status_value(rollup, "Pss");
        if (kb == 0) {
            continue;
        }
        long anon = status_value(rollup, "Pss_Anon");
        memory.total_kb += kb;
        memory.anonymous_kb += anon;
        const long own = status_value(rollup, "Private_Clean") + status_value(rollup, "Private_Dirty");
        memory.private_kb += own;
        const long written = status_value(rollup, "Private_Dirty") + status_value(rollup, "Swap");
        memory.written_kb += written;
        if (command_name(pid) == "WebKitWebProces") {
            memory.web_private_kb += own;
            memory.web_written_kb += written;
        }
        memory.anonymous_by_process += fmt::format(" {} {:.1f}", command_name(pid), anon / 1024.0);
        // A file's pages count in PSS split by how many processes map them,
        // the machine's other WebKit programs included.
        memory.detail += fmt::format(
            "  {} ({}): {:.1f} MB, anonymous {:.1f} MB, files {:.1f} MB, shared memory {:.1f} MB\n",
            command_name(pid), pid, kb / 1024.0, anon / 1024.0, status_value(rollup, "Pss_File") / 1024.0,
            status_value(rollup, "Pss_Shmem") / 1024.0);
    }
    return memory;
}

// The mappings that weigh most in the family's PSS, summed by file (or by
// kind for anonymous ones), to tell what a figure at start is made of.
std::string heaviest_mappings(const std::vector<pid_t>& pids, std::size_t count) {
    std::map<std::string, long> by_name;
    for (pid_t pid : pids) {
        std::ifstream smaps(fmt::format("/proc/{}/smaps", pid));
        std::string line;
        std::string name;
        while (std::getline(smaps, line)) {
            if (line.empty()) {
                continue;
            }
            // A mapping's header starts with its address range in hex; its fields with a capital.
            if (std::isxdigit(static_cast<unsigned char>(line[0])) &&
                !std::isupper(static_cast<unsigned char>(line[0]))) {
                std::istringstream header(line);
                std::string field;
                for (int i = 0; i < 5 && header >> field;) {
                    ++i;
                }
                name.clear();  // an unnamed mapping: getline at the end leaves it as it was
                std::getline(header >> std::ws, name);
                if (name.empty()) {
                    name = "[anonymous]";
                }
            } else if (line.starts_with("Pss:")) {
                by_name[name] += std::stol(line.substr(4));
            }
        }
    }
    std::vector<std::pair<long, std::string>> sorted;
    for (const auto& [name, kb] : by_name) {
        sorted.emplace_back(kb, name);
    }
    std::sort(sorted.rbegin(), sorted.rend());
    std::string text;
    for (std::size_t i = 0; i < std::min(count, sorted.size()); ++i) {
        text += fmt::format("    {:.1f} MB {}\n", sorted[i].first / 1024.0, sorted[i].second);
    }
    return text;
}

Memory steady_memory(pid_t pid) {
    Memory last = pss(pid);
    for (auto waited = 0s; waited < kSteadyMax; waited += kSteadyStep) {
        std::this_thread::sleep_for(kSteadyStep);
        Memory now = pss(pid);
        const bool steady = std::labs(now.written_kb - last.written_kb) < 1024;
        last = now;
        if (steady) {
            break;
        }
    }
    return last;
}

void report_memory(const char* when, const Memory& memory) {
    fmt::print("PSS {}: {:.1f} MB (anonymous {:.1f} MB, private {:.1f} MB, of it written {:.1f} MB)\n{}",
               when, memory.total_kb / 1024.0, memory.anonymous_kb / 1024.0, memory.private_kb / 1024.0,
               memory.written_kb / 1024.0, memory.detail);
}

struct Idle {
    double program = 0;   // % of a core: the launched program itself
    double web = 0;       // and its web process
    double wake_ups = 0;  // of the program's main thread, a second
    std::string detail;
};

// CPU of every process of the family and the main thread's wake-ups over a
// stretch in which nothing happens, with the web process's private memory
// sampled through it: idle, it should not grow once its first minute is over.
Idle idle_stretch(pid_t pid, int seconds) {
    std::map<pid_t, ProcessTimes> before;
    std::map<pid_t, std::map<pid_t, ProcessTimes>> threads_before;
    for (pid_t member : family(pid)) {
        before[member] = {command_name(member), cpu_seconds(member)};
        threads_before[member] = thread_times(member);
    }
    const long switches_before = main_thread_switches(pid);
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    std::optional<long> after_first_minute;
    long last_web_kb = 0;
    long peak_web_kb = 0;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kSample, end - std::chrono::steady_clock::now()));
        if (seconds < 120) {
            continue;  // a short stretch measures CPU alone: sampling would cost some of it
        }
        const long web_kb = pss(pid).web_written_kb;
        if (!after_first_minute && std::chrono::steady_clock::now() - start >= 60s) {
            after_first_minute = web_kb;
        }
        last_web_kb = web_kb;
        peak_web_kb = std::max(peak_web_kb, web_kb);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Idle idle;
    idle.wake_ups = static_cast<double>(main_thread_switches(pid) - switches_before) / elapsed;
    for (const auto& [member, times] : before) {
        const double percent = 100.0 * (cpu_seconds(member) - times.cpu_seconds) / elapsed;
        if (member == pid) {
            idle.program = percent;
        } else if (times.name == "WebKitWebProces") {
            idle.web += percent;
        }
        idle.detail += fmt::format("  CPU {} ({}): {:.2f} % of a core\n", times.name, member, percent);
        // Its busiest threads.
        std::vector<std::pair<double, std::string>> busy;
        for (const auto& [tid, now] : thread_times(member)) {
            auto was = threads_before[member].find(tid);
            const double spent =
                now.cpu_seconds - (was != threads_before[member].end() ? was->second.cpu_seconds : 0);
            if (spent > 0) {
                busy.emplace_back(100.0 * spent / elapsed, now.name);
            }
        }
        std::sort(busy.rbegin(), busy.rend());
        for (std::size_t i = 0; i < std::min<std::size_t>(busy.size(), 5); ++i) {
            idle.detail += fmt::format("    thread {}: {:.2f} %\n", busy[i].second, busy[i].first);
        }
    }
    if (after_first_minute) {
        idle.detail += fmt::format(
            "  web process written private memory over the idle stretch after its first minute: {:+.1f} MB "
            "({:.1f} -> {:.1f} MB, peak {:.1f})\n",
            (last_web_kb - *after_first_minute) / 1024.0, *after_first_minute / 1024.0, last_web_kb / 1024.0,
            peak_web_kb / 1024.0);
    }
    return idle;
}

void print_idle(const char* what, const Idle& idle) {
    fmt::print("idle, {}:\n{}  main thread wake-ups: {:.1f} a second\n", what, idle.detail, idle.wake_ups);
}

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
    if (std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "needs an X display: tests/support/in-test-session %s\n", argv[0]);
        return 2;
    }
    const fs::path binary = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "orvane";
    if (!fs::exists(binary)) {
        std::fprintf(stderr, "no program at %s\n", binary.c_str());
        return 2;
    }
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
