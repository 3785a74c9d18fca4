#include "memory/legacy_import.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <array>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "storage/store.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "util/private_files.h"
#include "util/regular_file.h"
#include "util/utf8.h"

namespace orvane::memory {

namespace fs = std::filesystem;

namespace {

// The old plaintext file, never through a link and never waiting on a FIFO;
// none when it is not there or not a file of ours (logged).
std::optional<std::string> read_bytes(const fs::path& path) {
    constexpr std::size_t kLegacyLimit = std::size_t{1} << 30;
    auto read = util::read_regular_file(path, kLegacyLimit, util::Links::Refuse);
    if (!read) {
        spdlog::warn("[memory] 旧的 memory.json 没读: {}", read.error());
        return std::nullopt;
    }
    if (!*read || (*read)->truncated) {
        return std::nullopt;
    }
    return std::move((*read)->bytes);
}

std::optional<std::string> read_legacy_file(const fs::path& data_dir) {
    // Only a precaution before reading: a directory that cannot be made
    // private still lets the read below report what matters.
    (void)util::ensure_private_dir(data_dir);
    return read_bytes(data_dir / kLegacyMemoryFileName);
}

// The destruction after an import; true when the file is gone.
bool shred_legacy_file(const fs::path& path) {
    if (auto shredded = util::shred_file(path); !shredded) {
        spdlog::warn("[memory] 明文 memory.json 销毁失败: {}", shredded.error().message());
        return false;
    }
    return true;
}

}  // namespace

std::optional<storage::PersistedMemory> parse_persisted_memory(std::string_view text) {
    if (!util::is_valid_utf8(text)) {
        return std::nullopt;
    }
    auto document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object()) {
        return std::nullopt;
    }
    storage::PersistedMemory memory;
    if (auto history = document.find("history"); history != document.end()) {
        if (!history->is_array()) {
            return std::nullopt;
        }
        memory.history.assign(history->begin(), history->end());
    }
    if (auto facts = document.find("facts"); facts != document.end()) {
        if (!facts->is_array()) {
            return std::nullopt;
        }
        for (const auto& fact : *facts) {
            if (!fact.is_string()) {
                return std::nullopt;
            }
            memory.facts.push_back(fact.get<std::string>());
        }
    }
    return memory;
}

std::string legacy_file_fingerprint(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        // Without a digest the marker still tells files of another size apart.
        length = 0;
    }
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += fmt::format("{:02x}", digest[i]);
    }
    return fmt::format("{}:{}", bytes.size(), hex);
}

LegacyImport import_legacy_memory(storage::Store& store, std::string_view persona_id,
                                  const fs::path& data_dir) {
    const fs::path path = data_dir / kLegacyMemoryFileName;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) {
        return LegacyImport::NoFile;
    }
    auto bytes = read_legacy_file(data_dir);
    if (!bytes) {
        spdlog::warn("[memory] 旧 memory.json 读不出来，保留原文件");
        return LegacyImport::Unreadable;
    }
    const std::string fingerprint = legacy_file_fingerprint(*bytes);
    auto already = [&] {
        if (!shred_legacy_file(path)) {
            return LegacyImport::ShredFailed;
        }
        spdlog::info("[memory] 旧 memory.json 早已入库，已销毁残留明文");
        return LegacyImport::ShreddedImported;
    };
    if (store.meta().get_meta(storage::kLegacyImportMetaKey) == fingerprint) {
        return already();
    }
    auto memory = parse_persisted_memory(*bytes);
    if (!memory) {
        spdlog::warn("[memory] 旧 memory.json 不是有效的记忆文件，保留原文件");
        return LegacyImport::Unreadable;
    }
    auto imported =
        store.messages().import_transcript(persona_id, memory->history, memory->facts, fingerprint);
    if (!imported) {
        spdlog::warn("[memory] 旧 memory.json 迁移失败，保留原文件：{}", imported.error().message);
        return LegacyImport::ImportFailed;
    }
    if (*imported == storage::TranscriptImport::AlreadyImported) {
        return already();
    }
    if (!shred_legacy_file(path)) {
        return LegacyImport::ShredFailed;
    }
    spdlog::info("[memory] 旧 memory.json 已入库并销毁明文（历史 {} 条 / 事实 {} 条）",
                 memory->history.size(), memory->facts.size());
    return LegacyImport::Imported;
}

}  // namespace orvane::memory
