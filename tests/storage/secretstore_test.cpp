#include "storage/secretstore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/headless/memory_key_store.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"
#include "util/result.h"

namespace orvane::storage {
namespace {

namespace fs = std::filesystem;
using platform::KeyStoreError;
using platform::SecretBytes;

constexpr const char* kService = "com.orvane.app.memory.secret";
constexpr const char* kAccount = "gateway-device-token";

// "len=N fp=" followed by exactly eight lower-case hex digits, at the end.
bool ends_with_fingerprint(std::string_view text, std::string_view len_part) {
    std::string prefix = std::string(len_part) + " fp=";
    auto at = text.rfind(prefix);
    if (at == std::string_view::npos || text.size() - at - prefix.size() != 8) {
        return false;
    }
    return text.substr(at + prefix.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

SecretBytes bytes(std::string_view text) {
    return SecretBytes(text.begin(), text.end());
}

// Reads pass through; writes fail while `fail_writes` is set. Counts writes.
class WriteFailingKeyStore final : public platform::KeyStore {
public:
    util::Result<std::optional<SecretBytes>, KeyStoreError> read(std::string_view service,
                                                                 std::string_view account) override {
        return inner.read(service, account);
    }
    util::Result<platform::AddOutcome, KeyStoreError> add(std::string_view service, std::string_view account,
                                                          const SecretBytes& value) override {
        ++writes;
        if (fail_writes) {
            return std::unexpected(KeyStoreError{KeyStoreError::Kind::Locked, "collection is locked"});
        }
        return inner.add(service, account, value);
    }
    util::Result<void, KeyStoreError> store(std::string_view service, std::string_view account,
                                            const SecretBytes& value) override {
        ++writes;
        if (fail_writes) {
            return std::unexpected(KeyStoreError{KeyStoreError::Kind::Locked, "collection is locked"});
        }
        return inner.store(service, account, value);
    }
    util::Result<void, KeyStoreError> remove(std::string_view service, std::string_view account) override {
        return inner.remove(service, account);
    }
    std::string_view backend_name() const override { return "test"; }

    platform::MemoryKeyStore inner;
    bool fail_writes = true;
    int writes = 0;
};

class DeviceTokenTest : public ::testing::Test {
protected:
    void write_settings(const nlohmann::json& content) {
        std::ofstream(dir_ / "settings.json") << content.dump();
    }
    nlohmann::json read_settings() const {
        std::ifstream in(dir_ / "settings.json");
        std::stringstream text;
        text << in.rdbuf();
        return nlohmann::json::parse(text.str());
    }
    std::optional<std::string> keystore_text(platform::KeyStore& keys) {
        auto read = keys.read(kService, kAccount);
        if (!read || !*read) {
            return std::nullopt;
        }
        return std::string((*read)->begin(), (*read)->end());
    }

    test::TempDir temp_{"orvane-secret"};
    fs::path dir_ = temp_.path();
};

TEST(SecretFingerprint, CountsCharactersAndHidesTheValue) {
    std::string fp = secret_fingerprint("abc");
    EXPECT_TRUE(fp.starts_with("len=3 fp=") && ends_with_fingerprint(fp, "len=3")) << fp;
    EXPECT_EQ(fp, secret_fingerprint("abc")) << "no seed";
    EXPECT_NE(fp, secret_fingerprint("abd"));
    EXPECT_TRUE(secret_fingerprint("密钥").starts_with("len=2 fp="));
}

TEST(SecretStoreSlot, NamesTheGatewayCredentialAndReportsKeyStoreFailures) {
    platform::MemoryKeyStore keys;
    SecretStore slot = device_token_slot(keys);
    EXPECT_EQ(slot.service(), kService);
    EXPECT_EQ(slot.account(), kAccount);

    EXPECT_EQ(slot.get().value(), std::nullopt);
    ASSERT_TRUE(slot.set(bytes("t1")).has_value());
    ASSERT_TRUE(slot.set(bytes("t2")).has_value()) << "a second set replaces the value";
    EXPECT_EQ(slot.get().value(), bytes("t2"));
    ASSERT_TRUE(slot.remove().has_value());
    ASSERT_TRUE(slot.remove().has_value()) << "removing an absent item succeeds";
    EXPECT_EQ(slot.get().value(), std::nullopt);

    keys.fail_with(KeyStoreError{KeyStoreError::Kind::Locked, "prompt dismissed"});
    auto failed = slot.get();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, SecretStoreError::Kind::AccessFailed);
    EXPECT_TRUE(failed.error().text().starts_with("[storage/secret] 安全存储访问失败: "))
        << failed.error().text();
    EXPECT_NE(failed.error().text().find("locked"), std::string::npos);
}

TEST_F(DeviceTokenTest, MigratesAPlainCopyIntoTheKeyStore) {
    write_settings({{"device_token", "abc"}, {"auto_update_enabled", false}});
    platform::MemoryKeyStore keys;
    SettingsFile settings(dir_);
    DeviceTokenLoader loader(settings, keys);
    test::CapturedLog log;

    DeviceToken token = loader.load_device_token();

    EXPECT_EQ(token.kind, DeviceToken::Kind::Migrated);
    EXPECT_EQ(token.token, "abc");
    EXPECT_EQ(keystore_text(keys), "abc");
    EXPECT_EQ(read_settings(), (nlohmann::json{{"auto_update_enabled", false}}))
        << "the plain key is gone from disk";
    auto lines = log.lines_with("[secret] settings.json 存量已搬进安全存储并清掉明文键: ");
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_EQ(lines[0].level, spdlog::level::info);
    EXPECT_TRUE(ends_with_fingerprint(lines[0].text, "len=3")) << lines[0].text;
    EXPECT_EQ(log.text().find("abc"), std::string::npos) << "the secret is never logged";

    // From now on the key store answers.
    EXPECT_EQ(loader.load_device_token().kind, DeviceToken::Kind::Secure);
}

TEST_F(DeviceTokenTest, KeyStoreTokenWinsAndALeftoverCopyIsRemoved) {
    write_settings({{"device_token", "old-copy"}});
    platform::MemoryKeyStore keys;
    ASSERT_TRUE(keys.store(kService, kAccount, bytes("secure-token")).has_value());
    SettingsFile settings(dir_);
    DeviceTokenLoader loader(settings, keys);
    test::CapturedLog log(spdlog::level::debug);

    DeviceToken token = loader.load_device_token();
    EXPECT_EQ(token.kind, DeviceToken::Kind::Secure);
    EXPECT_EQ(token.token, "secure-token");
    EXPECT_TRUE(token.removed_settings_copy);
    EXPECT_EQ(read_settings(), nlohmann::json::object());
    auto lines = log.lines_with("[auth] 已清掉 settings.json 的 token 残留 len=12 fp=");
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_EQ(lines[0].level, spdlog::level::debug);

    DeviceToken again = loader.load_device_token();
    EXPECT_EQ(again.kind, DeviceToken::Kind::Secure);
    EXPECT_FALSE(again.removed_settings_copy);
    EXPECT_EQ(log.text().find("secure-token"), std::string::npos);
    EXPECT_EQ(log.text().find("old-copy"), std::string::npos);
}

TEST_F(DeviceTokenTest, NothingAnywhereIsAbsentAndAnEmptyItemCountsAsNone) {
    platform::MemoryKeyStore keys;
    SettingsFile settings(dir_);
    DeviceTokenLoader loader(settings, keys);
    DeviceToken token = loader.load_device_token();
    EXPECT_EQ(token.kind, DeviceToken::Kind::Absent);
    EXPECT_FALSE(token.has_token());

    ASSERT_TRUE(keys.store(kService, kAccount, SecretBytes()).has_value());
    write_settings({{"device_token", "xyz"}});
    SettingsFile reopened(dir_);
    DeviceTokenLoader next_run(reopened, keys);
    DeviceToken migrated = next_run.load_device_token();
    EXPECT_EQ(migrated.kind, DeviceToken::Kind::Migrated);
    EXPECT_EQ(keystore_text(keys), "xyz");
}

TEST_F(DeviceTokenTest, AFailedMoveUsesTheCopyAndIsNotRetriedInThisRun) {
    write_settings({{"device_token", "abc"}});
    WriteFailingKeyStore keys;
    SettingsFile settings(dir_);
    DeviceTokenLoader loader(settings, keys);
    test::CapturedLog log;

    DeviceToken first = loader.load_device_token();
    EXPECT_EQ(first.kind, DeviceToken::Kind::FromSettings);
    EXPECT_EQ(first.token, "abc");
    EXPECT_EQ(keys.writes, 1);
    auto notices = log.lines_with("[secret] 搬迁写入失败，token 暂留 settings.json（下次启动再试）: ");
    ASSERT_EQ(notices.size(), 1u) << log.text();
    EXPECT_EQ(notices[0].level, spdlog::level::warn);
    EXPECT_NE(notices[0].text.find("[storage/secret] 安全存储访问失败: "), std::string::npos);

    keys.fail_writes = false;  // even a store that would now work is not tried again
    DeviceToken second = loader.load_device_token();
    EXPECT_EQ(second.kind, DeviceToken::Kind::FromSettings);
    EXPECT_EQ(keys.writes, 1);
    auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const test::CapturedLine& line) { return line.level >= spdlog::level::warn; }),
              1)
        << log.text();
    EXPECT_EQ(read_settings(), (nlohmann::json{{"device_token", "abc"}})) << "the copy stays";
    EXPECT_EQ(log.text().find("abc"), std::string::npos);

    // A new start tries the move again.
    DeviceTokenLoader next_run(settings, keys);
    EXPECT_EQ(next_run.load_device_token().kind, DeviceToken::Kind::Migrated);
}

TEST_F(DeviceTokenTest, AnUnreadableKeyStoreFallsBackWithOneWarningPerProcess) {
    write_settings({{"device_token", "abc"}});
    platform::MemoryKeyStore keys;
    keys.fail_with(KeyStoreError{KeyStoreError::Kind::Unavailable, "no secret service"});
    SettingsFile settings(dir_);
    DeviceTokenLoader loader(settings, keys);
    test::CapturedLog log;

    DeviceToken first = loader.load_device_token();
    DeviceToken second = loader.load_device_token();
    EXPECT_EQ(first.kind, DeviceToken::Kind::FromSettings);
    EXPECT_EQ(second.kind, DeviceToken::Kind::FromSettings);
    EXPECT_EQ(second.token, "abc");
    auto notices = log.lines_with("[secret] [backend] 安全存储不可用，回落 settings.json 存量（不删不写）: ");
    ASSERT_EQ(notices.size(), 2u) << log.text();
    EXPECT_EQ(notices[0].level, spdlog::level::warn);
    EXPECT_EQ(notices[1].level, spdlog::level::debug);
    EXPECT_EQ(read_settings(), (nlohmann::json{{"device_token", "abc"}})) << "neither deleted nor rewritten";

    fs::remove(dir_ / "settings.json");
    SettingsFile empty_settings(dir_);
    DeviceTokenLoader empty_loader(empty_settings, keys);
    DeviceToken none = empty_loader.load_device_token();
    EXPECT_EQ(none.kind, DeviceToken::Kind::Unavailable);
    EXPECT_FALSE(none.has_token());
    EXPECT_EQ(log.lines_with("[secret] [backend] 安全存储不可用，settings.json 里也没有 token").size(), 1u);
}

TEST_F(DeviceTokenTest, BytesThatAreNotTextFallBackToTheCopy) {
    write_settings({{"device_token", "abc"}});
    platform::MemoryKeyStore keys;
    ASSERT_TRUE(keys.store(kService, kAccount, SecretBytes{0xff, 0xfe, 0x41}).has_value());
    SettingsFile settings(dir_);
    DeviceTokenLoader loader(settings, keys);
    test::CapturedLog log;

    DeviceToken token = loader.load_device_token();
    EXPECT_EQ(token.kind, DeviceToken::Kind::FromSettings);
    EXPECT_EQ(token.token, "abc");
    auto notices = log.lines_with("[storage/secret] 秘密值不合法: 存储项不是合法文本（3 字节）");
    EXPECT_EQ(notices.size(), 1u) << log.text();
}

}  // namespace
}  // namespace orvane::storage
