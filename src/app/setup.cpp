#include "app/setup.h"

#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <vector>

#include "commands/recovery.h"
#include "platform/posix/paths.h"
#include "platform/posix/restart.h"
#include "util/dotenv.h"

namespace orvane::app {
namespace fs = std::filesystem;

namespace {

bool env_is_one(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::string_view(value) == "1";
}

int run_recovery_smoke(SetupContext& context) {
    // The data directory always resolves here (HOME falls back to /tmp), so
    // "cannot locate" has no case of its own.
    const fs::path data_dir = platform::data_dir();
    if (!context.open_key_store) {
        spdlog::error("[storage] 恢复模式自测没开跑（前提不成立）: {}", "no key store in this build");
        return 2;
    }
    auto keys = context.open_key_store(data_dir);
    if (!keys) {
        spdlog::error("[storage] 恢复模式自测没开跑（前提不成立）: {}", keys.error().detail);
        return 2;
    }
    return commands::run_recovery_self_test(storage::Store::db_path_in(data_dir), **keys);
}

}  // namespace

void restart_program(SetupContext& context) {
    platform::request_restart();
    context.window_system.quit(0);
}

std::optional<int> setup_before_windows(SetupContext& context) {
    // Before any thread that reads the environment.
    util::load_dotenv(fs::path("."), util::process_environment());
    if (env_is_one("ORVANE_RECOVERY_SMOKE")) {
        return run_recovery_smoke(context);
    }
    return std::nullopt;
}

std::optional<int> setup_app(SetupContext& context) {
    if (!context.runtime) {
        context.runtime = std::make_shared<util::AsyncRuntime>(kRuntimeThreads);
    }
    if (context.settings == nullptr) {
        context.own_settings = std::make_unique<storage::SettingsFile>(platform::data_dir());
        context.settings = context.own_settings.get();
    }
    context.updater = update::Updater::create(context.update_config, *context.settings, *context.runtime,
                                              [&context] { restart_program(context); });
    context.updater->start();

    if (platform::DesktopShell* shell = context.window_system.desktop_shell()) {
        return setup_desktop(context, *shell);
    }
    spdlog::warn(
        "[app] no desktop shell in this run: no windows, Store or background threads "
        "until SIGINT or SIGTERM");
    return std::nullopt;
}

}  // namespace orvane::app
