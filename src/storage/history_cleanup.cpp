#include <spdlog/spdlog.h>

#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "util/history_labels.h"

namespace orvane::storage {

namespace {

// The highest message id the clean-up has covered.
constexpr std::string_view kHistoryCleanedKey = "history_cleaned_message_id";

std::string cleaned_text(std::string_view content) {
    return util::strip_stage_directions(util::strip_square_brackets(
        util::strip_trailing_history_labels(util::strip_leading_history_labels(content))));
}

}  // namespace

std::size_t MessageStore::clean_history_labels() {
    std::lock_guard lock(mutex_);
    // Rows up to the marker were cleaned by an earlier start (ids are never
    // reused and only this pass rewrites a message's text), and cleaning is
    // idempotent, so a start reads only what was added since: the rows of a
    // full pass for what a start costs now.
    const std::int64_t done = meta_id_marker(connection_, kHistoryCleanedKey).value_or(0);
    auto top = sql::query_int64(connection_, "SELECT COALESCE(MAX(id), 0) FROM messages");
    if (!top || *top <= done) {
        return 0;
    }
    // Only the model-written texts of the character: the user's own words may
    // hold brackets and labels of their own, and the other kinds of hers
    // (stickers, pictures, red packets, pats) carry catalogue or fixed texts.
    auto rows =
        sql::query_rows(connection_,
                        "SELECT id, content FROM messages WHERE id > ?1 AND id <= ?2 "
                        "AND role = 'assistant' AND kind IN ('text', 'voice', 'note', 'notereply', 'say') "
                        "ORDER BY id ASC",
                        id_content_from_row, done, *top);
    if (!rows) {
        return 0;
    }
    std::size_t count = 0;
    std::int64_t clean_through = *top;
    for (const auto& row : *rows) {
        std::string cleaned = cleaned_text(row.content);
        if (cleaned == row.content) {
            continue;
        }
        auto updated =
            sql::execute(connection_, "UPDATE messages SET content = ?2 WHERE id = ?1", row.id, cleaned);
        if (!updated && clean_through == *top) {
            // The next start tries this row again, and the ones after it.
            clean_through = row.id - 1;
        }
        ++count;
    }
    if (clean_through > done) {
        if (auto marked = set_meta_id_marker(connection_, kHistoryCleanedKey, clean_through); !marked) {
            // Harmless: the next start covers these rows once more.
            spdlog::warn("[clean] 清洗进度未记下: {}", marked.error().message);
        }
    }
    if (count > 0) {
        spdlog::info("[clean] 历史消息注记前缀清洗 {} 条（旧版本模型模仿残留）", count);
    }
    return count;
}

}  // namespace orvane::storage
