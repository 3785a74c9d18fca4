#pragma once
// Sessions and messages: a record family of the Store, whose connection, lock
// and threading rule are in storage/store.h.
//
// A message's persona is the persona of its session. "Now" is
// util::now_secs(). An empty image text stands for "no picture".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "storage/db_error.h"
#include "storage/records/messages.h"
#include "storage/store.h"
#include "storage/store_family.h"

namespace orvane::storage {

class MessageStore : public detail::StoreFamily {
public:
    using StoreFamily::StoreFamily;

    // The persona's open session: among those without ended_at, the highest id.
    DbResult<std::optional<std::int64_t>> open_session_id(std::string_view persona_id);
    // The open session, or a new one started now; never two open at once.
    DbResult<std::int64_t> current_session_id(std::string_view persona_id);
    // Sets ended_at to now while the session is open; otherwise changes nothing.
    DbResult<void> end_session(std::int64_t session_id);

    // The one writer of messages; returns the new id. Neither the session nor
    // the role, channel and kind texts are checked.
    DbResult<std::int64_t> insert_message(std::int64_t session_id, std::string_view role,
                                          std::string_view content, std::string_view image,
                                          std::string_view channel, std::string_view kind,
                                          std::string_view extra, std::int64_t created_at);
    DbResult<std::int64_t> insert_assistant_inperson(std::int64_t session_id, std::string_view content);
    DbResult<std::int64_t> insert_assistant_wechat(std::int64_t session_id, std::string_view content);
    DbResult<std::int64_t> insert_wechat_message(std::int64_t session_id, std::string_view role,
                                                 std::string_view content, std::string_view kind,
                                                 std::string_view extra);
    DbResult<std::int64_t> insert_wechat_image(std::int64_t session_id, std::string_view role,
                                               std::string_view content, std::string_view image);
    DbResult<std::int64_t> insert_user_wechat_image(std::int64_t session_id, std::string_view content,
                                                    std::string_view image, std::string_view extra);
    DbResult<std::int64_t> insert_assistant_note(std::int64_t session_id, std::string_view content,
                                                 std::string_view kind, std::string_view extra);

    // The bubbles of one reply (assistant, "wechat", `kind`; `first_extra` on
    // the first), the read position `read_key` = `read_up_to` and the removal
    // of the reply marker `marker_key`, in one transaction: the reply is stored
    // whole with its read, or nothing is. Returns the ids in order.
    struct ReplyBubbles {
        std::int64_t session_id = 0;
        std::span<const std::string> texts;
        std::string_view kind;
        std::string_view first_extra;
        std::int64_t created_at = 0;
        std::string_view read_key;
        std::int64_t read_up_to = 0;
        std::string_view marker_key;
    };
    DbResult<std::vector<std::int64_t>> store_reply_bubbles(const ReplyBubbles& reply);

    // Fails with the no-row error for an unknown id.
    DbResult<StoredMessage> get_message(std::int64_t message_id);
    DbResult<void> delete_message(std::int64_t message_id);
    DbResult<void> set_message_extra(std::int64_t message_id, std::string_view extra);
    // Oldest first: created_at, then id.
    DbResult<std::vector<StoredMessage>> session_messages(std::int64_t session_id);
    // Every session and channel of the persona, created_at >= since, oldest first.
    DbResult<std::vector<StoredMessage>> messages_since(std::string_view persona_id, std::int64_t since);
    // The character's texts of every channel, created_at >= since, newest first.
    DbResult<std::vector<std::string>> assistant_texts_since(std::string_view persona_id, std::int64_t since);
    // The user's wechat messages since then; 0 when the query fails.
    std::int64_t count_user_wechat_since(std::string_view persona_id, std::int64_t since);
    DbResult<std::int64_t> count_wechat_messages(std::string_view persona_id);
    // 0 for a session without messages.
    DbResult<std::int64_t> max_message_id(std::int64_t session_id);
    DbResult<std::optional<std::int64_t>> last_message_at(std::int64_t session_id, std::string_view role);
    // The newest created_at of the session's messages, any role.
    DbResult<std::optional<std::int64_t>> latest_message_at(std::int64_t session_id);
    // Messages of every session and channel of the persona, created_at >= since.
    DbResult<std::int64_t> count_messages_since(std::string_view persona_id, std::int64_t since);
    // The persona's newest `limit` chat ("wechat") messages across all her
    // sessions, with an id below before_id when given, returned oldest first
    // (ascending id): one page of the chat history.
    DbResult<std::vector<StoredMessage>> chat_history_page(std::string_view persona_id,
                                                           std::optional<std::int64_t> before_id,
                                                           std::size_t limit);
    // The earliest message on any channel but "inperson".
    DbResult<std::optional<std::int64_t>> first_chat_message_at(std::string_view persona_id);
    // One entry per persona: its highest-id message outside "inperson".
    DbResult<std::vector<PersonaLastMessage>> latest_message_per_persona();

    // The one-time import of the legacy memory file: history into the open
    // session, facts into impressions, and the file's fingerprint (its size
    // and SHA-256) as the meta marker kLegacyImportMetaKey, all in one
    // transaction, so a failure leaves nothing imported. A call whose
    // fingerprint the marker already holds writes nothing; another file
    // replaces the marker with its own.
    DbResult<TranscriptImport> import_transcript(std::string_view persona_id,
                                                 std::span<const nlohmann::json> history,
                                                 std::span<const std::string> facts,
                                                 std::string_view fingerprint);

    // --- start-up clean-up of history labels ---

    // Strips imitated transcript labels and bracketed asides from the
    // character's stored texts (never the user's); returns the rows rewritten.
    // Never fails: a failed read ends the pass, a failed update skips the row.
    std::size_t clean_history_labels();
};

// Whether the character has read the message: her own, in-person and "say"
// messages always; notes and chat messages up to the persona's watermark in
// meta "note_read_{}" / "chat_read_{}" (missing or unreadable counts as 0).
bool is_message_read(Store& store, std::string_view persona_id, const StoredMessage& message);

}  // namespace orvane::storage
