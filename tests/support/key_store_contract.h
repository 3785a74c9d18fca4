#pragma once
// The behaviour every KeyStore backend keeps, as value-parameterised tests.
// A test program includes this header in exactly one source file and
// instantiates the suite with its backends:
//
//   INSTANTIATE_TEST_SUITE_P(Memory, KeyStoreContract,
//       ::testing::Values(KeyStoreBackend{"memory", [](const std::filesystem::path&) {...}}),
//       key_store_backend_name);
//
// Each case gets a fresh scratch directory and service names unique to the
// process and the case, so backends that share state (one keyring daemon for
// all test processes) still start empty.

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "platform/key_store.h"

namespace orvane::test {

struct KeyStoreBackend {
    std::string name;
    // Opens the backend; a directory-based backend keeps its items under `scratch`.
    std::function<std::unique_ptr<platform::KeyStore>(const std::filesystem::path& scratch)> open;
};

inline void PrintTo(const KeyStoreBackend& backend, std::ostream* out) {
    *out << backend.name;
}

inline std::string key_store_backend_name(const ::testing::TestParamInfo<KeyStoreBackend>& info) {
    std::string name = info.param.name;
    for (char& c : name) {
        if (c == '-') {
            c = '_';
        }
    }
    return name;
}

// A directory removed with its content at the end of the scope.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvane-keystore-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// "com.orvane.test.<pid>.<n>.<suffix>", distinct for every call in every process.
inline std::string unique_service(std::string_view suffix) {
    static std::atomic<int> counter{0};
    return fmt::format("com.orvane.test.{}.{}.{}", ::getpid(), counter++, suffix);
}

inline platform::SecretBytes bytes_of(std::string_view text) {
    return platform::SecretBytes(text.begin(), text.end());
}

class KeyStoreContract : public ::testing::TestWithParam<KeyStoreBackend> {
protected:
    void SetUp() override {
        store_ = GetParam().open(scratch_.path());
        ASSERT_NE(store_, nullptr);
        service_ = unique_service("contract");
    }
    void TearDown() override {
        if (store_) {
            for (const char* account : {"a", "b", "memory-db"}) {
                (void)store_->remove(service_, account);
                (void)store_->remove(service_ + ".other", account);
            }
        }
    }

    // The value read back, failing the test on an error.
    std::optional<platform::SecretBytes> read(const std::string& service, std::string_view account) {
        auto value = store_->read(service, account);
        EXPECT_TRUE(value.has_value()) << (value ? "" : value.error().detail);
        return value ? *value : std::nullopt;
    }

    ScratchDir scratch_;
    std::unique_ptr<platform::KeyStore> store_;
    std::string service_;
};

TEST_P(KeyStoreContract, ReadOfAnAbsentItemIsDefinitivelyAbsent) {
    EXPECT_EQ(read(service_, "memory-db"), std::nullopt);
}

TEST_P(KeyStoreContract, AddCreatesOnceAndNeverOverwrites) {
    auto first = store_->add(service_, "memory-db", bytes_of("first value"));
    ASSERT_TRUE(first.has_value()) << first.error().detail;
    EXPECT_EQ(*first, platform::AddOutcome::Added);
    EXPECT_EQ(read(service_, "memory-db"), bytes_of("first value"));

    auto second = store_->add(service_, "memory-db", bytes_of("second"));
    ASSERT_TRUE(second.has_value()) << second.error().detail;
    EXPECT_EQ(*second, platform::AddOutcome::AlreadyExists);
    EXPECT_EQ(read(service_, "memory-db"), bytes_of("first value"));
}

TEST_P(KeyStoreContract, StoreCreatesThenReplaces) {
    ASSERT_TRUE(store_->store(service_, "a", bytes_of("one")).has_value());
    EXPECT_EQ(read(service_, "a"), bytes_of("one"));
    ASSERT_TRUE(store_->store(service_, "a", bytes_of("a longer second value")).has_value());
    EXPECT_EQ(read(service_, "a"), bytes_of("a longer second value"));
    ASSERT_TRUE(store_->store(service_, "a", bytes_of("x")).has_value());
    EXPECT_EQ(read(service_, "a"), bytes_of("x"));
}

TEST_P(KeyStoreContract, RemoveDeletesAndRemovingAnAbsentItemSucceeds) {
    ASSERT_TRUE(store_->store(service_, "a", bytes_of("value")).has_value());
    auto removed = store_->remove(service_, "a");
    ASSERT_TRUE(removed.has_value()) << removed.error().detail;
    EXPECT_EQ(read(service_, "a"), std::nullopt);

    auto again = store_->remove(service_, "a");
    EXPECT_TRUE(again.has_value()) << again.error().detail;
    auto never = store_->remove(service_, "never-stored");
    EXPECT_TRUE(never.has_value()) << never.error().detail;

    // After removal an add creates afresh.
    auto added = store_->add(service_, "a", bytes_of("new"));
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(*added, platform::AddOutcome::Added);
}

TEST_P(KeyStoreContract, BinaryValuesRoundTripExactly) {
    platform::SecretBytes all_bytes;
    for (int i = 0; i < 256; ++i) {
        all_bytes.push_back(static_cast<std::uint8_t>(i));
    }
    platform::SecretBytes key{0x00, 0x00, 0x7f, 0x80, 0xff, 0x00, 0x0a, 0x0d, 0x00};
    key.resize(32, 0x00);  // a database key ending in NUL bytes
    ASSERT_TRUE(store_->add(service_, "memory-db", key).has_value());
    EXPECT_EQ(read(service_, "memory-db"), key);
    ASSERT_TRUE(store_->store(service_, "a", all_bytes).has_value());
    EXPECT_EQ(read(service_, "a"), all_bytes);
    ASSERT_TRUE(store_->store(service_, "b", {}).has_value());
    EXPECT_EQ(read(service_, "b"), platform::SecretBytes());  // empty, yet present
}

TEST_P(KeyStoreContract, ItemsAreKeyedByServiceAndAccountTogether) {
    const std::string other_service = service_ + ".other";
    ASSERT_TRUE(store_->store(service_, "a", bytes_of("service a")).has_value());
    ASSERT_TRUE(store_->store(service_, "b", bytes_of("service b")).has_value());
    ASSERT_TRUE(store_->store(other_service, "a", bytes_of("other a")).has_value());

    EXPECT_EQ(read(service_, "a"), bytes_of("service a"));
    EXPECT_EQ(read(service_, "b"), bytes_of("service b"));
    EXPECT_EQ(read(other_service, "a"), bytes_of("other a"));

    ASSERT_TRUE(store_->remove(service_, "a").has_value());
    EXPECT_EQ(read(service_, "a"), std::nullopt);
    EXPECT_EQ(read(service_, "b"), bytes_of("service b"));
    EXPECT_EQ(read(other_service, "a"), bytes_of("other a"));

    auto added = store_->add(service_, "a", bytes_of("again"));
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(*added, platform::AddOutcome::Added);  // another account's item does not count
}

}  // namespace orvane::test
