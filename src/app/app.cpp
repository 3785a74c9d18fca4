#include "app/app.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "app/logging.h"
#include "app/managed_state.h"
#include "app/panic.h"
#include "app/setup.h"
#include "app/shared_states.h"
#include "app/start_failure.h"
#include "character/persona_catalogue.h"
#include "gateway/weather.h"
#include "platform/posix/autostart.h"
#include "platform/posix/paths.h"
#include "platform/posix/restart.h"
#include "platform/posix/single_instance.h"
#include "storage/settings_store.h"
#include "util/app_identity.h"
#include "util/http_client.h"
#include "util/result.h"

namespace orvane::app {

namespace {

// The launcher's actions ("--action=open_chat", "show_companion", "quit"),
// which a second launch hands to the running program; else a plain "show".
std::string launch_request() {
    constexpr std::string_view kFlag = "--action=";
    for (const std::string& arg : platform::launched_arguments()) {
        if (arg.starts_with(kFlag)) {
            const std::string action = arg.substr(kFlag.size());
            if (action == "open_chat" || action == "show_companion" || action == "quit") {
                return action;
            }
        }
    }
    return "show";
}

}  // namespace

int run(AppPlatform platform) {
    // Until logging is set up (the last plug-in) these wait to be logged.
    std::vector<std::string> early_warnings;

    // 1. The built-in default persona; the program cannot run without her.
    auto persona = character::load_builtin_persona(character::builtin_persona_entries().front().id);
    if (!persona) {
        panic("内置默认人设应当合法");
    }

    // 2. The shared states.
    SharedStates states;
    states.persona->persona = std::move(*persona);

    // 3. The plug-ins in their order. First the single-instance guard, so a
    // second launch hands over before it opens anything.
    WindowSystem* windows = platform.window_system.get();
    std::unique_ptr<platform::SingleInstance> instance_guard;
    const std::string request = launch_request();
    auto instance = platform::SingleInstance::acquire(
        platform::data_dir(), platform::runtime_dir(),
        [windows](const std::string& later) {
            windows->post_to_main([windows, later] { windows->on_second_launch(later); });
        },
        request);
    if (instance) {
        if (*instance == nullptr) {
            std::fprintf(stderr, "Orvane is already running; handed over to it.\n");
            return 0;
        }
        if (request == "quit") {
            std::fprintf(stderr, "Orvane is not running.\n");
            return 0;
        }
        instance_guard = std::move(*instance);
    } else {
        // Another instance holds the lock, or without the guard a second one
        // could run beside this one and share its database files: better not
        // to start at all. The log is ours only when no other instance holds it.
        if (instance.error().kind != platform::SingleInstanceError::Kind::handover_failed) {
            configure_logging();
        }
        return stop_start(single_instance_failure(instance.error(), platform::log_dir()),
                          {platform.notifier.get(), platform.message_window});
    }

    // "settings.json" opens on first use (the update bookkeeping).
    storage::SettingsFile settings(platform::data_dir());
    if (!platform.notifier) {
        early_warnings.push_back("[notify] no notification backend in this build");
    }
    platform::Autostart autostart(platform::Autostart::current_program());
    configure_logging();
    for (const std::string& warning : early_warnings) {
        spdlog::warn("{}", warning);
    }
    if (auto installed = autostart.install_menu_entry(); !installed) {
        spdlog::warn("[app] 应用菜单入口写入失败 {}: {}", installed.error().path.string(),
                     installed.error().message);
    }

    // 4. Managed state: the companion map, then the persona state.
    ManagedState managed;
    managed.manage(states.companions);
    managed.manage(states.persona);

    // 5.-6. The set-up routine and the command dispatcher.
    SetupContext setup{
        states, managed, kAppVersion, *windows, platform.notifier.get(), platform.open_key_store, &autostart};
    setup.settings = &settings;
    setup.desktop_probe = platform.desktop_probe;
    // 7. The application configuration: the shell's windows and pages are
    // its own; what is left is where updates come from.
    setup.update_config.endpoint = std::string(kBuildUpdateEndpoint);
    setup.update_config.public_key = std::string(kBuildUpdatePublicKey);
    setup.update_config.current_version = std::string(kAppVersion);
    setup.update_config.cache_base = platform::cache_dir();
    setup.update_config.install_target = platform::launched_program();
    // The command dispatcher is installed by the set-up routine, with the
    // windows it serves, before the first page can call it.

    if (std::optional<int> code = setup_before_windows(setup)) {
        return *code;
    }
    // 8.-9. The event loop; the set-up routine runs once it is ready.
    const int exit_code = windows->run_event_loop([&] {
        if (std::optional<int> code = setup_app(setup)) {
            windows->quit(*code);
        }
    });

    // The jobs and the rounds end first: they use the shell and the Store.
    // A round waiting on the gateway breaks off rather than holding the quit.
    try {
        util::shared_http_client().close();
    } catch (const std::exception&) {
        // No client was ever built, so no request is in flight.
    }
    // Her life ends before the services its tasks use; a pass under way may
    // wait for a window call, so the main loop turns until it is done.
    if (setup.life_loop) {
        setup.life_loop->request_stop();
        windows->settle([&] { return setup.life_loop->finished(); }, std::chrono::seconds(5));
        setup.life_loop.reset();
    }
    if (setup.updater) {
        setup.updater->stop();
    }
    setup.command_gateway->store(nullptr);
    setup.services.reset();
    // The background threads end before what they use: the shell's threads
    // may be inside a call that waits for the main thread.
    if (setup.shell_windows) {
        setup.shell_windows->stop_threads();
        windows->settle([&] { return setup.shell_windows->running_threads() == 0; }, std::chrono::seconds(2));
        setup.shell_windows->join_threads();
    }
    gateway::wait_for_weather_fetches();
    if (setup.store_retry) {
        setup.store_retry->cancel();
    }
    // Commands still running end before the Store and the windows go.
    if (setup.runtime) {
        setup.runtime->stop();
    }
    setup.geo_city_thread.reset();
    return exit_code;
}

}  // namespace orvane::app
