#pragma once
// Local text embedding: a small BERT-type encoder read from a model directory,
// loaded once on first use and shared by every thread. The model is optional:
// when it is absent or fails to load, `embedder()` answers none and every
// caller takes its own fallback.
//
// Threading: any thread. The first caller of `embedder()` loads while the
// others wait; the Embedder is immutable afterwards and needs no lock.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "memory/bert.h"
#include "memory/tokenizer.h"
#include "util/result.h"

namespace orvane::storage {
class Store;
}
namespace orvane::util {
class AsyncRuntime;
}

namespace orvane::memory {

// The environment variable naming the source tree, for builds run from it:
// its models/bge-small-zh-v1.5 is tried when the configured directory holds
// no model.safetensors.
inline constexpr const char* kEmbedSourceDirVariable = "ORVANE_SOURCE_DIR";

// The tokenizer and the encoder of one model directory; immutable.
class Embedder {
public:
    // Reads config.json, maps model.safetensors and reads tokenizer.json of
    // `dir`; the error carries the failing step's prefix ("config.json: ",
    // "config.json 解析: ", "safetensors 加载: ", "模型加载: ", "tokenizer 加载: ").
    static util::Result<std::shared_ptr<const Embedder>, std::string> load(const std::filesystem::path& dir);

    const Tokenizer& tokenizer() const { return tokenizer_; }
    const BertEncoder& encoder() const { return encoder_; }
    std::size_t dimension() const { return encoder_.config().hidden_size; }
    // Names these weights and this vocabulary: stored vectors made under
    // another key are another model's.
    const std::string& model_key() const { return model_key_; }

    // The encoding embed_batch feeds the encoder: special tokens added, the
    // declared truncation and padding applied, and, when tokenizer.json
    // declares no truncation, cut to the model's positions.
    util::Result<Encoding, std::string> encode(std::string_view text) const;

private:
    Embedder(Tokenizer tokenizer, BertEncoder encoder, std::string model_key)
        : tokenizer_(std::move(tokenizer)), encoder_(std::move(encoder)), model_key_(std::move(model_key)) {}
    Tokenizer tokenizer_;
    BertEncoder encoder_;
    std::string model_key_;
};

// The model directory slot and the one-time load behind `embedder()`. The
// program uses the process-wide one; tests make their own.
class EmbedderSource {
public:
    void set_model_dir(std::filesystem::path dir);
    // Loads on the first call (later callers wait for it); the result is final.
    std::shared_ptr<const Embedder> get();

private:
    std::shared_ptr<const Embedder> load();

    std::mutex slot_mutex_;  // guards slot_
    std::optional<std::filesystem::path> slot_;
    std::once_flag once_;
    std::shared_ptr<const Embedder> loaded_;
};

// `base`/models/bge-small-zh-v1.5: the fallback directory under the data directory.
std::filesystem::path embed_model_path(const std::filesystem::path& base);

// Where the one-time load looks; replaces any earlier value.
void set_embed_model_dir(std::filesystem::path dir);

// The shared embedder, or none when no model was found or it failed to load.
// The first call loads; the result is final for the life of the process.
std::shared_ptr<const Embedder> embedder();

// One unit vector per text, in order; none when any step fails (not logged).
// An empty list gives an empty list.
std::optional<std::vector<std::vector<float>>> embed_batch(const Embedder& embedder,
                                                           std::span<const std::string> texts);
std::optional<std::vector<float>> embed_text(const Embedder& embedder, std::string_view text);

// Fills missing vectors of the persona's newest text and image messages and
// moments, at most 64 of each per run. Takes the loaded embedder. The store's
// lock is held per statement only, never while texts are encoded.
void backfill_message_embeddings(storage::Store& store, std::string_view persona_id);
// The same with a given embedder.
void backfill_message_embeddings(storage::Store& store, std::string_view persona_id,
                                 const Embedder& embedder);

// Posts one back-fill of the persona to the runtime: it runs when `embedder()`
// has a model and does nothing otherwise. The task keeps its own reference to
// the store and its own copy of the persona id.
void spawn_embedding_backfill(util::AsyncRuntime& runtime, std::shared_ptr<storage::Store> store,
                              std::string persona_id);

}  // namespace orvane::memory
