#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <optional>
#include <unordered_set>
#include <utility>

#include "storage/profile_text.h"
#include "storage/store_profile.h"
#include "storage/store_support.h"
#include "storage/vector_blob.h"
#include "util/clock.h"
#include "util/parts_at_once.h"
#include "util/result.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::storage {

namespace {

constexpr std::string_view kProfileQuery =
    "SELECT id, persona_id, owner, category, content, topic_key, strength, mentions, core, tier, created_at, "
    "last_reinforced FROM user_profile WHERE persona_id = ?1 ORDER BY id ASC";
constexpr std::string_view kProfileOfQuery =
    "SELECT id, persona_id, owner, category, content, topic_key, strength, mentions, core, tier, created_at, "
    "last_reinforced FROM user_profile WHERE persona_id = ?1 AND COALESCE(owner, 'user') = ?2 ORDER BY id "
    "ASC";

DbResult<UserProfileItem> profile_item_from_row(const sql::Statement& row) {
    ORVANE_TRY(id, row.get_int64(0));
    ORVANE_TRY(persona_id, row.get_text(1));
    ORVANE_TRY(owner, row.get_optional_text(2));
    ORVANE_TRY(category, row.get_text(3));
    ORVANE_TRY(content, row.get_text(4));
    ORVANE_TRY(topic_key, row.get_optional_text(5));
    ORVANE_TRY(strength, row.get_double(6));
    ORVANE_TRY(mentions, row.get_int64(7));
    ORVANE_TRY(core, row.get_int64(8));
    ORVANE_TRY(tier, row.get_int64(9));
    ORVANE_TRY(created_at, row.get_int64(10));
    ORVANE_TRY(last_reinforced, row.get_int64(11));
    const bool is_core = *core != 0;
    return UserProfileItem{*id,
                           std::move(*persona_id),
                           owner->value_or("user"),
                           std::move(*category),
                           std::move(*content),
                           topic_key->value_or(""),
                           *strength,
                           *mentions,
                           is_core,
                           *tier != 0 ? *tier : (is_core ? 3 : 1),
                           *created_at,
                           *last_reinforced};
}

DbResult<Impression> impression_from_row(const sql::Statement& row) {
    ORVANE_TRY(id, row.get_int64(0));
    ORVANE_TRY(text, row.get_text(1));
    ORVANE_TRY(strength, row.get_double(2));
    ORVANE_TRY(mentions, row.get_int64(3));
    ORVANE_TRY(created_at, row.get_int64(4));
    ORVANE_TRY(last_reinforced, row.get_int64(5));
    ORVANE_TRY(valence, row.get_optional_double(6));
    return Impression{*id,
                      std::move(*text),
                      *strength,
                      *mentions,
                      *created_at,
                      *last_reinforced,
                      static_cast<float>(valence->value_or(0.0))};
}

DbResult<std::vector<Impression>> impressions_in(sql::Connection& connection, std::string_view persona_id) {
    // Ordered by id: the unique (persona_id, text) index would otherwise hand
    // the rows out in text order.
    return sql::query_rows(connection,
                           "SELECT id, text, strength, mentions, created_at, last_reinforced, valence "
                           "FROM impressions WHERE persona_id = ?1 ORDER BY id ASC",
                           impression_from_row, persona_id);
}

DbResult<void> reinforce_in(sql::Connection& connection, std::string_view persona_id,
                            std::string_view category, std::string_view content, bool core,
                            std::int64_t now) {
    std::string_view trimmed = util::trim_white_space(content);
    if (trimmed.empty()) {
        return {};
    }
    std::string form = normalize_profile_text(trimmed);
    if (!form.empty()) {
        // A failed listing is not reported: the sentence goes in as new.
        auto candidates =
            sql::query_rows(connection, kProfileOfQuery, profile_item_from_row, persona_id, "user");
        for (const auto& item : candidates ? *candidates : std::vector<UserProfileItem>{}) {
            if (item.category != category ||
                !is_near_duplicate_text(normalize_profile_text(item.content), form)) {
                continue;
            }
            ORVANE_TRY(reinforced,
                       sql::execute(connection,
                                    "UPDATE user_profile SET strength = MIN(1.0, strength + 0.2), "
                                    "mentions = mentions + 1, "
                                    "tier = CASE WHEN tier = 1 AND mentions + 1 >= 3 THEN 2 ELSE tier END, "
                                    "last_reinforced = ?2 WHERE id = ?1",
                                    item.id, now));
            if (core) {
                return detail::as_void(sql::execute(
                    connection, "UPDATE user_profile SET core = 1, tier = 3 WHERE id = ?1 AND tier < 3",
                    item.id));
            }
            return {};
        }
    }
    return detail::as_void(
        sql::execute(connection,
                     "INSERT OR IGNORE INTO user_profile (persona_id, owner, category, content, "
                     "topic_key, strength, mentions, core, tier, created_at, last_reinforced) "
                     "VALUES (?1, 'user', ?2, ?3, '', 0.3, 1, ?4, ?5, ?6, ?6)",
                     persona_id, category, trimmed, core ? 1 : 0, core ? 3 : 1, now));
}

// strength × 2^(−days / half-life); half-life 60 days for an impression
// stated three times or more, else 7.
double decayed_weight(const Impression& impression, std::int64_t now) {
    double days = std::max(0.0, static_cast<double>(now - impression.last_reinforced) / 86400.0);
    double half_life = impression.mentions >= 3 ? 60.0 : 7.0;
    return impression.strength * std::exp2(-days / half_life);
}

// Above this many texts one pass over the model's vectors beats a lookup per text.
constexpr std::size_t kFactVectorLookups = 64;

std::atomic<std::uint64_t> g_profile_versions{0};

}  // namespace

void Store::note_profile_write() {
    profile_version_.store(g_profile_versions.fetch_add(1) + 1, std::memory_order_release);
}

namespace {

// Fewer stored vectors than this are read on the Store's own connection.
constexpr std::size_t kRowsForParts = 2048;

// Rows first..last (by rowid, both included) of a table.
struct RowSpan {
    std::int64_t first = 0;
    std::int64_t last = 0;
};

// The model's vectors in table order (through the key's index every row
// would be a seek of its own) through keep(text, blob, half); with `wanted`,
// only those of its texts; with `rows`, only those rows.
template <typename Keep>
DbResult<void> read_fact_vectors(sql::Connection& connection, std::string_view model,
                                 const std::unordered_set<std::string_view>* wanted,
                                 std::optional<RowSpan> rows, Keep&& keep) {
    constexpr std::string_view kAll =
        "SELECT text, vector, half FROM fact_vectors NOT INDEXED WHERE model = ?1";
    ORVANE_TRY(stmt, rows
                         ? sql::prepare_bound(connection, fmt::format("{} AND rowid BETWEEN ?2 AND ?3", kAll),
                                              model, rows->first, rows->last)
                         : sql::prepare_bound(connection, kAll, model));
    for (;;) {
        ORVANE_TRY(has_row, stmt->step());
        if (!*has_row) {
            return {};
        }
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0));
        const std::string_view key(text != nullptr ? text : "",
                                   static_cast<std::size_t>(sqlite3_column_bytes(stmt->get(), 0)));
        if (wanted != nullptr && !wanted->contains(key)) {
            continue;
        }
        const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt->get(), 1));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt->get(), 1));
        keep(key, std::span<const std::uint8_t>(bytes, bytes != nullptr ? size : 0),
             sqlite3_column_int(stmt->get(), 2) != 0);
    }
}

}  // namespace

DbResult<std::vector<StoredFactVector>> ProfileStore::fact_vectors_of(std::string_view model,
                                                                      std::span<const std::string> texts) {
    std::vector<StoredFactVector> found;
    if (texts.empty()) {
        return found;
    }
    auto keep = [&found](std::string_view text, std::span<const std::uint8_t> blob, bool half) {
        if (auto vector = stored_blob_to_f32s(blob, half)) {
            found.push_back(StoredFactVector{std::string(text), std::move(*vector)});
        }
    };
    std::lock_guard lock(mutex_);
    if (texts.size() <= kFactVectorLookups) {
        std::unordered_set<std::string_view> asked;
        for (const std::string& text : texts) {
            if (!asked.insert(text).second) {
                continue;
            }
            using Stored = std::pair<std::vector<std::uint8_t>, bool>;
            ORVANE_TRY(
                blob, sql::query_optional(
                          connection_, "SELECT vector, half FROM fact_vectors WHERE model = ?1 AND text = ?2",
                          [](const sql::Statement& row) -> DbResult<Stored> {
                              ORVANE_TRY(vector, row.get_blob(0));
                              ORVANE_TRY(half, row.get_int64(1));
                              return Stored{std::move(*vector), *half != 0};
                          },
                          model, text));
            if (*blob) {
                keep(text, (*blob)->first, (*blob)->second);
            }
        }
        return found;
    }
    const std::unordered_set<std::string_view> wanted(texts.begin(), texts.end());
    ORVANE_TRY(read, read_fact_vectors(connection_, model, &wanted, std::nullopt, keep));
    return found;
}

std::optional<StoredFactVectorTable> ProfileStore::read_fact_vectors_in_parts(std::string_view model) {
    std::lock_guard readers(store_.readers_mutex_);
    if (store_.readers_.size() < 2) {
        return std::nullopt;
    }
    // One min() or max() each: both in one aggregate scan the table.
    auto bounds = sql::query_optional(
        store_.readers_.front(),
        "SELECT (SELECT min(rowid) FROM fact_vectors), (SELECT max(rowid) FROM fact_vectors)",
        [](const sql::Statement& row) -> DbResult<std::optional<RowSpan>> {
            if (row.is_null(0)) {
                return std::nullopt;
            }
            ORVANE_TRY(first, row.get_int64(0));
            ORVANE_TRY(last, row.get_int64(1));
            return RowSpan{*first, *last};
        });
    if (!bounds || !*bounds || !**bounds) {
        return std::nullopt;
    }
    const RowSpan table = ***bounds;
    const auto rows = static_cast<std::size_t>(table.last - table.first + 1);
    if (rows < kRowsForParts) {
        return std::nullopt;  // too few to be worth the threads
    }
    // Each part is its own read: a row written meanwhile may be missed, as by
    // a read just before the write (a row's vector is the same whenever read,
    // and a missed one is looked up by the caller). Rowids of a table written
    // in order are dense: equal spans are about equal work.
    std::vector<StoredFactVectorTable> parts(store_.readers_.size());
    std::vector<char> done(store_.readers_.size(), 0);
    util::run_parts_at_once(store_.readers_.size(), [&](std::size_t i) {
        const auto [from, end] = util::part_bounds(rows, store_.readers_.size(), i);
        const RowSpan span{table.first + static_cast<std::int64_t>(from),
                           table.first + static_cast<std::int64_t>(end) - 1};
        try {
            done[i] =
                read_fact_vectors(
                    store_.readers_[i], model, nullptr, span,
                    [&part = parts[i]](std::string_view text, std::span<const std::uint8_t> blob, bool half) {
                        (void)part.add(text, blob, half);  // a damaged blob counts as none
                    })
                    .has_value();
        } catch (const std::exception& e) {
            spdlog::warn("[storage] 分段读取事实向量出错: {}", e.what());
        }
        // Each page is read once at a start: the reader's cache goes back at once.
        sqlite3_db_release_memory(store_.readers_[i].get());
    });
    if (std::find(done.begin(), done.end(), 0) != done.end()) {
        return std::nullopt;
    }
    StoredFactVectorTable all;
    for (auto& part : parts) {
        all.append(std::move(part));
    }
    return all;
}

DbResult<StoredFactVectorTable> ProfileStore::all_fact_vectors(std::string_view model) {
    if (auto read = read_fact_vectors_in_parts(model)) {
        return std::move(*read);
    }
    StoredFactVectorTable all;
    std::lock_guard lock(mutex_);
    ORVANE_TRY(
        read, read_fact_vectors(connection_, model, nullptr, std::nullopt,
                                [&all](std::string_view text, std::span<const std::uint8_t> blob, bool half) {
                                    (void)all.add(text, blob, half);  // a damaged blob counts as none
                                }));
    return all;
}

std::size_t StoredFactVectorTable::size() const {
    std::size_t rows = 0;
    for (const Block& block : blocks_) {
        rows += block.text_ends.size();
    }
    return rows;
}

bool StoredFactVectorTable::add(std::string_view text, std::span<const std::uint8_t> blob, bool half) {
    const std::size_t count = values_in_blob(blob, half);
    if (count == 0) {
        return false;
    }
    if (blocks_.empty()) {
        blocks_.emplace_back();
    }
    Block& block = blocks_.back();
    block.texts.append(text);
    block.text_ends.push_back(block.texts.size());
    const std::size_t start = block.values.size();
    block.values.resize(start + count);
    blob_into_f32s(blob, half, std::span<float>(block.values).subspan(start));
    block.value_ends.push_back(block.values.size());
    return true;
}

void StoredFactVectorTable::append(StoredFactVectorTable&& other) {
    for (Block& block : other.blocks_) {
        if (!block.text_ends.empty()) {
            blocks_.push_back(std::move(block));
        }
    }
    other.blocks_.clear();
}

DbResult<void> ProfileStore::store_fact_vectors(std::string_view model,
                                                std::span<const StoredFactVector> vectors) {
    if (vectors.empty()) {
        return {};
    }
    std::lock_guard lock(mutex_);
    ORVANE_TRY(transaction, sql::Transaction::begin(connection_));
    for (const StoredFactVector& entry : vectors) {
        // The row has nothing but its key and the vector: replacing it loses nothing.
        ORVANE_TRY(stored, sql::execute(connection_,
                                        "INSERT OR REPLACE INTO fact_vectors (model, text, vector, half) "
                                        "VALUES (?1, ?2, ?3, 1)",
                                        model, entry.text, f32s_to_half_blob(entry.vector)));
    }
    return transaction->commit();
}

DbResult<std::int64_t> ProfileStore::prune_fact_vectors(std::size_t embedded_chars) {
    std::lock_guard lock(mutex_);
    ORVANE_TRY(transaction, sql::Transaction::begin(connection_));
    auto text_of = [](const sql::Statement& row) { return row.get_text(0); };
    ORVANE_TRY(contents, sql::query_rows(connection_, "SELECT content FROM user_profile", text_of));
    ORVANE_TRY(impressions, sql::query_rows(connection_, "SELECT text FROM impressions", text_of));
    std::unordered_set<std::string> live;
    for (const auto* texts : {&*contents, &*impressions}) {
        for (const std::string& text : *texts) {
            live.emplace(util::utf8_prefix(text, embedded_chars));
        }
    }
    ORVANE_TRY(stored, sql::query_rows(connection_, "SELECT DISTINCT text FROM fact_vectors", text_of));
    std::int64_t deleted = 0;
    for (const std::string& text : *stored) {
        if (!live.contains(text)) {
            ORVANE_TRY(gone, sql::execute(connection_, "DELETE FROM fact_vectors WHERE text = ?1", text));
            deleted += *gone;
        }
    }
    ORVANE_TRY(committed, transaction->commit());
    return deleted;
}

DbResult<std::vector<UserProfileItem>> ProfileStore::list_user_profile(std::string_view persona_id) {
    std::lock_guard lock(mutex_);
    return sql::query_rows(connection_, kProfileQuery, profile_item_from_row, persona_id);
}

DbResult<std::vector<UserProfileItem>> ProfileStore::list_user_profile_of(std::string_view persona_id,
                                                                          std::string_view owner) {
    std::lock_guard lock(mutex_);
    return sql::query_rows(connection_, kProfileOfQuery, profile_item_from_row, persona_id, owner);
}

DbResult<bool> ProfileStore::user_profile_is_empty(std::string_view persona_id) {
    ORVANE_TRY(items, list_user_profile(persona_id));
    return items->empty();
}

DbResult<void> ProfileStore::reinforce_user_profile(std::string_view persona_id, std::string_view category,
                                                    std::string_view content, bool core) {
    const std::int64_t now = util::now_secs();
    std::lock_guard lock(mutex_);
    note_profile_write();
    return reinforce_in(connection_, persona_id, category, content, core, now);
}

DbResult<std::vector<ValencedProfileItem>> ProfileStore::list_user_profile_valenced(
    std::string_view persona_id) {
    std::lock_guard lock(mutex_);
    return sql::query_rows(
        connection_,
        "SELECT id, persona_id, owner, category, content, topic_key, strength, mentions, core, tier, "
        "created_at, last_reinforced, valence FROM user_profile WHERE persona_id = ?1 ORDER BY id ASC",
        [](const sql::Statement& row) -> DbResult<ValencedProfileItem> {
            ORVANE_TRY(item, profile_item_from_row(row));
            ORVANE_TRY(valence, row.get_optional_double(12));
            return ValencedProfileItem{std::move(*item), *valence};
        },
        persona_id);
}

DbResult<std::vector<ProfileMemoryRow>> ProfileStore::list_flashback_candidates(std::string_view persona_id,
                                                                                std::int64_t before) {
    std::lock_guard lock(mutex_);
    return sql::query_rows(
        connection_,
        "SELECT content, valence, strength, last_reinforced FROM user_profile "
        "WHERE persona_id = ?1 AND tier = 2 AND category NOT IN ('我们的关系', '彼此的约定') "
        "AND (owner <> 'character' OR category = '共同经历与羁绊') "
        "AND abs(coalesce(valence, 0)) >= 0.3 AND max(last_reinforced, created_at) <= ?2",
        [](const sql::Statement& row) -> DbResult<ProfileMemoryRow> {
            ORVANE_TRY(content, row.get_text(0));
            ORVANE_TRY(valence, row.get_optional_double(1));
            ORVANE_TRY(strength, row.get_double(2));
            ORVANE_TRY(last, row.get_int64(3));
            return ProfileMemoryRow{std::move(*content), *valence, *strength, *last};
        },
        persona_id, before);
}

DbResult<std::vector<Impression>> ProfileStore::list_impressions(std::string_view persona_id) {
    std::lock_guard lock(mutex_);
    return impressions_in(connection_, persona_id);
}

DbResult<std::int64_t> ProfileStore::claim_orphan_impressions(std::string_view persona_id) {
    std::lock_guard lock(mutex_);
    note_profile_write();
    // OR IGNORE: an orphan whose text the persona already holds stays an
    // orphan instead of failing the claim at every start.
    ORVANE_TRY(changed, sql::execute(connection_,
                                     "UPDATE OR IGNORE impressions SET persona_id = ?1 WHERE persona_id = ''",
                                     persona_id));
    return static_cast<std::int64_t>(*changed);
}

DbResult<std::int64_t> ProfileStore::migrate_impressions_to_profile(std::string_view persona_id) {
    const std::int64_t now = util::now_secs();
    std::lock_guard lock(mutex_);
    note_profile_write();
    ORVANE_TRY(all, impressions_in(connection_, persona_id));
    for (const auto& impression : *all) {
        if (decayed_weight(impression, now) < 0.05) {
            ORVANE_TRY(deleted,
                       sql::execute(connection_, "DELETE FROM impressions WHERE id = ?1", impression.id));
        }
    }
    ORVANE_TRY(kept, impressions_in(connection_, persona_id));
    std::int64_t moved = 0;
    for (const auto& impression : *kept) {
        ORVANE_TRY(recorded, reinforce_in(connection_, persona_id, "基本情况", impression.text,
                                          impression.mentions >= 3, now));
        ORVANE_TRY(deleted,
                   sql::execute(connection_, "DELETE FROM impressions WHERE id = ?1", impression.id));
        ++moved;
    }
    return moved;
}

ProfileStore Store::profile() {
    return ProfileStore(*this);
}

}  // namespace orvane::storage
