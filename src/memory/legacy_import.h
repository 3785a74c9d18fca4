#pragma once
// The one-time move of an old installation's plain "memory.json" (chat
// entries and remembered facts) into the encrypted database, after which
// the plain file is destroyed.
//
// The rows and a marker holding the file's size and SHA-256 are written in
// one transaction; the file is shredded only after that. A start that finds
// the marker matching the file (the shred failed last time) shreds it
// without importing again, so history is never duplicated.
//
// Runs on the set-up thread; takes the Store's lock per Store call.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "storage/records/messages.h"

namespace orvane::storage {
class Store;
}

namespace orvane::memory {

inline constexpr std::string_view kLegacyMemoryFileName = "memory.json";

// The document: an object whose optional "history" is an array of any JSON
// values and whose optional "facts" is an array of texts. None for anything
// else, including text that is not UTF-8.
std::optional<storage::PersistedMemory> parse_persisted_memory(std::string_view text);

// "{size}:{sha256 hex}" of the file's bytes: what the marker holds.
std::string legacy_file_fingerprint(std::string_view bytes);

enum class LegacyImport {
    NoFile,            // nothing to do, nothing logged
    Unreadable,        // left in place, read again at the next start
    ImportFailed,      // nothing written, the file kept for the next start
    Imported,          // rows written (or none were in the file) and the file shredded
    ShreddedImported,  // the marker showed an earlier import: shredded only
    ShredFailed,       // imported (now or earlier), the plain file still there
};

// The set-up step: makes the data directory private (errors ignored),
// imports its "memory.json" for the persona once and destroys it, logging
// the outcome.
LegacyImport import_legacy_memory(storage::Store& store, std::string_view persona_id,
                                  const std::filesystem::path& data_dir);

}  // namespace orvane::memory
