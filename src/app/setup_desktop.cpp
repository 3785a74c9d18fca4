// The window and Store steps of the set-up routine.
#include <spdlog/spdlog.h>

#include <array>
#include <filesystem>
#include <string>

#include "app/setup.h"
#include "platform/paths.h"
#include "util/private_files.h"
#include "util/resources.h"

namespace orvane::app {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStartFailedTitle = "Orvane没能启动";

std::expected<std::shared_ptr<storage::Store>, storage::StoreOpenError> open_store(SetupContext& context,
                                                                                 const fs::path& data_dir) {
    using Kind = storage::StoreOpenError::Kind;
    if (!context.open_key_store) {
        return std::unexpected(storage::StoreOpenError{Kind::KeyUnavailable, {}, "no key store in this build"});
    }
    auto keys = context.open_key_store(data_dir);
    if (!keys) {
        return std::unexpected(storage::StoreOpenError{Kind::KeyUnavailable, {}, keys.error().detail});
    }
    context.key_store = std::move(*keys);
    return storage::Store::open(storage::Store::db_path_in(data_dir), *context.key_store);
}

// The store did not open: the recovery window with the error's text, and
// nothing of what needs the store. Without that window the process ends.
std::optional<int> enter_recovery(SetupContext& context, const storage::StoreOpenError& error) {
    spdlog::error("[storage] 打开记忆库失败 kind={}: {}", storage::db_open_error_kind(error.kind), error.display());
    std::string_view user_text = storage::db_open_error_message(error.kind);
    auto opened = context.shell_windows->open_memory_recovery_window(user_text);
    if (opened) {
        return std::nullopt;
    }
    spdlog::error("[app] memory-recovery window not opened: {}", opened.error().text);
    if (context.notifier != nullptr) {
        if (auto sent = context.notifier->notify(kStartFailedTitle, user_text); !sent) {
            spdlog::error("[notify] start failure not shown: {}", sent.error().message);
        }
    }
    return 1;
}

}  // namespace

std::optional<int> setup_desktop(SetupContext& context, platform::DesktopShell& shell) {
    const fs::path data_dir = platform::data_dir();
    if (auto made = util::ensure_private_dir(data_dir); !made) {
        spdlog::warn("[app] data directory not created: {}", made.error().message());
    }
    std::array<fs::path, 2> roots{data_dir, platform::log_dir()};
    util::harden_data_dirs(roots);

    // The shell reaches the Store through these; until it opens they answer nothing.
    platform::ShellHooks hooks;
    hooks.get_meta = [&context](std::string_view key) -> std::optional<std::string> {
        return context.store ? context.store->get_meta(key) : std::nullopt;
    };
    hooks.set_meta = [&context](std::string_view key, std::string_view value) {
        if (context.store) {
            (void)context.store->set_meta(key, value);
        }
    };
    hooks.current_persona_name = [&context] {
        std::lock_guard lock(context.states.persona->mutex);
        return context.states.persona->persona.name;
    };
    context.shell_windows = platform::ShellWindows::create(shell, std::move(hooks));
    context.shell_windows->register_commands();
    context.window_system.set_second_launch_handler(
        [windows = context.shell_windows] { windows->on_second_launch(); });
    context.shell_windows->start_log_dir_hardening();
    if (auto created = context.shell_windows->create_companion_window(); !created) {
        spdlog::error("[app] companion window not created: {}", created.error().text);
    }

    auto store = open_store(context, data_dir);
    if (!store) {
        return enter_recovery(context, store.error());
    }
    context.store = std::move(*store);
    context.managed.manage(context.store);
    context.states.store_ready->value.store(true);
    context.managed.manage(context.states.store_ready);

    context.store->clean_history_labels();
    context.shell_windows->show_companion_at_saved_position();

    auto tray_icon = util::embedded_resource(platform::kTrayIconResource);
    auto finished = context.shell_windows->finish_shell_setup(tray_icon ? std::string(*tray_icon) : std::string());
    if (!finished) {
        spdlog::critical("[app] {}", finished.error());
        return 1;
    }
    spdlog::info("[app] set-up finished");
    return std::nullopt;
}

}  // namespace orvane::app
