#include <charconv>

#include <fmt/format.h>

#include "storage/store_notes.h"
#include "util/result.h"

namespace orvane::storage {

namespace {

std::uint32_t count_of(const std::optional<std::string>& text) {
    if (!text) {
        return 0;
    }
    std::uint32_t count = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), count);
    return ec == std::errc() && end == text->data() + text->size() ? count : 0;
}

}  // namespace

DbResult<NoteStore::QuotaTake> NoteStore::take_meta_quota(std::string_view key, std::uint32_t limit) {
    std::lock_guard lock(mutex_);
    // Immediate: the read and the raise cannot be split by another connection.
    ORVANE_TRY(tx, sql::Transaction::begin(connection_, sql::Transaction::Mode::Immediate));
    ORVANE_TRY(stored, sql::query_optional(
                           connection_, "SELECT value FROM meta WHERE key = ?1",
                           [](const sql::Statement& row) { return row.get_text(0); }, key));
    const std::uint32_t before = count_of(*stored);
    if (before >= limit) {
        return QuotaTake{false, before};
    }
    ORVANE_TRY(written, sql::execute(connection_, "INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)",
                                     key, std::to_string(before + 1)));
    ORVANE_TRY(committed, tx->commit());
    return QuotaTake{true, before};
}

DbResult<std::vector<StoredMessage>> NoteStore::persona_note_messages(std::string_view persona_id) {
    std::lock_guard lock(mutex_);
    return sql::query_rows(connection_,
                           fmt::format("SELECT {} FROM messages m JOIN sessions s ON m.session_id = s.id "
                                       "WHERE s.persona_id = ?1 AND m.channel = 'note' "
                                       "ORDER BY m.created_at ASC, m.id ASC",
                                       kMessageColumns),
                           message_from_row, persona_id);
}

NoteStore Store::notes() {
    return NoteStore(*this);
}

}  // namespace orvane::storage
