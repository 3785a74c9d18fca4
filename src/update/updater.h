#pragma once
// Self-update: the bookkeeping in the settings file, the in-memory state the
// settings view polls, one package file in the cache, the check against the
// update host, the signed download, the install over the running program and
// the background loop.
//
// The announcement: GET on the endpoint (its {{target}}, {{arch}} and
// {{current_version}} filled in); 204 means nothing new; 200 carries
// {"version", "url", "signature", "notes", "pub_date"}, where the signature
// is a minisign signature file or its Base64 text. A package is the new
// program itself, verified with the configured minisign public key.
//
// Threading: every member may be called from any thread. The state and the
// cached announcement each have their own mutex, held only to copy or
// change fields; one further mutex orders whole check-and-download runs, so
// two never write the pending keys at once. Blocking members (check,
// download, install) run on the async runtime, never on the main thread.
//
// Ownership: the set-up keeps the updater until the event loop has ended;
// stop() cancels the loop's timer before the runtime goes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/settings_store.h"
#include "util/async_runtime.h"
#include "util/result.h"

namespace orvane::update {

enum class UpdatePhase : std::uint8_t { Idle, Checking, Downloading, Ready, Error };

// "idle", "checking", "downloading", "ready", "error".
std::string_view phase_name(UpdatePhase phase);

struct UpdateState {
    bool enabled = true;
    UpdatePhase phase = UpdatePhase::Idle;
    std::string version;
    std::uint8_t progress = 0;
    std::string error;
    std::int64_t last_check_at = 0;
    std::string skipped_version;
};

// The pages' UpdateStatus: keys in the order enabled, phase, version,
// progress, error, last_check_at, skipped_version.
nlohmann::ordered_json update_status_json(const UpdateState& state);

// A version text longer than this is refused where it enters (the host's
// announcement, update_skip_version): it is stored in settings.json.
inline constexpr std::size_t kMaxVersionBytes = 64;

// The maximal runs of ASCII digits, in order; a run beyond 64 bits is left out.
std::vector<std::uint64_t> version_numbers(std::string_view version);
// Whether `candidate` is newer than `current`, zero-padded number by number.
bool version_is_newer(std::string_view candidate, std::string_view current);
// "pending-{}.bin" with every character but letters, digits, "-" and "." as "_".
std::string package_file_name(std::string_view version);

struct UpdateAnnouncement {
    std::string version;
    std::string current_version;
    std::string signature;
    std::string url;
};

struct UpdaterConfig {
    std::string endpoint;    // the URL template; empty: no update host
    std::string public_key;  // minisign public key; empty: nothing verifies
    std::string current_version;
    std::filesystem::path cache_base;      // the application cache directory; empty: none
    std::filesystem::path install_target;  // the program file a package replaces
};

// The loop's waits; tests shorten them.
struct UpdaterTiming {
    std::chrono::milliseconds first_wait_base{30'000};
    std::chrono::milliseconds first_wait_spread{60'000};
    std::chrono::milliseconds later_wait{21'600'000};
    std::chrono::milliseconds off_poll{60'000};
    std::chrono::seconds background_timeout{60};
    std::chrono::seconds command_timeout{30};
    std::chrono::seconds startup_timeout{5};
    // A download slower than 1 KiB/s for this long is broken off.
    std::chrono::seconds stall_time{60};
};

// The host's answer to one check.
struct NoUpdate {};
using CheckAnswer = std::variant<NoUpdate, UpdateAnnouncement>;
struct CheckError {
    bool timed_out = false;
    std::string text;  // "更新器初始化失败: {}" or "检查更新失败: {}"; empty on a time-out
};

class Updater : public std::enable_shared_from_this<Updater> {
public:
    // `restart` ends the event loop so the program starts again; it is called
    // from the task that installed a package.
    static std::shared_ptr<Updater> create(UpdaterConfig config, storage::SettingsFile& settings,
                                           util::AsyncRuntime& runtime, std::function<void()> restart,
                                           UpdaterTiming timing = {});
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Fills the state from the settings file and drops stale bookkeeping.
    void init_state();
    // init_state, then the loop and the start-up apply as tasks, with their log line.
    void start();
    // Cancels the loop's timer; tasks under way finish.
    void stop();

    UpdateState snapshot() const;
    // update_status_json, then "self_update": whether this build has an
    // update address and key at all.
    nlohmann::ordered_json status() const;

    // The package path for the version (the directory made 0700), or a text.
    util::Result<std::filesystem::path, std::string> update_cache_dir(std::string_view version) const;
    // Drops the package, both pending keys and the cached announcement;
    // "更新包文件清理失败" when the file stays (the keys are gone regardless).
    util::Result<void, std::string> clear_pending_update();

    // The commands.
    nlohmann::ordered_json set_enabled(bool on);
    // A version longer than kMaxVersionBytes is refused and nothing changes.
    util::Result<nlohmann::ordered_json, std::string> skip_version(std::string_view version);
    util::Result<nlohmann::ordered_json, std::string> check_and_download(std::chrono::seconds timeout);
    // On success the restart has been asked for.
    util::Result<void, std::string> install_pending();
    // The start-up task: one attempt, logged only.
    void apply_pending_at_start();

    // One question to the host within the time-out.
    util::Result<CheckAnswer, CheckError> check_for_update(std::chrono::seconds timeout) const;

    const UpdaterTiming& timing() const { return timing_; }

private:
    Updater(UpdaterConfig config, storage::SettingsFile& settings, util::AsyncRuntime& runtime,
            std::function<void()> restart, UpdaterTiming timing);

    // A verified package in the update cache's download file.
    struct DownloadedPackage {
        std::filesystem::path file;
        std::uint64_t size = 0;
    };
    util::Result<DownloadedPackage, std::string> download(const UpdateAnnouncement& announcement);
    // Moves the download into the package's place and records it.
    util::Result<void, std::string> store_package(const UpdateAnnouncement& announcement,
                                                  const DownloadedPackage& package);
    util::Result<void, std::string> install_bytes(const UpdateAnnouncement& announcement,
                                                  const std::vector<std::uint8_t>& bytes) const;
    void fail_state(const std::string& text);
    void remove_setting(std::string_view key);
    void schedule(std::chrono::milliseconds wait, bool after_wait);
    void loop_step(bool after_wait);
    bool switch_on() const;

    const UpdaterConfig config_;
    storage::SettingsFile& settings_;
    util::AsyncRuntime& runtime_;
    const std::function<void()> restart_;
    const UpdaterTiming timing_;

    mutable std::mutex state_mutex_;  // guards state_
    UpdateState state_;
    mutable std::mutex cached_mutex_;  // guards cached_; never held with state_mutex_
    std::optional<UpdateAnnouncement> cached_;
    std::mutex check_mutex_;  // one check-and-download at a time
    std::mutex timer_mutex_;  // guards timer_, first_, stopped_
    std::shared_ptr<util::AsyncRuntime::Timer> timer_;
    bool first_ = true;
    bool stopped_ = false;
};

}  // namespace orvane::update
