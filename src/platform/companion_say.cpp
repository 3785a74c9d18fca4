#include "platform/companion_say.h"
#include "util/result.h"

namespace orvane::platform {

std::string_view companion_say_kind_text(CompanionSayKind kind) {
    switch (kind) {
        case CompanionSayKind::Message:
            return "message";
        case CompanionSayKind::Say:
            return "say";
        case CompanionSayKind::Mutter:
            return "mutter";
        case CompanionSayKind::Ambient:
            return "ambient";
    }
    return "say";
}

nlohmann::ordered_json CompanionSay::to_json() const {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["kind"] = companion_say_kind_text(kind);
    payload["text"] = text;
    payload["persona_id"] = persona_id;
    if (msg_id) {
        payload["msg_id"] = *msg_id;
    }
    if (msg_kind) {
        payload["msg_kind"] = *msg_kind;
    }
    if (extra) {
        payload["extra"] = *extra;
    }
    return payload;
}

util::Result<void, std::string> emit_companion_say(EventSink& sink, const CompanionSay& say) {
    // The sink takes a plain json value, which keeps its members sorted by
    // name; the fixed member order lives in to_json() for a sink that can
    // carry it.
    return sink.emit(kCompanionSayEvent, say.to_json());
}

}  // namespace orvane::platform
