#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "platform/headless/memory_key_store.h"
#include "platform/posix/file_key_store.h"
#include "support/key_store_contract.h"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;
using platform::AddOutcome;
using platform::FileKeyStore;
using platform::KeyStoreError;

INSTANTIATE_TEST_SUITE_P(
    CoreBackends, KeyStoreContract,
    ::testing::Values(KeyStoreBackend{"memory",
                                      [](const fs::path&) -> std::unique_ptr<platform::KeyStore> {
                                          return std::make_unique<platform::MemoryKeyStore>();
                                      }},
                      KeyStoreBackend{"file",
                                      [](const fs::path& scratch) -> std::unique_ptr<platform::KeyStore> {
                                          // A directory that does not exist yet, as on a first start.
                                          return std::make_unique<FileKeyStore>(scratch / "config" /
                                                                                "keystore");
                                      }}),
    key_store_backend_name);

class FileKeyStoreTest : public ::testing::Test {
protected:
    fs::path dir() const { return scratch_.path() / "keystore"; }
    fs::path item(std::string_view name) const { return dir() / std::string(name); }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    ScratchDir scratch_;
    FileKeyStore store_{scratch_.path() / "keystore"};
};

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST_F(FileKeyStoreTest, ItemIsOnePrivateFileOfRawBytesNamedServiceHashAccount) {
    mode_t old_umask = ::umask(022);
    platform::SecretBytes key{0x01, 0x00, 0xfe, 0x00};
    ASSERT_TRUE(store_.add("com.orvane.app.memory.db", "memory-db", key).has_value());
    ASSERT_TRUE(
        store_.store("com.orvane.app.memory.secret", "gateway-device-token", bytes_of("tok")).has_value());

    EXPECT_EQ(mode_of(dir()), 0700u);
    EXPECT_EQ(entries(), (std::vector<std::string>{"com.orvane.app.memory.db#memory-db",
                                                   "com.orvane.app.memory.secret#gateway-device-token"}));
    fs::path key_file = item("com.orvane.app.memory.db#memory-db");
    EXPECT_EQ(mode_of(key_file), 0600u);
    EXPECT_EQ(mode_of(item("com.orvane.app.memory.secret#gateway-device-token")), 0600u);
    std::ifstream in(key_file, std::ios::binary);
    platform::SecretBytes on_disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(on_disk, key);

    // Replacing and removing leave no temporary files behind.
    ASSERT_TRUE(store_.store("com.orvane.app.memory.db", "memory-db", bytes_of("new")).has_value());
    ASSERT_TRUE(store_.remove("com.orvane.app.memory.secret", "gateway-device-token").has_value());
    EXPECT_EQ(entries(), std::vector<std::string>{"com.orvane.app.memory.db#memory-db"});
    EXPECT_EQ(mode_of(key_file), 0600u);
    ::umask(old_umask);
}

TEST_F(FileKeyStoreTest, ItemThatCannotBeReadIsAnErrorNeverAbsent) {
    ASSERT_TRUE(fs::create_directories(dir()));
    fs::create_directory(item("dir#entry"));
    fs::create_symlink("/etc/hostname", item("link#entry"));
    ASSERT_EQ(::mkfifo(item("fifo#entry").c_str(), 0600), 0);
    std::vector<std::string> services{"dir", "link", "fifo"};
    if (::geteuid() != 0) {  // root reads whatever the mode says
        std::ofstream(item("unreadable#entry")) << "secret";
        fs::permissions(item("unreadable#entry"), fs::perms::none);
        services.push_back("unreadable");
    }
    for (const auto& service : services) {
        auto value = store_.read(service, "entry");
        EXPECT_FALSE(value.has_value()) << service;
    }

    // A key store path that is not a directory is an error too.
    FileKeyStore blocked(item("link#entry") / "keystore");
    EXPECT_FALSE(blocked.read("s", "a").has_value());
    std::ofstream(scratch_.path() / "plain-file") << "x";
    FileKeyStore on_file(scratch_.path() / "plain-file");
    EXPECT_FALSE(on_file.read("s", "a").has_value());
    EXPECT_FALSE(on_file.store("s", "a", bytes_of("v")).has_value());
}

TEST_F(FileKeyStoreTest, UnreachableDirectoryFailsWritesAsErrors) {
    std::ofstream(scratch_.path() / "plain-file") << "x";
    FileKeyStore store(scratch_.path() / "plain-file" / "keystore");
    auto added = store.add("s", "a", bytes_of("v"));
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().kind, KeyStoreError::Kind::Unavailable);
    EXPECT_FALSE(store.read("s", "a").has_value());
}

TEST_F(FileKeyStoreTest, NamesThatCouldLeaveTheDirectoryAreRefused) {
    struct Case {
        std::string service;
        std::string account;
    };
    const std::vector<Case> cases{
        {"../escape", "a"},
        {"s", "../../escape"},
        {"s", "sub/dir"},
        {"..", "a"},
        {".", "a"},
        {"s", ".."},
        {"s", "."},
        {std::string("s\0x", 3), "a"},
        {"s", std::string("a\0", 2)},
        {"a#b", "c"},  // would share the file of ("a", "b#c")
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service + " / " + c.account);
        EXPECT_FALSE(store_.read(c.service, c.account).has_value());
        EXPECT_FALSE(store_.add(c.service, c.account, bytes_of("v")).has_value());
        EXPECT_FALSE(store_.store(c.service, c.account, bytes_of("v")).has_value());
        EXPECT_FALSE(store_.remove(c.service, c.account).has_value());
    }
    EXPECT_FALSE(fs::exists(scratch_.path() / "escape"));
    EXPECT_FALSE(fs::exists(scratch_.path().parent_path() / "escape"));
    // An account may hold "#": the first "#" separates the service.
    ASSERT_TRUE(store_.store("b", "c#d", bytes_of("v")).has_value());
    EXPECT_EQ(store_.read("b", "c#d").value(), bytes_of("v"));
}

TEST_F(FileKeyStoreTest, ConcurrentAddsHaveExactlyOneWinner) {
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    std::vector<std::optional<AddOutcome>> outcomes(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            auto outcome =
                store_.add("svc", "memory-db", platform::SecretBytes(32, static_cast<std::uint8_t>(i)));
            if (outcome) {
                outcomes[i] = *outcome;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    int winner = -1;
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_TRUE(outcomes[i].has_value()) << i;
        if (*outcomes[i] == AddOutcome::Added) {
            EXPECT_EQ(winner, -1) << "two adds won";
            winner = i;
        }
    }
    ASSERT_NE(winner, -1);
    EXPECT_EQ(store_.read("svc", "memory-db").value(),
              platform::SecretBytes(32, static_cast<std::uint8_t>(winner)));
    EXPECT_EQ(entries(), std::vector<std::string>{"svc#memory-db"});
}

TEST(FileKeyStoreLocation, DefaultDirectoryIsUnderTheXdgConfigHome) {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", "/tmp/orvane-config-home", 1);
    EXPECT_EQ(FileKeyStore::default_directory(), fs::path("/tmp/orvane-config-home/com.orvane.app/keystore"));
    if (saved) {
        ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

}  // namespace
}  // namespace orvane::test
