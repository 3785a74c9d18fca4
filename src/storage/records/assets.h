#pragma once
// A stored picture: its file in the "images" folder and what it is.

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/sql.h"

namespace orvane::storage {

struct Asset {
    std::string asset_id;
    std::string persona_id;  // "" when none
    std::string kind = "image";
    std::string file_name;  // in the images folder
    std::string mime;
    std::int64_t byte_size = 0;
    std::string source;
    std::int64_t source_id = 0;  // 0 when none
    std::string caption;
    std::int64_t created_at = 0;

    friend bool operator==(const Asset&, const Asset&) = default;
};

// The Asset columns in record order, for "SELECT {} FROM assets".
inline constexpr std::string_view kAssetColumns =
    "asset_id, persona_id, kind, file_name, mime, byte_size, source, source_id, caption, created_at";

// Reads kAssetColumns; never fails: an unreadable column takes the default
// (texts empty, kind "image", numbers 0).
Asset asset_from_row(const sql::Statement& row);

}  // namespace orvane::storage
