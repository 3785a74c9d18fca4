#pragma once
// The set-up routine: the environment and the recovery self-test mode before
// the event loop, then on the main thread once it is ready the updater. The
// steps that need windows, the Store and the background threads follow with
// the desktop shell.

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/managed_state.h"
#include "app/program_services.h"
#include "app/shared_states.h"
#include "app/shell_windows.h"
#include "app/window_system.h"
#include "commands/dispatcher.h"
#include "expression/event_bus.h"
#include "gateway/geo_city.h"
#include "life/life_loop.h"
#include "platform/key_store.h"
#include "platform/notifier.h"
#include "platform/posix/autostart.h"
#include "storage/jobs/jobs_thread.h"
#include "storage/store.h"
#include "update/updater.h"
#include "util/async_runtime.h"
#include "util/result.h"

namespace orvane::app {

using KeyStoreOpener =
    std::function<util::Result<std::unique_ptr<platform::KeyStore>, platform::KeyStoreError>(
        const std::filesystem::path& data_dir)>;

// Commands, jobs and other tasks wait on the gateway: up to eight claimed
// jobs at once and the commands beside them.
inline constexpr std::size_t kRuntimeThreads = 12;

struct SetupContext {
    SharedStates& states;
    ManagedState& managed;
    std::string_view running_version;
    WindowSystem& window_system;
    platform::Notifier* notifier = nullptr;
    KeyStoreOpener open_key_store;
    const platform::Autostart* autostart = nullptr;
    std::shared_ptr<platform::DesktopProbe> desktop_probe;

    // Filled by the routine; they live as long as the event loop.
    std::unique_ptr<platform::KeyStore> key_store;
    std::shared_ptr<storage::Store> store;
    std::shared_ptr<ShellWindows> shell_windows;
    // The expression event bus, for the life loop and the chat reply round.
    std::shared_ptr<expression::ExpressionHub> expression_hub;
    // The async runtime of the commands (and the other tasks), created with
    // the windows; stopped before the Store and the windows go.
    std::shared_ptr<util::AsyncRuntime> runtime;
    // The next try of a first start whose key store cannot be used yet.
    std::shared_ptr<util::AsyncRuntime::Timer> store_retry;
    // Holds the page commands that need the Store until the start has opened
    // it, or has shown the recovery window instead.
    std::shared_ptr<commands::StoreGate> store_gate;
    // After the Store: stopped and joined before it is released.
    std::unique_ptr<gateway::GeoCityThread> geo_city_thread;

    // The settings file of the program (the device credential's fallback);
    // when none is given, set-up opens its own.
    storage::SettingsFile* settings = nullptr;
    std::unique_ptr<storage::SettingsFile> own_settings;
    // Where updates come from and what they replace; the updater, made by
    // the routine, lives until the event loop has ended.
    update::UpdaterConfig update_config;
    std::shared_ptr<update::Updater> updater;
    // The gateway as the commands reach it from any thread: null until the
    // program's services exist and again once they are going.
    std::shared_ptr<std::atomic<gateway::GatewayContext*>> command_gateway =
        std::make_shared<std::atomic<gateway::GatewayContext*>>(nullptr);
    // The runtime, gateway, reading lock and jobs thread. Declared last, so
    // it goes first, before the Store and the key store it uses.
    std::unique_ptr<ProgramServices> services;
    // Her life loop; stopped before the services it posts its tasks to.
    std::unique_ptr<life::LifeLoop> life_loop;
};

// The steps from the data directory on: private directories, the Store (or
// the memory-recovery window when it does not open), and the windows. Needs
// the desktop shell. A value is the exit code of a process that must end now.
std::optional<int> setup_desktop(SetupContext& context, platform::DesktopShell& shell);

// The rest of the start once the Store has opened (context.store): the
// records' upkeep, the services, the background work and the windows.
std::optional<int> setup_with_store(SetupContext& context, platform::DesktopShell& shell,
                                    const std::filesystem::path& data_dir);

// A first start whose key store cannot be used yet: the window that says why,
// and a new try on the runtime now and then until the Store opens (then the
// rest of the start) or fails for another cause (the recovery window).
void wait_for_key_store(SetupContext& context, platform::DesktopShell& shell,
                        const std::filesystem::path& data_dir, const storage::StoreOpenError& error);

// After the Store has opened: the program's services, and the reading lock
// registered as managed state.
void create_program_services(SetupContext& context, platform::DesktopShell& shell);

// What the jobs thread runs the program's jobs with (chat, notes, moments).
storage::jobs::JobsContext program_jobs_context(SetupContext& context, platform::DesktopShell& shell);

// The face state and the portrait faces, the job recovery and the jobs
// thread, the start-up reads and the replan after a chat.
void start_background_work(SetupContext& context, platform::DesktopShell& shell,
                           const character::Persona& persona);

// The recap of the closed time, as a task, when meta "last_seen" is old enough.
void start_recap_when_due(SetupContext& context, platform::DesktopShell& shell,
                          const character::Persona& persona);

// What her life loop's passes work with: the shared states, the Store and
// the program's services, her rounds, promises, posts and expression pass.
life::LifeServices program_life_services(SetupContext& context, platform::DesktopShell& shell);

// Starts the life loop on its own thread (its first pass 30 s later) with
// program_life_services.
void start_life_loop(SetupContext& context, platform::DesktopShell& shell);

// The steps that need no display: the ".env" file and the recovery
// self-test mode, so the self-test runs on a machine without one. A value is
// the exit code of a process that must end now (the self-test's).
std::optional<int> setup_before_windows(SetupContext& context);

// Runs the routine once the event loop is ready. A value is the exit code of
// a process that must end now; none means the application goes on.
std::optional<int> setup_app(SetupContext& context);

// Ends the event loop so that the program starts afresh once it is closed.
void restart_program(SetupContext& context);

}  // namespace orvane::app
