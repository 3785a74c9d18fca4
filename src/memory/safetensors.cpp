#include "memory/safetensors.h"
#include "util/result.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

namespace orvane::memory {

namespace {

// A header larger than this is no model of ours (the format's own limit).
constexpr std::uint64_t kMaxHeaderBytes = 100ull * 1024 * 1024;

// Bytes per element of the types the format defines; 0 for an unknown one.
std::uint64_t element_size(std::string_view dtype) {
    static const std::pair<std::string_view, std::uint64_t> kSizes[] = {
        {"F64", 8}, {"F32", 4}, {"F16", 2}, {"BF16", 2}, {"I64", 8}, {"U64", 8},  {"I32", 4},
        {"U32", 4}, {"I16", 2}, {"U16", 2}, {"I8", 1},   {"U8", 1},  {"BOOL", 1},
    };
    for (const auto& [name, size] : kSizes) {
        if (name == dtype) {
            return size;
        }
    }
    return 0;
}

std::string errno_text(const char* what) {
    return fmt::format("{}: {}", what, std::strerror(errno));
}

}  // namespace

SafetensorsFile::~SafetensorsFile() {
    if (mapping_ != nullptr) {
        munmap(mapping_, size_);
    }
}

void SafetensorsFile::release(std::span<const float> values) const {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(values.data());
    const std::uintptr_t first = (begin + page - 1) / page * page;
    const std::uintptr_t last = (begin + values.size_bytes()) / page * page;
    const auto mapped = reinterpret_cast<std::uintptr_t>(mapping_);
    if (values.empty() || first >= last || first < mapped || last > mapped + size_) {
        return;
    }
    // Only advice: pages still counted cost memory, never correctness.
    (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

const TensorView* SafetensorsFile::find(std::string_view name) const {
    auto it = tensors_.find(name);
    return it == tensors_.end() ? nullptr : &it->second;
}

util::Result<std::shared_ptr<const SafetensorsFile>, std::string> SafetensorsFile::open(
    const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(errno_text("open"));
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        std::string error = errno_text("stat");
        ::close(fd);
        return std::unexpected(error);
    }
    auto file_size = static_cast<std::uint64_t>(info.st_size);
    if (file_size < 8) {
        ::close(fd);
        return std::unexpected(fmt::format("file of {} bytes has no header", file_size));
    }
    void* mapping = mmap(nullptr, file_size, PROT_READ, MAP_PRIVATE, fd, 0);
    std::string map_error = mapping == MAP_FAILED ? errno_text("mmap") : std::string();
    ::close(fd);  // the mapping keeps the file
    if (mapping == MAP_FAILED) {
        return std::unexpected(map_error);
    }
    std::shared_ptr<SafetensorsFile> file(new SafetensorsFile());
    file->mapping_ = mapping;
    file->size_ = file_size;
    const auto* bytes = static_cast<const std::uint8_t*>(mapping);

    std::uint64_t header_size = 0;
    for (int i = 7; i >= 0; --i) {
        header_size = (header_size << 8) | bytes[i];
    }
    if (header_size > kMaxHeaderBytes || header_size > file_size - 8) {
        return std::unexpected(
            fmt::format("header of {} bytes does not fit in a file of {} bytes", header_size, file_size));
    }
    nlohmann::json header;
    try {
        header = nlohmann::json::parse(bytes + 8, bytes + 8 + header_size);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(fmt::format("header: {}", e.what()));
    }
    if (!header.is_object()) {
        return std::unexpected(std::string("header: not an object"));
    }
    const std::uint8_t* data = bytes + 8 + header_size;
    const std::uint64_t data_size = file_size - 8 - header_size;
    for (const auto& [name, entry] : header.items()) {
        if (name == "__metadata__") {
            continue;
        }
        if (!entry.is_object()) {
            return std::unexpected(fmt::format("tensor {:?}: not an object", name));
        }
        auto dtype = entry.find("dtype");
        auto shape = entry.find("shape");
        auto offsets = entry.find("data_offsets");
        if (dtype == entry.end() || !dtype->is_string() || shape == entry.end() || !shape->is_array() ||
            offsets == entry.end() || !offsets->is_array() || offsets->size() != 2 ||
            !(*offsets)[0].is_number_unsigned() || !(*offsets)[1].is_number_unsigned()) {
            return std::unexpected(fmt::format("tensor {:?}: needs dtype, shape and data_offsets", name));
        }
        const std::string type = dtype->get<std::string>();
        const std::uint64_t size = element_size(type);
        if (size == 0) {
            return std::unexpected(fmt::format("tensor {:?}: unknown dtype {:?}", name, type));
        }
        TensorView view;
        view.dtype = type;
        std::uint64_t count = 1;
        for (const auto& dim : *shape) {
            if (!dim.is_number_unsigned()) {
                return std::unexpected(fmt::format("tensor {:?}: bad shape", name));
            }
            auto d = dim.get<std::uint64_t>();
            if (d != 0 && count > std::numeric_limits<std::uint64_t>::max() / 8 / d) {
                return std::unexpected(fmt::format("tensor {:?}: shape too large", name));
            }
            count *= d;
            view.shape.push_back(static_cast<std::size_t>(d));
        }
        auto begin = (*offsets)[0].get<std::uint64_t>();
        auto end = (*offsets)[1].get<std::uint64_t>();
        if (begin > end || end > data_size) {
            return std::unexpected(fmt::format("tensor {:?}: offsets [{}, {}] outside the {} data bytes",
                                               name, begin, end, data_size));
        }
        if (end - begin != count * size) {
            return std::unexpected(
                fmt::format("tensor {:?}: {} bytes for {} values of {}", name, end - begin, count, type));
        }
        if (type != "F32") {
            file->tensors_.emplace(name, std::move(view));
            continue;
        }
        const std::uint8_t* start = data + begin;
        if (reinterpret_cast<std::uintptr_t>(start) % alignof(float) != 0) {
            return std::unexpected(fmt::format("tensor {:?}: data not aligned to 4 bytes", name));
        }
        view.values =
            std::span<const float>(reinterpret_cast<const float*>(start), static_cast<std::size_t>(count));
        file->tensors_.emplace(name, std::move(view));
    }
    return file;
}

}  // namespace orvane::memory
