#pragma once
// What the benchmarks that run the real program need of it: the program
// itself, on a display, and what they read of its processes (orvane and the
// WebKit processes below it) in /proc: CPU over a stretch in which nothing
// happens, with each process's busiest threads and the main thread's
// wake-ups, and the memory they hold. Linux only.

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
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace orvane::bench {

using namespace std::chrono_literals;

constexpr auto kSample = 20s;  // PSS over the session this often
// Past the settle, frames decoded late and heaps collected late (the more
// so on a loaded machine) still move a figure by tens of MB: the start's is
// taken once two samples this far apart agree within a megabyte, and so is
// the settled one after the session.
constexpr auto kSteadyStep = 5s;
constexpr auto kSteadyMax = 40s;

// The program of this build (beside the benchmark's folder) once a display
// is there to run it on; none after saying what is missing.
inline std::optional<std::filesystem::path> program_to_run(const char* self) {
    if (std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "needs an X display: tests/support/in-test-session %s\n", self);
        return std::nullopt;
    }
    const std::filesystem::path binary =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "orvane";
    if (!std::filesystem::exists(binary)) {
        std::fprintf(stderr, "no program at %s\n", binary.c_str());
        return std::nullopt;
    }
    return binary;
}

struct ProcessTimes {
    std::string name;
    double cpu_seconds = 0;
};

inline std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream file(path);
    if (!file) {
        return std::nullopt;
    }
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The fields of /proc/<pid>/stat after the command name.
inline std::vector<std::string> stat_fields(pid_t pid) {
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

inline std::string command_name(pid_t pid) {
    auto text = read_text(fmt::format("/proc/{}/comm", pid));
    return text ? text->substr(0, text->find('\n')) : std::string();
}

// The program and every process below it (the WebKit ones, through any sandbox launcher).
inline std::vector<pid_t> family(pid_t root) {
    std::map<pid_t, pid_t> parent;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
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

inline double cpu_seconds_in(const std::vector<std::string>& fields) {
    if (fields.size() < 13) {
        return 0;
    }
    // utime and stime, the 14th and 15th fields of the whole line.
    return static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline double cpu_seconds(pid_t pid) {
    return cpu_seconds_in(stat_fields(pid));
}

// Each thread of the process: its name and CPU seconds, to tell what keeps a
// process busy (her stage's frames, an audio thread, a timer).
inline std::map<pid_t, ProcessTimes> thread_times(pid_t pid) {
    std::map<pid_t, ProcessTimes> threads;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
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

inline long status_value(const std::filesystem::path& path, const std::string& key) {
    auto text = read_text(path);
    if (!text) {
        return 0;
    }
    auto at = text->find(key + ":");
    return at == std::string::npos ? 0 : std::stol(text->substr(at + key.size() + 1));
}

inline long main_thread_switches(pid_t pid) {
    std::filesystem::path status = fmt::format("/proc/{}/task/{}/status", pid, pid);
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

inline Memory pss(pid_t root) {
    Memory memory;
    for (pid_t pid : family(root)) {
        const std::filesystem::path rollup = fmt::format("/proc/{}/smaps_rollup", pid);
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
inline std::string heaviest_mappings(const std::vector<pid_t>& pids, std::size_t count) {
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

inline Memory steady_memory(pid_t pid) {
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

inline void report_memory(const char* when, const Memory& memory) {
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
inline Idle idle_stretch(pid_t pid, int seconds) {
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

inline void print_idle(const char* what, const Idle& idle) {
    fmt::print("idle, {}:\n{}  main thread wake-ups: {:.1f} a second\n", what, idle.detail, idle.wake_ups);
}

}  // namespace orvane::bench
