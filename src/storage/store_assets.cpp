#include <fmt/format.h>

#include <string>
#include <vector>

#include "storage/store_assets.h"
#include "storage/store_support.h"
#include "util/result.h"

namespace orvane::storage {

Asset asset_from_row(const sql::Statement& row) {
    return Asset{row.text_or(0, ""), row.text_or(1, ""), row.text_or(2, "image"), row.text_or(3, ""),
                 row.text_or(4, ""), row.int64_or(5, 0), row.text_or(6, ""),      row.int64_or(7, 0),
                 row.text_or(8, ""), row.int64_or(9, 0)};
}

namespace {

constexpr std::string_view kAssetPrefix = "asset_";

// Prompts name pictures "asset_msg_12" and the like, and the model quotes
// them back with the prefix or without it.
std::vector<std::string> asset_candidates(std::string_view id) {
    std::vector<std::string> candidates{std::string(id)};
    if (id.starts_with(kAssetPrefix)) {
        candidates.emplace_back(id.substr(kAssetPrefix.size()));
    } else if (id.starts_with("msg_") || id.starts_with("moment_") || id.starts_with("avatar_")) {
        candidates.push_back(std::string(kAssetPrefix) + std::string(id));
    }
    return candidates;
}

}  // namespace

DbResult<std::optional<Asset>> AssetStore::get_asset(std::string_view id) {
    std::lock_guard lock(mutex_);
    const std::string query = fmt::format("SELECT {} FROM assets WHERE asset_id = ?1", kAssetColumns);
    for (const std::string& candidate : asset_candidates(id)) {
        ORVANE_TRY(
            found,
            sql::query_optional(
                connection_, query,
                [](const sql::Statement& row) -> DbResult<Asset> { return asset_from_row(row); }, candidate));
        if (*found) {
            return found;
        }
    }
    return std::nullopt;
}

DbResult<void> AssetStore::upsert_asset(const Asset& asset) {
    std::lock_guard lock(mutex_);
    ORVANE_TRY(transaction, sql::Transaction::begin(connection_));
    ORVANE_TRY(updated,
               sql::execute(connection_,
                            "UPDATE assets SET persona_id = ?2, kind = ?3, file_name = ?4, mime = ?5, "
                            "byte_size = ?6, caption = ?7 WHERE asset_id = ?1",
                            asset.asset_id, asset.persona_id, asset.kind, asset.file_name, asset.mime,
                            asset.byte_size, asset.caption));
    if (*updated == 0) {
        ORVANE_TRY(
            inserted,
            sql::execute(connection_,
                         "INSERT INTO assets (asset_id, persona_id, kind, file_name, mime, byte_size, "
                         "source, source_id, caption, created_at) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                         asset.asset_id, asset.persona_id, asset.kind, asset.file_name, asset.mime,
                         asset.byte_size, asset.source, asset.source_id, asset.caption, asset.created_at));
    }
    return transaction->commit();
}

AssetStore Store::assets() {
    return AssetStore(*this);
}

}  // namespace orvane::storage
