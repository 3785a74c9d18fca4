#pragma once
// Low-information chat messages: only an emoji, a bare "嗯", a laugh or a
// greeting. Such a message gets a very short answer (a hint in the chat
// reply's scene line) and, when the gateway fails, a canned reply. Fixed
// character sets and word lists, no model. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string_view>

#include "storage/records/messages.h"

namespace orvane::reply {

enum class LowInfoKind : std::uint8_t { EmotionOnly, OneCharYesNo, Laugh, Greeting };

// "EmotionOnly", "OneCharYesNo", "Laugh", "Greeting": the kind in logs.
std::string_view low_info_kind_name(LowInfoKind kind);

// The kind of the message's content, or none.
std::optional<LowInfoKind> interjection_kind(const storage::StoredMessage* message);
std::optional<LowInfoKind> interjection_kind_of_text(std::string_view content);

// The scene line's hint for the kind (the follow-up note included for an
// interjection and a laugh).
std::string_view low_info_hint(LowInfoKind kind);

}  // namespace orvane::reply
