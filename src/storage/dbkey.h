#pragma once
// The per-device database key: 32 random bytes kept as one item of the key
// store, never written anywhere else and never logged (logs show only its
// fingerprint).
//
// Threading: every function may run on any thread; the key store serialises
// its own calls. Key bytes held here are zeroed before their memory is freed.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/key_store.h"
#include "util/result.h"

namespace orvane::storage {

inline constexpr std::size_t kDbKeyLength = 32;
// The account of the key item; the service is db_key_service().
inline constexpr std::string_view kDbKeyAccount = "memory-db";

// The key base of the recovery self-test's copy; the program's own is the
// bundle identifier.
inline constexpr std::string_view kRecoverySmokeKeyBase = "com.orvane.app.recovery-smoke";

// The bundle identifier followed by ".memory.db".
std::string db_key_service();
std::string db_key_service_for(std::string_view bundle_identifier);

// 32 key bytes that are wiped when they go out of scope. Move-only.
class DbKey {
public:
    DbKey() = default;
    explicit DbKey(std::span<const std::uint8_t, kDbKeyLength> bytes);
    DbKey(DbKey&& other) noexcept;
    DbKey& operator=(DbKey&& other) noexcept;
    DbKey(const DbKey&) = delete;
    DbKey& operator=(const DbKey&) = delete;
    ~DbKey();

    std::span<const std::uint8_t, kDbKeyLength> bytes() const { return bytes_; }
    std::span<std::uint8_t, kDbKeyLength> mutable_bytes() { return bytes_; }

private:
    std::array<std::uint8_t, kDbKeyLength> bytes_{};
};

struct DbKeyError {
    enum class Kind { RandomFailed, KeychainFailed, Corrupt };
    Kind kind = Kind::KeychainFailed;
    std::string detail;            // RandomFailed, KeychainFailed
    std::string service;           // Corrupt
    std::size_t found_length = 0;  // Corrupt
    // What the key store answered, when a call of its own failed
    // (KeychainFailed); none for a damaged item or a failed random source.
    std::optional<platform::KeyStoreError::Kind> key_store_failure;

    std::string display() const;
};

// Wipes a buffer in a way the compiler cannot drop.
void wipe_bytes(std::span<std::uint8_t> bytes);

// The stored bytes (any length), none when the store definitively holds no
// item. Linux key stores have no synchronised items, so there is one read
// where other systems distinguish a strict and a loose one.
util::Result<std::optional<platform::SecretBytes>, DbKeyError> read_db_key(platform::KeyStore& keys,
                                                                           std::string_view service);

// Adds the key only when no item exists; an existing item is never replaced.
util::Result<platform::AddOutcome, DbKeyError> write_db_key(platform::KeyStore& keys,
                                                            std::string_view service,
                                                            std::span<const std::uint8_t, kDbKeyLength> key);

// Removes the item; an absent item is no failure.
util::Result<void, DbKeyError> delete_db_key_item(platform::KeyStore& keys, std::string_view service);
util::Result<void, DbKeyError> delete_db_key(platform::KeyStore& keys, std::string_view bundle_identifier);

// 32 bytes from getrandom.
util::Result<DbKey, DbKeyError> random_db_key();

// Where the key came from, for the caller's decisions.
enum class DbKeySource { Existing, Created };

// The outcome of one read_db_key.
using DbKeyRead = util::Result<std::optional<platform::SecretBytes>, DbKeyError>;

// What the Store uses: the stored key when it has exactly 32 bytes; a wrong
// length is Corrupt and the item stays as it is. With no item and
// `allow_create`, a fresh key is added; when the add finds an item already
// there (another process won the race), that item is read again and used.
// With no item and !allow_create: none, and nothing is written.
// `first_read`, when given, stands for the first read (the preflight's), so
// the key store is not asked twice for the same item.
util::Result<std::optional<std::pair<DbKey, DbKeySource>>, DbKeyError> obtain_db_key(
    platform::KeyStore& keys, std::string_view service, bool allow_create,
    std::optional<DbKeyRead> first_read = std::nullopt);

// Reads the key once on a thread of its own while a watcher logs when the read
// takes more than 2 s (a locked keyring may be showing its unlock dialog).
// Logs the outcome and returns what was read; none when the read thread ended
// by an exception (the caller then reads again).
std::optional<DbKeyRead> keychain_preflight(platform::KeyStore& keys, std::string_view service);

// The key's fingerprint for logs: 8 hex digits.
std::string db_key_fingerprint(std::span<const std::uint8_t, kDbKeyLength> key);

}  // namespace orvane::storage
