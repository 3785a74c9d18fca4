#include "platform/key_store_select.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "platform/linux/glib/secret_service_key_store.h"
#include "platform/posix/file_key_store.h"
#include "util/private_files.h"
#include "util/result.h"

namespace orvane::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordName = "keystore-backend";
constexpr std::string_view kSecretService = "secret-service";
constexpr std::string_view kFile = "file";

enum class Backend { SecretService, File };

std::optional<Backend> parse_backend(std::string_view text) {
    if (text == kSecretService) {
        return Backend::SecretService;
    }
    if (text == kFile) {
        return Backend::File;
    }
    return std::nullopt;
}

std::string_view backend_text(Backend backend) {
    return backend == Backend::SecretService ? kSecretService : kFile;
}

std::unique_ptr<KeyStore> make_backend(Backend backend) {
    if (backend == Backend::SecretService) {
        return std::make_unique<SecretServiceKeyStore>();
    }
    return std::make_unique<FileKeyStore>(FileKeyStore::default_directory());
}

// The chosen backend, provided it can be used now.
util::Result<std::unique_ptr<KeyStore>, KeyStoreError> open_backend(Backend backend, std::string_view why) {
    if (backend == Backend::SecretService) {
        if (auto answered = SecretServiceKeyStore::probe(); !answered) {
            KeyStoreError error = answered.error();
            error.detail = fmt::format("{} key store: {}", why, error.detail);
            return std::unexpected(error);
        }
    }
    spdlog::info("[keystore] using the {} key store ({})", backend_text(backend), why);
    return make_backend(backend);
}

// The recorded choice; std::nullopt when nothing is recorded yet.
util::Result<std::optional<Backend>, KeyStoreError> recorded_backend(const fs::path& data_dir) {
    ORVANE_TRY(content, file_io::read_whole_file(data_dir / kRecordName));
    if (!*content) {
        return std::nullopt;
    }
    std::string text((*content)->begin(), (*content)->end());
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) {
        text.pop_back();
    }
    auto backend = parse_backend(text);
    if (!backend) {
        return std::unexpected(KeyStoreError{
            KeyStoreError::Kind::Failed,
            fmt::format("unrecognised key store recorded in {}", (data_dir / kRecordName).string())});
    }
    return std::optional<Backend>(*backend);
}

util::Result<void, KeyStoreError> record_backend(const fs::path& data_dir, Backend backend) {
    std::string_view text = backend_text(backend);
    auto written = util::ensure_private_dir(data_dir);
    if (written) {
        written = util::write_private_file_atomic(
            data_dir / kRecordName,
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    if (!written) {
        return std::unexpected(KeyStoreError{
            KeyStoreError::Kind::Failed,
            fmt::format("record the key store in {}: {}", data_dir.string(), written.error().message())});
    }
    return {};
}

}  // namespace

util::Result<std::unique_ptr<KeyStore>, KeyStoreError> open_default_key_store(const fs::path& data_dir) {
    ORVANE_TRY(recorded, recorded_backend(data_dir));

    if (const char* forced_text = std::getenv("ORVANE_KEYSTORE"); forced_text != nullptr) {
        auto forced = parse_backend(forced_text);
        if (!forced) {
            return std::unexpected(KeyStoreError{
                KeyStoreError::Kind::Failed,
                fmt::format("ORVANE_KEYSTORE must be \"secret-service\" or \"file\", not \"{}\"",
                            forced_text)});
        }
        auto opened = open_backend(*forced, "forced by ORVANE_KEYSTORE");
        if (opened && !*recorded) {
            ORVANE_TRY(written, record_backend(data_dir, *forced));
        }
        return opened;
    }

    if (*recorded) {
        return open_backend(**recorded, "recorded");
    }

    Backend chosen = Backend::File;
    if (auto answered = SecretServiceKeyStore::probe(); answered) {
        chosen = Backend::SecretService;
    } else {
        spdlog::info("[keystore] no usable Secret Service ({}), falling back to private files",
                     answered.error().detail);
    }
    ORVANE_TRY(written, record_backend(data_dir, chosen));
    spdlog::info("[keystore] using the {} key store (first start, recorded)", backend_text(chosen));
    return make_backend(chosen);
}

}  // namespace orvane::platform
