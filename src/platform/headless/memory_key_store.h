#pragma once
// An in-memory key store for tests. Failures can be injected per operation so
// callers' error paths can be driven. Thread-safe.

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/key_store.h"
#include "util/result.h"

namespace orvane::platform {

class MemoryKeyStore final : public KeyStore {
public:
    util::Result<std::optional<SecretBytes>, KeyStoreError> read(std::string_view service,
                                                                 std::string_view account) override;
    util::Result<AddOutcome, KeyStoreError> add(std::string_view service, std::string_view account,
                                                const SecretBytes& value) override;
    util::Result<void, KeyStoreError> store(std::string_view service, std::string_view account,
                                            const SecretBytes& value) override;
    util::Result<void, KeyStoreError> remove(std::string_view service, std::string_view account) override;
    std::string_view backend_name() const override { return "memory"; }

    // Every following call of any operation fails with `error` until cleared.
    void fail_with(std::optional<KeyStoreError> error);
    std::size_t item_count() const;
    // Calls of read so far, failed ones included.
    std::size_t read_count() const;

private:
    using Key = std::pair<std::string, std::string>;
    mutable std::mutex mutex_;
    std::map<Key, SecretBytes> items_;
    std::optional<KeyStoreError> failure_;
    std::size_t reads_ = 0;
};

}  // namespace orvane::platform
