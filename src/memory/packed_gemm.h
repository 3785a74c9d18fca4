#pragma once
// Dense products on weights packed once at load. A weight [K × N] is kept as
// panels of 32 columns, each panel K rows of 32 contiguous floats (the last
// panel padded with zeros), so a product streams it without the per-call
// repacking a general sgemm does. The micro-kernel (AVX-512, AVX2 with FMA,
// or plain) is the caller's choice, normally best_gemm_kernel().
//
// Threading: the functions keep no state; any thread.

#include <cstddef>
#include <vector>

namespace orvane::memory {

inline constexpr std::size_t kGemmPanel = 32;

enum class GemmKernel { Avx512, Avx2, Plain };

bool gemm_kernel_supported(GemmKernel kernel);
// The fastest kernel this CPU runs.
GemmKernel best_gemm_kernel();

// Where W(column, i) of a packed [k × n] weight lies: a panel's columns
// are consecutive floats, its rows kGemmPanel floats apart.
inline std::size_t packed_index(std::size_t k, std::size_t column, std::size_t i) {
    return column / kGemmPanel * kGemmPanel * k + i * kGemmPanel + column % kGemmPanel;
}

// Floats of a packed [k × n] weight.
std::size_t packed_weight_size(std::size_t k, std::size_t n);

// Packs `count` output columns given as rows of k weights each (a dense
// layer's [out × in] layout) into columns first_column.. of a packed
// [k × n] weight; the padding columns are left as they are (zero them).
void pack_weight_rows(const float* rows, std::size_t count, std::size_t k, std::size_t first_column,
                      float* packed);

// A product's input rows, copied once in the order the micro-kernels read
// them, so that the threads sharing out its columns need no copy each.
class PackedRows {
public:
    void pack(GemmKernel kernel, const float* in, std::size_t rows, std::size_t in_stride, std::size_t k);
    std::size_t rows() const { return rows_; }

    // The same in parts that threads may share: lay_out, then pack_block
    // for every block below block_count(), each once.
    void lay_out(GemmKernel kernel, std::size_t rows, std::size_t k);
    std::size_t block_count() const { return blocks_.size(); }
    void pack_block(std::size_t index, const float* in, std::size_t in_stride);

private:
    friend void packed_product(const PackedRows& in, const float* packed, std::size_t n, std::size_t first,
                               std::size_t last, float* out, std::size_t out_stride);
    struct Block {
        std::size_t row, count;  // within the row block
        std::size_t start;       // its first row of all
        std::size_t offset;      // of its values in data_
    };
    struct RowBlock {
        std::size_t row, first_block, block_count;
    };
    GemmKernel kernel_ = GemmKernel::Plain;
    std::size_t rows_ = 0, k_ = 0;
    std::vector<Block> blocks_;
    std::vector<RowBlock> row_blocks_;
    std::vector<float> data_;
};

// out[rows × n] = in · W for the panels [first, last) of the packed W, as below.
void packed_product(const PackedRows& in, const float* packed, std::size_t n, std::size_t first,
                    std::size_t last, float* out, std::size_t out_stride);

// out[rows × n] = in[rows × k] · W for the panels [first, last) of the
// packed W (columns first·32 up to min(n, last·32)); other columns of out
// are not touched.
void packed_product(GemmKernel kernel, const float* in, std::size_t rows, std::size_t in_stride,
                    const float* packed, std::size_t k, std::size_t n, std::size_t first, std::size_t last,
                    float* out, std::size_t out_stride);

}  // namespace orvane::memory
