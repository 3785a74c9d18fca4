#pragma once
// Whether her words may appear as a system notification, and showing them.
// The reply rounds, the model tools and the life loop all pass her words
// through notify_gate; a blocked or upset character, or a user already
// looking at the conversation, gets no notification.
//
// Threading: any thread. The viewing flag is a lone atomic; the gate uses
// whatever value it sees.

#include <string_view>

namespace orvane::platform {
class Notifier;
}
namespace orvane::storage {
class Store;
}

namespace orvane::character {

// What the chat page last reported: is the user looking at the conversation.
// False from start until the page reports.
void set_chat_viewing(bool viewing);
bool chat_viewing();

// Checks, in order: the block, then willingness under 30 (Angry from 10,
// Reject below), then the viewing flag; otherwise shows title and body.
// Every way out is a log line; nothing is reported to the caller. A null
// notifier logs the decision and shows nothing.
void notify_gate(platform::Notifier* notifier, storage::Store& store, std::string_view persona_id,
                 std::string_view title, std::string_view body);

}  // namespace orvane::character
