#include "memory/bert.h"
#include "memory/packed_gemm.h"
#include "util/huge_pages.h"
#include "util/result.h"

#include <cblas.h>
#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <thread>

namespace orvane::memory {

namespace {

// The element-wise kernels are compiled twice, for AVX2 with FMA and for the
// baseline, and picked at load time by the CPU.
#define ORVANE_KERNEL __attribute__((target_clones("arch=x86-64-v3", "default"), optimize("O3")))

// Eight floats at a time through GCC's vector extension: AVX registers in
// the AVX2 clone of a kernel, SSE pairs in the baseline one.
// The helpers are internal and always inlined, so the ABI note on passing
// 32-byte vectors does not apply to them.
#pragma GCC diagnostic ignored "-Wpsabi"
using F8 = float __attribute__((vector_size(32)));
using I8 = std::int32_t __attribute__((vector_size(32)));

__attribute__((always_inline)) inline F8 load8(const float* p) {
    F8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

__attribute__((always_inline)) inline void store8(float* p, F8 v) {
    std::memcpy(p, &v, sizeof v);
}

__attribute__((always_inline)) inline F8 splat(float x) {
    return F8{x, x, x, x, x, x, x, x};
}

__attribute__((always_inline)) inline float sum8(F8 v) {
    return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7]));
}

__attribute__((always_inline)) inline float max8(F8 v) {
    float top = v[0];
    for (int i = 1; i < 8; ++i) {
        top = v[i] > top ? v[i] : top;
    }
    return top;
}

// exp for x <= 0 (softmax after subtracting the row maximum): Cody-Waite
// reduction and the Cephes polynomial; 0 below the smallest normal result.
template <class V, class I>
__attribute__((always_inline)) inline V exp_nonpositive(V x, V zero) {
    const V low = zero - 87.0f;
    const V clamped = x < low ? low : x;
    const I n = __builtin_convertvector(clamped * 1.44269504088896341f + 128.5f, I) - 128;  // rounded
    const V nf = __builtin_convertvector(n, V);
    V r = clamped - nf * 0.693359375f;
    r = r + nf * 2.12194440e-4f;
    V p = zero + 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    const V y = p * r * r + r + 1.0f;
    const I bits = (n + 127) << 23;
    V scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return x < low ? zero : y * scale;
}

// erf as the rational approximation on [-4, 4] that Eigen uses for floats
// (outside it erf is ±1 in single precision).
template <class V>
__attribute__((always_inline)) inline V erf_approx(V a, V zero) {
    const V lo = zero - 4.0f;
    const V hi = zero + 4.0f;
    const V clamped = a < lo ? lo : a;
    const V x = clamped > hi ? hi : clamped;
    const V x2 = x * x;
    V p = zero + -2.72614225801306e-10f;
    p = p * x2 + 2.77068142495902e-08f;
    p = p * x2 + -2.10102402082508e-06f;
    p = p * x2 + -5.69250639462346e-05f;
    p = p * x2 + -7.34990630326855e-04f;
    p = p * x2 + -2.95459980854025e-03f;
    p = p * x2 + -1.60960333262415e-02f;
    p = p * x;
    V q = zero + -1.45660718464996e-05f;
    q = q * x2 + -2.13374055278905e-04f;
    q = q * x2 + -1.68282697438203e-03f;
    q = q * x2 + -7.37332916720468e-03f;
    q = q * x2 + -1.42647390514189e-02f;
    return p / q;
}

using F1 = float __attribute__((vector_size(4)));
using I1 = std::int32_t __attribute__((vector_size(4)));

float exp_nonpositive(float x) {
    return exp_nonpositive<F1, I1>(F1{x}, F1{0.0f})[0];
}

float erf_float(float x) {
    return erf_approx<F1>(F1{x}, F1{0.0f})[0];
}

ORVANE_KERNEL void add_bias_rows(float* __restrict data, std::size_t rows, std::size_t stride,
                                 const float* __restrict bias, std::size_t width) {
    for (std::size_t r = 0; r < rows; ++r) {
        float* row = data + r * stride;
        for (std::size_t i = 0; i < width; ++i) {
            row[i] += bias[i];
        }
    }
}

// x = 0.5·x·(1 + erf(x/√2)) after adding the bias, on `width` columns of
// rows `stride` apart.
ORVANE_KERNEL void bias_gelu_rows(float* __restrict data, std::size_t rows, std::size_t stride,
                                  const float* __restrict bias, std::size_t width) {
    const F8 zero = splat(0.0f);
    for (std::size_t r = 0; r < rows; ++r) {
        float* row = data + r * stride;
        std::size_t i = 0;
        for (; i + 8 <= width; i += 8) {
            const F8 v = load8(row + i) + load8(bias + i);
            store8(row + i, 0.5f * v * (1.0f + erf_approx(v * 0.70710678118654752f, zero)));
        }
        for (; i < width; ++i) {
            const float v = row[i] + bias[i];
            row[i] = 0.5f * v * (1.0f + erf_float(v * 0.70710678118654752f));
        }
    }
}

// x = LayerNorm(x + y + bias) row by row; y and bias may be null. The sums
// run in eight lanes: a single running sum would wait on each add.
ORVANE_KERNEL void residual_layer_norm_rows(float* __restrict x, const float* __restrict y,
                                            const float* __restrict bias, const float* __restrict gamma,
                                            const float* __restrict beta, std::size_t rows, std::size_t width,
                                            float eps) {
    const std::size_t wide = width / 8 * 8;
    for (std::size_t r = 0; r < rows; ++r) {
        float* row = x + r * width;
        if (y != nullptr) {
            const float* add = y + r * width;
            for (std::size_t i = 0; i < width; ++i) {
                row[i] += add[i] + bias[i];
            }
        }
        F8 sum8v = splat(0.0f);
        for (std::size_t i = 0; i < wide; i += 8) {
            sum8v += load8(row + i);
        }
        float sum = sum8(sum8v);
        for (std::size_t i = wide; i < width; ++i) {
            sum += row[i];
        }
        const float mean = sum / static_cast<float>(width);
        F8 squares8 = splat(0.0f);
        for (std::size_t i = 0; i < wide; i += 8) {
            const F8 d = load8(row + i) - mean;
            squares8 += d * d;
        }
        float squares = sum8(squares8);
        for (std::size_t i = wide; i < width; ++i) {
            const float d = row[i] - mean;
            squares += d * d;
        }
        const float inv = 1.0f / std::sqrt(squares / static_cast<float>(width) + eps);
        for (std::size_t i = 0; i < width; ++i) {
            row[i] = (row[i] - mean) * inv * gamma[i] + beta[i];
        }
    }
}

// Softmax of each row after adding the key mask's offsets.
ORVANE_KERNEL void masked_softmax_rows(float* __restrict scores, std::size_t rows, std::size_t width,
                                       const float* __restrict mask_add) {
    const F8 zero = splat(0.0f);
    const std::size_t wide = width / 8 * 8;
    for (std::size_t r = 0; r < rows; ++r) {
        float* row = scores + r * width;
        F8 top8 = splat(-std::numeric_limits<float>::infinity());
        for (std::size_t i = 0; i < wide; i += 8) {
            const F8 v = load8(row + i) + load8(mask_add + i);
            store8(row + i, v);
            top8 = v > top8 ? v : top8;
        }
        float top = max8(top8);
        for (std::size_t i = wide; i < width; ++i) {
            row[i] += mask_add[i];
            top = row[i] > top ? row[i] : top;
        }
        F8 sum8v = zero;
        for (std::size_t i = 0; i < wide; i += 8) {
            const F8 e = exp_nonpositive<F8, I8>(load8(row + i) - top, zero);
            store8(row + i, e);
            sum8v += e;
        }
        float sum = sum8(sum8v);
        for (std::size_t i = wide; i < width; ++i) {
            row[i] = exp_nonpositive(row[i] - top);
            sum += row[i];
        }
        const float inv = 1.0f / sum;
        for (std::size_t i = 0; i < width; ++i) {
            row[i] *= inv;
        }
    }
}

// One head's attention over a short text, where a BLAS call costs more than
// its arithmetic: scores[i·length + j] = scale · q_i·k_j, and after the
// softmax out_i = Σ_j scores[i·length + j] · v_j; the rows of q, k, v lie
// `stride` apart, those of out `out_stride`. Four keys at a time, each with
// its own sums: one running sum would wait on each add.
ORVANE_KERNEL void short_head_scores(const float* __restrict q, const float* __restrict k, std::size_t stride,
                                     std::size_t queries, std::size_t length, std::size_t width, float scale,
                                     float* __restrict scores) {
    const std::size_t wide = width / 8 * 8;
    for (std::size_t i = 0; i < queries; ++i) {
        const float* qi = q + i * stride;
        float* out = scores + i * length;
        std::size_t j = 0;
        for (; j + 4 <= length; j += 4) {
            const float* k0 = k + j * stride;
            F8 a0 = splat(0.0f), a1 = a0, a2 = a0, a3 = a0;
            for (std::size_t d = 0; d < wide; d += 8) {
                const F8 x = load8(qi + d);
                a0 += x * load8(k0 + d);
                a1 += x * load8(k0 + stride + d);
                a2 += x * load8(k0 + 2 * stride + d);
                a3 += x * load8(k0 + 3 * stride + d);
            }
            float dots[4] = {sum8(a0), sum8(a1), sum8(a2), sum8(a3)};
            for (std::size_t d = wide; d < width; ++d) {
                for (std::size_t u = 0; u < 4; ++u) {
                    dots[u] += qi[d] * k0[u * stride + d];
                }
            }
            for (std::size_t u = 0; u < 4; ++u) {
                out[j + u] = scale * dots[u];
            }
        }
        for (; j < length; ++j) {
            const float* kj = k + j * stride;
            F8 acc = splat(0.0f);
            for (std::size_t d = 0; d < wide; d += 8) {
                acc += load8(qi + d) * load8(kj + d);
            }
            float dot = sum8(acc);
            for (std::size_t d = wide; d < width; ++d) {
                dot += qi[d] * kj[d];
            }
            out[j] = scale * dot;
        }
    }
}

// The context a slice of at most kContextSlice columns at a time, its sums
// held in registers across the keys instead of stored and loaded for each.
constexpr std::size_t kContextSlice = 64;

ORVANE_KERNEL void short_head_context(const float* __restrict scores, std::size_t queries, std::size_t length,
                                      const float* __restrict v, std::size_t stride, std::size_t width,
                                      float* __restrict out, std::size_t out_stride) {
    constexpr std::size_t kVectors = kContextSlice / 8;
    for (std::size_t i = 0; i < queries; ++i) {
        float* row = out + i * out_stride;
        const float* weights = scores + i * length;
        std::size_t d0 = 0;
        for (; d0 + kContextSlice <= width; d0 += kContextSlice) {
            F8 acc[kVectors];
            for (std::size_t u = 0; u < kVectors; ++u) {
                acc[u] = splat(0.0f);
            }
            for (std::size_t j = 0; j < length; ++j) {
                const F8 weight = splat(weights[j]);
                const float* vj = v + j * stride + d0;
                for (std::size_t u = 0; u < kVectors; ++u) {
                    acc[u] += weight * load8(vj + 8 * u);
                }
            }
            for (std::size_t u = 0; u < kVectors; ++u) {
                store8(row + d0 + 8 * u, acc[u]);
            }
        }
        for (std::size_t d = d0; d < width; ++d) {
            float sum = 0.0f;
            for (std::size_t j = 0; j < length; ++j) {
                sum += weights[j] * v[j * stride + d];
            }
            row[d] = sum;
        }
    }
}

// Dot products with the columns first.. first + count of a packed [k × n]
// weight (its layout in packed_gemm.h): u[i] = Σ_c w[c] · W(first + c, i).
ORVANE_KERNEL void packed_columns_dot(const float* __restrict packed, std::size_t k, std::size_t first,
                                      std::size_t count, const float* __restrict w, float* __restrict u) {
    for (std::size_t i = 0; i < k; ++i) {
        // One sum over all the columns' panels: a reduction per panel cost more.
        F8 sums = splat(0.0f);
        float rest = 0.0f;
        for (std::size_t c = 0; c < count;) {
            const std::size_t column = first + c;
            const std::size_t run = std::min(kGemmPanel - column % kGemmPanel, count - c);
            const float* row = packed + packed_index(k, column, i);
            std::size_t j = 0;
            for (; j + 8 <= run; j += 8) {
                sums += load8(w + c + j) * load8(row + j);
            }
            for (; j < run; ++j) {
                rest += w[c + j] * row[j];
            }
            c += run;
        }
        u[i] = sum8(sums) + rest;
    }
}

// The product with those columns: out[c] = Σ_i x[i] · W(first + c, i).
ORVANE_KERNEL void packed_columns_product(const float* __restrict packed, std::size_t k, std::size_t first,
                                          std::size_t count, const float* __restrict x,
                                          float* __restrict out) {
    for (std::size_t c = 0; c < count;) {
        const std::size_t column = first + c;
        const std::size_t run = std::min(kGemmPanel - column % kGemmPanel, count - c);
        const float* panel = packed + packed_index(k, column, 0);
        float* sums = out + c;
        std::fill(sums, sums + run, 0.0f);
        for (std::size_t i = 0; i < k; ++i) {
            const float* row = panel + i * kGemmPanel;
            const float xi = x[i];
            for (std::size_t j = 0; j < run; ++j) {
                sums[j] += xi * row[j];
            }
        }
        c += run;
    }
}

// The encoder's own workers: a product is split into column blocks, one
// single-threaded BLAS call each, so that short texts (a few rows) keep every
// thread busy, which BLAS's own threading does not do for so few rows. One
// forward pass uses the pool at a time; another one running meanwhile does
// its work on its own thread.
//
// A job is handed over without a lock: workers spinning within a pass see
// its generation and join it at once, instead of queueing one by one on a
// mutex (each such hand-over cost a sleep and a wake-up of its own). The
// caller closes the job before waiting for those that joined; a worker
// joins only a job still open after it counted itself in, so neither misses
// the other.
class WorkPool {
public:
    ~WorkPool() { resize(1); }

    // `threads` counts the calling thread.
    void resize(std::size_t threads) {
        std::lock_guard busy(run_mutex_);
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            generation_.fetch_add(1);
        }
        wake_.notify_all();
        for (std::thread& worker : workers_) {
            worker.join();
        }
        workers_.clear();
        stopping_ = false;
        for (std::size_t i = 1; i < threads; ++i) {
            // The generation is read here, not by the new thread: one that
            // starts late would otherwise take a later stop for its start
            // and never see it.
            workers_.emplace_back([this, seen = generation_.load()] { work(seen); });
        }
    }

    std::size_t threads() const { return workers_.size() + 1; }

    // A call of several steps on the pool begins or ends (they nest). The
    // first one wakes the sleeping workers to wait for its steps spinning:
    // a sleeping thread takes long to wake, longest on an idle machine, and
    // the first product would have run without them meanwhile.
    void begin_pass() {
        if (passes_.fetch_add(1) == 0 && sleepers_.load(std::memory_order_seq_cst) > 0) {
            // A job being handed out wakes them anyway; this one is no job.
            std::unique_lock busy(run_mutex_, std::try_to_lock);
            if (busy) {
                {
                    std::lock_guard lock(mutex_);
                    generation_.fetch_add(1, std::memory_order_seq_cst);
                }
                wake_.notify_all();
            }
        }
    }
    void end_pass() { passes_.fetch_sub(1); }

    // Runs task(i) for every i below count, on the pool and this thread
    // (on this thread alone when `in_parallel` is false).
    template <class Task>
    void run(std::size_t count, const Task& task) {
        run(count, true, task);
    }
    template <class Task>
    void run(std::size_t count, bool in_parallel, const Task& task) {
        std::unique_lock busy(run_mutex_, std::defer_lock);
        if (in_parallel && count >= 2 && !workers_.empty()) {
            busy.try_lock();
        }
        if (!busy) {
            for (std::size_t i = 0; i < count; ++i) {
                task(i);
            }
            return;
        }
        const std::function<void(std::size_t)> job = [&task](std::size_t i) { task(i); };
        job_ = &job;
        count_ = count;
        next_.store(0, std::memory_order_relaxed);
        const std::uint64_t generation = generation_.load(std::memory_order_relaxed) + 1;
        open_.store(generation, std::memory_order_relaxed);
        generation_.store(generation, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) > 0) {
            // Taking the lock orders this wake-up after a sleeper's last look.
            { std::lock_guard lock(mutex_); }
            wake_.notify_all();
        }
        drain(job, count);
        open_.store(0, std::memory_order_seq_cst);
        // The workers that joined in finish about when this thread does:
        // within a pass it waits for them spinning, since a sleep and a
        // wake-up cost as much as a small product.
        if (passes_.load(std::memory_order_relaxed) > 0) {
            spin_until([this] { return joined_.load(std::memory_order_acquire) == 0; });
        }
        if (joined_.load(std::memory_order_acquire) != 0) {
            std::unique_lock lock(mutex_);
            done_.wait(lock, [this] { return joined_.load(std::memory_order_acquire) == 0; });
        }
    }

private:
    void drain(const std::function<void(std::size_t)>& job, std::size_t count) {
        for (std::size_t i = next_.fetch_add(1); i < count; i = next_.fetch_add(1)) {
            job(i);
        }
    }

    // Spins until `ready` holds or kSpinTime has passed.
    template <class Ready>
    static bool spin_until(const Ready& ready) {
        const auto until = std::chrono::steady_clock::now() + kSpinTime;
        for (;;) {
            for (int i = 0; i < 64; ++i) {
                if (ready()) {
                    return true;
                }
                __builtin_ia32_pause();
            }
            if (std::chrono::steady_clock::now() >= until) {
                return false;
            }
        }
    }

    void work(std::uint64_t seen) {
        for (;;) {
            // Within a forward pass its products follow each other closely:
            // spin briefly then. Between passes a worker only sleeps.
            const auto started = [&] { return generation_.load(std::memory_order_seq_cst) != seen; };
            if (!(passes_.load(std::memory_order_relaxed) > 0 &&
                  spin_until([&] { return passes_.load(std::memory_order_relaxed) == 0 || started(); }) &&
                  started())) {
                std::unique_lock lock(mutex_);
                sleepers_.fetch_add(1, std::memory_order_seq_cst);
                wake_.wait(lock, started);
                sleepers_.fetch_sub(1, std::memory_order_relaxed);
            }
            seen = generation_.load(std::memory_order_acquire);
            if (stopping_.load(std::memory_order_relaxed)) {
                return;
            }
            joined_.fetch_add(1, std::memory_order_seq_cst);
            if (open_.load(std::memory_order_seq_cst) == seen) {
                drain(*job_, count_);
            }
            if (joined_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                // The caller may be asleep waiting for the last one out.
                { std::lock_guard lock(mutex_); }
                done_.notify_one();
            }
        }
    }

    // How long a worker waits spinning for the next product of a pass, and
    // the caller for the workers' share of one, before sleeping: longer than
    // the steps between the products, far shorter than a pass.
    static constexpr std::chrono::microseconds kSpinTime{500};

    std::mutex run_mutex_;  // one job at a time; held by run() and resize()
    std::mutex mutex_;      // orders the sleeps and wake-ups
    std::condition_variable wake_;
    std::condition_variable done_;
    std::vector<std::thread> workers_;
    const std::function<void(std::size_t)>* job_ = nullptr;
    std::size_t count_ = 0;
    std::atomic<std::size_t> joined_{0};    // workers that may be running the job
    std::atomic<std::size_t> sleepers_{0};  // workers asleep or about to be
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::uint64_t> open_{0};  // the generation of the job still open, else 0
    std::atomic<std::size_t> next_{0};
    std::atomic<int> passes_{0};  // forward passes under way
};

// What a product reads of a dense layer (BertEncoder::Linear's fields).
struct BertLinearView {
    const float* weight;
    const float* bias;
    std::size_t in;
    std::size_t out;
    std::array<const float*, 3> parts;
    std::size_t part_count;
};

// Multiply-adds below which a piece of work is not handed to another thread:
// waking one costs more than it saves.
constexpr std::size_t kMinParallelWork = 1 << 20;

WorkPool& work_pool() {
    static WorkPool pool;
    return pool;
}

// Rows from which a block of a product runs in OpenBLAS on the file's
// weights, where OpenBLAS's kernel is as wide as ours: its per-call packing
// is then spread over enough rows, and its kernel was the faster one for
// such blocks on Intel's AVX-512. A 256-token text ran faster on our own
// (measured pass by pass in one process, bench/embedding_bench). Where
// OpenBLAS runs narrower vectors than ours (it takes AMD's Zen 4 and 5 for
// Haswell), ours is the faster at every size: 1.6x at 512 and 2,048 rows.
std::size_t blas_rows() {
    static const std::size_t rows = [] {
        constexpr std::size_t kBlasRows = 512;
        if (best_gemm_kernel() != GemmKernel::Avx512) {
            return kBlasRows;
        }
        const char* core = openblas_get_corename();
        for (const char* wide : {"SkylakeX", "Cooperlake", "SapphireRapids"}) {
            if (core != nullptr && ::strcasecmp(core, wide) == 0) {
                return kBlasRows;
            }
        }
        return std::numeric_limits<std::size_t>::max();
    }();
    return rows;
}
// Rows below which a product is not split by rows: each part would stream
// every weight for too few rows.
constexpr std::size_t kRowsPerPart = 64;
// Column blocks per thread when a product of few rows is split by columns.
constexpr std::size_t kBlocksPerThread = 3;
constexpr std::size_t kStreamRows = 16;
// Tokens up to which a text's attention runs in our own loops, not BLAS.
constexpr std::size_t kShortText = 32;

// What a product's block does to its own output once computed: each
// worker finishes its block while it is still in its cache, and the pass
// needs no separate step (and barrier) for it.
enum class Epilogue { None, Bias, BiasGelu };

// out[rows × N] = in[rows × K] · W, in blocks of rows and column panels over
// the pool, then the epilogue on each block. Many rows are split by rows
// first, so that no worker copies the rows or the weights another one
// copies too.
void linear(const float* in, std::size_t rows, std::size_t in_stride, const BertLinearView& layer, float* out,
            std::size_t out_stride, Epilogue epilogue = Epilogue::None) {
    static const GemmKernel kernel = best_gemm_kernel();
    WorkPool& pool = work_pool();
    const std::size_t k = layer.in;
    const std::size_t n = layer.out;
    const std::size_t panels = (n + kGemmPanel - 1) / kGemmPanel;
    // A product of few rows still streams all its weights from memory, which
    // costs about what kStreamRows rows of multiply-adds do.
    const std::size_t worth =
        std::max<std::size_t>(1, std::max(rows, kStreamRows) * n * k / kMinParallelWork);
    const std::size_t parts =
        std::min({pool.threads(), panels * std::max<std::size_t>(1, rows / kRowsPerPart), worth});
    const std::size_t row_parts = std::clamp<std::size_t>(rows / kRowsPerPart, 1, parts);
    const std::size_t column_parts = parts / row_parts;
    const std::size_t each = n / layer.part_count;
    const auto finish = [&](float* block_out, std::size_t count, std::size_t from, std::size_t to) {
        switch (epilogue) {
            case Epilogue::None:
                break;
            case Epilogue::Bias:
                add_bias_rows(block_out + from, count, out_stride, layer.bias + from, to - from);
                break;
            case Epilogue::BiasGelu:
                bias_gelu_rows(block_out + from, count, out_stride, layer.bias + from, to - from);
                break;
        }
    };
    if (row_parts == 1 && rows < blas_rows()) {
        // The rows are copied once for every column block, and the columns
        // are cut finer than the threads: one that starts late or is held
        // up by another program leaves its blocks to those running.
        thread_local PackedRows mine;
        // Named here: the workers' lambda would see their own thread's copy.
        PackedRows& packed_in = mine;
        mine.lay_out(kernel, rows, k);
        // Shared out too: the rows were mostly written on the other threads,
        // and one thread alone fetching them all from there held up the
        // product.
        pool.run(mine.block_count(), column_parts > 1,
                 [&](std::size_t block) { packed_in.pack_block(block, in, in_stride); });
        const std::size_t blocks = column_parts == 1 ? 1 : column_parts * kBlocksPerThread;
        const std::size_t per_unit = (panels + blocks - 1) / blocks;
        const std::size_t units = (panels + per_unit - 1) / per_unit;
        pool.run(units, [&](std::size_t unit) {
            const std::size_t first = unit * per_unit;
            const std::size_t last = std::min(panels, first + per_unit);
            packed_product(packed_in, layer.weight, n, first, last, out, out_stride);
            finish(out, rows, first * kGemmPanel, std::min(n, last * kGemmPanel));
        });
        return;
    }
    const std::size_t rows_per = (rows + row_parts - 1) / row_parts;
    const std::size_t panels_per = (panels + column_parts - 1) / column_parts;
    pool.run(row_parts * column_parts, [&](std::size_t unit) {
        const std::size_t first_row = unit / column_parts * rows_per;
        const std::size_t first = unit % column_parts * panels_per;
        if (first_row >= rows || first >= panels) {
            return;
        }
        const std::size_t count = std::min(rows_per, rows - first_row);
        const std::size_t last = std::min(panels, first + panels_per);
        const float* block_in = in + first_row * in_stride;
        float* block_out = out + first_row * out_stride;
        const std::size_t from = first * kGemmPanel;
        const std::size_t to = std::min(n, last * kGemmPanel);
        if (count < blas_rows()) {
            packed_product(kernel, block_in, count, in_stride, layer.weight, k, n, first, last, block_out,
                           out_stride);
        } else {
            // The columns of the block, part by part of the file's weights.
            for (std::size_t index = 0; index < layer.part_count; ++index) {
                const std::size_t begin = std::max(from, index * each);
                const std::size_t end = std::min(to, (index + 1) * each);
                if (begin >= end) {
                    continue;
                }
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(count),
                            static_cast<int>(end - begin), static_cast<int>(k), 1.0f, block_in,
                            static_cast<int>(in_stride), layer.parts[index] + (begin - index * each) * k,
                            static_cast<int>(k), 0.0f, block_out + begin, static_cast<int>(out_stride));
            }
        }
        finish(block_out, count, from, to);
    });
}

// Work that pays for handing it out within a pass, where the workers wait
// awake between the products: about a tenth of a millisecond (the heads of
// a 16-token text, measured).
constexpr std::size_t kMinPassWork = kMinParallelWork / 16;

// Runs task(first, count) over blocks of rows on the pool, split only as
// far as `work_per_row` pays for waking the workers.
template <class Task>
void split_rows(std::size_t rows, std::size_t work_per_row, const Task& task) {
    WorkPool& pool = work_pool();
    const std::size_t parts =
        std::min({pool.threads(), rows, std::max<std::size_t>(1, rows * work_per_row / kMinParallelWork)});
    const std::size_t per_part = (rows + parts - 1) / parts;
    pool.run(parts, [&](std::size_t part) {
        const std::size_t first = part * per_part;
        if (first < rows) {
            task(first, std::min(per_part, rows - first));
        }
    });
}

struct Scratch {
    std::vector<float> hidden;     // T × H
    std::vector<float> qkv;        // T × 3H
    std::vector<float> context;    // T × H
    std::vector<float> projected;  // T × H
    std::vector<float> inner;      // T × I
    std::vector<float> scores;     // L × L
    std::vector<float> mask_add;   // T
    std::vector<float> first;      // batch × H: the first positions in the last layer
    std::vector<float> keyed;      // H: a head's query through its key weights
    std::vector<float> mixed;      // H: a head's weighted sum of the positions

    static void fit(std::vector<float>& buffer, std::size_t size) {
        if (buffer.size() < size) {
            buffer.resize(size);
        }
    }
};

Scratch& thread_scratch() {
    thread_local Scratch scratch;
    return scratch;
}

constexpr std::size_t kLineFloats = 16;  // one cache line
// The packed weights of all layers in one zeroed block: a pass streams
// every weight from memory (on 2 MiB pages it ran ≈ 12 % faster, measured).
std::shared_ptr<float[]> weight_arena(std::size_t floats) {
    return std::shared_ptr<float[]>(static_cast<float*>(util::allocate_large(floats * sizeof(float))),
                                    [](float* p) { std::free(p); });
}

template <class T>
util::Result<T, std::string> config_field(const nlohmann::json& root, const char* name,
                                          std::optional<T> fallback) {
    auto it = root.find(name);
    if (it == root.end() || it->is_null()) {
        if (fallback) {
            return *fallback;
        }
        return std::unexpected(fmt::format("missing \"{}\"", name));
    }
    try {
        return it->get<T>();
    } catch (const nlohmann::json::exception&) {
        return std::unexpected(fmt::format("\"{}\" has the wrong type", name));
    }
}

// One head of the last layer's attention at the first position of a text,
// from the head's query q and the positions' inputs x (length × h): there
// q·k_j = (W_kᵀq)·x_j + q·b_k, whose last term the softmax drops, and
// Σ_j p_j·v_j = W_v·(Σ_j p_j·x_j) + b_v, as the p_j add up to 1. The key and
// value products over every position are spared so.
void first_position_head(const float* packed_qkv, const float* qkv_bias, std::size_t head,
                         std::size_t head_size, const float* q, const float* x, std::size_t length,
                         std::size_t h, float scale, const float* mask_add, float* out) {
    Scratch& mine = thread_scratch();
    Scratch::fit(mine.keyed, h);
    Scratch::fit(mine.mixed, h);
    Scratch::fit(mine.scores, length);
    float* keyed = mine.keyed.data();
    float* mixed = mine.mixed.data();
    float* scores = mine.scores.data();
    const std::size_t key_column = h + head * head_size;
    const std::size_t value_column = 2 * h + head * head_size;
    packed_columns_dot(packed_qkv, h, key_column, head_size, q, keyed);
    cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(length), static_cast<int>(h), scale, x,
                static_cast<int>(h), keyed, 1, 0.0f, scores, 1);
    masked_softmax_rows(scores, 1, length, mask_add);
    cblas_sgemv(CblasRowMajor, CblasTrans, static_cast<int>(length), static_cast<int>(h), 1.0f, x,
                static_cast<int>(h), scores, 1, 0.0f, mixed, 1);
    packed_columns_product(packed_qkv, h, value_column, head_size, mixed, out);
    add_bias_rows(out, 1, head_size, qkv_bias + value_column, head_size);
}

}  // namespace

void set_encoder_threads(int threads) {
    // The pool splits the products; each BLAS call stays on its own thread.
    openblas_set_num_threads(1);
    work_pool().resize(static_cast<std::size_t>(std::max(threads, 1)));
}

void run_on_encoder_threads(std::size_t count, const std::function<void(std::size_t)>& task) {
    work_pool().run(count, task);
}

EncoderThreadsCall::EncoderThreadsCall() {
    work_pool().begin_pass();
}

EncoderThreadsCall::~EncoderThreadsCall() {
    work_pool().end_pass();
}

util::Result<BertConfig, std::string> BertConfig::from_json(std::string_view text) {
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (!root.is_object()) {
        return std::unexpected(std::string("not an object"));
    }
    BertConfig config;
    struct SizeField {
        const char* name;
        std::size_t* target;
        std::optional<std::size_t> fallback;
    };
    const SizeField sizes[] = {
        {"hidden_size", &config.hidden_size, std::nullopt},
        {"num_hidden_layers", &config.num_hidden_layers, std::nullopt},
        {"num_attention_heads", &config.num_attention_heads, std::nullopt},
        {"intermediate_size", &config.intermediate_size, std::nullopt},
        {"max_position_embeddings", &config.max_position_embeddings, std::nullopt},
        {"vocab_size", &config.vocab_size, std::nullopt},
        {"type_vocab_size", &config.type_vocab_size, std::size_t{2}},
    };
    for (const SizeField& f : sizes) {
        ORVANE_TRY(value, config_field<std::size_t>(root, f.name, f.fallback));
        if (*value == 0) {
            return std::unexpected(fmt::format("\"{}\" is 0", f.name));
        }
        *f.target = *value;
    }
    ORVANE_TRY(eps, config_field<double>(root, "layer_norm_eps", 1e-12));
    config.layer_norm_eps = static_cast<float>(*eps);
    ORVANE_TRY(act, config_field<std::string>(root, "hidden_act", std::string("gelu")));
    if (*act != "gelu") {
        return std::unexpected(
            fmt::format("hidden_act {:?} is not supported (only the exact \"gelu\")", *act));
    }
    ORVANE_TRY(position, config_field<std::string>(root, "position_embedding_type", std::string("absolute")));
    if (*position != "absolute") {
        return std::unexpected(fmt::format("position_embedding_type {:?} is not supported", *position));
    }
    if (config.hidden_size % config.num_attention_heads != 0) {
        return std::unexpected(fmt::format("hidden_size {} is not a multiple of num_attention_heads {}",
                                           config.hidden_size, config.num_attention_heads));
    }
    return config;
}

util::Result<BertEncoder, std::string> BertEncoder::create(const BertConfig& config,
                                                           std::shared_ptr<const SafetensorsFile> weights) {
    BertEncoder encoder;
    encoder.config_ = config;
    // Checkpoints saved from the pre-training head carry a "bert." prefix.
    std::string prefix;
    if (weights->find("embeddings.word_embeddings.weight") == nullptr &&
        weights->find("bert.embeddings.word_embeddings.weight") != nullptr) {
        prefix = "bert.";
    }
    auto tensor = [&](const std::string& name,
                      std::vector<std::size_t> shape) -> util::Result<const float*, std::string> {
        const TensorView* view = weights->find(prefix + name);
        if (view == nullptr) {
            return std::unexpected(fmt::format("tensor {:?} is missing", prefix + name));
        }
        if (view->dtype != "F32") {
            return std::unexpected(
                fmt::format("tensor {:?} has dtype {} (only F32 is read)", prefix + name, view->dtype));
        }
        if (view->shape != shape) {
            return std::unexpected(fmt::format("tensor {:?} has shape [{}], expected [{}]", prefix + name,
                                               fmt::join(view->shape, ", "), fmt::join(shape, ", ")));
        }
        return view->values.data();
    };
    // Older checkpoints name the LayerNorm parameters gamma and beta.
    auto norm = [&](const std::string& base, std::size_t width) -> util::Result<Norm, std::string> {
        bool old_names = weights->find(prefix + base + ".weight") == nullptr &&
                         weights->find(prefix + base + ".gamma") != nullptr;
        ORVANE_TRY(gamma, tensor(base + (old_names ? ".gamma" : ".weight"), {width}));
        ORVANE_TRY(beta, tensor(base + (old_names ? ".beta" : ".bias"), {width}));
        return Norm{*gamma, *beta};
    };
    struct Raw {
        const float* weight;
        const float* bias;
    };
    auto raw_linear = [&](const std::string& base, std::size_t in,
                          std::size_t out) -> util::Result<Raw, std::string> {
        ORVANE_TRY(weight, tensor(base + ".weight", {out, in}));
        ORVANE_TRY(bias, tensor(base + ".bias", {out}));
        return Raw{*weight, *bias};
    };
    // Joins the parts side by side, packed into column panels, then their
    // biases, each layout carved in turn from the arena.
    const auto layout_size = [](std::size_t in, std::size_t out) {
        return (packed_weight_size(in, out) + out + kLineFloats - 1) / kLineFloats * kLineFloats;
    };
    const std::size_t h = config.hidden_size;
    const std::size_t inner = config.intermediate_size;
    const std::size_t norm_size = (2 * h + kLineFloats - 1) / kLineFloats * kLineFloats;
    encoder.layouts_ = weight_arena(config.num_hidden_layers *
                                        (layout_size(h, 3 * h) + layout_size(h, h) + layout_size(h, inner) +
                                         layout_size(inner, h) + 2 * norm_size) +
                                    norm_size);
    float* cursor = encoder.layouts_.get();
    // The LayerNorms' parameters, copied beside the packed weights: the file's
    // pages around them, the dense weights' too, would be mapped back in by
    // every pass that read them there.
    auto kept_norm = [&](const Norm& in_file) {
        Norm kept{cursor, cursor + h};
        std::copy(in_file.gamma, in_file.gamma + h, cursor);
        std::copy(in_file.beta, in_file.beta + h, cursor + h);
        cursor += norm_size;
        return kept;
    };
    auto laid_out = [&](std::initializer_list<Raw> parts, std::size_t in, std::size_t out_each) -> Linear {
        const std::size_t out = out_each * parts.size();
        const std::size_t packed = packed_weight_size(in, out);
        float* block = cursor;
        cursor += layout_size(in, out);
        std::size_t column = 0;
        for (const Raw& part : parts) {
            pack_weight_rows(part.weight, out_each, in, column, block);
            std::copy(part.bias, part.bias + out_each, block + packed + column);
            column += out_each;
        }
        Linear linear{block, block + packed, in, out, {}, 0};
        for (const Raw& part : parts) {
            linear.parts[linear.part_count++] = part.weight;
            encoder.file_weights_.emplace_back(part.weight, out_each * in);
        }
        return linear;
    };
#define BERT_TRY(var, expr)                             \
    auto var = (expr);                                  \
    if (!var) {                                         \
        return std::unexpected(std::move(var.error())); \
    }

    BERT_TRY(words, tensor("embeddings.word_embeddings.weight", {config.vocab_size, h}));
    BERT_TRY(positions, tensor("embeddings.position_embeddings.weight", {config.max_position_embeddings, h}));
    BERT_TRY(types, tensor("embeddings.token_type_embeddings.weight", {config.type_vocab_size, h}));
    BERT_TRY(embedding_norm, norm("embeddings.LayerNorm", h));
    encoder.word_embeddings_ = *words;
    encoder.position_embeddings_ = *positions;
    encoder.token_type_embeddings_ = *types;
    encoder.embedding_norm_ = kept_norm(*embedding_norm);
    for (std::size_t i = 0; i < config.num_hidden_layers; ++i) {
        const std::string base = fmt::format("encoder.layer.{}.", i);
        BERT_TRY(query, raw_linear(base + "attention.self.query", h, h));
        BERT_TRY(key, raw_linear(base + "attention.self.key", h, h));
        BERT_TRY(value, raw_linear(base + "attention.self.value", h, h));
        BERT_TRY(attention_output, raw_linear(base + "attention.output.dense", h, h));
        BERT_TRY(attention_norm, norm(base + "attention.output.LayerNorm", h));
        BERT_TRY(intermediate, raw_linear(base + "intermediate.dense", h, inner));
        BERT_TRY(output, raw_linear(base + "output.dense", inner, h));
        BERT_TRY(output_norm, norm(base + "output.LayerNorm", h));
        Layer layer;
        layer.qkv = laid_out({*query, *key, *value}, h, h);
        layer.attention_output = laid_out({*attention_output}, h, h);
        layer.intermediate = laid_out({*intermediate}, h, inner);
        layer.output = laid_out({*output}, inner, h);
        layer.attention_norm = kept_norm(*attention_norm);
        layer.output_norm = kept_norm(*output_norm);
        encoder.layers_.push_back(layer);
    }
#undef BERT_TRY
    encoder.weights_ = std::move(weights);
    // Packed, they are read from the file only by products of many rows.
    encoder.release_file_weights();
    return encoder;
}

void BertEncoder::release_file_weights() const {
    for (std::span<const float> weight : file_weights_) {
        weights_->release(weight);
    }
}

util::Result<void, std::string> BertEncoder::embed_first_tokens(std::span<const std::uint32_t> ids,
                                                                std::span<const std::uint32_t> mask,
                                                                std::size_t batch, std::size_t length,
                                                                std::span<float> out) const {
    const std::size_t h = config_.hidden_size;
    const std::size_t inner = config_.intermediate_size;
    const std::size_t heads = config_.num_attention_heads;
    const std::size_t head_size = h / heads;
    const std::size_t tokens = batch * length;
    if (batch == 0 || length == 0 || ids.size() != tokens || mask.size() != tokens ||
        out.size() != batch * h) {
        return std::unexpected(std::string("input shapes do not match"));
    }
    if (length > config_.max_position_embeddings) {
        return std::unexpected(
            fmt::format("{} tokens exceed the {} positions", length, config_.max_position_embeddings));
    }
    for (std::uint32_t id : ids) {
        if (id >= config_.vocab_size) {
            return std::unexpected(
                fmt::format("token id {} outside the vocabulary of {}", id, config_.vocab_size));
        }
    }

    // A pass this long may read the file's weights (a product's block of
    // blas_rows() rows or more), which then stay counted to the program (their
    // size again beside the packed copy): the next shorter pass hands them
    // back, so that passes of many rows in a row do not map them anew each.
    if (tokens >= blas_rows()) {
        file_weights_read_->store(true);
    } else if (file_weights_read_->exchange(false)) {
        release_file_weights();
    }

    const EncoderThreadsCall call;
    const auto view = [](const Linear& l) {
        return BertLinearView{l.weight, l.bias, l.in, l.out, l.parts, l.part_count};
    };
    Scratch& s = thread_scratch();
    Scratch::fit(s.hidden, tokens * h);
    Scratch::fit(s.qkv, tokens * 3 * h);
    Scratch::fit(s.context, tokens * h);
    Scratch::fit(s.projected, tokens * h);
    Scratch::fit(s.inner, tokens * inner);
    Scratch::fit(s.scores, length * length);
    Scratch::fit(s.mask_add, tokens);
    float* hidden = s.hidden.data();

    // Embeddings: word + position + token type 0, then LayerNorm.
    for (std::size_t t = 0; t < tokens; ++t) {
        const float* word = word_embeddings_ + static_cast<std::size_t>(ids[t]) * h;
        const float* position = position_embeddings_ + (t % length) * h;
        float* row = hidden + t * h;
        for (std::size_t i = 0; i < h; ++i) {
            row[i] = word[i] + position[i] + token_type_embeddings_[i];
        }
        s.mask_add[t] = mask[t] != 0 ? 0.0f : std::numeric_limits<float>::lowest();
    }
    residual_layer_norm_rows(hidden, nullptr, nullptr, embedding_norm_.gamma, embedding_norm_.beta, tokens, h,
                             config_.layer_norm_eps);

    const float scale = 1.0f / std::sqrt(static_cast<float>(head_size));
    const std::size_t qkv_stride = 3 * h;
    Scratch::fit(s.first, batch * h);
    for (std::size_t index = 0; index < layers_.size(); ++index) {
        const Layer& layer = layers_[index];
        // The last layer's output is read only at position 0, so from its
        // attention on only the first row of each text is computed.
        const bool last = index + 1 == layers_.size();
        float* qkv = s.qkv.data();
        const float* mask_add = s.mask_add.data();
        float* context = last ? s.first.data() : s.context.data();
        if (last) {
            // Only the first position's query is needed, and it is all the
            // attention there reads of this layer's products.
            const BertLinearView all = view(layer.qkv);
            if (h % kGemmPanel == 0) {
                // The query's columns are the first h / kGemmPanel panels.
                linear(hidden, batch, length * h, {all.weight, all.bias, h, h, {all.parts[0]}, 1}, qkv,
                       length * qkv_stride, Epilogue::Bias);
            } else {
                linear(hidden, tokens, h, all, qkv, qkv_stride, Epilogue::Bias);
            }
            const bool in_parallel = batch * heads * h * 2 * (head_size + length) >= kMinPassWork;
            work_pool().run(batch * heads, in_parallel, [&](std::size_t job) {
                const std::size_t b = job / heads;
                const std::size_t head = job % heads;
                first_position_head(layer.qkv.weight, layer.qkv.bias, head, head_size,
                                    qkv + b * length * qkv_stride + head * head_size, hidden + b * length * h,
                                    length, h, scale, mask_add + b * length,
                                    context + b * h + head * head_size);
            });
        } else {
            linear(hidden, tokens, h, view(layer.qkv), qkv, qkv_stride, Epilogue::Bias);
            const bool attention_in_parallel = batch * heads * length * length * head_size >= kMinPassWork;
            work_pool().run(batch * heads, attention_in_parallel, [&](std::size_t job) {
                const std::size_t b = job / heads;
                const std::size_t head = job % heads;
                const float* rows = qkv + b * length * qkv_stride;
                const float* q = rows + head * head_size;
                const float* k = rows + h + head * head_size;
                const float* v = rows + 2 * h + head * head_size;
                // Each thread's own scores.
                Scratch& mine = thread_scratch();
                Scratch::fit(mine.scores, length * length);
                float* scores = mine.scores.data();
                float* head_out = context + b * length * h + head * head_size;
                if (length <= kShortText) {
                    short_head_scores(q, k, qkv_stride, length, length, head_size, scale, scores);
                    masked_softmax_rows(scores, length, length, mask_add + b * length);
                    short_head_context(scores, length, length, v, qkv_stride, head_size, head_out, h);
                    return;
                }
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(length),
                            static_cast<int>(length), static_cast<int>(head_size), scale, q,
                            static_cast<int>(qkv_stride), k, static_cast<int>(qkv_stride), 0.0f, scores,
                            static_cast<int>(length));
                masked_softmax_rows(scores, length, length, mask_add + b * length);
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(length),
                            static_cast<int>(head_size), static_cast<int>(length), 1.0f, scores,
                            static_cast<int>(length), v, static_cast<int>(qkv_stride), 0.0f, head_out,
                            static_cast<int>(h));
            });
        }

        std::size_t rows = tokens;
        float* state = hidden;
        if (last) {
            // The residual stream of the first positions, packed next to their context.
            rows = batch;
            state = s.context.data();
            for (std::size_t b = 0; b < batch; ++b) {
                std::copy(hidden + b * length * h, hidden + b * length * h + h, state + b * h);
            }
        }
        linear(context, rows, h, view(layer.attention_output), s.projected.data(), h);
        split_rows(rows, h * 4, [&](std::size_t first, std::size_t count) {
            residual_layer_norm_rows(state + first * h, s.projected.data() + first * h,
                                     layer.attention_output.bias, layer.attention_norm.gamma,
                                     layer.attention_norm.beta, count, h, config_.layer_norm_eps);
        });
        linear(state, rows, h, view(layer.intermediate), s.inner.data(), inner, Epilogue::BiasGelu);
        linear(s.inner.data(), rows, inner, view(layer.output), s.projected.data(), h);
        split_rows(rows, h * 4, [&](std::size_t first, std::size_t count) {
            residual_layer_norm_rows(state + first * h, s.projected.data() + first * h, layer.output.bias,
                                     layer.output_norm.gamma, layer.output_norm.beta, count, h,
                                     config_.layer_norm_eps);
        });
        if (last) {
            hidden = state;
        }
    }

    // First-token pooling and the normalisation: the epsilon is added to the norm.
    const std::size_t pooled_stride = layers_.empty() ? length * h : h;
    for (std::size_t b = 0; b < batch; ++b) {
        const float* row = hidden + b * pooled_stride;
        float squares = 0.0f;
        for (std::size_t i = 0; i < h; ++i) {
            squares += row[i] * row[i];
        }
        const float divisor = std::sqrt(squares) + 1e-12f;
        for (std::size_t i = 0; i < h; ++i) {
            out[b * h + i] = row[i] / divisor;
        }
    }
    return {};
}

}  // namespace orvane::memory
