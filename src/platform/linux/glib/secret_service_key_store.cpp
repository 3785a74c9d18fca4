#include "platform/linux/glib/secret_service_key_store.h"
#include "util/result.h"

// The session object path is only exposed by the unstable part of the API; we
// use it to close our session at the end of each call.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <utility>

#include <fmt/core.h>

namespace orvane::platform {

namespace {

const SecretSchema kSchema = {
    "com.orvane.app.Secret",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct ItemListFree {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};

KeyStoreError make_error(KeyStoreError::Kind kind, std::string detail) {
    return KeyStoreError{kind, std::move(detail)};
}

// One bounded call: a private main context pushed as this thread's default
// (so libsecret and GDBus deliver their callbacks to it), a cancellable, and a
// timer on the context that cancels it at the limit.
class BoundedCall {
public:
    explicit BoundedCall(std::chrono::milliseconds limit)
        : context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
        g_main_context_push_thread_default(context_);
        timer_ = g_timeout_source_new(static_cast<guint>(limit.count()));
        g_source_set_callback(timer_, &BoundedCall::on_time_limit, this, nullptr);
        g_source_attach(timer_, context_);
    }
    BoundedCall(const BoundedCall&) = delete;
    BoundedCall& operator=(const BoundedCall&) = delete;

    ~BoundedCall() {
        close_session();
        service_.reset();
        for (GSource* source : {timer_, grace_}) {
            if (source != nullptr) {
                g_source_destroy(source);
                g_source_unref(source);
            }
        }
        // Let whatever the finished operations queued run before the context goes.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_object_unref(cancellable_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    GCancellable* cancellable() const { return cancellable_; }

    // Calls start(callback, user_data) to begin one asynchronous operation and
    // iterates the private context until it completes. Past the limit (plus a
    // short grace for the cancellation to land) the operation is abandoned and
    // nullptr returned: libsecret waits for an open prompt to report back even
    // when cancelled, and that could take for ever.
    template <typename Start>
    GObjectPtr<GAsyncResult> wait(Start&& start) {
        if (abandoned_) {
            return nullptr;
        }
        auto* slot = new Slot;
        start(&BoundedCall::on_ready, slot);
        while (slot->result == nullptr && !abandoned_) {
            g_main_context_iteration(context_, TRUE);
        }
        GObjectPtr<GAsyncResult> result(slot->result);
        // An abandoned slot stays for the callback, which can only run if the context is iterated again.
        if (--slot->holders == 0) {
            delete slot;
        }
        return result;
    }

    KeyStoreError timed_out_error(std::string_view what) const {
        return make_error(KeyStoreError::Kind::TimedOut,
                          fmt::format("{}: no answer within the time limit", what));
    }

    KeyStoreError error(GError* error, std::string_view what) const {
        std::string detail = fmt::format("{}: {} ({} {})", what, error->message,
                                         g_quark_to_string(error->domain), error->code);
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            // Nothing but our timer cancels; a cancellation without it is a dismissed prompt.
            return make_error(timed_out_ ? KeyStoreError::Kind::TimedOut : KeyStoreError::Kind::Locked,
                              std::move(detail));
        }
        return make_error(classify(error), std::move(detail));
    }

    // Opens a service connection with an encryption session for this call.
    util::Result<SecretService*, KeyStoreError> open_service() {
        auto result = wait([&](GAsyncReadyCallback callback, gpointer data) {
            secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable_,
                                callback, data);
        });
        if (!result) {
            return std::unexpected(timed_out_error("connect to Secret Service"));
        }
        GError* raw_error = nullptr;
        SecretService* service = secret_service_open_finish(result.get(), &raw_error);
        GErrorPtr failure(raw_error);
        if (service == nullptr) {
            return std::unexpected(error(failure.get(), "connect to Secret Service"));
        }
        service_.reset(service);
        return service;
    }

private:
    // Ends our session on the service (libsecret never does, and the daemon keeps
    // each one until the bus connection closes); best effort, skipped once the
    // limit has passed.
    void close_session() {
        if (!service_ || timed_out_) {
            return;
        }
        const gchar* path = secret_service_get_session_dbus_path(service_.get());
        if (path == nullptr) {
            return;
        }
        GDBusProxy* proxy = G_DBUS_PROXY(service_.get());
        auto result = wait([&](GAsyncReadyCallback callback, gpointer data) {
            g_dbus_connection_call(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), path,
                                   "org.freedesktop.Secret.Session", "Close", nullptr, nullptr,
                                   G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, callback, data);
        });
        if (!result) {
            return;
        }
        GVariant* reply =
            g_dbus_connection_call_finish(g_dbus_proxy_get_connection(proxy), result.get(), nullptr);
        if (reply != nullptr) {
            g_variant_unref(reply);
        }
    }

    static KeyStoreError::Kind classify(const GError* error) {
        if (error->domain == SECRET_ERROR) {
            return error->code == SECRET_ERROR_IS_LOCKED ? KeyStoreError::Kind::Locked
                                                         : KeyStoreError::Kind::Failed;
        }
        if (error->domain == G_DBUS_ERROR) {
            switch (error->code) {
                case G_DBUS_ERROR_SERVICE_UNKNOWN:
                case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
                case G_DBUS_ERROR_NO_SERVER:
                case G_DBUS_ERROR_DISCONNECTED:
                case G_DBUS_ERROR_FILE_NOT_FOUND:
                case G_DBUS_ERROR_UNKNOWN_OBJECT:
                case G_DBUS_ERROR_UNKNOWN_INTERFACE:
                case G_DBUS_ERROR_UNKNOWN_METHOD:
                case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
                case G_DBUS_ERROR_SPAWN_FORK_FAILED:
                case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
                case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
                case G_DBUS_ERROR_SPAWN_FAILED:
                case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
                case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
                    return KeyStoreError::Kind::Unavailable;
                case G_DBUS_ERROR_NO_REPLY:
                case G_DBUS_ERROR_TIMEOUT:
                case G_DBUS_ERROR_TIMED_OUT:
                    return KeyStoreError::Kind::TimedOut;
                case G_DBUS_ERROR_ACCESS_DENIED:
                case G_DBUS_ERROR_AUTH_FAILED:
                    return KeyStoreError::Kind::Denied;
                default:
                    return KeyStoreError::Kind::Failed;
            }
        }
        if (error->domain == G_IO_ERROR) {
            switch (error->code) {
                case G_IO_ERROR_TIMED_OUT:
                    return KeyStoreError::Kind::TimedOut;
                case G_IO_ERROR_PERMISSION_DENIED:
                    return KeyStoreError::Kind::Denied;
                case G_IO_ERROR_DBUS_ERROR:  // a remote error GDBus has no mapping for
                    return KeyStoreError::Kind::Failed;
                default:  // the bus itself cannot be reached
                    return KeyStoreError::Kind::Unavailable;
            }
        }
        return KeyStoreError::Kind::Failed;
    }

    struct Slot {
        GAsyncResult* result = nullptr;
        int holders = 2;  // the waiting call and the callback
    };

    static void on_ready(GObject*, GAsyncResult* result, gpointer data) {
        auto* slot = static_cast<Slot*>(data);
        if (--slot->holders == 0) {  // the wait was abandoned
            delete slot;
            return;
        }
        slot->result = G_ASYNC_RESULT(g_object_ref(result));
    }

    static gboolean on_time_limit(gpointer data) {
        auto* self = static_cast<BoundedCall*>(data);
        self->timed_out_ = true;
        g_cancellable_cancel(self->cancellable_);
        self->grace_ = g_timeout_source_new(static_cast<guint>(kCancelGrace.count()));
        g_source_set_callback(self->grace_, &BoundedCall::on_grace_over, self, nullptr);
        g_source_attach(self->grace_, self->context_);
        return G_SOURCE_REMOVE;
    }

    static gboolean on_grace_over(gpointer data) {
        static_cast<BoundedCall*>(data)->abandoned_ = true;
        return G_SOURCE_REMOVE;
    }

    static constexpr std::chrono::milliseconds kCancelGrace{1000};

    GMainContext* context_;
    GCancellable* cancellable_;
    GSource* timer_ = nullptr;
    GSource* grace_ = nullptr;
    bool timed_out_ = false;
    bool abandoned_ = false;
    GObjectPtr<SecretService> service_;
};

// The attribute values are D-Bus strings: valid UTF-8 without NUL.
bool usable_text(std::string_view text) {
    return text.find('\0') == std::string_view::npos &&
           g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

// Holds the attribute strings for the duration of one call.
class ItemAttributes {
public:
    ItemAttributes(std::string_view service, std::string_view account)
        : service_(service), account_(account), table_(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table_.get(), const_cast<char*>("service"), service_.data());
        g_hash_table_insert(table_.get(), const_cast<char*>("account"), account_.data());
    }
    GHashTable* get() const { return table_.get(); }
    std::string label() const { return fmt::format("Orvane: {} ({})", service_, account_); }

private:
    std::string service_;
    std::string account_;
    std::unique_ptr<GHashTable, HashTableUnref> table_;
};

util::Result<void, KeyStoreError> check_names(std::string_view service, std::string_view account) {
    if (!usable_text(service) || !usable_text(account)) {
        return std::unexpected(make_error(KeyStoreError::Kind::Failed, "item name is not valid UTF-8 text"));
    }
    return {};
}

util::Result<ItemList, KeyStoreError> search(BoundedCall& call, SecretService* service,
                                             const ItemAttributes& attributes, bool load_secrets) {
    int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK;
    if (load_secrets) {
        flags |= SECRET_SEARCH_LOAD_SECRETS;
    }
    auto result = call.wait([&](GAsyncReadyCallback callback, gpointer data) {
        secret_service_search(service, &kSchema, attributes.get(), static_cast<SecretSearchFlags>(flags),
                              call.cancellable(), callback, data);
    });
    if (!result) {
        return std::unexpected(call.timed_out_error("search"));
    }
    GError* raw_error = nullptr;
    GList* items = secret_service_search_finish(service, result.get(), &raw_error);
    GErrorPtr failure(raw_error);
    if (failure) {
        g_list_free_full(items, g_object_unref);
        return std::unexpected(call.error(failure.get(), "search"));
    }
    return ItemList(items);
}

enum class LockState { Open, UnlockedNow, StaysLocked };

// The default collection, where our items are written, unlocked when it was
// locked (which may prompt). No default collection counts as open: nothing of
// ours can be hidden there.
util::Result<LockState, KeyStoreError> unlock_default_collection(BoundedCall& call, SecretService* service) {
    auto found = call.wait([&](GAsyncReadyCallback callback, gpointer data) {
        secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                    call.cancellable(), callback, data);
    });
    if (!found) {
        return std::unexpected(call.timed_out_error("find the default collection"));
    }
    GError* raw_error = nullptr;
    GObjectPtr<SecretCollection> collection(secret_collection_for_alias_finish(found.get(), &raw_error));
    GErrorPtr failure(raw_error);
    if (failure) {
        return std::unexpected(call.error(failure.get(), "find the default collection"));
    }
    if (!collection || !secret_collection_get_locked(collection.get())) {
        return LockState::Open;
    }
    GList* objects = g_list_append(nullptr, collection.get());
    auto unlocked = call.wait([&](GAsyncReadyCallback callback, gpointer data) {
        secret_service_unlock(service, objects, call.cancellable(), callback, data);
    });
    g_list_free(objects);
    if (!unlocked) {
        return std::unexpected(call.timed_out_error("unlock the default collection"));
    }
    gint count = secret_service_unlock_finish(service, unlocked.get(), nullptr, &raw_error);
    failure.reset(raw_error);
    if (failure) {
        return std::unexpected(call.error(failure.get(), "unlock the default collection"));
    }
    return count < 1 ? LockState::StaysLocked : LockState::UnlockedNow;
}

util::Result<void, KeyStoreError> store_item(BoundedCall& call, SecretService* service,
                                             const ItemAttributes& attributes, const SecretBytes& value) {
    static const char kEmpty[] = "";
    const char* bytes = value.empty() ? kEmpty : reinterpret_cast<const char*>(value.data());
    std::unique_ptr<SecretValue, SecretValueUnref> secret(
        secret_value_new(bytes, static_cast<gssize>(value.size()), "application/octet-stream"));
    std::string label = attributes.label();
    auto result = call.wait([&](GAsyncReadyCallback callback, gpointer data) {
        // No collection named: the default one (the login keyring).
        secret_service_store(service, &kSchema, attributes.get(), nullptr, label.c_str(), secret.get(),
                             call.cancellable(), callback, data);
    });
    if (!result) {
        return std::unexpected(call.timed_out_error("store"));
    }
    GError* raw_error = nullptr;
    gboolean stored = secret_service_store_finish(service, result.get(), &raw_error);
    GErrorPtr failure(raw_error);
    if (failure) {
        return std::unexpected(call.error(failure.get(), "store"));
    }
    if (!stored) {
        return std::unexpected(
            make_error(KeyStoreError::Kind::Locked, "store: the unlock prompt was dismissed"));
    }
    return {};
}

// Checks the names, connects within the limit and runs body(call, service, attributes).
template <typename Body>
auto with_service(std::chrono::milliseconds limit, std::string_view service, std::string_view account,
                  Body&& body)
    -> decltype(body(std::declval<BoundedCall&>(), nullptr, std::declval<const ItemAttributes&>())) {
    ORVANE_TRY(checked, check_names(service, account));
    ItemAttributes attributes(service, account);
    BoundedCall call(limit);
    ORVANE_TRY(secret_service, call.open_service());
    return body(call, *secret_service, attributes);
}

}  // namespace

SecretServiceKeyStore::SecretServiceKeyStore(std::chrono::milliseconds time_limit)
    : time_limit_(time_limit) {}

util::Result<void, KeyStoreError> SecretServiceKeyStore::probe(std::chrono::milliseconds time_limit) {
    BoundedCall call(time_limit);
    ORVANE_TRY(service, call.open_service());
    return {};
}

util::Result<std::optional<SecretBytes>, KeyStoreError> SecretServiceKeyStore::read(
    std::string_view service, std::string_view account) {
    return with_service(
        time_limit_, service, account,
        [](BoundedCall& call, SecretService* secret_service,
           const ItemAttributes& attributes) -> util::Result<std::optional<SecretBytes>, KeyStoreError> {
            ORVANE_TRY(items, search(call, secret_service, attributes, true));
            if (!*items) {
                // A locked keyring need not show its items; only an unlocked one can say "absent".
                ORVANE_TRY(state, unlock_default_collection(call, secret_service));
                if (*state == LockState::StaysLocked) {
                    return std::unexpected(
                        make_error(KeyStoreError::Kind::Locked, "read: the default collection is locked"));
                }
                if (*state == LockState::UnlockedNow) {
                    items = search(call, secret_service, attributes, true);
                    if (!items) {
                        return std::unexpected(items.error());
                    }
                }
            }
            util::Result<std::optional<SecretBytes>, KeyStoreError> outcome = std::optional<SecretBytes>();
            bool any_locked = false;
            for (GList* node = items->get(); node != nullptr; node = node->next) {
                auto* item = static_cast<SecretItem*>(node->data);
                if (secret_item_get_locked(item)) {
                    any_locked = true;
                    continue;
                }
                std::unique_ptr<SecretValue, SecretValueUnref> secret(secret_item_get_secret(item));
                if (!secret) {
                    outcome = std::unexpected(
                        make_error(KeyStoreError::Kind::Failed, "read: item secret not loaded"));
                    break;
                }
                gsize length = 0;
                const gchar* bytes = secret_value_get(secret.get(), &length);
                auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
                outcome = std::optional<SecretBytes>(SecretBytes(begin, begin + length));
                any_locked = false;
                break;
            }
            if (any_locked) {
                // The item exists but stayed locked: the unlock prompt was dismissed or could not be shown.
                outcome =
                    std::unexpected(make_error(KeyStoreError::Kind::Locked, "read: the item is locked"));
            }
            return outcome;
        });
}

util::Result<AddOutcome, KeyStoreError> SecretServiceKeyStore::add(std::string_view service,
                                                                   std::string_view account,
                                                                   const SecretBytes& value) {
    return with_service(time_limit_, service, account,
                        [&](BoundedCall& call, SecretService* secret_service,
                            const ItemAttributes& attributes) -> util::Result<AddOutcome, KeyStoreError> {
                            // Not atomic against another writer between these two steps (see the header).
                            ORVANE_TRY(items, search(call, secret_service, attributes, false));
                            if (*items) {
                                return AddOutcome::AlreadyExists;
                            }
                            ORVANE_TRY(stored, store_item(call, secret_service, attributes, value));
                            return AddOutcome::Added;
                        });
}

util::Result<void, KeyStoreError> SecretServiceKeyStore::store(std::string_view service,
                                                               std::string_view account,
                                                               const SecretBytes& value) {
    return with_service(
        time_limit_, service, account,
        [&](BoundedCall& call, SecretService* secret_service, const ItemAttributes& attributes) {
            return store_item(call, secret_service, attributes, value);
        });
}

util::Result<void, KeyStoreError> SecretServiceKeyStore::remove(std::string_view service,
                                                                std::string_view account) {
    return with_service(time_limit_, service, account,
                        [](BoundedCall& call, SecretService* secret_service,
                           const ItemAttributes& attributes) -> util::Result<void, KeyStoreError> {
                            auto result = call.wait([&](GAsyncReadyCallback callback, gpointer data) {
                                secret_service_clear(secret_service, &kSchema, attributes.get(),
                                                     call.cancellable(), callback, data);
                            });
                            if (!result) {
                                return std::unexpected(call.timed_out_error("remove"));
                            }
                            GError* raw_error = nullptr;
                            // FALSE without an error: nothing matched, which is success here.
                            secret_service_clear_finish(secret_service, result.get(), &raw_error);
                            GErrorPtr failure(raw_error);
                            if (failure) {
                                return std::unexpected(call.error(failure.get(), "remove"));
                            }
                            return {};
                        });
}

}  // namespace orvane::platform
