// How long the program takes from exec until her companion window is mapped,
// on a home with a long history beside a home without one, started in turns
// in the same run. Not run by CI; inside the test session's display:
//
//   tests/support/in-test-session build/bench/start_time [starts] [messages] [pictures]
//
// Both homes start once before the measured starts, so neither pays for a
// first start (the new key and schema, the one-time passes over old data).
// Prints each start, the medians, their ratio, the log's "key ready" to
// "set-up finished" stretch of each, and the machine's load. ORVANE_START_KEEP
// keeps both homes (with each one's last output) for a look afterwards.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/child_process.h"
#include "character/persona_catalogue.h"
#include "history_seed.h"
#include "platform/posix/file_key_store.h"
#include "storage/image_files.h"
#include "storage/raw_connection.h"
#include "storage/store.h"
// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvane::test::Child;

namespace {

using orvane::bench::kSessionLength;
constexpr auto kStartLimit = 60s;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "start_time: %s\n", what.c_str());
    std::exit(1);
}

fs::path data_dir_of(const fs::path& home) {
    return home / ".local/share/com.orvane.app";
}

// The smallest PNG there is: one transparent pixel.
constexpr std::array<std::uint8_t, 67> kPixel = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00,
    0x00, 0x00, 0x0a, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01,
    0x0d, 0x0a, 0x2d, 0xb4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// Her history, and the pictures as stored files with their asset rows and
// the chat messages that show them.
void seed(const fs::path& home, std::int64_t messages, int pictures) {
    orvane::platform::FileKeyStore keys(home / ".config/com.orvane.app/keystore");
    const fs::path data_dir = data_dir_of(home);
    auto opened = orvane::storage::Store::open(orvane::storage::Store::db_path_in(data_dir), keys);
    if (!opened) {
        die(opened.error().display());
    }
    auto store = std::move(*opened);
    const std::string persona(orvane::character::builtin_persona_entries().front().id);
    std::vector<std::string> names;
    for (int i = 0; i < pictures; ++i) {
        auto name = orvane::storage::save_image_file(data_dir, kPixel, "chat");
        if (!name) {
            die("picture not stored");
        }
        names.push_back(*name);
    }
    store->with_connection([&](orvane::storage::sql::Connection& c) {
        orvane::bench::seed_history(c, persona, messages, names);
    });
    for (std::size_t i = 0; i < names.size(); ++i) {
        orvane::storage::save_image_asset(data_dir, *store, persona, names[i], "chat",
                                          static_cast<std::int64_t>(i + 1), "");
    }
}

std::optional<long> window_pid(Display* x, Window window, Atom pid_atom) {
    Atom type;
    int format;
    unsigned long count = 0;
    unsigned long after;
    unsigned char* data = nullptr;
    std::optional<long> pid;
    if (XGetWindowProperty(x, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
        if (count == 1) {
            pid = *reinterpret_cast<long*>(data);
        }
        XFree(data);
    }
    return pid;
}

// A viewable window of the process among the top levels and their children
// (the window manager's frames hold the clients).
bool has_viewable_window(Display* x, Window under, pid_t pid, Atom pid_atom, int depth) {
    Window root;
    Window parent;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(x, under, &root, &parent, &children, &count) == 0) {
        return false;
    }
    bool found = false;
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(x, children[i], &attributes) == 0 || attributes.map_state != IsViewable) {
            continue;
        }
        found = window_pid(x, children[i], pid_atom) == pid ||
                (depth > 1 && has_viewable_window(x, children[i], pid, pid_atom, depth - 1));
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

int ignore_x_errors(Display*, XErrorEvent*) {
    return 0;  // a window that went away between the listing and the question
}

// The time of a log line's stamp "[YYYY-MM-DD HH:MM:SS.mmm]", in seconds of the day.
std::optional<double> stamp_of(const std::string& log, const std::string& text) {
    auto at = log.find(text);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    auto line = log.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    int hours = 0;
    int minutes = 0;
    double seconds = 0;
    if (std::sscanf(log.c_str() + line, "[%*d-%*d-%*d %d:%d:%lf]", &hours, &minutes, &seconds) != 3) {
        return std::nullopt;
    }
    return hours * 3600.0 + minutes * 60.0 + seconds;
}

struct Start {
    double mapped = 0;            // seconds from exec
    std::optional<double> setup;  // seconds from "key ready" to "set-up finished"
};

Start start_once(Display* x, const fs::path& binary, const fs::path& home) {
    const auto begin = std::chrono::steady_clock::now();
    Child program(binary, orvane::test::program_environment(home), home / "program.out", home);
    if (!program.started()) {
        die("the program did not start");
    }
    const Atom pid_atom = XInternAtom(x, "_NET_WM_PID", False);
    Start start;
    for (;;) {
        if (has_viewable_window(x, DefaultRootWindow(x), program.pid(), pid_atom, 3)) {
            start.mapped = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            break;
        }
        if (std::chrono::steady_clock::now() - begin > kStartLimit) {
            die("no window within a minute:\n" + program.output());
        }
        std::this_thread::sleep_for(1ms);
    }
    if (!program.wait_for_output("[app] set-up finished", kStartLimit)) {
        die("no end of the set-up:\n" + program.output());
    }
    const std::string log = program.output();
    auto ready = stamp_of(log, "[storage] 设备绑定密钥就绪");
    auto finished = stamp_of(log, "[app] set-up finished");
    if (ready && finished) {
        start.setup = *finished - *ready;
    }
    program.signal(SIGTERM);
    if (!program.wait_for(30s)) {
        die("the program did not end");
    }
    return start;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string load() {
    std::ifstream file("/proc/loadavg");
    std::string one;
    std::string five;
    std::string fifteen;
    file >> one >> five >> fifteen;
    return fmt::format("load {} {} {}", one, five, fifteen);
}

}  // namespace

int main(int argc, char** argv) {
    const int starts = argc > 1 ? std::atoi(argv[1]) : 7;
    const std::int64_t messages = argc > 2 ? std::atoll(argv[2]) : 100'000;
    const int pictures = argc > 3 ? std::atoi(argv[3]) : 1'000;
    Display* x = XOpenDisplay(nullptr);
    if (x == nullptr) {
        std::fprintf(stderr, "needs an X display: tests/support/in-test-session %s\n", argv[0]);
        return 2;
    }
    XSetErrorHandler(ignore_x_errors);
    const fs::path binary = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "orvane";
    if (!fs::exists(binary)) {
        die("no program at " + binary.string());
    }
    char pattern[] = "/tmp/orvane-start-XXXXXX";
    const fs::path root = mkdtemp(pattern);
    const std::array<fs::path, 2> homes{root / "fresh", root / "history"};
    for (const auto& home : homes) {
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all);
    }
    seed(homes[1], messages, pictures);
    fmt::print("{} messages in sessions of {}, {} pictures; {} starts of each, in turns; {}\n", messages,
               kSessionLength, pictures, starts, load());
    for (const auto& home : homes) {
        (void)start_once(x, binary, home);
    }
    std::array<std::vector<double>, 2> mapped;
    std::array<std::vector<double>, 2> setup;
    for (int i = 0; i < starts; ++i) {
        for (std::size_t h = 0; h < homes.size(); ++h) {
            const Start start = start_once(x, binary, homes[h]);
            mapped[h].push_back(start.mapped);
            if (start.setup) {
                setup[h].push_back(*start.setup);
            }
            fmt::print("  {:<8} mapped after {:.3f} s, key ready → set-up finished {:.3f} s\n",
                       homes[h].filename().string(), start.mapped, start.setup.value_or(-1));
            std::fflush(stdout);
        }
    }
    const double fresh = median(mapped[0]);
    const double history = median(mapped[1]);
    fmt::print("exec → companion mapped, median: fresh home {:.3f} s, with the history {:.3f} s = {:.2f}×\n",
               fresh, history, history / fresh);
    if (!setup[0].empty() && !setup[1].empty()) {
        fmt::print(
            "key ready → set-up finished, median: fresh {:.3f} s, with the history {:.3f} s = {:.2f}×\n",
            median(setup[0]), median(setup[1]), median(setup[1]) / median(setup[0]));
    }
    fmt::print("{}\n", load());
    XCloseDisplay(x);
    if (std::getenv("ORVANE_START_KEEP") != nullptr) {
        fmt::print("homes and their last output kept in {}\n", root.string());
        return 0;
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
