#pragma once
// Builds zip archives byte by byte for tests, including the damaged and
// hostile ones no archiver makes: names holding a NUL, the encryption flag, a
// bzip2 method, a wrong CRC.
//
//   ZipBuilder zip;
//   zip.add("idle/frame_0001.webp", "RIFF....");
//   zip.add({.name = "../x", .data = "x"});
//   write_file(path, zip.bytes());

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {

struct ZipItem {
    std::string name;
    std::string data;
    bool deflate = false;
    std::uint16_t method_override = 0xFFFF;  // a method the data is not in (bzip2 is 12)
    bool encrypted = false;
    std::optional<std::uint32_t> crc;  // a CRC other than the data's
};

class ZipBuilder {
public:
    ZipBuilder& add(ZipItem item) {
        items_.push_back(std::move(item));
        return *this;
    }
    ZipBuilder& add(std::string name, std::string data) {
        return add(ZipItem{std::move(name), std::move(data)});
    }

    std::string bytes() const {
        std::string out;
        std::string directory;
        for (const ZipItem& item : items_) {
            std::string stored = item.data;
            if (item.deflate) {
                stored = raw_deflate(item.data);
            }
            const std::uint16_t method =
                item.method_override != 0xFFFF ? item.method_override : (item.deflate ? 8 : 0);
            const std::uint32_t crc = item.crc.value_or(static_cast<std::uint32_t>(::crc32(
                0, reinterpret_cast<const Bytef*>(item.data.data()), static_cast<uInt>(item.data.size()))));
            const std::uint16_t flags = item.encrypted ? 1 : 0;
            const auto offset = static_cast<std::uint32_t>(out.size());
            put32(out, 0x04034b50);
            put16(out, 20);
            put16(out, flags);
            put16(out, method);
            put32(out, 0);
            put32(out, crc);
            put32(out, static_cast<std::uint32_t>(stored.size()));
            put32(out, static_cast<std::uint32_t>(item.data.size()));
            put16(out, static_cast<std::uint16_t>(item.name.size()));
            put16(out, 0);
            out += item.name;
            out += stored;

            put32(directory, 0x02014b50);
            put16(directory, 20);
            put16(directory, 20);
            put16(directory, flags);
            put16(directory, method);
            put32(directory, 0);
            put32(directory, crc);
            put32(directory, static_cast<std::uint32_t>(stored.size()));
            put32(directory, static_cast<std::uint32_t>(item.data.size()));
            put16(directory, static_cast<std::uint16_t>(item.name.size()));
            put16(directory, 0);
            put16(directory, 0);
            put16(directory, 0);
            put16(directory, 0);
            put32(directory, 0);
            put32(directory, offset);
            directory += item.name;
        }
        const auto directory_offset = static_cast<std::uint32_t>(out.size());
        out += directory;
        put32(out, 0x06054b50);
        put16(out, 0);
        put16(out, 0);
        put16(out, static_cast<std::uint16_t>(items_.size()));
        put16(out, static_cast<std::uint16_t>(items_.size()));
        put32(out, static_cast<std::uint32_t>(directory.size()));
        put32(out, directory_offset);
        put16(out, 0);
        return out;
    }

    void write(const std::filesystem::path& path) const {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        const std::string data = bytes();
        file.write(data.data(), static_cast<std::streamsize>(data.size()));
    }

private:
    static void put16(std::string& out, std::uint16_t v) {
        out += static_cast<char>(v & 0xFF);
        out += static_cast<char>(v >> 8);
    }
    static void put32(std::string& out, std::uint32_t v) {
        put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
        put16(out, static_cast<std::uint16_t>(v >> 16));
    }
    static std::string raw_deflate(const std::string& data) {
        z_stream stream{};
        deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        stream.avail_in = static_cast<uInt>(data.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        deflate(&stream, Z_FINISH);
        out.resize(stream.total_out);
        deflateEnd(&stream);
        return out;
    }

    std::vector<ZipItem> items_;
};

}  // namespace orvane::test
