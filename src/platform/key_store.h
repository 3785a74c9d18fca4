#pragma once
// Secure storage of small secrets (the database key, the gateway credential),
// one item per (service, account).
//
// Contract that every backend keeps: "absent" (std::nullopt from read, false
// from exists-checks) is only ever returned when the backend answered and holds
// no such item. A backend that is locked, refused, unreachable or timed out
// returns a KeyStoreError instead: callers create fresh keys after "absent",
// and a transient failure must never lead there.
//
// Implementations are safe to call from any thread; calls may block for at most
// the backend's time limit.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orvane::platform {

struct KeyStoreError {
    enum class Kind {
        Unavailable,  // the backend cannot be reached (no Secret Service, no directory)
        Locked,       // the keyring is locked or the unlock prompt was dismissed
        Denied,       // access refused
        TimedOut,     // no answer within the time limit
        Failed,       // any other failure
    };
    Kind kind = Kind::Failed;
    std::string detail;  // for logs; never holds secret bytes
};

using SecretBytes = std::vector<std::uint8_t>;

enum class AddOutcome { Added, AlreadyExists };

class KeyStore {
public:
    virtual ~KeyStore() = default;

    // The stored bytes, std::nullopt when definitively no item exists.
    virtual util::Result<std::optional<SecretBytes>, KeyStoreError> read(std::string_view service,
                                                                         std::string_view account) = 0;

    // Adds the item only when none exists; an existing item is left untouched.
    virtual util::Result<AddOutcome, KeyStoreError> add(std::string_view service, std::string_view account,
                                                        const SecretBytes& value) = 0;

    // Creates the item or replaces the value of an existing one.
    virtual util::Result<void, KeyStoreError> store(std::string_view service, std::string_view account,
                                                    const SecretBytes& value) = 0;

    // Removes the item; removing an absent item succeeds.
    virtual util::Result<void, KeyStoreError> remove(std::string_view service, std::string_view account) = 0;

    // "secret-service", "file" or "memory", for logs.
    virtual std::string_view backend_name() const = 0;
};

}  // namespace orvane::platform
