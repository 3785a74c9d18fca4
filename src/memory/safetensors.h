#pragma once
// A safetensors file mapped read-only: the JSON header is checked against the
// file (its length, every tensor's offsets inside the data, a size that
// matches dtype and shape), and F32 tensors are views into the mapping.
// Tensors of other types (checkpoints carry integer buffers such as position
// ids) are listed without values; a reader that needs one refuses it.
//
// Threading: immutable after open; any thread may read. Ownership: the file
// owns the mapping; views stay valid while it lives.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orvane::memory {

struct TensorView {
    std::string dtype;
    std::vector<std::size_t> shape;
    std::span<const float> values;  // empty unless dtype is "F32"
};

class SafetensorsFile {
public:
    static util::Result<std::shared_ptr<const SafetensorsFile>, std::string> open(
        const std::filesystem::path& path);

    ~SafetensorsFile();
    SafetensorsFile(const SafetensorsFile&) = delete;
    SafetensorsFile& operator=(const SafetensorsFile&) = delete;

    // The tensor of that name, or none.
    const TensorView* find(std::string_view name) const;
    // Hands back the mapped pages that lie wholly inside `values` (a view
    // into this file): they stay in the page cache, no longer counted to the
    // process, and a later read maps them again.
    void release(std::span<const float> values) const;
    const std::map<std::string, TensorView, std::less<>>& tensors() const { return tensors_; }

private:
    SafetensorsFile() = default;
    void* mapping_ = nullptr;
    std::size_t size_ = 0;
    std::map<std::string, TensorView, std::less<>> tensors_;
};

}  // namespace orvane::memory
