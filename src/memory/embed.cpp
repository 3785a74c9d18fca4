#include "memory/embed.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "storage/records/messages.h"
#include "storage/store.h"
#include "storage/store_embeddings.h"
#include "util/async_runtime.h"
#include "util/redact.h"
#include "util/result.h"

namespace orvane::memory {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kBackfillLimit = 64;

util::Result<std::string, std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected(fmt::format("cannot open {}", path.string()));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        return std::unexpected(fmt::format("cannot read {}", path.string()));
    }
    return text.str();
}

// The configuration, the vocabulary and a sample of every tensor (64 values
// spread over each, in name order) through SHA-256: a changed weight file
// gets another key without hashing its whole 100 MB at every start.
std::string model_key_of(std::string_view config, std::string_view tokenizer,
                         const SafetensorsFile& weights) {
    std::string sample;
    for (const auto& [name, tensor] : weights.tensors()) {
        sample += name;
        sample += '\0';
        sample += fmt::format("{}[{}]", tensor.dtype, fmt::join(tensor.shape, ","));
        const std::size_t count = tensor.values.size();
        for (std::size_t i = 0; i < 64 && count > 0; ++i) {
            const float value = tensor.values[i * (count - 1) / 63];
            sample.append(reinterpret_cast<const char*>(&value), sizeof value);
        }
    }
    return fmt::format("{}-{}-{}", util::sha256_fingerprint("embed-model-config", config),
                       util::sha256_fingerprint("embed-model-vocabulary", tokenizer),
                       util::sha256_fingerprint("embed-model-weights", sample));
}

bool has_weights(const fs::path& dir) {
    std::error_code ec;
    return fs::is_regular_file(dir / "model.safetensors", ec);
}

EmbedderSource& process_source() {
    static EmbedderSource source;
    return source;
}

// Embeds the rows, writes each vector with its own statement and returns how
// many rows got one. A batch that fails is retried row by row, so one text
// the encoder cannot take does not hold back the others.
template <class Write>
std::size_t embed_rows(const Embedder& embedder, const std::vector<storage::IdContent>& rows, Write write) {
    std::vector<std::string> texts;
    texts.reserve(rows.size());
    for (const storage::IdContent& row : rows) {
        texts.push_back(row.content);
    }
    std::size_t embedded = 0;
    auto store_vector = [&](const storage::IdContent& row, const std::vector<float>& vector) {
        ++embedded;
        // A failed update leaves the row without a vector; a later run picks it up again.
        if (auto written = write(row.id, vector); !written) {
            spdlog::debug("[embed] 向量写入失败 id={}: {}", row.id, written.error().message);
        }
    };
    if (auto vectors = embed_batch(embedder, texts)) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            store_vector(rows[i], (*vectors)[i]);
        }
        return embedded;
    }
    for (const storage::IdContent& row : rows) {
        if (auto vector = embed_text(embedder, row.content)) {
            store_vector(row, *vector);
        }
    }
    return embedded;
}

}  // namespace

util::Result<std::shared_ptr<const Embedder>, std::string> Embedder::load(const fs::path& dir) {
    auto config_text = read_file(dir / "config.json");
    if (!config_text) {
        return std::unexpected("config.json: " + config_text.error());
    }
    auto config = BertConfig::from_json(*config_text);
    if (!config) {
        return std::unexpected("config.json 解析: " + config.error());
    }
    auto weights = SafetensorsFile::open(dir / "model.safetensors");
    if (!weights) {
        return std::unexpected("safetensors 加载: " + weights.error());
    }
    auto tokenizer_text = read_file(dir / "tokenizer.json");
    if (!tokenizer_text) {
        return std::unexpected("tokenizer 加载: " + tokenizer_text.error());
    }
    // The key reads the whole file: before the encoder packs the weights and
    // hands the file's pages back.
    std::string key = model_key_of(*config_text, *tokenizer_text, **weights);
    auto encoder = BertEncoder::create(*config, std::move(*weights));
    if (!encoder) {
        return std::unexpected("模型加载: " + encoder.error());
    }
    auto tokenizer = Tokenizer::from_json(*tokenizer_text);
    if (!tokenizer) {
        return std::unexpected("tokenizer 加载: " + tokenizer.error());
    }
    return std::shared_ptr<const Embedder>(
        new Embedder(std::move(*tokenizer), std::move(*encoder), std::move(key)));
}

util::Result<Encoding, std::string> Embedder::encode(std::string_view text) const {
    return tokenizer_.encode(text, encoder_.config().max_position_embeddings);
}

void EmbedderSource::set_model_dir(fs::path dir) {
    std::lock_guard lock(slot_mutex_);
    slot_ = std::move(dir);
}

std::shared_ptr<const Embedder> EmbedderSource::get() {
    std::call_once(once_, [this] { loaded_ = load(); });
    return loaded_;
}

std::shared_ptr<const Embedder> EmbedderSource::load() {
    std::optional<fs::path> dir;
    {
        std::lock_guard lock(slot_mutex_);
        std::optional<fs::path> taken = std::exchange(slot_, std::nullopt);
        if (taken && has_weights(*taken)) {
            slot_ = *taken;
            dir = std::move(taken);
        }
    }
    if (!dir) {
        const char* source = std::getenv(kEmbedSourceDirVariable);
        if (source != nullptr && *source != '\0') {
            fs::path candidate = embed_model_path(source);
            if (has_weights(candidate)) {
                dir = std::move(candidate);
            }
        }
    }
    if (!dir) {
        return nullptr;
    }
    auto loaded = Embedder::load(*dir);
    if (!loaded) {
        spdlog::warn("[embed] 向量模型加载失败（检索将降级为关键词 LIKE）: {}", loaded.error());
        return nullptr;
    }
    // One thread per product: a short query is fastest without waking a BLAS
    // pool, and the back-fill does not crowd the chat off the CPU.
    set_encoder_threads(1);
    spdlog::info("[embed] 向量模型已加载: {}", dir->string());
    return std::move(*loaded);
}

fs::path embed_model_path(const fs::path& base) {
    return base / "models" / "bge-small-zh-v1.5";
}

void set_embed_model_dir(fs::path dir) {
    process_source().set_model_dir(std::move(dir));
}

std::shared_ptr<const Embedder> embedder() {
    return process_source().get();
}

std::optional<std::vector<std::vector<float>>> embed_batch(const Embedder& embedder,
                                                           std::span<const std::string> texts) {
    if (texts.empty()) {
        return std::vector<std::vector<float>>{};
    }
    try {
        std::vector<Encoding> encodings;
        encodings.reserve(texts.size());
        std::size_t length = 1;
        for (const std::string& text : texts) {
            auto encoding = embedder.encode(text);
            if (!encoding) {
                return std::nullopt;
            }
            length = std::max(length, encoding->ids.size());
            encodings.push_back(std::move(*encoding));
        }
        // Padded on the right with 0 to the longest encoding of this batch.
        const std::size_t batch = texts.size();
        std::vector<std::uint32_t> ids(batch * length, 0);
        std::vector<std::uint32_t> mask(batch * length, 0);
        for (std::size_t b = 0; b < batch; ++b) {
            std::copy(encodings[b].ids.begin(), encodings[b].ids.end(), ids.begin() + b * length);
            std::copy(encodings[b].attention_mask.begin(), encodings[b].attention_mask.end(),
                      mask.begin() + b * length);
        }
        const std::size_t h = embedder.dimension();
        std::vector<float> pooled(batch * h);
        if (!embedder.encoder().embed_first_tokens(ids, mask, batch, length, pooled)) {
            return std::nullopt;
        }
        std::vector<std::vector<float>> vectors;
        vectors.reserve(batch);
        for (std::size_t b = 0; b < batch; ++b) {
            vectors.emplace_back(pooled.begin() + b * h, pooled.begin() + (b + 1) * h);
        }
        return vectors;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::optional<std::vector<float>> embed_text(const Embedder& embedder, std::string_view text) {
    std::string one(text);
    auto vectors = embed_batch(embedder, std::span<const std::string>(&one, 1));
    if (!vectors || vectors->size() != 1) {
        return std::nullopt;
    }
    return std::move(vectors->front());
}

void backfill_message_embeddings(storage::Store& store, std::string_view persona_id,
                                 const Embedder& embedder) {
    // Query failures are dropped: the rows keep no vector and come back next run.
    if (auto rows = store.embeddings().messages_missing_embedding(persona_id, kBackfillLimit);
        rows && !rows->empty()) {
        auto write = [&store](std::int64_t id, std::span<const float> v) {
            return store.embeddings().set_message_embedding(id, v);
        };
        if (embed_rows(embedder, *rows, write) > 0) {
            spdlog::info("[embed] 补算聊天向量 {} 条", rows->size());
        }
    }
    if (auto rows = store.embeddings().moments_missing_embedding(persona_id, kBackfillLimit);
        rows && !rows->empty()) {
        auto write = [&store](std::int64_t id, std::span<const float> v) {
            return store.embeddings().set_moment_embedding(id, v);
        };
        if (embed_rows(embedder, *rows, write) > 0) {
            spdlog::info("[embed] 补算朋友圈向量 {} 条", rows->size());
        }
    }
}

void backfill_message_embeddings(storage::Store& store, std::string_view persona_id) {
    if (auto loaded = embedder()) {
        backfill_message_embeddings(store, persona_id, *loaded);
    }
}

void spawn_embedding_backfill(util::AsyncRuntime& runtime, std::shared_ptr<storage::Store> store,
                              std::string persona_id) {
    runtime.post([store = std::move(store), persona_id = std::move(persona_id)] {
        if (auto loaded = embedder()) {
            backfill_message_embeddings(*store, persona_id, *loaded);
        }
    });
}

}  // namespace orvane::memory
