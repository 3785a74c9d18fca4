#pragma once
// When she picks up her phone after a chat message: the delay that the
// unread batch, its wording, her trip, her friend and her plan earn, queued
// as the persona's one pending "read_reply" job (an earlier due time already
// pending always stands). Also the unread count and the small probes that
// the reply timing and the start-up reads share.
//
// Threading: any thread, the same persona from several at once; each Store
// call locks for itself only, and the queue keeps one pending job per key
// at the earliest due time, so concurrent schedules cannot lose a read.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "storage/records/messages.h"
#include "storage/store.h"

namespace orvane::reply {

enum class ReadUrgency : std::uint8_t { Urgent, NeedReply, Normal };

// "Urgent", "NeedReply", "Normal": what the read log prints.
std::string_view read_urgency_name(ReadUrgency urgency);

// Called once after a user's text, recall, red packet, image or sticker was
// stored. Queues nothing (and logs nothing) while nothing is unread.
void schedule_chat_read(storage::Store& store, std::string_view persona_id);

// The plan gate at the start of a due read: while today has no plan (at
// most six times a day) the read is put back by 60 s, logged, and true is
// returned; the caller then ends without reading.
bool hold_read_for_plan(storage::Store& store, std::string_view persona_id, std::int64_t now);

// A user's chat message of a kind she answers: text, image, recall, sticker
// or red packet.
bool is_unread_user_kind(const storage::StoredMessage& message);

// The messages (session order) above the watermark that she answers: the
// user's chat messages of a kind is_unread_user_kind accepts.
std::vector<storage::StoredMessage> select_unread_batch(std::span<const storage::StoredMessage> messages,
                                                        std::int64_t watermark);

// The chat watermark "chat_read_{persona}"; unreadable counts 0.
std::int64_t chat_read_watermark(storage::Store& store, std::string_view persona_id);

// The current session's user messages above the chat watermark; 0 on a
// store error.
std::uint64_t count_unread_user_messages(storage::Store& store, std::string_view persona_id);

// At least two user texts in the current session from the last 900 s, read
// or not: the user is in the middle of a conversation.
bool has_multiple_user_messages(storage::Store& store, std::string_view persona_id, std::int64_t now);

// Whether her plan item in force now (local wall-clock hour) is "with_friend".
bool is_with_friend_now(storage::Store& store, std::string_view persona_id);

// A random wait of whole seconds from lo to hi inclusive: lo + floor(u x
// (hi - lo + 1)) with one fresh u of util::random_unit.
std::int64_t random_secs(std::int64_t lo, std::int64_t hi);

// The local wall-clock hour of t (0 on a day the calendar cannot show): a
// plan's hours are read off the clock, so 09:30 is hour 9 also on a day
// whose midnight lies 8.5 or 10.5 hours back.
std::uint32_t local_hour(std::int64_t t);

}  // namespace orvane::reply
