// Factory reset, the in-place erase of an unreadable store, and the
// self-test of the recovery path.
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <stdlib.h>

#include <array>
#include <csignal>
#include <system_error>

#include <fmt/format.h>

#include "character/persona_catalogue.h"
#include "commands/command_support.h"
#include "commands/recovery.h"
#include "storage/db_files.h"
#include "storage/dbkey.h"
#include "storage/store_messages.h"
#include "util/app_identity.h"
#include "util/private_files.h"
#include "util/regular_file.h"
#include "util/utf8.h"

namespace orvane::commands {
namespace fs = std::filesystem;

namespace {

using storage::StoreOpenError;

// A copy of a live database is at most this large to be compared byte for byte.
constexpr std::size_t kCopyReadLimit = std::size_t{1} << 34;

util::Result<void, std::string> delete_key(platform::KeyStore* keys, std::string_view key_base) {
    if (keys == nullptr) {
        return std::unexpected(std::string("没有可用的钥匙串"));
    }
    auto deleted = storage::delete_db_key(*keys, key_base);
    if (!deleted) {
        return std::unexpected(deleted.error().display());
    }
    return {};
}

// What lies at the marker's place, in the user's words.
std::string_view occupant_of(const fs::path& marker) {
    struct stat found {};
    if (::lstat(marker.c_str(), &found) != 0) {
        return "别的东西";
    }
    if (S_ISDIR(found.st_mode)) {
        return "一个文件夹";
    }
    if (S_ISLNK(found.st_mode)) {
        return "一个链接";
    }
    if (S_ISFIFO(found.st_mode)) {
        return "一个管道文件";
    }
    if (!S_ISREG(found.st_mode)) {
        return "一个特殊文件";
    }
    return found.st_nlink > 1 ? "一个另有名字的文件（硬链接）" : "一个内容不认得的文件";
}

// The user's text when the marker, the first step of every wipe, did not go
// down: nothing is gone yet, and what to do about it.
std::string marker_failure(const fs::path& db_path, const std::error_code& error) {
    const fs::path marker = storage::db_sibling_path(db_path, storage::kFactoryResetSuffix);
    if (storage::factory_reset_marker_exists(db_path)) {
        // write_factory_reset_marker has logged what it found there.
        return fmt::format(
            "没有清空，什么都没删：数据目录里放恢复出厂标记的位置（{}）已经有{}，不是 Orvane 留下的。"
            "把它挪走或删掉后再试一次就好，记忆都还在。",
            marker.filename().string(), occupant_of(marker));
    }
    spdlog::error("[factory-reset] 恢复出厂标记没写上: path={} err={}", marker.string(), error.message());
    if (error == std::errc::no_space_on_device) {
        return "没有清空，什么都没删：清空前要先在数据目录里留一个标记，"
               "可磁盘满了，标记没写上。腾出一些空间后再试一次就好，记忆都还在。";
    }
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
        error == std::errc::read_only_file_system) {
        return "没有清空，什么都没删：清空前要先在数据目录里留一个标记，"
               "可数据目录现在写不进去（只读，或权限不够）。恢复写入权限后再试一次就好，记忆都还在。";
    }
    return "没有清空，什么都没删：清空前要先在数据目录里留一个标记，"
           "可写的时候出了错，标记没写上。稍后再试一次就好，记忆都还在。";
}

std::string reset_failure(const StoreOpenError& error) {
    return fmt::format("数据已清空，但本机密钥未能销毁：{}（{}）", storage::db_open_error_message(error.kind),
                       error.display());
}

// A crash at this step, for the tests that the next start mends it.
void debug_stop_point(const CommandServices& services, std::string_view step) {
    if (!services.debug_stop_at.empty() && services.debug_stop_at == step) {
        spdlog::warn("[debug] 停在 {}", step);
        spdlog::default_logger()->flush();
        ::raise(SIGSTOP);
    }
}

CommandResult factory_reset(Call& call) {
    storage::Store& store = call.store();
    CommandServices& services = call.services();
    const fs::path& db_path = store.db_path();
    if (db_path.empty()) {
        auto deleted = store.delete_all_records();
        if (!deleted) {
            return std::unexpected(deleted.error().message);
        }
        return std::unexpected(reset_failure({StoreOpenError::Kind::CantOpen, "", "内存库没有文件可销毁"}));
    }
    // The marker comes first: whatever a crash interrupts from here on, the
    // next start finishes.
    if (auto marker = storage::write_factory_reset_marker(db_path, kAppIdentifier); !marker) {
        return std::unexpected(marker_failure(db_path, marker.error()));
    }
    debug_stop_point(services, "factory-reset-marker");
    auto deleted = store.delete_all_records();
    if (!deleted) {
        // The tables are one transaction, so nothing is gone: the reset is off.
        std::error_code ec;
        fs::remove(storage::db_sibling_path(db_path, storage::kFactoryResetSuffix), ec);
        return std::unexpected(deleted.error().message);
    }
    debug_stop_point(services, "factory-reset-tables");
    platform::KeyStore* keys = services.key_store ? services.key_store() : nullptr;
    auto key_deleted = delete_key(keys, kAppIdentifier);
    debug_stop_point(services, "factory-reset-key");
    spdlog::warn("[storage] 恢复出厂：已请求销毁设备绑定密钥（库文件将在下次启动时覆零销毁）");
    if (!services.data_dir.empty()) {
        storage::remove_private_media(services.data_dir);
        std::error_code ec;
        fs::remove(services.data_dir / "persona.json", ec);
    }
    spdlog::info("[factory-reset] 已清除 {} 行数据 + 图片（保留设置），重启应用", *deleted);
    // The tables are empty and the marker is down: running on would serve a
    // store the next start destroys, so the restart follows even when the
    // key stayed. The page sees the failure text until then.
    if (services.restart) {
        services.restart();
    } else {
        spdlog::error("[factory-reset] 这次运行没有重启的办法，退出前请手动重开");
    }
    if (!key_deleted) {
        return std::unexpected(
            reset_failure({StoreOpenError::Kind::KeyUnavailable, "", key_deleted.error()}));
    }
    return nullptr;
}

enum class Outcome { Pass, NotRun, Fail };

struct Verdict {
    Outcome outcome = Outcome::Pass;
    std::string detail;
};

Verdict not_run(std::string detail) {
    return {Outcome::NotRun, std::move(detail)};
}

Verdict fail(std::string detail) {
    return {Outcome::Fail, std::move(detail)};
}

std::string_view state_name(storage::DbFileState state) {
    switch (state) {
        case storage::DbFileState::Missing:
            return "Missing";
        case storage::DbFileState::Empty:
            return "Empty";
        case storage::DbFileState::Plaintext:
            return "Plaintext";
        case storage::DbFileState::Encrypted:
            return "Encrypted";
    }
    return "Missing";
}

bool utf8_path(const fs::path& path) {
    return util::is_valid_utf8(path.native());
}

std::int64_t count_default_messages(storage::Store& store) {
    auto count = store.messages().count_wechat_messages(character::builtin_persona_entries().front().id);
    return count ? *count : -1;
}

std::optional<std::string> read_copy(const fs::path& path) {
    auto read = util::read_regular_file(path, kCopyReadLimit);
    if (!read || !*read) {
        return std::nullopt;
    }
    return std::move((*read)->bytes);
}

// A fresh 0700 directory that nobody else can have prepared.
util::Result<fs::path, std::string> make_work_dir(const fs::path& parent) {
    std::string pattern = (parent / "com.orvane.recovery-smoke-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return std::unexpected(std::error_code(errno, std::generic_category()).message());
    }
    return fs::path(pattern);
}

Verdict self_test_on_copy(const fs::path& live_db, const fs::path& work_dir, platform::KeyStore& keys,
                          std::int64_t old_count) {
    const fs::path copy = work_dir / std::string(storage::kDbFileName);
    if (auto copied = util::copy_private_file(live_db, copy); !copied) {
        return fail(fmt::format("副本建不起来，测不了: {}", copied.error().message()));
    }
    for (const fs::path& sidecar : util::db_sidecar_paths(live_db)) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(sidecar, ec))) {
            continue;
        }
        if (auto copied = util::copy_private_file(sidecar, work_dir / sidecar.filename()); !copied) {
            return fail(fmt::format("副本建不起来，测不了: {}", copied.error().message()));
        }
    }
    std::string before = read_copy(copy).value_or(std::string());
    // Any fixed key that no device generates serves as the wrong one.
    std::array<std::uint8_t, storage::kDbKeyLength> wrong_key{};
    wrong_key.fill(0x5a);
    {
        auto probed = storage::probe_db_key(copy, wrong_key, false);
        if (probed) {
            return fail("另一把钥匙竟也打得开：整库根本没加密，先修那个，恢复模式无从谈起");
        }
        if (probed.error().kind != storage::ProbeError::Kind::NotDecryptable) {
            return fail(fmt::format("失败没被分成「换钥匙解不开」（{}），用户会看到另一句话",
                                    probed.error().display()));
        }
    }
    auto after = read_copy(copy);
    if (!after || *after != before) {
        return fail("只是解不开而已，却改动了库文件字节");
    }

    if (auto erased = erase_store_in_place(work_dir, kRecoverySmokeKeyBase, &keys); !erased) {
        return fail(fmt::format("清空记忆这一步失败: {}", erased.error()));
    }
    std::error_code ec;
    if (fs::exists(fs::symlink_status(copy, ec))) {
        return fail("清空之后旧库仍在盘上");
    }
    if (!storage::factory_reset_marker_exists(copy)) {
        return fail("没落下「下次启动整体销毁」标记，下次启动会撞回同一个死库");
    }
    if (!utf8_path(copy)) {
        return not_run("临时副本路径不是合法 UTF-8");
    }
    std::int64_t new_count = -1;
    bool marker_left = false;
    storage::DbFileState state = storage::DbFileState::Missing;
    {
        auto reopened = storage::Store::open(copy, keys);
        if (!reopened) {
            return fail(fmt::format("清空之后下次启动仍开不了库（{}）: {}",
                                    storage::db_open_error_kind(reopened.error().kind),
                                    reopened.error().display()));
        }
        new_count = count_default_messages(**reopened);
        state = storage::db_file_state(copy);
        marker_left = storage::factory_reset_marker_exists(copy);
    }
    if (new_count != 0) {
        return fail(fmt::format("清空后的新库里还剩 {} 条消息", new_count));
    }
    if (marker_left) {
        return fail("恢复出厂标记没被消费");
    }
    if (state != storage::DbFileState::Encrypted) {
        return fail(fmt::format("重建的库不是加密态（{}）", state_name(state)));
    }
    return {Outcome::Pass,
            fmt::format("旧记忆 {} 条已确认换一把钥匙就读不出来；清空后重建为全新空密文库", old_count)};
}

Verdict self_test(const fs::path& live_db, platform::KeyStore& keys, const SelfTestHook& before_cleanup) {
    auto head = storage::read_file_head(live_db);
    if (!head || head->size() < 16 || storage::is_plaintext_header(*head)) {
        return not_run(fmt::format("当前库不是加密态（{}），先正常启动一次完成迁移再来",
                                   state_name(storage::db_file_state(live_db))));
    }
    if (!utf8_path(live_db)) {
        return not_run("库路径不是合法 UTF-8，开不了");
    }
    std::int64_t old_count = -1;
    {
        auto live = storage::Store::open(live_db, keys);
        if (!live) {
            return not_run(fmt::format("这个库现在本就打不开（{}），要修的不是恢复模式: {}",
                                       storage::db_open_error_kind(live.error().kind),
                                       live.error().display()));
        }
        old_count = count_default_messages(**live);
    }
    auto work_dir = make_work_dir(storage::db_directory(live_db));
    if (!work_dir) {
        return fail(fmt::format("副本建不起来，测不了: {}", work_dir.error()));
    }
    Verdict verdict = self_test_on_copy(live_db, *work_dir, keys, old_count);
    if (before_cleanup) {
        before_cleanup(*work_dir);
    }
    // remove_all unlinks a link and never descends through one.
    (void)storage::destroy_db_files(*work_dir / std::string(storage::kDbFileName));
    std::error_code ec;
    fs::remove_all(*work_dir, ec);
    return verdict;
}

}  // namespace

util::Result<void, std::string> erase_store_in_place(const fs::path& data_dir, std::string_view key_base,
                                                     platform::KeyStore* keys) {
    const fs::path db_path = storage::Store::db_path_in(data_dir);
    if (auto marker = storage::write_factory_reset_marker(db_path, key_base); !marker) {
        return std::unexpected(marker_failure(db_path, marker.error()));
    }
    if (auto first = delete_key(keys, key_base); !first) {
        spdlog::warn("[storage] 恢复模式：钥匙销毁被拒（{}），重试一次（将重新弹授权框）…", first.error());
        if (auto second = delete_key(keys, key_base); !second) {
            spdlog::error(
                "[storage] "
                "恢复模式：钥匙销毁两次失败（{}"
                "）——库文件照常覆零，但本机钥匙仍在，旧的加密备份副本理论上仍可解"
                "（.db-backup/ 不受影响，交给用户处置）",
                second.error());
        } else {
            spdlog::info("[storage] 恢复模式：重试后钥匙销毁成功");
        }
    }
    storage::DestroyReport report = storage::destroy_db_files(db_path);
    if (!report.remaining.empty()) {
        spdlog::warn("[storage] 恢复模式：{} 个库文件本轮未能销毁，交给下次启动", report.remaining.size());
    } else {
        spdlog::warn("[storage] 恢复模式：旧库文件已覆零销毁 {} 个", report.destroyed.size());
    }
    // Message ids restart at 1 in the new database: an old clip must never
    // play for a new message.
    storage::remove_private_media(data_dir);
    return {};
}

int run_recovery_self_test(const fs::path& live_db, platform::KeyStore& keys,
                           const SelfTestHook& before_cleanup) {
    Verdict verdict = self_test(live_db, keys, before_cleanup);
    switch (verdict.outcome) {
        case Outcome::Pass:
            spdlog::warn("[storage] 恢复模式自测通过：{}", verdict.detail);
            return 0;
        case Outcome::NotRun:
            spdlog::warn("[storage] 恢复模式自测没开跑（前提不成立）: {}", verdict.detail);
            return 2;
        case Outcome::Fail:
            spdlog::error("[storage] 恢复模式自测失败：{}", verdict.detail);
            return 1;
    }
    return 1;
}

void bind_reset_commands(Bodies& bodies) {
    bodies["factory_reset"] = factory_reset;
}

}  // namespace orvane::commands
