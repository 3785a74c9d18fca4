#include "storage/secretstore.h"

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "util/app_identity.h"
#include "util/redact.h"
#include "util/result.h"
#include "util/utf8.h"

namespace orvane::storage {

namespace {

// Distinct from every other fingerprint label, so fingerprints of different
// kinds of secret never match.
constexpr std::string_view kSecretFingerprintLabel = "orvane-secret-fp-v1";
static_assert(kSecretFingerprintLabel.size() == 19);

std::string_view kind_name(platform::KeyStoreError::Kind kind) {
    switch (kind) {
        case platform::KeyStoreError::Kind::Unavailable:
            return "unavailable";
        case platform::KeyStoreError::Kind::Locked:
            return "locked";
        case platform::KeyStoreError::Kind::Denied:
            return "denied";
        case platform::KeyStoreError::Kind::TimedOut:
            return "timed-out";
        case platform::KeyStoreError::Kind::Failed:
            return "failed";
    }
    return "failed";
}

SecretStoreError access_failed(std::string_view operation, const platform::KeyStoreError& error) {
    return SecretStoreError{
        SecretStoreError::Kind::AccessFailed,
        error.detail.empty()
            ? fmt::format("key store {} {}", operation, kind_name(error.kind))
            : fmt::format("key store {} {}: {}", operation, kind_name(error.kind), error.detail)};
}

}  // namespace

std::string SecretStoreError::text() const {
    if (kind == Kind::InvalidValue) {
        return fmt::format("[storage/secret] 秘密值不合法: {}", detail);
    }
    return fmt::format("[storage/secret] 安全存储访问失败: {}", detail);
}

SecretStore::SecretStore(platform::KeyStore& keys, std::string service, std::string account)
    : keys_(keys), service_(std::move(service)), account_(std::move(account)) {}

util::Result<std::optional<platform::SecretBytes>, SecretStoreError> SecretStore::get() {
    auto read = keys_.read(service_, account_);
    if (!read) {
        return std::unexpected(access_failed("read", read.error()));
    }
    return std::move(*read);
}

util::Result<void, SecretStoreError> SecretStore::set(const platform::SecretBytes& value) {
    if (auto stored = keys_.store(service_, account_, value); !stored) {
        return std::unexpected(access_failed("store", stored.error()));
    }
    return {};
}

util::Result<void, SecretStoreError> SecretStore::remove() {
    if (auto removed = keys_.remove(service_, account_); !removed) {
        return std::unexpected(access_failed("remove", removed.error()));
    }
    return {};
}

SecretStore device_token_slot(platform::KeyStore& keys) {
    return SecretStore(keys, fmt::format("{}.{}", kAppIdentifier, "memory.secret"), "gateway-device-token");
}

std::string secret_fingerprint(std::string_view value) {
    return fmt::format("len={} fp={}", util::utf8_char_count(value),
                       util::sha256_fingerprint(kSecretFingerprintLabel, value));
}

DeviceTokenLoader::DeviceTokenLoader(SettingsFile& settings, platform::KeyStore& keys)
    : settings_(settings), keys_(keys) {}

void DeviceTokenLoader::log_secret_notice(std::string_view text) {
    if (!notice_logged_.exchange(true)) {
        spdlog::warn("[secret] {}", text);
    } else {
        spdlog::debug("[secret] {}", text);
    }
}

DeviceToken DeviceTokenLoader::device_token_fallback(std::string_view tag, const SecretStoreError& error) {
    if (auto token = settings_get(settings_, "device_token")) {
        log_secret_notice(
            fmt::format("[{}] 安全存储不可用，回落 settings.json 存量（不删不写）: {}", tag, error.text()));
        return DeviceToken{DeviceToken::Kind::FromSettings, std::move(*token), false};
    }
    log_secret_notice(
        fmt::format("[{}] 安全存储不可用，settings.json 里也没有 token: {}", tag, error.text()));
    return DeviceToken{DeviceToken::Kind::Unavailable, {}, false};
}

DeviceToken DeviceTokenLoader::load_device_token() {
    SecretStore slot = device_token_slot(keys_);
    auto stored = slot.get();
    if (!stored) {
        return device_token_fallback("backend", stored.error());
    }
    if (*stored && !(*stored)->empty()) {
        std::string token((*stored)->begin(), (*stored)->end());
        if (!util::is_valid_utf8(token)) {
            SecretStoreError invalid{SecretStoreError::Kind::InvalidValue,
                                     fmt::format("存储项不是合法文本（{} 字节）", token.size())};
            return device_token_fallback("backend", invalid);
        }
        bool removed = false;
        if (settings_get(settings_, "device_token")) {
            clear_settings_device_token(settings_);
            removed = true;
            if (spdlog::should_log(spdlog::level::debug)) {
                spdlog::debug("[auth] 已清掉 settings.json 的 token 残留 {}", secret_fingerprint(token));
            }
        }
        return DeviceToken{DeviceToken::Kind::Secure, std::move(token), removed};
    }

    auto plain = settings_get(settings_, "device_token");
    if (!plain) {
        return DeviceToken{DeviceToken::Kind::Absent, {}, false};
    }
    if (move_failed_.load()) {
        return DeviceToken{DeviceToken::Kind::FromSettings, std::move(*plain), false};
    }
    if (auto moved = slot.set(platform::SecretBytes(plain->begin(), plain->end())); !moved) {
        move_failed_.store(true);
        log_secret_notice(
            fmt::format("搬迁写入失败，token 暂留 settings.json（下次启动再试）: {}", moved.error().text()));
        return DeviceToken{DeviceToken::Kind::FromSettings, std::move(*plain), false};
    }
    clear_settings_device_token(settings_);
    spdlog::info("[secret] settings.json 存量已搬进安全存储并清掉明文键: {}", secret_fingerprint(*plain));
    return DeviceToken{DeviceToken::Kind::Migrated, std::move(*plain), false};
}

}  // namespace orvane::storage
