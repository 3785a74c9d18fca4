// The Secret Service backend against the keyring daemon of the test session
// (tests/support/in-test-session), and the choice of backend.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <libsecret/secret.h>

#include "platform/key_store_select.h"
#include "platform/linux/glib/secret_service_key_store.h"
#include "platform/posix/file_key_store.h"
#include "support/key_store_contract.h"
#include "util/result.h"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;
using platform::KeyStoreError;
using platform::SecretServiceKeyStore;
using namespace std::chrono_literals;

INSTANTIATE_TEST_SUITE_P(Glib, KeyStoreContract,
                         ::testing::Values(KeyStoreBackend{
                             "secret-service",
                             [](const fs::path&) -> std::unique_ptr<platform::KeyStore> {
                                 return std::make_unique<SecretServiceKeyStore>(10s);
                             }}),
                         key_store_backend_name);

// Sets or unsets an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// GIO keeps the session bus connection for the life of the process, so cases
// that need another bus address run in a fresh child process (death-test
// machinery, re-executed) and report the outcome through the exit code.
constexpr int kExitBase = 40;
[[noreturn]] void exit_with(const util::Result<void, KeyStoreError>& outcome) {
    if (outcome) {
        std::_Exit(0);
    }
    std::fprintf(stderr, "key store error: %s\n", outcome.error().detail.c_str());
    std::_Exit(kExitBase + static_cast<int>(outcome.error().kind));
}
::testing::ExitedWithCode exited_with(KeyStoreError::Kind kind) {
    return ::testing::ExitedWithCode(kExitBase + static_cast<int>(kind));
}

util::Result<void, KeyStoreError> as_void(const auto& outcome) {
    if (!outcome) {
        return std::unexpected(outcome.error());
    }
    return {};
}

// A bus address whose socket exists but never answers the authentication.
std::string silent_bus(const fs::path& dir) {
    fs::path socket_path = dir / "silent-bus";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
        std::_Exit(2);
    }
    return "unix:path=" + socket_path.string();  // the socket stays open until the child exits
}

class SecretServiceKeyStoreTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    ScratchDir scratch_;
    std::string service_ = unique_service("backend");
};

const SecretSchema kSameSchema = {
    "com.orvane.app.Secret",
    SECRET_SCHEMA_NONE,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
};

TEST_F(SecretServiceKeyStoreTest, ItemsAreKeyedByServiceAndAccountWithAReadableLabel) {
    SecretServiceKeyStore store(10s);
    platform::SecretBytes key{0x00, 0x01, 0x00, 0xff};
    ASSERT_TRUE(store.add(service_, "memory-db", key).has_value());

    // Another libsecret client finds it by the two attributes alone.
    GError* error = nullptr;
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), service_.data());
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>("memory-db"));
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    ASSERT_NE(service, nullptr) << error->message;
    GList* items = secret_service_search_sync(
        service, nullptr, attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
    ASSERT_EQ(error, nullptr) << error->message;
    ASSERT_EQ(g_list_length(items), 1u);
    auto* item = static_cast<SecretItem*>(items->data);
    gchar* label = secret_item_get_label(item);
    EXPECT_EQ(std::string(label), "Orvane: " + service_ + " (memory-db)");
    g_free(label);
    GHashTable* stored = secret_item_get_attributes(item);
    EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(stored, "xdg:schema")),
                 "com.orvane.app.Secret");
    g_hash_table_unref(stored);
    SecretValue* value = secret_item_get_secret(item);
    ASSERT_NE(value, nullptr);
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    EXPECT_EQ(platform::SecretBytes(bytes, bytes + length), key);
    secret_value_unref(value);
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attributes);
    g_object_unref(service);

    EXPECT_TRUE(store.remove(service_, "memory-db").has_value());
}

TEST_F(SecretServiceKeyStoreTest, NamesThatAreNotDbusTextAreRefused) {
    SecretServiceKeyStore store(10s);
    EXPECT_FALSE(store.read(std::string("a\0b", 3), "x").has_value());
    EXPECT_FALSE(store.store("s", "\xff\xfe", {}).has_value());
}

TEST_F(SecretServiceKeyStoreTest, NoSecretServiceOnTheBusIsUnavailableNotAbsent) {
    std::string address = "unix:path=" + (scratch_.path() / "no-such-bus").string();
    EXPECT_EXIT(
        {
            ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address.c_str());
            exit_with(as_void(SecretServiceKeyStore(5s).read(service_, "memory-db")));
        },
        exited_with(KeyStoreError::Kind::Unavailable), ::testing::_);
    EXPECT_EXIT(
        {
            ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address.c_str());
            exit_with(as_void(SecretServiceKeyStore(5s).add(service_, "memory-db", {1, 2})));
        },
        exited_with(KeyStoreError::Kind::Unavailable), ::testing::_);
    EXPECT_EXIT(
        {
            ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address.c_str());
            exit_with(SecretServiceKeyStore::probe(5s));
        },
        exited_with(KeyStoreError::Kind::Unavailable), ::testing::_);
}

TEST_F(SecretServiceKeyStoreTest, ABusThatNeverAnswersTimesOutAtTheLimit) {
    EXPECT_EXIT(
        {
            ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", silent_bus(scratch_.path()).c_str());
            auto started = std::chrono::steady_clock::now();
            auto outcome = SecretServiceKeyStore(300ms).read(service_, "memory-db");
            if (std::chrono::steady_clock::now() - started > 10s) {
                std::_Exit(3);  // not bounded by the limit
            }
            exit_with(as_void(outcome));
        },
        exited_with(KeyStoreError::Kind::TimedOut), ::testing::_);
}

// Starts a private bus with its own keyring daemon (unlocked login keyring)
// for this process; both end when the bus daemon is killed. Child processes only.
// With `prompts` false the bus's services get no display, so the unlock prompt
// cannot be shown; with it true the prompt opens on the test display and waits.
pid_t start_private_keyring(const fs::path& dir, bool prompts) {
    if (!prompts) {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
    }
    ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus outliving the test
    ::setenv("XDG_DATA_HOME", (dir / "keyring-data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir / "keyring-run").c_str(), 1);
    fs::create_directories(dir / "keyring-data");
    fs::create_directories(dir / "keyring-run");
    FILE* bus = ::popen("dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1", "r");
    char address[512] = {};
    long pid = 0;
    if (bus == nullptr || std::fgets(address, sizeof address, bus) == nullptr ||
        std::fscanf(bus, "%ld", &pid) != 1) {
        std::_Exit(2);
    }
    ::pclose(bus);
    address[std::strcspn(address, "\n")] = '\0';
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);
    if (std::system("printf '\\n' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1") !=
        0) {
        ::kill(static_cast<pid_t>(pid), SIGTERM);
        std::_Exit(2);
    }
    return static_cast<pid_t>(pid);
}

void lock_default_collection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    SecretCollection* collection = service ? secret_collection_for_alias_sync(
                                                 service, "default", SECRET_COLLECTION_NONE, nullptr, &error)
                                           : nullptr;
    GList* objects = g_list_append(nullptr, collection);
    if (collection == nullptr || secret_service_lock_sync(service, objects, nullptr, nullptr, &error) != 1) {
        std::_Exit(2);
    }
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);
}

[[noreturn]] void run_on_locked_keyring(std::string_view operation, const fs::path& dir,
                                        const std::string& service) {
    bool prompts = operation == "read-while-prompting";
    pid_t bus = start_private_keyring(dir, prompts);
    SecretServiceKeyStore store(prompts ? 1s : 3s);
    if (!store.store(service, "memory-db", {1, 2, 3}).has_value()) {
        ::kill(bus, SIGTERM);
        std::_Exit(2);
    }
    lock_default_collection();
    util::Result<void, KeyStoreError> outcome;
    auto started = std::chrono::steady_clock::now();
    if (operation == "read-existing" || prompts) {
        outcome = as_void(store.read(service, "memory-db"));
    } else if (operation == "read-absent") {
        outcome = as_void(store.read(service, "never-stored"));
    } else {
        outcome = store.store(service, "other", {4});
    }
    ::kill(bus, SIGTERM);
    if (prompts && std::chrono::steady_clock::now() - started > 10s) {
        std::_Exit(3);  // the open prompt held the call past its limit
    }
    exit_with(outcome);
}

TEST_F(SecretServiceKeyStoreTest, LockedKeyringIsAnErrorNeverAbsent) {
    // Locked, or timed out if a prompter somehow waits: both errors, never "absent".
    // The prompt cannot be shown: dismissed, so Locked.
    for (const char* operation : {"read-existing", "read-absent", "store"}) {
        SCOPED_TRACE(operation);
        EXPECT_EXIT(run_on_locked_keyring(operation, scratch_.path(), service_),
                    exited_with(KeyStoreError::Kind::Locked), ::testing::_);
    }
    // The prompt is open and nobody answers: the call ends at its limit.
    if (std::getenv("DISPLAY") != nullptr) {
        EXPECT_EXIT(run_on_locked_keyring("read-while-prompting", scratch_.path(), service_),
                    exited_with(KeyStoreError::Kind::TimedOut), ::testing::_);
    }
}

class KeyStoreSelectionTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    fs::path data_dir() const { return scratch_.path() / "data" / "com.orvane.app"; }
    fs::path record() const { return data_dir() / "keystore-backend"; }
    std::string recorded() const {
        std::ifstream in(record(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    void write_record(std::string_view text) const {
        fs::create_directories(data_dir());
        std::ofstream(record(), std::ios::binary) << text;
    }
    std::string dead_bus() const { return "unix:path=" + (scratch_.path() / "no-such-bus").string(); }

    ScratchDir scratch_;
    ScopedEnv config_{"XDG_CONFIG_HOME", (scratch_.path() / "config").c_str()};
    ScopedEnv forced_{"ORVANE_KEYSTORE", nullptr};
};

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST_F(KeyStoreSelectionTest, FirstStartUsesAnAnsweringSecretServiceAndRecordsIt) {
    auto store = platform::open_default_key_store(data_dir());
    ASSERT_TRUE(store.has_value()) << store.error().detail;
    EXPECT_EQ((*store)->backend_name(), "secret-service");
    EXPECT_EQ(recorded(), "secret-service");
    EXPECT_EQ(mode_of(record()), 0600u);
    EXPECT_EQ(mode_of(data_dir()), 0700u);

    auto again = platform::open_default_key_store(data_dir());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)->backend_name(), "secret-service");
}

TEST_F(KeyStoreSelectionTest, FirstStartWithoutSecretServiceUsesFilesAndRecordsThem) {
    EXPECT_EXIT(
        {
            ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", dead_bus().c_str());
            auto store = platform::open_default_key_store(data_dir());
            bool ok = store && (*store)->backend_name() == "file" && recorded() == "file";
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), ::testing::_);
}

TEST_F(KeyStoreSelectionTest, RecordedChoiceIsHonouredAndNeverSwitched) {
    write_record("file\n");
    auto store = platform::open_default_key_store(data_dir());
    ASSERT_TRUE(store.has_value()) << store.error().detail;
    EXPECT_EQ((*store)->backend_name(), "file");  // though the Secret Service answers
    EXPECT_EQ(recorded(), "file\n");

    // A recorded Secret Service that cannot be reached is an error, not a fallback to files.
    write_record("secret-service");
    EXPECT_EXIT(
        {
            ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", dead_bus().c_str());
            exit_with(as_void(platform::open_default_key_store(data_dir())));
        },
        exited_with(KeyStoreError::Kind::Unavailable), ::testing::_);
    EXPECT_EQ(recorded(), "secret-service");

    write_record("kwallet");
    EXPECT_FALSE(platform::open_default_key_store(data_dir()).has_value());
}

TEST_F(KeyStoreSelectionTest, EnvironmentForcesTheBackend) {
    {
        ScopedEnv forced("ORVANE_KEYSTORE", "file");
        auto store = platform::open_default_key_store(data_dir());
        ASSERT_TRUE(store.has_value()) << store.error().detail;
        EXPECT_EQ((*store)->backend_name(), "file");
        // The forced backend is where keys go, so a later start without the variable keeps to it.
        EXPECT_EQ(recorded(), "file");
        ASSERT_TRUE((*store)->store("s", "a", bytes_of("v")).has_value());
        EXPECT_TRUE(fs::exists(scratch_.path() / "config" / "com.orvane.app" / "keystore" / "s#a"));
    }
    {
        ScopedEnv forced("ORVANE_KEYSTORE", "secret-service");
        auto store = platform::open_default_key_store(data_dir());
        ASSERT_TRUE(store.has_value()) << store.error().detail;
        EXPECT_EQ((*store)->backend_name(), "secret-service");
        EXPECT_EQ(recorded(), "file");  // an existing record is left alone
    }
    for (const char* bad : {"", "memory", "File", "secret_service"}) {
        ScopedEnv forced("ORVANE_KEYSTORE", bad);
        EXPECT_FALSE(platform::open_default_key_store(data_dir()).has_value()) << bad;
    }
}

// On its own: the re-executed child must not have reached the real bus first
// (GIO keeps the first session-bus connection for the life of the process).
TEST_F(KeyStoreSelectionTest, AForcedSecretServiceThatDoesNotAnswerIsAnError) {
    EXPECT_EXIT(
        {
            ScopedEnv forced("ORVANE_KEYSTORE", "secret-service");
            ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", dead_bus().c_str());
            exit_with(as_void(platform::open_default_key_store(data_dir())));
        },
        exited_with(KeyStoreError::Kind::Unavailable), ::testing::_);
}

}  // namespace
}  // namespace orvane::test
