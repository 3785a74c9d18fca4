#include "sprites/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace orvane::sprites {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kMaxCommentSize = 0xFFFF;
constexpr std::size_t kBufferSize = 8192;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflate = 8;

std::uint16_t le16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool read_at(std::FILE* file, std::uint64_t offset, void* into, std::size_t count) {
    if (::fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) {
        return false;
    }
    return std::fread(into, 1, count, file) == count;
}

}  // namespace

util::Result<ZipReader, std::string> ZipReader::open(const std::filesystem::path& path) {
    ZipReader reader;
    reader.file_.reset(std::fopen(path.c_str(), "rb"));
    if (!reader.file_) {
        return std::unexpected(std::string(std::strerror(errno)));
    }
    std::FILE* file = reader.file_.get();
    if (::fseeko(file, 0, SEEK_END) != 0) {
        return std::unexpected(std::string(std::strerror(errno)));
    }
    const auto file_size = static_cast<std::uint64_t>(::ftello(file));
    if (file_size < kEndSize) {
        return std::unexpected(std::string("Not a zip archive"));
    }
    // The end record sits within the last 22 bytes plus the longest comment.
    const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, kEndSize + kMaxCommentSize);
    std::vector<unsigned char> tail(tail_size);
    if (!read_at(file, file_size - tail_size, tail.data(), tail.size())) {
        return std::unexpected(std::string("Read error"));
    }
    std::optional<std::size_t> end_at;
    for (std::size_t i = tail.size() - kEndSize + 1; i-- > 0;) {
        if (le32(&tail[i]) == kEndSignature && i + kEndSize + le16(&tail[i + 20]) == tail.size()) {
            end_at = i;
            break;
        }
    }
    if (!end_at) {
        return std::unexpected(std::string("Not a zip archive"));
    }
    const unsigned char* end = &tail[*end_at];
    const std::uint16_t disk = le16(end + 4);
    const std::uint16_t directory_disk = le16(end + 6);
    const std::uint16_t count_here = le16(end + 8);
    const std::uint16_t count = le16(end + 10);
    const std::uint32_t directory_size = le32(end + 12);
    const std::uint32_t directory_offset = le32(end + 16);
    if (count == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF) {
        return std::unexpected(std::string("Zip64 archives are not supported"));
    }
    if (disk != 0 || directory_disk != 0 || count_here != count) {
        return std::unexpected(std::string("Multi-disk zip archives not supported"));
    }
    const std::uint64_t end_offset = file_size - tail_size + *end_at;
    if (std::uint64_t{directory_offset} + directory_size > end_offset) {
        return std::unexpected(std::string("Premature end of file: central directory out of range"));
    }
    std::vector<unsigned char> directory(directory_size);
    if (directory_size > 0 && !read_at(file, directory_offset, directory.data(), directory.size())) {
        return std::unexpected(std::string("Read error"));
    }
    std::size_t at = 0;
    reader.entries_.reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) {
        if (at + kCentralSize > directory.size() || le32(&directory[at]) != kCentralSignature) {
            return std::unexpected(fmt::format("Inconsistent central directory at entry {}", i));
        }
        const unsigned char* record = &directory[at];
        ZipEntry entry;
        entry.flags = le16(record + 8);
        entry.method = le16(record + 10);
        entry.crc32 = le32(record + 16);
        entry.compressed_size = le32(record + 20);
        entry.size = le32(record + 24);
        const std::size_t name_size = le16(record + 28);
        const std::size_t extra_size = le16(record + 30);
        const std::size_t comment_size = le16(record + 32);
        entry.local_header_offset = le32(record + 42);
        if (at + kCentralSize + name_size + extra_size + comment_size > directory.size()) {
            return std::unexpected(fmt::format("Inconsistent central directory at entry {}", i));
        }
        entry.name.assign(reinterpret_cast<const char*>(record + kCentralSize), name_size);
        if (entry.local_header_offset + kLocalSize > directory_offset) {
            return std::unexpected(fmt::format("Entry {} lies outside the archive", i));
        }
        reader.entries_.push_back(std::move(entry));
        at += kCentralSize + name_size + extra_size + comment_size;
    }
    reader.directory_offset_ = directory_offset;
    return reader;
}

util::Result<void, std::string> ZipReader::read(const ZipEntry& entry, const Sink& sink) {
    if (entry.encrypted()) {
        return std::unexpected(std::string("Encryption not supported"));
    }
    if (entry.method != kStored && entry.method != kDeflate) {
        return std::unexpected(fmt::format("Compression method not supported ({})", entry.method));
    }
    std::FILE* file = file_.get();
    std::array<unsigned char, kLocalSize> local{};
    if (!read_at(file, entry.local_header_offset, local.data(), local.size()) ||
        le32(local.data()) != kLocalSignature) {
        return std::unexpected(std::string("Entry header damaged"));
    }
    const std::uint64_t data_offset =
        entry.local_header_offset + kLocalSize + le16(&local[26]) + le16(&local[28]);
    if (data_offset + entry.compressed_size > directory_offset_) {
        return std::unexpected(std::string("Entry data lies outside the archive"));
    }
    if (::fseeko(file, static_cast<off_t>(data_offset), SEEK_SET) != 0) {
        return std::unexpected(std::string(std::strerror(errno)));
    }

    std::array<unsigned char, kBufferSize> in{};
    std::array<unsigned char, kBufferSize> out{};
    uLong crc = ::crc32(0L, Z_NULL, 0);
    std::uint64_t produced = 0;
    std::uint64_t remaining = entry.compressed_size;
    auto deliver = [&](const unsigned char* data, std::size_t size) -> util::Result<void, std::string> {
        crc = ::crc32(crc, data, static_cast<uInt>(size));
        produced += size;
        if (produced > entry.size) {
            return std::unexpected(std::string("Entry is longer than its directory says"));
        }
        return sink(std::span<const char>(reinterpret_cast<const char*>(data), size));
    };
    auto read_some = [&]() -> std::size_t {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, in.size()));
        const std::size_t got = want == 0 ? 0 : std::fread(in.data(), 1, want, file);
        remaining -= got;
        return got;
    };

    if (entry.method == kStored) {
        while (remaining > 0) {
            const std::size_t got = read_some();
            if (got == 0) {
                return std::unexpected(std::string("Premature end of file"));
            }
            ORVANE_TRY(delivered, deliver(in.data(), got));
        }
    } else {
        z_stream stream{};
        if (::inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
            return std::unexpected(std::string("Zlib initialisation failed"));
        }
        struct End {
            z_stream* s;
            ~End() { ::inflateEnd(s); }
        } end_stream{&stream};
        int status = Z_OK;
        while (status != Z_STREAM_END) {
            if (stream.avail_in == 0) {
                const std::size_t got = read_some();
                if (got == 0) {
                    return std::unexpected(std::string("Premature end of compressed data"));
                }
                stream.next_in = in.data();
                stream.avail_in = static_cast<uInt>(got);
            }
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            status = ::inflate(&stream, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END) {
                return std::unexpected(
                    fmt::format("Compressed data invalid ({})", stream.msg ? stream.msg : "zlib"));
            }
            const std::size_t size = out.size() - stream.avail_out;
            if (size > 0) {
                ORVANE_TRY(delivered, deliver(out.data(), size));
            }
        }
    }
    if (produced != entry.size) {
        return std::unexpected(std::string("Entry is shorter than its directory says"));
    }
    if (crc != entry.crc32) {
        return std::unexpected(std::string("CRC error"));
    }
    return {};
}

}  // namespace orvane::sprites
