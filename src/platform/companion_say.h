#pragma once
// "companion-say": the one event that carries what the character says to the
// pages (chat messages to the chat window, bubbles to the companion window).
// Any thread may call emit_companion_say; a failed emit is not retried.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/event_sink.h"
#include "util/result.h"

namespace orvane::platform {

inline constexpr std::string_view kCompanionSayEvent = "companion-say";

enum class CompanionSayKind {
    Message,  // a stored chat message (chat window)
    Say,      // a speech bubble on the desktop
    Mutter,   // self-talk bubble
    Ambient,  // a passing remark, shown briefly
};

std::string_view companion_say_kind_text(CompanionSayKind kind);

struct CompanionSay {
    CompanionSayKind kind = CompanionSayKind::Say;
    std::string text;
    std::string persona_id;
    // For Message: the stored message's id, kind and extra (JSON object text).
    std::optional<std::int64_t> msg_id;
    std::optional<std::string> msg_kind;
    std::optional<std::string> extra;

    // Members in the order kind, text, persona_id, msg_id, msg_kind, extra;
    // absent ones left out; extra stays a JSON string.
    nlohmann::ordered_json to_json() const;
};

// Sends the payload under "companion-say" to every page.
util::Result<void, std::string> emit_companion_say(EventSink& sink, const CompanionSay& say);

}  // namespace orvane::platform
