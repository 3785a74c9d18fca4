#include "memory/embed.h"

#include <mutex>
#include <utility>

// The encoder is not built yet: the model directory is remembered, and the
// embedder is reported absent so that every caller takes its fallback.

namespace orvane::memory {

namespace {

std::mutex& slot_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<std::filesystem::path>& model_dir_slot() {
    static std::optional<std::filesystem::path> slot;
    return slot;
}

}  // namespace

std::filesystem::path embed_model_path(const std::filesystem::path& base) {
    return base / "models" / "bge-small-zh-v1.5";
}

void set_embed_model_dir(std::filesystem::path dir) {
    std::lock_guard lock(slot_mutex());
    model_dir_slot() = std::move(dir);
}

std::shared_ptr<const Embedder> embedder() {
    return nullptr;
}

std::optional<std::vector<std::vector<float>>> embed_batch(const Embedder&,
                                                           std::span<const std::string> texts) {
    if (texts.empty()) {
        return std::vector<std::vector<float>>{};
    }
    return std::nullopt;
}

std::optional<std::vector<float>> embed_text(const Embedder&, std::string_view) {
    return std::nullopt;
}

void backfill_message_embeddings(storage::Store&, std::string_view) {}

}  // namespace orvane::memory
