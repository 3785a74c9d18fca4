#include "storage/reader_pool.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <utility>

#include "util/textutil.h"

namespace orvane::storage {

namespace {

// SQLCipher 3's defaults, which every database of ours was written with: a
// 16-byte salt at the start of the file, PBKDF2-HMAC-SHA1 over 64,000
// rounds to a 256-bit key.
constexpr std::size_t kSaltBytes = 16;
constexpr int kKdfRounds = 64000;
constexpr std::size_t kDerivedBytes = 32;

std::optional<std::string> derive_key_spec(const std::filesystem::path& db_path,
                                           std::span<const std::uint8_t, kDbKeyLength> key) {
    std::array<unsigned char, kSaltBytes> salt{};
    std::ifstream file(db_path, std::ios::binary);
    if (!file.read(reinterpret_cast<char*>(salt.data()), salt.size())) {
        return std::nullopt;
    }
    std::array<unsigned char, kDerivedBytes> derived{};
    if (PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(key.data()), static_cast<int>(key.size()),
                               salt.data(), static_cast<int>(salt.size()), kKdfRounds,
                               static_cast<int>(derived.size()), derived.data()) != 1) {
        return std::nullopt;
    }
    constexpr char kHex[] = "0123456789abcdef";
    std::string spec = "x'";
    for (unsigned char byte : derived) {
        spec += kHex[byte >> 4];
        spec += kHex[byte & 0x0f];
    }
    spec += '\'';
    OPENSSL_cleanse(derived.data(), derived.size());
    return spec;
}

void forget(std::string& secret) {
    OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

}  // namespace

ReaderPool::ReaderPool(std::filesystem::path db_path, std::span<const std::uint8_t, kDbKeyLength> key)
    : db_path_(std::move(db_path)) {
    std::array<std::uint8_t, kDbKeyLength> copy{};
    std::copy(key.begin(), key.end(), copy.begin());
    derivation_ = std::thread([this, copy]() mutable {
        auto spec = derive_key_spec(db_path_, copy);
        OPENSSL_cleanse(copy.data(), copy.size());
        std::lock_guard lock(mutex_);
        if (spec) {
            key_spec_ = std::move(*spec);
        } else {
            refused_ = true;
            spdlog::warn("[storage] 只读连接的密钥没能派生（长扫描改走主连接）");
        }
        derived_.notify_all();
    });
}

ReaderPool::~ReaderPool() {
    derivation_.join();
    std::lock_guard lock(mutex_);
    idle_.clear();
    if (key_spec_) {
        forget(*key_spec_);
    }
}

std::size_t ReaderPool::parts_for_this_machine() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxReaders);
}

DbResult<std::unique_ptr<sql::Connection>> ReaderPool::take_reader() {
    std::string spec;
    {
        std::unique_lock lock(mutex_);
        derived_.wait(lock, [this] { return key_spec_.has_value() || refused_; });
        if (refused_) {
            return std::unexpected(DbError::invalid_query("no reader connection"));
        }
        if (!idle_.empty()) {
            auto reader = std::move(idle_.back());
            idle_.pop_back();
            return reader;
        }
        spec = *key_spec_;
    }
    auto refuse = [this, &spec](const DbError& error) {
        forget(spec);
        std::lock_guard lock(mutex_);
        if (!refused_) {
            spdlog::warn("[storage] 只读连接打不开（长扫描改走主连接）: {}",
                         util::clip_text(error.message, 120));
        }
        refused_ = true;
        return std::unexpected(error);
    };
    auto opened = sql::Connection::open(db_path_, SQLITE_OPEN_READONLY);
    if (!opened) {
        return refuse(opened.error());
    }
    const int rc = sqlite3_key(opened->get(), spec.data(), static_cast<int>(spec.size()));
    forget(spec);
    if (rc != SQLITE_OK) {
        return refuse(opened->last_error());
    }
    // The first read proves the key: a wrong one fails here as "not a database".
    if (auto proved = sql::query_int64(*opened, "SELECT count(*) FROM sqlite_master"); !proved) {
        return refuse(proved.error());
    }
    return std::make_unique<sql::Connection>(std::move(*opened));
}

void ReaderPool::give_back(std::unique_ptr<sql::Connection> reader) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(reader));
}

DbResult<void> ReaderPool::scan(std::size_t parts,
                                const std::function<DbResult<void>(sql::Connection&, std::size_t)>& read) {
    std::vector<std::unique_ptr<sql::Connection>> readers;
    for (std::size_t i = 0; i < parts; ++i) {
        auto reader = take_reader();
        if (!reader) {
            for (auto& taken : readers) {
                give_back(std::move(taken));
            }
            return std::unexpected(reader.error());
        }
        readers.push_back(std::move(*reader));
    }
    std::vector<DbResult<void>> results(parts);
    {
        std::vector<std::jthread> threads;
        for (std::size_t part = 1; part < parts; ++part) {
            threads.emplace_back([&, part] { results[part] = read(*readers[part], part); });
        }
        if (parts > 0) {
            results[0] = read(*readers[0], 0);
        }
    }
    for (auto& reader : readers) {
        give_back(std::move(reader));
    }
    for (auto& result : results) {
        if (!result) {
            return result;
        }
    }
    return {};
}

}  // namespace orvane::storage
