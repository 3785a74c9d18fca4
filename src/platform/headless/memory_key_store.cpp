#include "platform/headless/memory_key_store.h"
#include "util/result.h"

namespace orvane::platform {

util::Result<std::optional<SecretBytes>, KeyStoreError> MemoryKeyStore::read(std::string_view service,
                                                                             std::string_view account) {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (failure_) {
        return std::unexpected(*failure_);
    }
    auto it = items_.find(Key(service, account));
    if (it == items_.end()) {
        return std::nullopt;
    }
    return std::optional<SecretBytes>(it->second);
}

std::size_t MemoryKeyStore::read_count() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

util::Result<AddOutcome, KeyStoreError> MemoryKeyStore::add(std::string_view service,
                                                            std::string_view account,
                                                            const SecretBytes& value) {
    std::lock_guard lock(mutex_);
    if (failure_) {
        return std::unexpected(*failure_);
    }
    auto [it, inserted] = items_.emplace(Key(service, account), value);
    return inserted ? AddOutcome::Added : AddOutcome::AlreadyExists;
}

util::Result<void, KeyStoreError> MemoryKeyStore::store(std::string_view service, std::string_view account,
                                                        const SecretBytes& value) {
    std::lock_guard lock(mutex_);
    if (failure_) {
        return std::unexpected(*failure_);
    }
    items_[Key(service, account)] = value;
    return {};
}

util::Result<void, KeyStoreError> MemoryKeyStore::remove(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    if (failure_) {
        return std::unexpected(*failure_);
    }
    items_.erase(Key(service, account));
    return {};
}

void MemoryKeyStore::fail_with(std::optional<KeyStoreError> error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
}

std::size_t MemoryKeyStore::item_count() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace orvane::platform
