#include <spdlog/spdlog.h>

#include "storage/store.h"
#include "util/history_labels.h"

namespace orvane::storage {

namespace {

std::string cleaned_text(std::string_view content) {
    return util::strip_stage_directions(util::strip_square_brackets(
        util::strip_trailing_history_labels(util::strip_leading_history_labels(content))));
}

}  // namespace

std::size_t Store::clean_history_labels() {
    std::lock_guard lock(mutex_);
    // Only the model-written texts of the character: the user's own words may
    // hold brackets and labels of their own, and the other kinds of hers
    // (stickers, pictures, red packets, pats) carry catalogue or fixed texts.
    auto rows = sql::query_rows(connection_,
                                "SELECT id, content FROM messages WHERE role = 'assistant' "
                                "AND kind IN ('text', 'voice', 'note', 'notereply', 'say') ORDER BY id ASC",
                                id_content_from_row);
    if (!rows) {
        return 0;
    }
    std::size_t count = 0;
    for (const auto& row : *rows) {
        std::string cleaned = cleaned_text(row.content);
        if (cleaned == row.content) {
            continue;
        }
        // A failed row is skipped; the next start tries it again.
        (void)sql::execute(connection_, "UPDATE messages SET content = ?2 WHERE id = ?1", row.id, cleaned);
        ++count;
    }
    if (count > 0) {
        spdlog::info("[clean] 历史消息注记前缀清洗 {} 条（旧版本模型模仿残留）", count);
    }
    return count;
}

}  // namespace orvane::storage
