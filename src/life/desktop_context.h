#pragma once
// What the user is doing at the computer: the frontmost program and window,
// whether it fills the screen, the kind of activity the program stands for,
// the current stretch of that activity (a finished stretch of a minute or
// more goes into the desktop ledger), and whether the user is still at it
// late at night. Steps 1 and 3 of the pass.
//
// Threading: DesktopContext may be used from any thread. Its probe cache and
// its stretch have a mutex each; the stretch's lock comes after the persona
// mutex and before the Store's lock, and is used even after a holder threw.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop_probe.h"

namespace orvane::life {

struct LifePass;

enum class DesktopClass : std::uint8_t { Office = 0, Study = 1, Comm = 2, Entertainment = 3, Unknown = 4 };

// "office", "study", "comm", "entertainment", "unknown".
std::string_view desktop_class_name(DesktopClass desktop_class);

// The first rule of the class table that matches: bundle-id rules (equal, or
// the pattern followed by "."), then display-name rules (contains), ASCII
// letters compared without case.
DesktopClass desktop_class_of(std::string_view bundle_id, std::string_view name);

// The frame covers the desktop: x <= 5, y <= 30, width >= desktop width - 10,
// height >= desktop height - 80. Either unknown: false.
bool covers_desktop(const std::optional<platform::DesktopRect>& frame,
                    const std::optional<platform::DesktopRect>& desktop);

struct FrontmostApp {
    std::string app;  // trimmed, never empty
    std::string title;
    bool fullscreen = false;

    bool operator==(const FrontmostApp&) const = default;
};

// "app | title" logs the title through redact_for_log; anything else as it is.
std::string redact_window_title(std::string_view desktop_key);

// The stretch class when there is none or it is stale.
inline constexpr std::uint8_t kNoStretch = 255;

struct StretchReading {
    std::uint8_t desktop_class = kNoStretch;
    std::int64_t minutes = 0;

    bool operator==(const StretchReading&) const = default;
};

// A stretch that closed on a new sample: its class and span.
struct ClosedStretch {
    DesktopClass desktop_class = DesktopClass::Unknown;
    std::int64_t since = 0;
    std::int64_t end = 0;
};

class DesktopContext {
public:
    // A stretch is stale this long after its last sample.
    static constexpr std::int64_t kStaleSecs = 120;
    // A closed stretch shorter than this is not recorded.
    static constexpr std::int64_t kMinRecordedSecs = 60;

    // `probe` may be none: every probe then finds nothing.
    explicit DesktopContext(std::shared_ptr<platform::DesktopProbe> probe);

    // The active window, re-probed when the cached one is older than 29
    // whole seconds; none (cache unchanged) when no program name is found.
    std::optional<FrontmostApp> frontmost_app();
    std::optional<platform::ActiveApplication> active_application();
    std::optional<std::uint64_t> idle_seconds();

    // Class and whole minutes of the current stretch at `now`; kNoStretch
    // with 0 minutes when there is none or its last sample is over 120 s old.
    StretchReading frontmost_state(std::int64_t now);

    // Moves the stretch on with a sample of class `sampled` at `now`. When
    // the sample closes a stretch of at least a minute, `record` runs with
    // it while the stretch's lock is held (the ledger insert). Answers
    // whether a stretch closed, recorded or not.
    bool sample(DesktopClass sampled, std::int64_t now,
                const std::function<void(const ClosedStretch&)>& record);

private:
    struct Cached {
        FrontmostApp app;
        std::chrono::steady_clock::time_point probed_at;
    };
    struct Stretch {
        std::uint8_t desktop_class = kNoStretch;
        std::int64_t since = 0;
        std::int64_t last_sample = 0;
    };

    std::shared_ptr<platform::DesktopProbe> probe_;
    std::mutex cache_mutex_;  // guards cached_
    std::optional<Cached> cached_;
    std::mutex stretch_mutex_;  // guards stretch_
    Stretch stretch_;
};

// Step 1: probes the desktop, publishes changes of window and full screen,
// reads `now`, classifies the program and accounts the finished stretch.
void update_desktop_context(LifePass& pass);

// Step 3: working late (office or study) and late for fun (30 minutes or
// more of entertainment), published when either changes.
void update_night_state(LifePass& pass);

// Whether `local_secs` seconds after local midnight is late for a bedtime
// of `bed_hour`.
bool is_late_night(std::int64_t local_secs, std::uint32_t bed_hour);

}  // namespace orvane::life
