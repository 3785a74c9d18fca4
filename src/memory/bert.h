#pragma once
// The BERT encoder of the embedding model: embeddings with their LayerNorm,
// then per layer self-attention under the key mask, exact (erf) GELU and the
// two LayerNorms, computed on the CPU. Embedding tables and LayerNorm
// parameters are read from the safetensors mapping; the dense weights are
// packed once at load into the column panels our micro-kernels read
// (AVX-512, AVX2 or plain, chosen by the CPU), so no product repacks them. The last layer runs
// only for the first position of each text, the one the pooling reads.
//
// Threading: immutable after create(); any number of threads may run
// forward passes at once. Each thread keeps its own scratch buffers, reused
// from call to call, so a pass allocates only when a batch is larger than
// any before it on that thread.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "memory/safetensors.h"
#include "util/result.h"

namespace orvane::memory {

struct BertConfig {
    std::size_t hidden_size = 0;
    std::size_t num_hidden_layers = 0;
    std::size_t num_attention_heads = 0;
    std::size_t intermediate_size = 0;
    std::size_t max_position_embeddings = 0;
    std::size_t vocab_size = 0;
    std::size_t type_vocab_size = 2;
    float layer_norm_eps = 1e-12f;

    // The standard BERT config.json; an unsupported activation or position
    // embedding type is an error.
    static util::Result<BertConfig, std::string> from_json(std::string_view text);
};

// The number of threads a forward pass may use, process-wide (the calling
// thread included). Workers sleep between passes; small products stay on
// the calling thread.
void set_encoder_threads(int threads);

// Runs task(i) for every i below `count` on the encoder's threads and this
// one, or on this one alone while a forward pass holds them. Returns when
// every task has run.
void run_on_encoder_threads(std::size_t count, const std::function<void(std::size_t)>& task);

// Marks, for as long as it lives, a call that runs several steps on the
// encoder's threads (a forward pass; a query's embedding and the scan
// after it): between its steps the workers wait spinning briefly instead
// of sleeping. Calls nest and may overlap.
class EncoderThreadsCall {
public:
    EncoderThreadsCall();
    ~EncoderThreadsCall();
    EncoderThreadsCall(const EncoderThreadsCall&) = delete;
    EncoderThreadsCall& operator=(const EncoderThreadsCall&) = delete;
};

class BertEncoder {
public:
    // Checks every tensor the forward pass reads against the configuration.
    static util::Result<BertEncoder, std::string> create(const BertConfig& config,
                                                         std::shared_ptr<const SafetensorsFile> weights);

    const BertConfig& config() const { return config_; }

    // `ids` and `mask` hold `batch` rows of `length` tokens. Writes into `out`
    // (batch × hidden_size) the last hidden state at position 0 of every row,
    // each divided by (its Euclidean norm + 1e-12).
    util::Result<void, std::string> embed_first_tokens(std::span<const std::uint32_t> ids,
                                                       std::span<const std::uint32_t> mask, std::size_t batch,
                                                       std::size_t length, std::span<float> out) const;

private:
    // A dense layer as the forward pass reads it: the weight [in × out] in
    // panels of 32 columns, each panel `in` rows of 32 contiguous floats;
    // and the parts it joins as the file holds them ([out/parts × in] each,
    // in the mapping), which the products of many rows read instead.
    struct Linear {
        const float* weight = nullptr;
        const float* bias = nullptr;
        std::size_t in = 0;
        std::size_t out = 0;
        std::array<const float*, 3> parts{};
        std::size_t part_count = 0;
    };
    struct Norm {
        const float* gamma = nullptr;
        const float* beta = nullptr;
    };
    struct Layer {
        Linear qkv;  // query, key and value side by side: [hidden × 3·hidden]
        Linear attention_output, intermediate, output;
        Norm attention_norm, output_norm;
    };

    BertConfig config_;
    std::shared_ptr<const SafetensorsFile> weights_;
    const float* word_embeddings_ = nullptr;
    const float* position_embeddings_ = nullptr;
    const float* token_type_embeddings_ = nullptr;
    Norm embedding_norm_;
    std::vector<Layer> layers_;
    std::shared_ptr<float[]> layouts_;  // the packed weights and joined biases the layers point into
    // The dense weights as the file holds them: read to pack them and by
    // the products of many rows, and handed back to the page cache after.
    std::vector<std::span<const float>> file_weights_;
    // Whether a pass may have read them since they were last handed back
    // (behind a pointer, as the encoder is moved).
    std::shared_ptr<std::atomic<bool>> file_weights_read_ = std::make_shared<std::atomic<bool>>(false);

    void release_file_weights() const;
};

}  // namespace orvane::memory
