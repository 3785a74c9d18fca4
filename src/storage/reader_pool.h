#pragma once
// Read-only connections of the Store's own for the long scans that build
// retrieval's copy of a persona's facts. SQLCipher decrypts and checks every
// page on the thread that reads it, and that is nearly all such a scan
// costs, so a scan split over several connections takes a part of the time.
//
// The readers are keyed with the key SQLCipher derives from the device key
// (the same derivation, done once on a thread of the pool's own right after
// the open), so opening one costs no derivation and the file is untouched.
// A reader that cannot be opened, or a derived key the file refuses, leaves
// the pool unavailable: callers then read on the Store's connection.
//
// Threading: any thread; several scans may run at once, each on readers of
// its own. The destructor waits for the derivation and closes the readers.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "storage/db_error.h"
#include "storage/dbkey.h"
#include "storage/sql.h"

namespace orvane::storage {

class ReaderPool {
public:
    // Readers a scan uses at most.
    static constexpr std::size_t kMaxReaders = 4;

    ReaderPool(std::filesystem::path db_path, std::span<const std::uint8_t, kDbKeyLength> key);
    ~ReaderPool();
    ReaderPool(const ReaderPool&) = delete;
    ReaderPool& operator=(const ReaderPool&) = delete;

    // Runs read(connection, part) for every part in [0, parts), each on a
    // reader of its own, all at once (parts beyond one on joined threads);
    // the first error of a part, or an error when the readers are
    // unavailable (nothing was read then).
    DbResult<void> scan(std::size_t parts,
                        const std::function<DbResult<void>(sql::Connection&, std::size_t)>& read);

    // How many parts a scan is worth splitting into on this machine.
    static std::size_t parts_for_this_machine();

private:
    DbResult<std::unique_ptr<sql::Connection>> take_reader();
    void give_back(std::unique_ptr<sql::Connection> reader);

    const std::filesystem::path db_path_;
    std::mutex mutex_;                     // guards everything below
    std::optional<std::string> key_spec_;  // "x'…'" once derived; cleared when refused
    bool refused_ = false;
    std::condition_variable derived_;  // key_spec_ set or refused_
    std::vector<std::unique_ptr<sql::Connection>> idle_;
    std::thread derivation_;  // joined by the destructor; writes key_spec_ under mutex_
};

}  // namespace orvane::storage
