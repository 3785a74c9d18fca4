#pragma once
// A reader of the zip archives that animation packs come in: the central
// directory as stored (each name with its exact length, NULs included), and
// one entry's data at a time, stored or deflated, checked against its CRC-32
// and size as it streams. Zip64, encryption and other methods are refused.
//
// Threading: a reader is used by one thread at a time; separate readers of
// the same file are independent.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace orvane::sprites {

struct ZipEntry {
    std::string name;  // the stored bytes; may hold a NUL
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    std::uint64_t local_header_offset = 0;

    bool encrypted() const { return (flags & 1U) != 0; }
};

class ZipReader {
public:
    // Reads the archive's directory; the error is the reader's text.
    static util::Result<ZipReader, std::string> open(const std::filesystem::path& path);

    const std::vector<ZipEntry>& entries() const { return entries_; }

    // Streams the entry's data to `sink` in pieces of at most 8,192 bytes; the
    // sink's error ends the read and is passed on. Damage (a bad header, broken
    // deflate data, a wrong CRC or size) is the reader's text.
    using Sink = std::function<util::Result<void, std::string>(std::span<const char>)>;
    util::Result<void, std::string> read(const ZipEntry& entry, const Sink& sink);

private:
    struct FileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, FileCloser> file_;
    std::uint64_t directory_offset_ = 0;
    std::vector<ZipEntry> entries_;
};

}  // namespace orvane::sprites
