#pragma once
// Small classifiers of relation words (the face gallery's, the model's) and
// the walk over the user's unread notes. Pure; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "storage/records/messages.h"

namespace orvane::reply {

// Whether the text holds any of the words (plain substring test). The
// classifiers of the reply pipeline are all word lists read this way.
bool contains_any_of(std::string_view text, std::span<const std::string_view> words);

// Whether the relation names a romantic partner ("男朋友", "恋人", ...).
bool is_partner_relation(std::string_view relation);

// Whether a recognised face is the user: the relation says so ("朋友本人",
// exactly "用户", "本人", "我" or "TA"), else the display name holds "朋友本人".
bool is_friend_self(std::string_view display_name, std::string_view relation);

enum class RelationCircle : std::uint8_t { Core = 0, Social = 1, Background = 2 };

// The user and family, partners and closest friends are core; passers-by,
// staff and strangers background; anyone else, a blank text included, social.
RelationCircle relation_circle(std::string_view relation);

// "核心圈", "社交圈", "背景圈".
std::string_view relation_circle_label(RelationCircle circle);

// Whether a description mentions close bodily contact ("拥抱", "牵手", ...).
bool has_intimate_contact(std::string_view description);

// The next user note in `rest` above the note watermark; `rest` moves past
// it (to its end when none is left).
std::optional<storage::StoredMessage> next_unread_user_note(std::span<const storage::StoredMessage>& rest,
                                                            std::int64_t note_watermark);

}  // namespace orvane::reply
