#include "app/seams.h"
#include "util/result.h"

namespace orvane::app {

SeamError not_built(std::string_view what) {
    return SeamError{"not built yet: " + std::string(what)};
}

util::Result<int, SeamError> run_recovery_self_test(const std::filesystem::path&) {
    return std::unexpected(not_built("the recovery self-test"));
}

util::Result<std::int64_t, SeamError> publish_moment(std::string_view, std::string_view, std::string_view,
                                                     std::string_view, std::string_view) {
    return std::unexpected(not_built("the moments feed"));
}

util::Result<void, SeamError> install_self_update() {
    return std::unexpected(not_built("the self-update plug-in"));
}

util::Result<void, SeamError> build_app_config() {
    return std::unexpected(not_built("the application configuration"));
}

UnbuiltUpdateServices::UnbuiltUpdateServices(storage::SettingsFile& settings) : settings_(settings) {}

std::optional<nlohmann::json> UnbuiltUpdateServices::settings_value(std::string_view key) {
    return storage::settings_value(settings_, key);
}

std::optional<std::string> UnbuiltUpdateServices::settings_string(std::string_view key) {
    return storage::settings_string(settings_, key);
}

util::Result<std::filesystem::path, SeamError> UnbuiltUpdateServices::update_cache_dir(
    const std::filesystem::path&, std::string_view) {
    return std::unexpected(not_built("the update cache"));
}

util::Result<void, SeamError> UnbuiltUpdateServices::clear_pending_update() {
    return std::unexpected(not_built("clearing a pending update"));
}

util::Result<void, SeamError> UnbuiltUpdateServices::store_update_state(const UpdateBookkeeping&) {
    return std::unexpected(not_built("the update state"));
}

util::Result<void, SeamError> UnbuiltUpdateServices::start_update_loop() {
    return std::unexpected(not_built("the update loop"));
}

util::Result<void, SeamError> UnbuiltUpdateServices::start_apply_pending_update() {
    return std::unexpected(not_built("the pending-update task"));
}

}  // namespace orvane::app
