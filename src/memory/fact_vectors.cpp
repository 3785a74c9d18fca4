#include "memory/fact_vectors.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "memory/embed.h"

namespace orvane::memory {

namespace {

// Texts per forward pass: one batch of thousands of facts would pad them all
// into one tensor of gigabytes. Padding carries mask 0, so a vector does
// not depend on its batch beyond float rounding.
constexpr std::size_t kFactEmbedBatch = 64;

class FactVectorCache {
public:
    std::optional<std::vector<SharedVector>> vectors(const std::shared_ptr<const Embedder>& embedder,
                                                     std::span<const std::string> texts) {
        std::vector<SharedVector> found(texts.size());
        std::vector<std::string> missing;
        std::unordered_map<std::string, std::size_t> missing_index;
        {
            std::lock_guard lock(mutex_);
            adopt(embedder);
            for (std::size_t i = 0; i < texts.size(); ++i) {
                auto hit = entries_.find(texts[i]);
                if (hit != entries_.end()) {
                    recency_.splice(recency_.begin(), recency_, hit->second.position);
                    found[i] = hit->second.vector;
                } else if (missing_index.emplace(texts[i], missing.size()).second) {
                    missing.push_back(texts[i]);
                }
            }
        }
        std::vector<SharedVector> fresh;
        fresh.reserve(missing.size());
        for (std::size_t start = 0; start < missing.size(); start += kFactEmbedBatch) {
            const std::size_t count = std::min(kFactEmbedBatch, missing.size() - start);
            std::span<const std::string> chunk(missing.data() + start, count);
            auto embedded = embed_batch(*embedder, chunk);
            if (!embedded || embedded->size() != count) {
                return std::nullopt;
            }
            std::lock_guard lock(mutex_);
            adopt(embedder);
            for (std::size_t i = 0; i < count; ++i) {
                fresh.push_back(std::make_shared<const std::vector<float>>(std::move((*embedded)[i])));
                remember(chunk[i], fresh.back());
            }
        }
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (!found[i]) {
                found[i] = fresh[missing_index.at(texts[i])];
            }
        }
        return found;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
        recency_.clear();
    }

    std::size_t size() {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    struct Entry {
        SharedVector vector;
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

    void remember(const std::string& text, SharedVector vector) {
        auto [slot, inserted] = entries_.try_emplace(text);
        if (!inserted) {
            return;
        }
        recency_.push_front(&slot->first);
        slot->second = Entry{std::move(vector), recency_.begin()};
        while (entries_.size() > kFactVectorCacheEntries) {
            entries_.erase(*recency_.back());
            recency_.pop_back();
        }
    }

    std::mutex mutex_;  // guards everything below
    std::weak_ptr<const Embedder> owner_;
    std::unordered_map<std::string, Entry> entries_;
    std::list<const std::string*> recency_;  // most recently used first; keys of entries_
};

FactVectorCache& cache() {
    static FactVectorCache instance;
    return instance;
}

}  // namespace

std::optional<std::vector<SharedVector>> fact_vectors(const std::shared_ptr<const Embedder>& embedder,
                                                      std::span<const std::string> texts) {
    if (!embedder) {
        return std::nullopt;
    }
    return cache().vectors(embedder, texts);
}

void clear_fact_vector_cache() {
    cache().clear();
}

std::size_t fact_vector_cache_size() {
    return cache().size();
}

}  // namespace orvane::memory
