// The window and Store steps of the set-up routine.
#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/panic.h"
#include "app/program_services.h"
#include "app/setup.h"
#include "app/start_failure.h"
#include "character/persona_catalogue.h"
#include "commands/dispatcher.h"
#include "commands/recovery.h"
#include "expression/event_bus.h"
#include "memory/embed.h"
#include "memory/legacy_import.h"
#include "memory/maintenance.h"
#include "platform/posix/paths.h"
#include "reply/notes.h"
#include "storage/db_files.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "storage/store_moments.h"
#include "storage/store_money.h"
#include "storage/store_plans.h"
#include "storage/store_profile.h"
#include "storage/store_trips.h"
#include "util/app_identity.h"
#include "util/clock.h"
#include "util/dotenv.h"
#include "util/private_files.h"
#include "util/resources.h"
#include "util/result.h"

namespace orvane::app {
namespace fs = std::filesystem;

namespace {

// Beside her records: the whole tree's modes were tightened once.
constexpr std::string_view kPrivateModesMarker = ".modes-private";

void open_store_gate(SetupContext& context) {
    if (context.store_gate) {
        context.store_gate->open();
    }
}

// The store did not open: the recovery window with the error's text, and
// nothing of what needs the store. Without that window the process ends.
std::optional<int> enter_recovery(SetupContext& context, const storage::StoreOpenError& error) {
    // The commands that waited for the Store now learn there is none.
    open_store_gate(context);
    std::string_view user_text = storage::db_open_error_message(error.kind);
    spdlog::error("[storage] 恢复模式（{}）: {}｜{}", storage::db_open_error_kind(error.kind),
                  error.display(), user_text);
    auto opened = context.shell_windows->open_memory_recovery_window(user_text);
    if (opened) {
        return std::nullopt;
    }
    spdlog::error("[storage] 恢复窗起不来，退回系统通知: {}", opened.error().text);
    return stop_start(recovery_failure(opened.error().text, user_text), {context.notifier, {}});
}

// A first start whose keyring cannot give the key: what is wrong and how to
// mend it. The user text of the key-store window.
constexpr std::string_view kKeyStoreWaitText =
    "打开记忆要用的本机钥匙存放在系统钥匙串里，可钥匙串现在是锁着的（或者没法弹出让你输入密码的窗口），"
    "钥匙取不出来。请解锁「登录」钥匙串：重新登录一次桌面，或者打开「密码和密钥」（Seahorse），"
    "右键「登录」选「解锁」。解锁后这里会自己接着启动，不用做别的；记忆还没开始记，不会丢什么。";
// The same when the keyring has not answered the first try: it is most likely
// showing its own prompt and waiting for a password nobody has typed yet.
constexpr std::string_view kKeyStorePromptText =
    "打开记忆要用的本机钥匙存放在系统钥匙串里，钥匙串正在等它的密码，钥匙还没取出来。"
    "请在钥匙串弹出的窗口里输入密码；没看到那个窗口的话，打开「密码和密钥」（Seahorse），"
    "右键「登录」选「解锁」。解锁后这里会自己接着启动，不用做别的；记忆还没开始记，不会丢什么。";
// Each try may bring up the keyring's own prompt: not too often.
constexpr std::chrono::seconds kKeyStoreRetryDelay{20};
// An answer within this needs no window; a prompt left open can hold the call
// for the key store's whole time limit.
constexpr std::chrono::seconds kKeyStoreAnswerBound{3};

bool unusable_now(platform::KeyStoreError::Kind kind) {
    using Kind = platform::KeyStoreError::Kind;
    return kind == Kind::Locked || kind == Kind::TimedOut || kind == Kind::Denied ||
           kind == Kind::Unavailable;
}

struct StoreAttempt {
    std::unique_ptr<platform::KeyStore> keys;
    util::Result<std::shared_ptr<storage::Store>, storage::StoreOpenError> store;
    // The key store could not be used now (locked, its prompt not shown or
    // not answered, not reachable): a later try may do better.
    bool key_store_unusable = false;
};

// The key store and the Store as a fresh start would open them. Any thread.
StoreAttempt try_open_store(const KeyStoreOpener& open_key_store, const fs::path& data_dir) {
    using Kind = storage::StoreOpenError::Kind;
    if (!open_key_store) {
        return {nullptr, std::unexpected(storage::StoreOpenError{
                             Kind::KeyUnavailable, {}, "no key store in this build"})};
    }
    auto keys = open_key_store(data_dir);
    if (!keys) {
        return {nullptr,
                std::unexpected(storage::StoreOpenError{Kind::KeyUnavailable, {}, keys.error().detail}),
                unusable_now(keys.error().kind)};
    }
    StoreAttempt attempt{std::move(*keys), std::unexpected(storage::StoreOpenError{})};
    attempt.store = storage::Store::open(storage::Store::db_path_in(data_dir), *attempt.keys);
    if (!attempt.store && attempt.store.error().key_store_failure) {
        attempt.key_store_unusable = unusable_now(*attempt.store.error().key_store_failure);
    }
    return attempt;
}

// Nothing to recover when there is no memory yet: a key store that cannot be
// used now on a first start is waited for, never answered with an erase.
bool waits_for_key_store(const StoreAttempt& attempt, const fs::path& data_dir) {
    return !attempt.store && attempt.key_store_unusable &&
           storage::db_file_state(storage::Store::db_path_in(data_dir)) == storage::DbFileState::Missing;
}

// Launch at login on the first start only; afterwards the user's choice stands.
void enable_autostart_once(SetupContext& context) {
    if (context.store->meta().get_meta("autostart")) {
        return;
    }
    if (auto stored = context.store->meta().set_meta("autostart", "1"); !stored) {
        spdlog::error("[autostart] 默认开启失败: {}", stored.error().message);
        return;
    }
    if (context.autostart == nullptr) {
        spdlog::error("[autostart] 默认开启失败: {}", "no launch-at-login support in this build");
        return;
    }
    if (auto enabled = context.autostart->enable(); !enabled) {
        spdlog::error("[autostart] 默认开启失败: {}", enabled.error().message);
        return;
    }
    spdlog::info("[autostart] 首次启动，已默认开启开机自启动");
}

// Log only: a balance that disagrees with its ledger is reported, never changed.
void reconcile_balances(storage::Store& store) {
    for (const auto& entry : character::builtin_persona_entries()) {
        auto mismatch = store.money().check_ledger_balance(entry.id);
        if (!mismatch) {
            spdlog::warn("[economy] 对账查询失败 {}: {}", entry.id, mismatch.error().message);
        } else if (*mismatch) {
            spdlog::error("[economy] 对账不平 {}: balance={} Σledger={}", entry.id, (*mismatch)->balance,
                          (*mismatch)->ledger_sum);
        }
    }
}

// The default persona takes over what older versions stored without a
// persona, and her user profile starts with the beginning of the relationship.
void adopt_default_persona_records(storage::Store& store, const character::Persona& persona) {
    util::warn_if_failed(store.messages().current_session_id(persona.id), "[setup] 默认会话没建上");
    util::warn_if_failed(store.moments().claim_orphan_moments(persona.id), "[setup] 旧动态没认领上");
    util::warn_if_failed(store.profile().claim_orphan_impressions(persona.id), "[setup] 旧印象没认领上");
    auto empty = store.profile().user_profile_is_empty(persona.id);
    if (empty && *empty) {
        auto moved = store.profile().migrate_impressions_to_profile(persona.id);
        if (moved && *moved > 0) {
            spdlog::info("[memory] 旧印象迁移进记忆画像：{} 条", *moved);
        }
        empty = store.profile().user_profile_is_empty(persona.id);
    }
    if (empty && *empty) {
        std::string start = fmt::format("{}和 TA 是刚加的好友，第一次聊天，彼此还不了解", persona.name);
        // Unchecked on purpose: the profile stays empty on a failure, so the
        // next start seeds it again.
        (void)store.profile().reinforce_user_profile(persona.id, "我们的关系", start, false);
        spdlog::info("[memory] 新建关系起点：{}和 TA 刚加为好友", persona.name);
    }
}

void report_debug_prompts(storage::Store& store) {
    const char* env = std::getenv("ORVANE_DEBUG_PROMPTS");
    bool from_env = env != nullptr && std::string_view(env) == "1";
    auto stored = store.meta().get_meta("debug_prompts");
    bool from_meta = stored && util::parse_flag_text(*stored);
    if (from_env || from_meta) {
        // Every prompt in full reaches the log: worth a warning.
        spdlog::warn("[debug] 提示词全量打印已开启（env={} meta={}）", from_env, from_meta);
    }
}

void delete_fallback_plan(storage::Store& store, const character::Persona& persona) {
    auto day = store.meta().get_meta("plan_fallback");
    if (day && !day->empty()) {
        util::warn_if_failed(store.plans().delete_schedule_day(persona.id, *day), "[setup] 兜底计划没删掉");
    }
}

// The page commands, before the Store opens: the recovery window's command
// must work without it. Those that need the Store wait until the start knows
// whether it opens: a page loaded while the keyring is still locked would
// otherwise lose what it sent, as her first meeting.
void install_command_dispatcher(SetupContext& context, const fs::path& data_dir) {
    if (!context.runtime) {
        context.runtime = std::make_shared<util::AsyncRuntime>(kRuntimeThreads);
    }
    commands::CommandServices services;
    services.runtime = context.runtime.get();
    services.store = [&managed = context.managed] { return managed.get<storage::Store>(); };
    services.active_persona = [persona = context.states.persona] {
        std::lock_guard lock(persona->mutex);
        return persona->persona;
    };
    services.companions = context.states.companions;
    services.expression = [&managed = context.managed] { return managed.get<expression::ExpressionHub>(); };
    services.summarize_sessions = [&context](std::vector<std::int64_t> session_ids) {
        if (!context.services || !context.store) {
            return;
        }
        ProgramServices& program = *context.services;
        program.runtime->post(
            [&gateway = program.gateway, store = context.store, ids = std::move(session_ids)] {
                memory::summarize_sessions(gateway, *store, ids);
            });
    };
    services.autostart = context.autostart;
    services.notifier = context.notifier;
    services.data_dir = data_dir;
    services.gateway = [gateway = context.command_gateway] { return gateway->load(); };
    services.key_store = [&context] { return context.key_store.get(); };
    services.restart = [&context] { restart_program(context); };
    services.updater = [&context] { return context.updater; };
    services.resource_dir = platform::resource_dir();
    [[maybe_unused]] const char* debug = std::getenv("ORVANE_DEBUG");  // read only in release builds
#ifdef NDEBUG
    services.debug_commands = debug != nullptr && std::string_view(debug) == "1";
#else
    services.debug_commands = true;
#endif
    if (const char* stop_at = std::getenv("ORVANE_DEBUG_STOP_AT");
        stop_at != nullptr && services.debug_commands) {
        services.debug_stop_at = stop_at;
    }
    context.store_gate = std::make_shared<commands::StoreGate>();
    services.store_gate = context.store_gate;
    context.shell_windows->register_commands(std::move(services));
}

void schedule_store_retry(SetupContext& context, platform::DesktopShell& shell, const fs::path& data_dir);

// A try that came after the key-store window opened, on the main thread: the
// rest of the start, another try later, or the recovery window.
void take_store_attempt(SetupContext& context, platform::DesktopShell& shell, const fs::path& data_dir,
                        StoreAttempt& attempt) {
    if (!attempt.store) {
        if (waits_for_key_store(attempt, data_dir)) {
            spdlog::warn("[storage] 钥匙串还是用不了，{} 秒后再试: {}", kKeyStoreRetryDelay.count(),
                         attempt.store.error().display());
            schedule_store_retry(context, shell, data_dir);
            return;
        }
        context.shell_windows->close_key_store_wait_window();
        context.key_store = std::move(attempt.keys);
        if (std::optional<int> code = enter_recovery(context, attempt.store.error())) {
            context.window_system.quit(*code);
        }
        return;
    }
    spdlog::info("[storage] 钥匙串可以用了，接着启动");
    context.shell_windows->close_key_store_wait_window();
    context.key_store = std::move(attempt.keys);
    context.store = std::move(*attempt.store);
    if (std::optional<int> code = setup_with_store(context, shell, data_dir)) {
        context.window_system.quit(*code);
    }
}

// The first try at the key store and the Store. With memory on disk it runs
// here as before. On a first start it runs on the runtime: an answer within
// the bound is returned; past it, nothing is, and the answer goes to the main
// loop when it comes.
std::optional<StoreAttempt> first_store_attempt(SetupContext& context, platform::DesktopShell& shell,
                                                const fs::path& data_dir) {
    if (storage::db_file_state(storage::Store::db_path_in(data_dir)) != storage::DbFileState::Missing) {
        return try_open_store(context.open_key_store, data_dir);
    }
    struct Pending {
        std::mutex mutex;
        std::condition_variable answered;
        std::optional<StoreAttempt> attempt;
        bool given_up = false;
    };
    auto pending = std::make_shared<Pending>();
    context.runtime->post([&context, &shell, data_dir, pending] {
        auto attempt = std::make_shared<StoreAttempt>(try_open_store(context.open_key_store, data_dir));
        {
            std::lock_guard lock(pending->mutex);
            if (!pending->given_up) {
                pending->attempt = std::move(*attempt);
                pending->answered.notify_one();
                return;
            }
        }
        context.window_system.post_to_main([&context, &shell, data_dir, attempt] {
            take_store_attempt(context, shell, data_dir, *attempt);
        });
    });
    std::unique_lock lock(pending->mutex);
    if (pending->answered.wait_for(lock, kKeyStoreAnswerBound,
                                   [&] { return pending->attempt.has_value(); })) {
        return std::move(pending->attempt);
    }
    pending->given_up = true;
    return std::nullopt;
}

}  // namespace

std::optional<int> setup_desktop(SetupContext& context, platform::DesktopShell& shell) {
    if (context.notifier != nullptr) {
        spdlog::info("[notify] 通知权限状态: {}",
                     platform::notification_permission_name(context.notifier->permission_state()));
    }
    // Registered before the Store opens, so it exists in recovery mode too.
    context.managed.manage(context.states.store_ready);
    const fs::path data_dir = platform::data_dir();
    if (auto made = util::ensure_private_dir(data_dir); !made) {
        spdlog::warn("[app] data directory not created: {}", made.error().message());
    }
    // The data folder may lie elsewhere behind a link; the logs folder is
    // the program's own, and a link in its place is not followed.
    const std::array<util::HardenRoot, 2> roots{util::HardenRoot{data_dir, util::Links::Follow},
                                                util::HardenRoot{platform::log_dir()}};
    util::HardenCounts hardened = util::harden_data_dirs_once(roots, data_dir / kPrivateModesMarker);
    spdlog::info("[privacy] 存量权限收紧：目录 {} / 文件 {}", hardened.directories, hardened.files);
    util::harden_tree(platform::log_dir());
    // Only remembered here: the model is looked at and loaded on first use.
    memory::set_embed_model_dir(memory::embed_model_path(platform::resource_dir()));

    // The shell reaches the Store through these; until it opens they answer nothing.
    ShellHooks hooks;
    hooks.get_meta = [&context](std::string_view key) -> std::optional<std::string> {
        return context.store ? context.store->meta().get_meta(key) : std::nullopt;
    };
    hooks.set_meta = [&context](std::string_view key, std::string_view value) {
        if (context.store) {
            util::warn_if_failed(context.store->meta().set_meta(key, value), "[window] 窗口状态没存上");
        }
    };
    hooks.trip_active_now = [&context] {
        if (!context.store) {
            return false;
        }
        std::string persona_id;
        {
            std::lock_guard lock(context.states.persona->mutex);
            persona_id = context.states.persona->persona.id;
        }
        auto trip = context.store->trips().active_trip_at(persona_id, util::now_secs());
        return trip && trip->has_value();
    };
    hooks.current_persona_name = [&context] {
        std::lock_guard lock(context.states.persona->mutex);
        return context.states.persona->persona.name;
    };
    hooks.erase_store_in_place = [&context, data_dir] {
        return commands::erase_store_in_place(data_dir, kAppIdentifier, context.key_store.get());
    };
    context.shell_windows = ShellWindows::create(shell, std::move(hooks));
    install_command_dispatcher(context, data_dir);
    context.window_system.set_second_launch_handler(
        [windows = context.shell_windows](const std::string& request) {
            windows->on_second_launch(request);
        });
    context.shell_windows->start_log_dir_hardening();
    if (auto created = context.shell_windows->create_companion_window(); !created) {
        spdlog::error("[app] companion window not created: {}", created.error().text);
    }

    std::optional<StoreAttempt> attempt = first_store_attempt(context, shell, data_dir);
    if (!attempt) {
        spdlog::warn("[storage] 钥匙串 {} 秒没回话（多半在等密码），记忆库还没建，先开提示窗接着等",
                     kKeyStoreAnswerBound.count());
        util::warn_if_failed(context.shell_windows->open_key_store_wait_window(kKeyStorePromptText),
                             "[storage] 钥匙串提示窗起不来");
        return std::nullopt;
    }
    context.key_store = std::move(attempt->keys);
    if (!attempt->store) {
        if (waits_for_key_store(*attempt, data_dir)) {
            wait_for_key_store(context, shell, data_dir, attempt->store.error());
            return std::nullopt;
        }
        return enter_recovery(context, attempt->store.error());
    }
    context.store = std::move(*attempt->store);
    return setup_with_store(context, shell, data_dir);
}

namespace {

void schedule_store_retry(SetupContext& context, platform::DesktopShell& shell, const fs::path& data_dir) {
    context.store_retry = context.runtime->after(kKeyStoreRetryDelay, [&context, &shell, data_dir] {
        auto attempt = std::make_shared<StoreAttempt>(try_open_store(context.open_key_store, data_dir));
        context.window_system.post_to_main([&context, &shell, data_dir, attempt] {
            take_store_attempt(context, shell, data_dir, *attempt);
        });
    });
}

}  // namespace

void wait_for_key_store(SetupContext& context, platform::DesktopShell& shell, const fs::path& data_dir,
                        const storage::StoreOpenError& error) {
    spdlog::error("[storage] 钥匙串暂时用不了，记忆库还没建，等它能用了再建: {}", error.display());
    util::warn_if_failed(context.shell_windows->open_key_store_wait_window(kKeyStoreWaitText),
                         "[storage] 钥匙串提示窗起不来");
    schedule_store_retry(context, shell, data_dir);
}

std::optional<int> setup_with_store(SetupContext& context, platform::DesktopShell& shell,
                                    const fs::path& data_dir) {
    storage::Store& db = *context.store;
    // Damage that the check after a quick start finds: the Store has stopped
    // writing; the user learns the true cause in the recovery window.
    db.set_damage_handler([&windows = context.window_system,
                           shell_windows =
                               std::weak_ptr(context.shell_windows)](const storage::StoreOpenError& error) {
        windows.post_to_main([shell_windows, error] {
            std::string_view user_text = storage::db_open_error_message(error.kind);
            spdlog::error("[storage] 恢复模式（{}）: {}｜{}", storage::db_open_error_kind(error.kind),
                          error.display(), user_text);
            if (auto open = shell_windows.lock()) {
                util::warn_if_failed(open->open_memory_recovery_window(user_text), "[storage] 恢复窗起不来");
            }
        });
    });
    character::Persona persona;
    {
        std::lock_guard lock(context.states.persona->mutex);
        persona = context.states.persona->persona;
    }
    enable_autostart_once(context);
    db.messages().clean_history_labels();
    reconcile_balances(db);
    context.states.store_ready->value.store(true);
    context.shell_windows->show_companion_at_saved_position();
    // The outcome is logged inside; no outcome stops the start-up.
    (void)memory::import_legacy_memory(db, persona.id, data_dir);
    // Plain copies of notes that older versions kept on disk.
    reply::purge_note_copies(data_dir);
    adopt_default_persona_records(db, persona);
    context.managed.manage(context.store);
    create_program_services(context, shell);
    context.expression_hub = std::make_shared<expression::ExpressionHub>(expression::kDefaultEventMaxAge);
    context.managed.manage(context.expression_hub);
    auto geo_city = gateway::spawn_geo_city_thread(context.store);
    if (!geo_city) {
        panic(fmt::format("geo-city 线程应能启动: {}", geo_city.error()));
    }
    context.geo_city_thread = std::move(*geo_city);
    start_background_work(context, shell, persona);
    report_debug_prompts(db);
    delete_fallback_plan(db, persona);
    start_recap_when_due(context, shell, persona);

    auto tray_icon = util::embedded_resource(kTrayIconResource);
    auto finished =
        context.shell_windows->finish_shell_setup(tray_icon ? std::string(*tray_icon) : std::string());
    if (!finished) {
        // An undecodable tray icon or a companion window that cannot float
        // leaves no usable desktop.
        panic(finished.error());
    }
    if (context.notifier != nullptr) {
        // Acting on one of her notifications opens her conversation, as the tray's item does.
        std::weak_ptr<ShellWindows> windows = context.shell_windows;
        context.notifier->set_action_handler([windows] {
            if (auto held = windows.lock()) {
                held->on_tray_menu_event("open_chat");
            }
        });
    }
    start_life_loop(context, shell);
    // Everything a command may reach exists now, as after any start.
    open_store_gate(context);
    spdlog::info("[app] set-up finished");
    return std::nullopt;
}

}  // namespace orvane::app
