#include "memory/fact_vectors.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "memory/embed.h"
#include "storage/records/profile.h"
#include "storage/store.h"
#include "storage/store_profile.h"
#include "util/textutil.h"

namespace orvane::memory {

namespace {

// Texts per forward pass: one batch of thousands of facts would pad them all
// into one tensor of gigabytes. Padding carries mask 0, so a vector does
// not depend on its batch beyond float rounding.
constexpr std::size_t kFactEmbedBatch = 64;

class QueryVectorCache {
public:
    std::optional<std::vector<float>> find(const std::shared_ptr<const Embedder>& embedder,
                                           std::string_view text) {
        std::lock_guard lock(mutex_);
        adopt(embedder);
        auto hit = entries_.find(std::string(text));
        if (hit == entries_.end()) {
            return std::nullopt;
        }
        recency_.splice(recency_.begin(), recency_, hit->second.position);
        return hit->second.vector;
    }

    void remember(const std::shared_ptr<const Embedder>& embedder, std::string_view text,
                  std::vector<float> vector) {
        std::lock_guard lock(mutex_);
        adopt(embedder);
        auto [slot, inserted] = entries_.try_emplace(std::string(text));
        if (!inserted) {
            return;
        }
        recency_.push_front(&slot->first);
        slot->second = Entry{std::move(vector), recency_.begin()};
        while (entries_.size() > kQueryVectorCacheEntries) {
            entries_.erase(*recency_.back());
            recency_.pop_back();
        }
    }

    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
        recency_.clear();
    }

private:
    struct Entry {
        std::vector<float> vector;
        std::list<const std::string*>::iterator position;
    };

    // Vectors of another model never answer for this one. The weak reference
    // also tells a new embedder at a freed one's address from the old one.
    void adopt(const std::shared_ptr<const Embedder>& embedder) {
        if (owner_.lock() == embedder) {
            return;
        }
        entries_.clear();
        recency_.clear();
        owner_ = embedder;
    }

    std::mutex mutex_;  // guards everything below
    std::weak_ptr<const Embedder> owner_;
    std::unordered_map<std::string, Entry> entries_;
    std::list<const std::string*> recency_;  // most recently used first; keys of entries_
};

QueryVectorCache& query_cache() {
    static QueryVectorCache instance;
    return instance;
}

}  // namespace

std::optional<std::vector<std::vector<float>>> fact_vectors(storage::Store& store,
                                                            const std::shared_ptr<const Embedder>& embedder,
                                                            std::span<const std::string> texts) {
    if (!embedder) {
        return std::nullopt;
    }
    const std::string& model = embedder->model_key();
    std::unordered_map<std::string_view, std::size_t> slot_of;  // first index of each distinct text
    std::vector<std::string> distinct;
    for (const std::string& text : texts) {
        if (slot_of.emplace(text, distinct.size()).second) {
            distinct.push_back(text);
        }
    }
    std::vector<std::optional<std::vector<float>>> found(distinct.size());
    if (auto stored = store.profile().fact_vectors_of(model, distinct)) {
        for (auto& entry : *stored) {
            auto slot = slot_of.find(entry.text);
            // A vector of another width is not this model's, whatever its key says.
            if (slot != slot_of.end() && entry.vector.size() == embedder->dimension()) {
                found[slot->second] = std::move(entry.vector);
            }
        }
    } else {
        spdlog::warn("[memory] 读取已存事实向量失败（重新编码）: {}",
                     util::clip_text(stored.error().display(), 120));
    }
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < distinct.size(); ++i) {
        if (!found[i]) {
            missing.push_back(i);
        }
    }
    for (std::size_t start = 0; start < missing.size(); start += kFactEmbedBatch) {
        const std::size_t count = std::min(kFactEmbedBatch, missing.size() - start);
        std::vector<std::string> chunk;
        chunk.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            chunk.push_back(distinct[missing[start + i]]);
        }
        auto embedded = embed_batch(*embedder, chunk);
        if (!embedded || embedded->size() != count) {
            return std::nullopt;
        }
        std::vector<storage::StoredFactVector> fresh;
        fresh.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            fresh.push_back(storage::StoredFactVector{std::move(chunk[i]), (*embedded)[i]});
            found[missing[start + i]] = std::move((*embedded)[i]);
        }
        if (auto written = store.profile().store_fact_vectors(model, fresh); !written) {
            spdlog::warn("[memory] 事实向量落库失败（下次重新编码）: {}",
                         util::clip_text(written.error().display(), 120));
        }
    }
    std::vector<std::vector<float>> vectors;
    vectors.reserve(texts.size());
    for (const std::string& text : texts) {
        vectors.push_back(*found[slot_of.at(text)]);
    }
    return vectors;
}

std::optional<std::vector<float>> query_vector(const std::shared_ptr<const Embedder>& embedder,
                                               std::string_view text) {
    if (!embedder) {
        return std::nullopt;
    }
    if (auto kept = query_cache().find(embedder, text)) {
        return kept;
    }
    auto vector = embed_text(*embedder, text);
    if (vector) {
        query_cache().remember(embedder, text, *vector);
    }
    return vector;
}

void clear_query_vector_cache() {
    query_cache().clear();
}

}  // namespace orvane::memory
