#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "storage/store_support.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/textutil.h"

namespace orvane::storage {

namespace {

using detail::as_void;
using detail::inserted_id;

constexpr std::string_view kOpenSessionQuery =
    "SELECT id FROM sessions WHERE persona_id = ?1 AND ended_at IS NULL ORDER BY id DESC LIMIT 1";

DbResult<std::optional<std::int64_t>> open_session_in(sql::Connection& connection,
                                                      std::string_view persona_id) {
    return sql::query_optional(connection, kOpenSessionQuery, id_from_row, persona_id);
}

DbResult<std::int64_t> current_session_in(sql::Connection& connection, std::string_view persona_id) {
    ORVANE_TRY(open, open_session_in(connection, persona_id));
    if (*open) {
        return **open;
    }
    return inserted_id(
        connection, sql::execute(connection, "INSERT INTO sessions (persona_id, started_at) VALUES (?1, ?2)",
                                 persona_id, util::now_secs()));
}

// A signed decimal number: an optional sign, then digits only. Anything else,
// an overflow included, reads as 0 so that the whole channel counts as unread.
std::int64_t watermark_of(const std::optional<std::string>& value) {
    if (!value || value->empty()) {
        return 0;
    }
    std::string_view text = *value;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (!util::is_digit_string(text)) {
        return 0;
    }
    std::string digits = negative ? "-" + std::string(text) : std::string(text);
    std::int64_t number = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        return 0;
    }
    return number;
}

}  // namespace

namespace detail {

DbResult<std::int64_t> insert_message_in(sql::Connection& connection, std::int64_t session_id,
                                         std::string_view role, std::string_view content,
                                         std::string_view image, std::string_view channel,
                                         std::string_view kind, std::string_view extra,
                                         std::int64_t created_at) {
    return detail::inserted_id(
        connection,
        sql::execute(
            connection,
            "INSERT INTO messages (session_id, role, content, created_at, image, channel, kind, extra) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
            session_id, role, content, created_at, image, channel, kind, extra));
}

}  // namespace detail

using detail::insert_message_in;

DbResult<StoredMessage> message_from_row(const sql::Statement& row) {
    ORVANE_TRY(id, row.get_int64(0));
    ORVANE_TRY(session_id, row.get_int64(1));
    ORVANE_TRY(role, row.get_text(2));
    ORVANE_TRY(content, row.get_text(3));
    ORVANE_TRY(created_at, row.get_int64(4));
    ORVANE_TRY(image, row.get_text(5));
    ORVANE_TRY(channel, row.get_text(6));
    ORVANE_TRY(kind, row.get_text(7));
    ORVANE_TRY(extra, row.get_text(8));
    return StoredMessage{*id,
                         *session_id,
                         std::move(*role),
                         std::move(*content),
                         *created_at,
                         std::move(*image),
                         std::move(*channel),
                         std::move(*kind),
                         std::move(*extra)};
}

DbResult<MemoryHit> memory_hit_from_row(const sql::Statement& row) {
    ORVANE_TRY(id, row.get_int64(0));
    ORVANE_TRY(created_at, row.get_int64(1));
    ORVANE_TRY(role, row.get_text(2));
    ORVANE_TRY(channel, row.get_text(3));
    ORVANE_TRY(content, row.get_text(4));
    return MemoryHit{*id, *created_at, std::move(*role), std::move(*channel), std::move(*content)};
}

DbResult<MemoryVectorHit> memory_vector_hit_from_row(const sql::Statement& row) {
    ORVANE_TRY(hit, memory_hit_from_row(row));
    ORVANE_TRY(embedding, row.get_blob(5));
    return MemoryVectorHit{std::move(*hit), std::move(*embedding)};
}

DbResult<PersonaLastMessage> persona_last_message_from_row(const sql::Statement& row) {
    ORVANE_TRY(persona_id, row.get_text(0));
    ORVANE_TRY(content, row.get_text(1));
    ORVANE_TRY(created_at, row.get_int64(2));
    ORVANE_TRY(has_image, row.get_int64(3));
    return PersonaLastMessage{std::move(*persona_id), std::move(*content), *created_at, *has_image != 0};
}

DbResult<IdContent> id_content_from_row(const sql::Statement& row) {
    ORVANE_TRY(id, row.get_int64(0));
    ORVANE_TRY(content, row.get_text(1));
    return IdContent{*id, std::move(*content)};
}

DbResult<std::int64_t> id_from_row(const sql::Statement& row) {
    return row.get_int64(0);
}

DbResult<std::string> string_from_row(const sql::Statement& row) {
    return row.get_text(0);
}

DbResult<std::optional<std::int64_t>> MessageStore::open_session_id(std::string_view persona_id) {
    std::lock_guard lock(mutex_);
    return open_session_in(connection_, persona_id);
}

DbResult<std::int64_t> MessageStore::current_session_id(std::string_view persona_id) {
    std::lock_guard lock(mutex_);
    return current_session_in(connection_, persona_id);
}

DbResult<void> MessageStore::end_session(std::int64_t session_id) {
    std::lock_guard lock(mutex_);
    return as_void(sql::execute(connection_,
                                "UPDATE sessions SET ended_at = ?2 WHERE id = ?1 AND ended_at IS NULL",
                                session_id, util::now_secs()));
}

DbResult<std::int64_t> MessageStore::insert_message(std::int64_t session_id, std::string_view role,
                                                    std::string_view content, std::string_view image,
                                                    std::string_view channel, std::string_view kind,
                                                    std::string_view extra, std::int64_t created_at) {
    std::lock_guard lock(mutex_);
    return insert_message_in(connection_, session_id, role, content, image, channel, kind, extra, created_at);
}

DbResult<std::vector<std::int64_t>> MessageStore::store_reply_bubbles(const ReplyBubbles& reply) {
    std::lock_guard lock(mutex_);
    ORVANE_TRY(transaction, sql::Transaction::begin(connection_));
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < reply.texts.size(); ++i) {
        ORVANE_TRY(
            id, insert_message_in(
                    connection_, reply.session_id, "assistant", reply.texts[i], "", "wechat", reply.kind,
                    i == 0 && reply.first_extra.data() != nullptr ? reply.first_extra : std::string_view(""),
                    reply.created_at));
        ids.push_back(*id);
    }
    ORVANE_TRY(read, sql::execute(connection_, "INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)",
                                  reply.read_key, std::to_string(reply.read_up_to)));
    ORVANE_TRY(unmarked, sql::execute(connection_, "DELETE FROM meta WHERE key = ?1", reply.marker_key));
    ORVANE_TRY(committed, transaction->commit());
    return ids;
}

DbResult<std::int64_t> MessageStore::insert_assistant_inperson(std::int64_t session_id,
                                                               std::string_view content) {
    return insert_message(session_id, "assistant", content, "", "inperson", "text", "", util::now_secs());
}

DbResult<std::int64_t> MessageStore::insert_assistant_wechat(std::int64_t session_id,
                                                             std::string_view content) {
    return insert_message(session_id, "assistant", content, "", "wechat", "text", "", util::now_secs());
}

DbResult<std::int64_t> MessageStore::insert_wechat_message(std::int64_t session_id, std::string_view role,
                                                           std::string_view content, std::string_view kind,
                                                           std::string_view extra) {
    return insert_message(session_id, role, content, "", "wechat", kind, extra, util::now_secs());
}

DbResult<std::int64_t> MessageStore::insert_wechat_image(std::int64_t session_id, std::string_view role,
                                                         std::string_view content, std::string_view image) {
    return insert_message(session_id, role, content, image, "wechat", "image", "", util::now_secs());
}

DbResult<std::int64_t> MessageStore::insert_user_wechat_image(std::int64_t session_id,
                                                              std::string_view content,
                                                              std::string_view image,
                                                              std::string_view extra) {
    return insert_message(session_id, "user", content, image, "wechat", "image", extra, util::now_secs());
}

DbResult<std::int64_t> MessageStore::insert_assistant_note(std::int64_t session_id, std::string_view content,
                                                           std::string_view kind, std::string_view extra) {
    return insert_message(session_id, "assistant", content, "", "note", kind, extra, util::now_secs());
}

DbResult<StoredMessage> MessageStore::get_message(std::int64_t message_id) {
    static const std::string kQuery =
        fmt::format("SELECT {} FROM messages m WHERE m.id = ?1", kMessageColumns);
    std::lock_guard lock(mutex_);
    ORVANE_TRY(message, sql::query_optional(connection_, kQuery, message_from_row, message_id));
    if (!*message) {
        return std::unexpected(detail::no_row_error());
    }
    return std::move(**message);
}

DbResult<void> MessageStore::delete_message(std::int64_t message_id) {
    std::lock_guard lock(mutex_);
    return as_void(sql::execute(connection_, "DELETE FROM messages WHERE id = ?1", message_id));
}

DbResult<void> MessageStore::set_message_extra(std::int64_t message_id, std::string_view extra) {
    std::lock_guard lock(mutex_);
    return as_void(
        sql::execute(connection_, "UPDATE messages SET extra = ?2 WHERE id = ?1", message_id, extra));
}

DbResult<std::vector<StoredMessage>> MessageStore::session_messages(std::int64_t session_id) {
    static const std::string kQuery =
        fmt::format("SELECT {} FROM messages m WHERE m.session_id = ?1 ORDER BY m.created_at ASC, m.id ASC",
                    kMessageColumns);
    std::lock_guard lock(mutex_);
    return sql::query_rows(connection_, kQuery, message_from_row, session_id);
}

DbResult<std::vector<StoredMessage>> MessageStore::chat_history_page(std::string_view persona_id,
                                                                     std::optional<std::int64_t> before_id,
                                                                     std::size_t limit) {
    // CROSS JOIN keeps messages as the outer loop: walking the ids downwards
    // stops after `limit` rows, where a sessions-first plan would read and sort
    // the persona's whole history.
    static const std::string kPage = fmt::format(
        "SELECT {0} FROM (SELECT {0} FROM messages m CROSS JOIN sessions s ON m.session_id = s.id "
        "WHERE s.persona_id = ?1 AND m.channel = 'wechat' AND m.id < ?2 ORDER BY m.id DESC LIMIT ?3) m "
        "ORDER BY m.id ASC",
        kMessageColumns);
    std::lock_guard lock(mutex_);
    return sql::query_rows(connection_, kPage, message_from_row, persona_id,
                           before_id.value_or(std::numeric_limits<std::int64_t>::max()),
                           detail::limit_param(limit));
}

DbResult<std::vector<StoredMessage>> MessageStore::messages_since(std::string_view persona_id,
                                                                  std::int64_t since) {
    static const std::string kQuery = fmt::format(
        "SELECT {} FROM messages m JOIN sessions s ON s.id = m.session_id "
        "WHERE s.persona_id = ?1 AND m.created_at >= ?2 ORDER BY m.created_at ASC, m.id ASC",
        kMessageColumns);
    std::lock_guard lock(mutex_);
    return sql::query_rows(connection_, kQuery, message_from_row, persona_id, since);
}

DbResult<std::vector<std::string>> MessageStore::assistant_texts_since(std::string_view persona_id,
                                                                       std::int64_t since) {
    std::lock_guard lock(mutex_);
    return sql::query_rows(connection_,
                           "SELECT m.content FROM messages m JOIN sessions s ON s.id = m.session_id "
                           "WHERE s.persona_id = ?1 AND m.role = 'assistant' AND m.created_at >= ?2 "
                           "ORDER BY m.created_at DESC",
                           string_from_row, persona_id, since);
}

std::int64_t MessageStore::count_user_wechat_since(std::string_view persona_id, std::int64_t since) {
    std::lock_guard lock(mutex_);
    return sql::query_int64(connection_,
                            "SELECT COUNT(*) FROM messages m JOIN sessions s ON s.id = m.session_id "
                            "WHERE s.persona_id = ?1 AND m.role = 'user' AND m.channel = 'wechat' "
                            "AND m.created_at >= ?2",
                            persona_id, since)
        .value_or(0);
}

DbResult<std::int64_t> MessageStore::count_wechat_messages(std::string_view persona_id) {
    std::lock_guard lock(mutex_);
    return sql::query_int64(connection_,
                            "SELECT COUNT(*) FROM messages m JOIN sessions s ON s.id = m.session_id "
                            "WHERE s.persona_id = ?1 AND m.channel = 'wechat'",
                            persona_id);
}

DbResult<std::int64_t> MessageStore::max_message_id(std::int64_t session_id) {
    std::lock_guard lock(mutex_);
    return sql::query_int64(connection_, "SELECT COALESCE(MAX(id), 0) FROM messages WHERE session_id = ?1",
                            session_id);
}

DbResult<std::optional<std::int64_t>> MessageStore::last_message_at(std::int64_t session_id,
                                                                    std::string_view role) {
    std::lock_guard lock(mutex_);
    return detail::query_optional_int64(
        connection_, "SELECT MAX(created_at) FROM messages WHERE session_id = ?1 AND role = ?2", session_id,
        role);
}

DbResult<std::optional<std::int64_t>> MessageStore::latest_message_at(std::int64_t session_id) {
    std::lock_guard lock(mutex_);
    return detail::query_optional_int64(
        connection_, "SELECT MAX(created_at) FROM messages WHERE session_id = ?1", session_id);
}

DbResult<std::int64_t> MessageStore::count_messages_since(std::string_view persona_id, std::int64_t since) {
    std::lock_guard lock(mutex_);
    return sql::query_int64(connection_,
                            "SELECT COUNT(*) FROM messages m JOIN sessions s ON s.id = m.session_id "
                            "WHERE s.persona_id = ?1 AND m.created_at >= ?2",
                            persona_id, since);
}

DbResult<std::optional<std::int64_t>> MessageStore::first_chat_message_at(std::string_view persona_id) {
    std::lock_guard lock(mutex_);
    return detail::query_optional_int64(
        connection_,
        "SELECT MIN(m.created_at) FROM messages m JOIN sessions s ON s.id = m.session_id "
        "WHERE s.persona_id = ?1 AND m.channel != 'inperson'",
        persona_id);
}

DbResult<std::vector<PersonaLastMessage>> MessageStore::latest_message_per_persona() {
    std::lock_guard lock(mutex_);
    // No window functions before SQLite 3.25: pick each persona's highest id
    // in a grouped subquery.
    return sql::query_rows(connection_,
                           "SELECT s.persona_id, m.content, m.created_at, m.image != '' "
                           "FROM messages m JOIN sessions s ON s.id = m.session_id "
                           "WHERE m.id IN (SELECT MAX(m2.id) FROM messages m2 "
                           "JOIN sessions s2 ON s2.id = m2.session_id "
                           "WHERE m2.channel != 'inperson' GROUP BY s2.persona_id)",
                           persona_last_message_from_row);
}

DbResult<TranscriptImport> MessageStore::import_transcript(std::string_view persona_id,
                                                           std::span<const nlohmann::json> history,
                                                           std::span<const std::string> facts,
                                                           std::string_view fingerprint) {
    if (history.empty() && facts.empty()) {
        return TranscriptImport::NothingToImport;
    }
    std::lock_guard lock(mutex_);
    note_profile_write();
    ORVANE_TRY(tx, sql::Transaction::begin(connection_));
    ORVANE_TRY(marker, sql::query_optional(
                           connection_, "SELECT value FROM meta WHERE key = ?1",
                           [](const sql::Statement& row) { return row.get_text(0); }, kLegacyImportMetaKey));
    if (*marker && **marker == fingerprint) {
        return TranscriptImport::AlreadyImported;
    }
    ORVANE_TRY(session, current_session_in(connection_, persona_id));
    const std::int64_t now = util::now_secs();
    for (const auto& entry : history) {
        if (!entry.is_object()) {
            continue;
        }
        auto role_it = entry.find("role");
        std::string role =
            role_it != entry.end() && role_it->is_string() ? role_it->get<std::string>() : "user";
        auto content_it = entry.find("content");
        if (content_it == entry.end() || !content_it->is_string()) {
            continue;
        }
        const auto& content = content_it->get_ref<const std::string&>();
        if (content.empty() || role == "system") {
            continue;
        }
        ORVANE_TRY(stored,
                   insert_message_in(connection_, *session, role, content, "", "wechat", "text", "", now));
    }
    for (const auto& fact : facts) {
        std::string_view text = util::trim_white_space(fact);
        if (text.empty()) {
            continue;
        }
        ORVANE_TRY(stored, sql::execute(
                               connection_,
                               "INSERT OR IGNORE INTO impressions "
                               "(persona_id, text, strength, mentions, created_at, last_reinforced, valence) "
                               "VALUES (?1, ?2, 0.3, 1, ?3, ?3, 0.0)",
                               persona_id, text, now));
    }
    ORVANE_TRY(marked, sql::execute(connection_, "INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)",
                                    kLegacyImportMetaKey, fingerprint));
    ORVANE_TRY(committed, tx->commit());
    return TranscriptImport::Imported;
}

bool is_message_read(Store& store, std::string_view persona_id, const StoredMessage& message) {
    if (message.role == "assistant" || message.channel == "inperson" || message.kind == "say") {
        return true;
    }
    const char* prefix = nullptr;
    if (message.channel == "note") {
        prefix = "note_read_";
    } else if (message.channel == "wechat") {
        prefix = "chat_read_";
    } else {
        return false;
    }
    return watermark_of(store.meta().get_meta(fmt::format("{}{}", prefix, persona_id))) >= message.id;
}

MessageStore Store::messages() {
    return MessageStore(*this);
}

}  // namespace orvane::storage
