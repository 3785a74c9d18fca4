#pragma once
// Local text embedding: a small BERT-type encoder read from a model directory,
// loaded once on first use and shared by every thread. The model is optional:
// when it is absent or fails to load, `embedder()` answers none and every
// caller takes its own fallback.
//
// Threading: any thread. The first caller of `embedder()` loads while the
// others wait; the Embedder is immutable afterwards and needs no lock.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::storage {
class Store;
}

namespace orvane::memory {

class Embedder;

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
// moments, at most 64 of each per run. Takes the loaded embedder.
void backfill_message_embeddings(storage::Store& store, std::string_view persona_id);

}  // namespace orvane::memory
