#pragma once
// Key store on the freedesktop Secret Service (gnome-keyring, KWallet's
// bridge, KeePassXC) through libsecret. Items carry the attributes "service"
// and "account" under the schema "com.orvane.app.Secret" and are stored in the
// default collection.
//
// Every call runs libsecret's asynchronous operations on a private
// GMainContext on the calling thread, bounded by the time limit: a locked
// keyring may show an unlock dialog, and a synchronous call would wait for the
// user for ever. At the limit the operation is cancelled and TimedOut is
// returned. Items that stay locked (the unlock prompt was dismissed or could
// not be shown) give Locked, never "absent".
//
// add() is search-then-store: the Secret Service has no atomic create-if-absent
// (CreateItem with replace either replaces or duplicates), so two processes
// adding the same item at the same instant can both see it absent, and the
// later write then replaces the earlier one. Callers that must agree on one
// value read the item again after adding.
//
// Safe to call from any thread, the GTK main thread included (it never
// iterates the thread's default context). Holds no connection between calls.

#include <chrono>

#include "platform/key_store.h"
#include "util/result.h"

namespace orvane::platform {

class SecretServiceKeyStore final : public KeyStore {
public:
    // Long enough for a person to type the keyring password into its prompt.
    static constexpr std::chrono::milliseconds kDefaultTimeLimit{120000};

    explicit SecretServiceKeyStore(std::chrono::milliseconds time_limit = kDefaultTimeLimit);

    // Whether a Secret Service answers on the session bus within the limit
    // (it opens a session; a locked keyring still answers).
    static util::Result<void, KeyStoreError> probe(std::chrono::milliseconds time_limit = kDefaultTimeLimit);

    util::Result<std::optional<SecretBytes>, KeyStoreError> read(std::string_view service,
                                                                 std::string_view account) override;
    util::Result<AddOutcome, KeyStoreError> add(std::string_view service, std::string_view account,
                                                const SecretBytes& value) override;
    util::Result<void, KeyStoreError> store(std::string_view service, std::string_view account,
                                            const SecretBytes& value) override;
    util::Result<void, KeyStoreError> remove(std::string_view service, std::string_view account) override;
    std::string_view backend_name() const override { return "secret-service"; }

private:
    std::chrono::milliseconds time_limit_;
};

}  // namespace orvane::platform
