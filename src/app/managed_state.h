#pragma once
// Shared states registered by type, in the order of registration, for the
// command handlers to reach. Each state keeps its own lock; this registry
// only hands out the shared pointers.
//
// Threading: all members are safe to call from any thread.

#include <memory>
#include <mutex>
#include <typeindex>
#include <utility>
#include <vector>

namespace orvane::app {

class ManagedState {
public:
    // Registers the state; a second state of the same type is refused (false).
    template <typename T>
    bool manage(std::shared_ptr<T> state) {
        std::lock_guard lock(mutex_);
        for (const auto& entry : entries_) {
            if (entry.first == typeid(T)) {
                return false;
            }
        }
        entries_.emplace_back(typeid(T), std::static_pointer_cast<void>(std::move(state)));
        return true;
    }

    // The registered state of that type, or null.
    template <typename T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        for (const auto& entry : entries_) {
            if (entry.first == typeid(T)) {
                return std::static_pointer_cast<T>(entry.second);
            }
        }
        return nullptr;
    }

    std::vector<std::type_index> registration_order() const {
        std::lock_guard lock(mutex_);
        std::vector<std::type_index> order;
        for (const auto& entry : entries_) {
            order.push_back(entry.first);
        }
        return order;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> entries_;
};

}  // namespace orvane::app
