#include <fmt/format.h>

#include <string>
#include <vector>

#include "storage/store.h"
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

DbResult<std::optional<Asset>> Store::get_asset(std::string_view id) {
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

}  // namespace orvane::storage
