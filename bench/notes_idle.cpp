// The running program's idle cost with her notes on the desktop: CPU of
// orvane and of its web process, and their memory, with none, one and three
// of her notes open, at rest and after focus changes (a press on each note,
// then one on the window behind them, twenty times: reading them, going back to
// work), and the CPU the focus changes themselves took. Also how long each
// note took from its window's mapping to its card on the screen. Not run by
// CI; inside the test session's display:
//
//   tests/support/in-test-session build/bench/notes_idle [idle seconds] [counts of notes]
//
// e.g. `notes_idle 60 0,1,3`. Each count is a fresh start in a fresh home
// where the user has met her; her notes come as she answers the user's
// messages with write_note through a local fake gateway, one persona a note
// (two a week each). The notes are then laid side by side over a white
// window that takes the focus when pressed, as a document would.
#include <signal.h>

#include <algorithm>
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
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "app/child_process.h"
#include "character/persona_catalogue.h"
#include "process_figures.h"
#include "support/fake_gateway.h"
#include "support/program_home.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "support/x11_screen.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orvane::bench;
using orvane::test::Child;
using orvane::test::FakeGateway;
using orvane::test::FakeReply;
using orvane::test::WhiteWindow;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kSettle = 20s;  // start-up work and the notes' fade-ins done
constexpr int kFocusRounds = 20;
constexpr int kMostNotes = 3;
constexpr int kNoteWidth = 300;
constexpr int kNoteHeight = 280;
constexpr int kNoteGap = 20;

// Her music and sounds off; the user writes to each persona in turn and
// waits for her answer, and for her note from the first `notes` of them,
// and looks at the notes tab; then what a first press in any of her windows starts (her sounds' audio
// contexts, silent or not) is started, once every page is up: the presses on
// her notes must not set its cost beside theirs.
std::string notes_script(const std::vector<std::string>& personas, int notes) {
    return fmt::format(R"js(
for (const [key, volume] of [['bgm-config', 0.2], ['foley-config', 0.13]]) {{
  const off = {{ enabled: false, volume }};
  localStorage.setItem(key, JSON.stringify(off));
  await window.__ORVANE__.emit(key, off);
}}
const personas = {};
for (let i = 0; i < personas.length; i++) {{
  const personaId = personas[i];
  const unlisten = [];
  const heard = (event, wanted) => new Promise((resolve, reject) => {{
    window.__ORVANE__.listen(event, (e) => {{
      if (e.payload && e.payload.persona_id === personaId && wanted(e.payload)) resolve();
    }}).then((u) => unlisten.push(u));
    setTimeout(() => reject(new Error(event + ' from ' + personaId + ' never came')), 180000);
  }});
  const waits = [heard('companion-say', (p) => p.kind === 'message')];
  if (i < {}) waits.push(heard('companion-note-init', () => true));
  await window.__ORVANE__.invoke('chat', {{ message: '今天好累', personaId }});
  await Promise.all(waits);
  unlisten.forEach((u) => u());
}}
// Her notes seen in the chat window's notes tab: its flashing dot, which
// would repaint the chat window all along, is not the notes' own cost.
for (const title of ['纸条', '聊天']) {{
  document.querySelector(`.wx-rail-btn[title="${{title}}"]`).click();
  await new Promise((r) => setTimeout(r, 1000));
}}
if (document.querySelector('.wx-rail-dot')) throw new Error('a dot still flashes in the chat window');
await new Promise((r) => setTimeout(r, 4000));
await window.__ORVANE__.emit('user-gesture', true);
return personas.length;
)js",
                       nlohmann::json(personas).dump(), notes);
}

struct NoteWindow {
    Window id = 0;
    Clock::time_point mapped;
    std::optional<Clock::time_point> shown;
};

struct Run {
    int notes = 0;
    Idle rest;
    Idle after;
    Memory rest_memory;
    Memory after_memory;
    double program_ms_per_change = 0;  // CPU the focus changes took, per focus change
    double web_ms_per_change = 0;
    int focus_changes = 0;
    std::vector<double> shown_ms;  // each note, from its mapping to its card on the screen
};

std::vector<Window> notes_of(Display* x, pid_t pid) {
    std::vector<Window> found;
    for (const auto& [id, title] : orvane::test::managed_windows_of(x, pid)) {
        XWindowAttributes attributes;
        if (title.starts_with("便签 · ") && XGetWindowAttributes(x, id, &attributes) != 0 &&
            attributes.map_state == IsViewable) {
            found.push_back(id);
        }
    }
    return found;
}

std::pair<int, int> screen_position(Display* x, Window window) {
    int at_x = 0;
    int at_y = 0;
    Window child = 0;
    XTranslateCoordinates(x, window, DefaultRootWindow(x), 0, 0, &at_x, &at_y, &child);
    return {at_x, at_y};
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    for (auto deadline = Clock::now() + limit; !done();) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// CPU seconds of the program and of its web processes, now.
std::pair<double, double> cpu_now(pid_t pid) {
    double program = 0;
    double web = 0;
    for (pid_t member : family(pid)) {
        if (member == pid) {
            program += cpu_seconds(member);
        } else if (command_name(member) == "WebKitWebProces") {
            web += cpu_seconds(member);
        }
    }
    return {program, web};
}

std::optional<Run> measure(const fs::path& binary, Display* x, int count, int idle_seconds) {
    fmt::print("\n== {} note{} ==\n", count, count == 1 ? "" : "s");
    std::fflush(stdout);
    char pattern[] = "/tmp/orvane-notes-XXXXXX";
    const fs::path home = mkdtemp(pattern);
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    fs::create_directories(home / "work");
    // The same home whatever the count: what she does at start follows it.
    std::vector<std::string> personas;
    for (const auto& entry : orvane::character::builtin_persona_entries()) {
        if (static_cast<int>(personas.size()) < std::max(count, kMostNotes)) {
            personas.emplace_back(entry.id);
        }
    }
    if (const std::string failure = orvane::test::seed_met_home(home, personas); !failure.empty()) {
        std::fprintf(stderr, "the home was not seeded: %s\n", failure.c_str());
        return std::nullopt;
    }
    // Each round's first turn leaves a note; its next only answers, and
    // lines up the next round's note while there are notes to come.
    FakeGateway gateway;
    int asked = count > 0 ? 1 : 0;
    if (count > 0) {
        gateway.once("/v1/chat", orvane::test::write_note_reply("今天辛苦啦，早点休息，明天见。"));
    }
    gateway.on("/v1/chat", FakeReply::json({{"content", "嗯嗯，早点休息"}}).when_asked([&] {
        if (asked < count) {
            ++asked;
            gateway.once("/v1/chat", orvane::test::write_note_reply("今天辛苦啦，早点休息，明天见。"));
        }
    }));
    // Without notes she is written to and answers all the same.
    personas.resize(std::max(count, 1));
    std::ofstream(home / "notes.js") << notes_script(personas, count);
    std::vector<std::string> extra{"GATEWAY_BASE_URL=" + gateway.base_url(), "ORVANE_DEBUG=1",
                                   "ORVANE_DEBUG_PAGE_SCRIPT=" + (home / "notes.js").string(),
                                   "TZ=" + std::string(std::getenv("TZ"))};
    // WebKit's own switches pass through, to take a figure another way.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::string_view(*entry).starts_with("WEBKIT_")) {
            extra.emplace_back(*entry);
        }
    }

    // Over the screen left of her window, where her notes come: a note's
    // card is seen against it, and a press on it takes the focus from them.
    const WhiteWindow white(x, 0, 0, 3 * (kNoteWidth + kNoteGap) + kNoteGap, 800,
                            WhiteWindow::Kind::Focusable);
    if (!white.placed(10s)) {
        std::fprintf(stderr, "the white window was not placed\n");
        return std::nullopt;
    }
    Child program(binary, orvane::test::program_environment(home, extra), home / "program.out",
                  home / "work");
    if (!program.wait_for_output("[app] set-up finished", 60s)) {
        std::fprintf(stderr, "the program did not start:\n%s\n", program.output().c_str());
        return std::nullopt;
    }
    const pid_t pid = program.pid();
    Run run;
    run.notes = count;
    // In the order they came; each, once shown, goes to its place side by
    // side at the top, wholly in view, and leaves the next one white below.
    std::vector<NoteWindow> seen;
    const auto slot = [](std::size_t i) {
        return std::pair<int, int>{kNoteGap + static_cast<int>(i) * (kNoteWidth + kNoteGap), kNoteGap};
    };
    const Window root = DefaultRootWindow(x);
    const bool made = wait_until(
        [&] {
            for (Window id : notes_of(x, pid)) {
                if (std::ranges::none_of(seen, [&](const NoteWindow& note) { return note.id == id; })) {
                    seen.push_back({id, Clock::now(), std::nullopt});
                }
            }
            for (std::size_t i = 0; i < seen.size(); ++i) {
                NoteWindow& note = seen[i];
                if (note.shown) {
                    continue;
                }
                // A point of the card's header: white until the card shows there.
                const auto [left, top] = screen_position(x, note.id);
                if (const auto point = orvane::test::grab(x, root, 1, 1, left + 40, top + 20);
                    point && orvane::test::luma(*point, 0, 0) < 240) {
                    note.shown = Clock::now();
                    XMoveWindow(x, note.id, slot(i).first, slot(i).second);
                    XFlush(x);
                }
            }
            const bool all_shown =
                std::ranges::all_of(seen, [](const NoteWindow& note) { return note.shown.has_value(); });
            return static_cast<int>(seen.size()) >= count && all_shown &&
                   program.output().find("[debug] 页面脚本结果") != std::string::npos;
        },
        std::chrono::minutes(2 + 3 * count));
    if (!made || static_cast<int>(seen.size()) != count) {
        std::fprintf(stderr, "%zu of %d notes came:\n%s\n", seen.size(), count, program.output().c_str());
        return std::nullopt;
    }
    std::vector<Window> notes;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        run.shown_ms.push_back(
            std::chrono::duration<double, std::milli>(*seen[i].shown - seen[i].mapped).count());
        if (!wait_until([&] { return screen_position(x, seen[i].id) == slot(i); }, 10s)) {
            std::fprintf(stderr, "a note was not moved\n");
            return std::nullopt;
        }
        notes.push_back(seen[i].id);
    }
    const auto focus = [&](Window window, int at_x, int at_y) {
        orvane::test::press_at(x, at_x, at_y);
        return wait_until([&] { return orvane::test::active_window(x) == window; }, 30s);
    };
    const int white_x = kNoteGap / 2;
    const int white_y = kNoteGap + kNoteHeight + 100;
    // Nothing of the program holds the focus at rest: a focused chat
    // window's caret blinks.
    if (!focus(white.id(), white_x, white_y)) {
        std::fprintf(stderr, "the white window did not take the focus\n");
        return std::nullopt;
    }
    std::this_thread::sleep_for(kSettle);
    run.rest_memory = steady_memory(pid);
    run.rest = idle_stretch(pid, idle_seconds);
    print_idle(fmt::format("{} notes, at rest", count).c_str(), run.rest);

    const auto before = cpu_now(pid);
    const auto started = Clock::now();
    for (int round = 0; round < kFocusRounds; ++round) {
        for (std::size_t i = 0; i < notes.size(); ++i) {
            const int left = kNoteGap + static_cast<int>(i) * (kNoteWidth + kNoteGap);
            if (!focus(notes[i], left + kNoteWidth / 2, kNoteGap + kNoteHeight * 3 / 4)) {
                std::fprintf(stderr, "a press on a note did not focus it\n");
                return std::nullopt;
            }
            ++run.focus_changes;
        }
        if (!focus(white.id(), white_x, white_y)) {
            std::fprintf(stderr, "the white window did not take the focus\n");
            return std::nullopt;
        }
        run.focus_changes += notes.empty() ? 0 : 1;
    }
    // The last repaints land.
    std::this_thread::sleep_for(3s);
    const auto after = cpu_now(pid);
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    fmt::print("focus changes: {} in {:.1f} s\n", run.focus_changes, elapsed);
    if (run.focus_changes > 0) {
        // Beyond what the same stretch costs at rest (her stage goes on meanwhile).
        run.program_ms_per_change =
            1000 * (after.first - before.first - run.rest.program / 100 * elapsed) / run.focus_changes;
        run.web_ms_per_change =
            1000 * (after.second - before.second - run.rest.web / 100 * elapsed) / run.focus_changes;
    }
    std::this_thread::sleep_for(5s);
    run.after = idle_stretch(pid, idle_seconds);
    run.after_memory = steady_memory(pid);
    print_idle(fmt::format("{} notes, after the focus changes", count).c_str(), run.after);
    report_memory("after the focus changes", run.after_memory);
    std::fflush(stdout);
    program.signal(SIGTERM);
    (void)program.wait_for(20s);
    std::error_code ec;
    fs::remove_all(home, ec);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    std::vector<int> counts{0, 1, 3};
    if (argc > 2) {
        counts.clear();
        std::istringstream list(argv[2]);
        for (std::string item; std::getline(list, item, ',');) {
            counts.push_back(std::atoi(item.c_str()));
        }
    }
    const auto found = program_to_run(argv[0]);
    if (!found) {
        return 2;
    }
    const fs::path& binary = *found;
    // She answers by day; the seeded dates and the program's clock agree.
    const std::string zone = orvane::test::afternoon_zone();
    setenv("TZ", zone.c_str(), 1);
    tzset();
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Display* x = XOpenDisplay(nullptr);
    if (x == nullptr) {
        std::fprintf(stderr, "cannot open the display\n");
        return 2;
    }
    std::vector<Run> runs;
    for (int count : counts) {
        if (auto run = measure(binary, x, count, idle_seconds)) {
            runs.push_back(std::move(*run));
        } else {
            return 1;
        }
    }
    fmt::print(
        "\nnotes | at rest: program, web process (% of a core), written private memory | per focus change: "
        "program, web (ms of CPU) | after them: program, web, written private memory | note shown after "
        "(ms)\n");
    for (const Run& run : runs) {
        std::vector<std::string> shown;
        for (double ms : run.shown_ms) {
            shown.push_back(fmt::format("{:.0f}", ms));
        }
        fmt::print("{} | {:.2f}, {:.2f}, {:.1f} MB | {:.1f}, {:.1f} | {:.2f}, {:.2f}, {:.1f} MB | {}\n",
                   run.notes, run.rest.program, run.rest.web, run.rest_memory.written_kb / 1024.0,
                   run.program_ms_per_change, run.web_ms_per_change, run.after.program, run.after.web,
                   run.after_memory.written_kb / 1024.0,
                   shown.empty() ? "-" : fmt::format("{}", fmt::join(shown, ", ")));
    }
    XCloseDisplay(x);
    return 0;
}
