#include "app/setup.h"

#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <vector>

#include "platform/posix/paths.h"
#include "util/dotenv.h"

namespace orvane::app {
namespace fs = std::filesystem;

namespace {

std::vector<std::uint64_t> version_numbers(std::string_view version) {
    std::vector<std::uint64_t> numbers;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = version.find('.', start);
        std::string_view part = version.substr(start, dot == std::string_view::npos ? dot : dot - start);
        std::uint64_t value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') {
                break;
            }
            std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
            value = value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10
                        ? std::numeric_limits<std::uint64_t>::max()
                        : value * 10 + digit;
        }
        numbers.push_back(value);
        if (dot == std::string_view::npos) {
            return numbers;
        }
        start = dot + 1;
    }
}

bool env_is_one(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::string_view(value) == "1";
}

int run_recovery_smoke() {
    // The data directory always resolves here (HOME falls back to /tmp), so
    // "cannot locate" has no case of its own.
    fs::path database = platform::data_dir() / "memory.db";
    auto code = run_recovery_self_test(database);
    if (!code) {
        spdlog::error("[storage] recovery self-test not run: {}", code.error().message);
        return 1;
    }
    return *code;
}

}  // namespace

std::strong_ordering compare_versions(std::string_view left, std::string_view right) {
    std::vector<std::uint64_t> a = version_numbers(left);
    std::vector<std::uint64_t> b = version_numbers(right);
    std::size_t count = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t x = i < a.size() ? a[i] : 0;
        std::uint64_t y = i < b.size() ? b[i] : 0;
        if (x != y) {
            return x <=> y;
        }
    }
    return std::strong_ordering::equal;
}

UpdateBookkeeping read_update_bookkeeping(UpdateServices& updates, std::string_view running_version,
                                          const fs::path& cache_base) {
    UpdateBookkeeping bookkeeping;
    auto enabled = updates.settings_value("auto_update_enabled");
    bookkeeping.enabled = !(enabled && enabled->is_boolean() && !enabled->get<bool>());
    bookkeeping.skipped_version = updates.settings_string("update_skipped_version");

    auto pending = updates.settings_string("update_pending_version");
    if (!pending) {
        return bookkeeping;
    }
    if (compare_versions(*pending, running_version) == std::strong_ordering::greater) {
        auto package = updates.update_cache_dir(cache_base, *pending);
        std::error_code ec;
        if (package && fs::is_regular_file(*package, ec)) {
            bookkeeping.pending_version = *pending;
            bookkeeping.phase = "ready";
            bookkeeping.progress = 100;
        } else if (!package) {
            spdlog::warn("[update] pending update {} not checked: {}", *pending, package.error().message);
        }
        // A missing package is forgotten for this run; the apply task clears
        // its settings keys.
        return bookkeeping;
    }
    spdlog::info("[update] 清理陈旧待应用记账 {}（当前运行 {}，已不再更新）", *pending, running_version);
    if (auto cleared = updates.clear_pending_update(); !cleared) {
        spdlog::error("[update] stale pending update {} not cleared: {}", *pending, cleared.error().message);
    }
    return bookkeeping;
}

void start_update_bookkeeping(UpdateServices& updates, const UpdateBookkeeping& bookkeeping) {
    if (auto stored = updates.store_update_state(bookkeeping); !stored) {
        spdlog::error("[update] update state not stored: {}", stored.error().message);
    }
    if (bookkeeping.pending_version) {
        spdlog::info("[update] 本机已有待应用的更新 {}，等待重启", *bookkeeping.pending_version);
    }
    if (auto started = updates.start_update_loop(); started) {
        spdlog::info("[update] 后台更新任务已启动（首次 {}~{}s 随机延迟，之后每 {}h，当前{}）", 30, 90, 6,
                     bookkeeping.enabled ? "开启" : "关闭");
    } else {
        spdlog::error("[update] update loop not started: {}", started.error().message);
    }
    if (auto started = updates.start_apply_pending_update(); !started) {
        spdlog::error("[update] pending-update task not started: {}", started.error().message);
    }
}

std::optional<int> setup_app(SetupContext& context) {
    // The set-up runs before any thread that reads the environment.
    util::load_dotenv(fs::path("."), util::process_environment());
    if (env_is_one("ORVANE_RECOVERY_SMOKE")) {
        return run_recovery_smoke();
    }
    UpdateBookkeeping bookkeeping =
        read_update_bookkeeping(context.updates, context.running_version, platform::cache_dir());
    start_update_bookkeeping(context.updates, bookkeeping);

    if (platform::DesktopShell* shell = context.window_system.desktop_shell()) {
        return setup_desktop(context, *shell);
    }
    spdlog::warn(
        "[app] no desktop shell in this run: no windows, Store or background threads "
        "until SIGINT or SIGTERM");
    return std::nullopt;
}

}  // namespace orvane::app
