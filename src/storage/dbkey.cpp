#include "storage/dbkey.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "util/app_identity.h"
#include "util/redact.h"
#include "util/result.h"
#include "util/secure_random.h"

namespace orvane::storage {

namespace {

// Fixed domain label of database-key fingerprints (18 ASCII characters).
constexpr std::string_view kFingerprintLabel = "orvane-db-key-fp/1";
static_assert(kFingerprintLabel.size() == 18);

std::string_view kind_name(platform::KeyStoreError::Kind kind) {
    using Kind = platform::KeyStoreError::Kind;
    switch (kind) {
        case Kind::Unavailable:
            return "unavailable";
        case Kind::Locked:
            return "locked";
        case Kind::Denied:
            return "denied";
        case Kind::TimedOut:
            return "timed-out";
        case Kind::Failed:
            break;
    }
    return "failed";
}

DbKeyError keychain_failed(std::string_view operation, const platform::KeyStore& keys,
                           const platform::KeyStoreError& error, std::string_view service) {
    return DbKeyError{DbKeyError::Kind::KeychainFailed,
                      fmt::format("KeyStore.{}({}) {} service={}: {}", operation, keys.backend_name(),
                                  kind_name(error.kind), service, error.detail),
                      {},
                      0,
                      error.kind};
}

DbKeyError corrupt(std::string_view service, std::size_t length) {
    return DbKeyError{DbKeyError::Kind::Corrupt, "", std::string(service), length};
}

// The read result as a 32-byte key; the item's bytes are wiped either way.
util::Result<DbKey, DbKeyError> take_key(platform::SecretBytes& stored, std::string_view service) {
    if (stored.size() != kDbKeyLength) {
        std::size_t length = stored.size();
        wipe_bytes(stored);
        return std::unexpected(corrupt(service, length));
    }
    DbKey key(std::span<const std::uint8_t, kDbKeyLength>(stored.data(), kDbKeyLength));
    wipe_bytes(stored);
    return key;
}

}  // namespace

std::string db_key_service_for(std::string_view bundle_identifier) {
    return std::string(bundle_identifier) + ".memory.db";
}

std::string db_key_service() {
    return db_key_service_for(kAppIdentifier);
}

DbKey::DbKey(std::span<const std::uint8_t, kDbKeyLength> bytes) {
    std::memcpy(bytes_.data(), bytes.data(), kDbKeyLength);
}

DbKey::DbKey(DbKey&& other) noexcept : bytes_(other.bytes_) {
    wipe_bytes(other.bytes_);
}

DbKey& DbKey::operator=(DbKey&& other) noexcept {
    if (this != &other) {
        bytes_ = other.bytes_;
        wipe_bytes(other.bytes_);
    }
    return *this;
}

DbKey::~DbKey() {
    wipe_bytes(bytes_);
}

void wipe_bytes(std::span<std::uint8_t> bytes) {
    if (!bytes.empty()) {
        explicit_bzero(bytes.data(), bytes.size());
    }
}

std::string DbKeyError::display() const {
    switch (kind) {
        case Kind::RandomFailed:
            return fmt::format("[storage/key] 随机数生成失败: {}", detail);
        case Kind::KeychainFailed:
            return fmt::format("[storage/key] 密钥存取失败: {}", detail);
        case Kind::Corrupt:
            break;
    }
    return fmt::format("[storage/key] 密钥项损坏：service={} 期望 {} 字节，实得 {}", service, kDbKeyLength,
                       found_length);
}

util::Result<std::optional<platform::SecretBytes>, DbKeyError> read_db_key(platform::KeyStore& keys,
                                                                           std::string_view service) {
    auto read = keys.read(service, kDbKeyAccount);
    if (!read) {
        return std::unexpected(keychain_failed("read", keys, read.error(), service));
    }
    return std::move(*read);
}

util::Result<platform::AddOutcome, DbKeyError> write_db_key(platform::KeyStore& keys,
                                                            std::string_view service,
                                                            std::span<const std::uint8_t, kDbKeyLength> key) {
    platform::SecretBytes value(key.begin(), key.end());
    auto added = keys.add(service, kDbKeyAccount, value);
    wipe_bytes(value);
    if (!added) {
        return std::unexpected(keychain_failed("add", keys, added.error(), service));
    }
    return *added;
}

util::Result<void, DbKeyError> delete_db_key_item(platform::KeyStore& keys, std::string_view service) {
    auto removed = keys.remove(service, kDbKeyAccount);
    if (!removed) {
        return std::unexpected(keychain_failed("remove", keys, removed.error(), service));
    }
    return {};
}

util::Result<void, DbKeyError> delete_db_key(platform::KeyStore& keys, std::string_view bundle_identifier) {
    return delete_db_key_item(keys, db_key_service_for(bundle_identifier));
}

util::Result<DbKey, DbKeyError> random_db_key() {
    DbKey key;
    if (auto filled = util::fill_secure_random(key.mutable_bytes()); !filled) {
        return std::unexpected(DbKeyError{DbKeyError::Kind::RandomFailed,
                                          fmt::format("getrandom errno={}", filled.error().value())});
    }
    return key;
}

util::Result<std::optional<std::pair<DbKey, DbKeySource>>, DbKeyError> obtain_db_key(
    platform::KeyStore& keys, std::string_view service, bool allow_create,
    std::optional<DbKeyRead> first_read) {
    using Result = std::optional<std::pair<DbKey, DbKeySource>>;
    DbKeyRead stored = first_read ? std::move(*first_read) : read_db_key(keys, service);
    if (!stored) {
        return std::unexpected(stored.error());
    }
    if (*stored) {
        ORVANE_TRY(key, take_key(**stored, service));
        return Result(std::pair(std::move(*key), DbKeySource::Existing));
    }
    if (!allow_create) {
        return Result();
    }
    ORVANE_TRY(fresh, random_db_key());
    ORVANE_TRY(added, write_db_key(keys, service, fresh->bytes()));
    if (*added == platform::AddOutcome::Added) {
        return Result(std::pair(std::move(*fresh), DbKeySource::Created));
    }
    // Someone stored a key between our read and our add: theirs is the key.
    ORVANE_TRY(again, read_db_key(keys, service));
    if (!*again) {
        return std::unexpected(DbKeyError{
            DbKeyError::Kind::KeychainFailed,
            fmt::format("KeyStore.add({}) found an item that a second read does not see service={}",
                        keys.backend_name(), service)});
    }
    ORVANE_TRY(key, take_key(**again, service));
    return Result(std::pair(std::move(*key), DbKeySource::Existing));
}

namespace {

// The completion channel between the read thread and the watcher.
class Completion {
public:
    void signal() {
        std::lock_guard lock(mutex_);
        done_ = true;
        cv_.notify_all();
    }
    // True when signalled (or the sender went away) within the timeout.
    bool wait_for(std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [this] { return done_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
};

// Signals on every exit of the read thread, so the watcher ends even when
// the read throws.
struct SenderGuard {
    Completion& completion;
    ~SenderGuard() { completion.signal(); }
};

void keychain_prompt_watcher(Completion& completion) {
    if (completion.wait_for(std::chrono::seconds(2))) {
        return;
    }
    spdlog::warn("[dbkey] 钥匙串读取超过 2s 未返回，疑似在等 ACL 授权——把授权框拉到前台");
    auto started = std::chrono::steady_clock::now();
    for (;;) {
        // The keyring shows its own unlock dialog on Linux; there is nothing to raise.
        auto waited =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
        spdlog::warn("[dbkey] 等待钥匙串授权（已等 {}s）：请在屏幕前方的弹窗点「始终允许」", waited.count());
        if (completion.wait_for(std::chrono::seconds(1500))) {
            return;
        }
    }
}

}  // namespace

std::optional<DbKeyRead> keychain_preflight(platform::KeyStore& keys, std::string_view service) {
    enum class Outcome { Read, Absent, Failed, Panicked };
    Completion completion;
    Outcome outcome = Outcome::Panicked;
    std::string error_text;
    std::optional<DbKeyRead> result;
    std::thread watcher([&completion] { keychain_prompt_watcher(completion); });
    std::thread reader([&] {
        SenderGuard guard{completion};
        try {
            auto read = read_db_key(keys, service);
            if (!read) {
                outcome = Outcome::Failed;
                error_text = read.error().display();
            } else if (*read) {
                outcome = Outcome::Read;
            } else {
                outcome = Outcome::Absent;
            }
            result = std::move(read);
        } catch (...) {
            outcome = Outcome::Panicked;
        }
    });
    reader.join();
    switch (outcome) {
        case Outcome::Read:
            spdlog::info("[dbkey] preflight：钥匙串条目可读（无 ACL 冲突或已授权）");
            break;
        case Outcome::Absent:
            spdlog::info("[dbkey] preflight：本机暂无钥匙串条目（首次启动路径）");
            break;
        case Outcome::Failed:
            spdlog::warn("[dbkey] preflight：钥匙串读取返回错误（{}），交由正式读取上抛", error_text);
            break;
        case Outcome::Panicked:
            spdlog::warn("[dbkey] preflight：探测线程异常退出，交由正式读取上抛");
            break;
    }
    watcher.join();
    return result;
}

std::string db_key_fingerprint(std::span<const std::uint8_t, kDbKeyLength> key) {
    return util::sha256_fingerprint(kFingerprintLabel, std::span<const std::uint8_t>(key));
}

}  // namespace orvane::storage
