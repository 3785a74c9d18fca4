#pragma once
// The pieces of the chat reply round below its entry point: the unread
// batch filter, the crash-recovery marker, and the material of the request
// (the history with its photos, the scene line, her presence). Separate so
// the round reads as its steps; only chat_round.cpp and tests use them.
//
// Threading: as the round's (blocking, on the round's task).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "character/companion.h"
#include "reply/low_info.h"
#include "storage/records/messages.h"
#include "tools/tool.h"

namespace orvane::storage {
class Store;
}

namespace orvane::reply {

// "chat_read_{persona}", "pending_reply_{persona}".
std::string chat_read_key(std::string_view persona_id);
std::string pending_reply_key(std::string_view persona_id);

// The marker that lets start-up recovery roll a read back when its reply
// never landed; the keys in ascending order.
struct PendingReply {
    std::int64_t sid = 0;
    std::int64_t up_to = 0;
    std::int64_t prev = 0;
    std::int64_t max_id = 0;
    std::int64_t ts = 0;
};
std::string pending_reply_json(const PendingReply& marker);

// The lead sentence: just talking (last reply under 120 s ago) or picking
// the phone up.
std::string_view lead_sentence(std::int64_t secs_since_last_reply);

// "（现在是 {local time line}，{lead}）" and, for a kind, "\n" and its hint.
std::string scene_line(std::int64_t now, std::int64_t secs_since_last_reply, std::optional<LowInfoKind> kind);

// Seconds since her newest message of the session; the largest value when
// she has none.
std::int64_t secs_since_last_reply(std::span<const storage::StoredMessage> session, std::int64_t now);

// Her presence for the round: the live snapshot (a fresh state inserted when
// the map has none), then trips and plan; at home the clip's description.
character::Presence round_presence(character::CompanionStates& companions, storage::Store& store,
                                   std::string_view persona_id, std::int64_t now);

// What the history needs besides the window.
struct HistoryInput {
    const tools::ToolApp& app;
    storage::Store& store;
    std::string_view persona_id;
    std::span<const std::int64_t> unread_ids;
    bool active_persona = false;  // remembered faces count only for her
};

// The ids of the window's messages sent as pictures: the four newest with a
// picture (either role) and every unread one with a picture.
std::vector<std::int64_t> photo_message_ids(std::span<const storage::StoredMessage> window,
                                            std::span<const std::int64_t> unread_ids);

// The window as model messages, oldest first: chat messages only, without
// her own stickers and red packets; photos as captioned pictures (with the
// faces seen in a user's photo), quotes prefixed.
std::vector<nlohmann::json> build_history(const HistoryInput& input,
                                          std::span<const storage::StoredMessage> window);

}  // namespace orvane::reply
