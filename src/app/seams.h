#pragma once
// Services of other subsystems that the start-up calls but that are not in the
// tree yet. Each answers with an explicit "not built yet" error (never a fake
// success), which the caller logs; each is replaced by the real call when its
// subsystem lands.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "storage/settings_store.h"
#include "util/result.h"

namespace orvane::app {

struct SeamError {
    std::string message;
};

// "not built yet: <what>".
SeamError not_built(std::string_view what);

// The recovery self-test on the database file; its value is the exit code
// (UI command surface).
util::Result<int, SeamError> run_recovery_self_test(const std::filesystem::path& database);

// The moments feed's publisher (moments subsystem): the new moment's id.
util::Result<std::int64_t, SeamError> publish_moment(std::string_view persona_id, std::string_view kind,
                                                     std::string_view content, std::string_view source_intent,
                                                     std::string_view visibility);

// The self-update plug-in (plug-in 5) and the application configuration,
// both of the web UI and update subsystem.
util::Result<void, SeamError> install_self_update();
util::Result<void, SeamError> build_app_config();

// What the set-up routine stores into the update state.
struct UpdateBookkeeping {
    bool enabled = true;
    std::optional<std::string> skipped_version;
    // A pending version whose package is on disk, kept for this run.
    std::optional<std::string> pending_version;
    std::string phase;  // "ready" when a pending version is kept
    int progress = 0;   // 100 when a pending version is kept
};

// The update subsystem as the set-up routine sees it. Implementations must be
// callable from the main thread while the event loop is ready.
class UpdateServices {
public:
    virtual ~UpdateServices() = default;
    // None when the key is absent (or the settings cannot be read).
    virtual std::optional<nlohmann::json> settings_value(std::string_view key) = 0;
    // None when absent or not a string.
    virtual std::optional<std::string> settings_string(std::string_view key) = 0;
    // The downloaded package of that version under the update cache.
    virtual util::Result<std::filesystem::path, SeamError> update_cache_dir(
        const std::filesystem::path& cache_base, std::string_view version) = 0;
    virtual util::Result<void, SeamError> clear_pending_update() = 0;
    virtual util::Result<void, SeamError> store_update_state(const UpdateBookkeeping& bookkeeping) = 0;
    virtual util::Result<void, SeamError> start_update_loop() = 0;
    virtual util::Result<void, SeamError> start_apply_pending_update() = 0;
};

// Until the update subsystem exists: the settings are read from the settings
// file, every update action answers "not built yet".
class UnbuiltUpdateServices final : public UpdateServices {
public:
    explicit UnbuiltUpdateServices(storage::SettingsFile& settings);
    std::optional<nlohmann::json> settings_value(std::string_view key) override;
    std::optional<std::string> settings_string(std::string_view key) override;
    util::Result<std::filesystem::path, SeamError> update_cache_dir(const std::filesystem::path& cache_base,
                                                                    std::string_view version) override;
    util::Result<void, SeamError> clear_pending_update() override;
    util::Result<void, SeamError> store_update_state(const UpdateBookkeeping& bookkeeping) override;
    util::Result<void, SeamError> start_update_loop() override;
    util::Result<void, SeamError> start_apply_pending_update() override;

private:
    storage::SettingsFile& settings_;
};

}  // namespace orvane::app
