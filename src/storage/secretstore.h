#pragma once
// Secrets other than the database key, one slot per secret in the platform's
// key store, and the gateway credential: the per-device bearer token that
// older versions kept in plain text in settings.json and that is moved into
// the key store on first use.
//
// The secret itself never reaches a log: only `secret_fingerprint` of it.
// Threading: all of it may run from any thread at once; the key store and the
// settings file serialise their own access, the loader's flags are atomic.

#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/key_store.h"
#include "storage/settings_store.h"
#include "util/result.h"

namespace orvane::storage {

struct SecretStoreError {
    enum class Kind { AccessFailed, InvalidValue };
    Kind kind = Kind::AccessFailed;
    std::string detail;

    // "[storage/secret] 安全存储访问失败: {}" or "[storage/secret] 秘密值不合法: {}".
    std::string text() const;
};

// One slot (service, account) of a key store. Does not own the key store,
// which must outlive it.
class SecretStore {
public:
    SecretStore(platform::KeyStore& keys, std::string service, std::string account);

    // The stored bytes; none when the key store definitively holds no item.
    util::Result<std::optional<platform::SecretBytes>, SecretStoreError> get();
    // Creates the item or replaces its value.
    util::Result<void, SecretStoreError> set(const platform::SecretBytes& value);
    // Removing an absent item succeeds.
    util::Result<void, SecretStoreError> remove();

    const std::string& service() const { return service_; }
    const std::string& account() const { return account_; }

private:
    platform::KeyStore& keys_;
    std::string service_;
    std::string account_;
};

// The gateway credential's slot: service "com.orvane.app.memory.secret",
// account "gateway-device-token".
SecretStore device_token_slot(platform::KeyStore& keys);

// "len={chars} fp={8 hex}" from a SHA-256 under the secret-fingerprint label.
std::string secret_fingerprint(std::string_view value);

struct DeviceToken {
    enum class Kind {
        Secure,        // read from the key store
        Migrated,      // found only in settings.json and moved into the key store now
        Absent,        // neither holds one
        FromSettings,  // the key store failed (now or in an earlier move); the settings copy is used
        Unavailable,   // the key store failed and settings.json holds none
    };
    Kind kind = Kind::Absent;
    std::string token;                   // empty unless has_token()
    bool removed_settings_copy = false;  // Secure only: a leftover plain copy was deleted now

    bool has_token() const {
        return kind == Kind::Secure || kind == Kind::Migrated || kind == Kind::FromSettings;
    }
};

// Loads the gateway credential. The application owns one for the life of the
// process: it carries the process-wide flags (a move that failed is not tried
// again until the next start; only the first secret notice is a warning).
// Neither referenced service is owned; both must outlive the loader.
class DeviceTokenLoader {
public:
    DeviceTokenLoader(SettingsFile& settings, platform::KeyStore& keys);

    // Never fails: every key-store failure falls back to settings.json.
    DeviceToken load_device_token();

    // The fallback after a key-store failure: the settings copy when there is
    // one (settings.json left untouched), else Unavailable.
    DeviceToken device_token_fallback(std::string_view tag, const SecretStoreError& error);

    // "[secret] {}": the first notice at warning level, later ones at debug.
    void log_secret_notice(std::string_view text);

private:
    SettingsFile& settings_;
    platform::KeyStore& keys_;
    std::atomic<bool> move_failed_{false};
    std::atomic<bool> notice_logged_{false};
};

}  // namespace orvane::storage
