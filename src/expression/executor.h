#pragma once
// Carrying out an expression: her text on the chosen channel (a desktop
// bubble, a face-to-face line, chat messages or a voice clip, a paper note),
// the moment that came with it, a new avatar, and the photo, sticker and red
// packet sent with a message. What went wrong is collected as short texts
// for the model. Also the delivery of proactive chat messages that the
// start-up recap uses, and the direct notification of her words.
//
// Threading: runs on a task of the async runtime (the pass, the recap). The
// chat bubbles go out on the runtime's timers, 400 to 999 ms apart; the
// callers here wait for them on their own task, so the runtime needs a
// thread besides that task free to fire them (the program's has twelve).
// Without a runtime the bubbles go out at once. Store calls lock per call.

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "character/companion.h"
#include "expression/decision.h"
#include "tools/tool.h"

namespace orvane::storage {
class Store;
}

namespace orvane::expression {

struct Speaker {
    std::string id;
    std::string name;  // the notification's title, the note's author
};

struct DeliveryFlags {
    // Through notify_words, even while the user looks at the chat.
    bool notify_directly = false;
    // No system notification at all (full screen or do-not-disturb).
    bool no_notification = false;
};

struct ExpressionOutcome {
    std::string text;
    std::vector<std::string> errors;
    std::optional<std::string> note_file_name;
    bool delivered = false;
    ExpressChannel channel = ExpressChannel::Ambient;
};

struct ExecutionInput {
    ExpressDecision decision;
    Speaker speaker;
    character::Mood mood = character::Mood::Idle;
    DeliveryFlags flags;
};

// What the expression and the recap run with; nothing owned but the Store's share.
struct ExpressionServices {
    tools::ToolApp app;
    std::shared_ptr<storage::Store> store;
};

ExpressionOutcome execute_expression(const ExpressionServices& services, const ExecutionInput& input);

// The text as chat bubbles, stored and sent one by one on timers, then one
// notification with all of them (or none). The future is ready once the
// last pause after the last bubble has passed.
std::shared_future<void> send_proactive_wechat(const ExpressionServices& services, const Speaker& speaker,
                                               std::string_view text, DeliveryFlags flags);

// Waits for a chain; false when the runtime stopped first. Its timers stop
// with the runtime and nothing ends the chain then, so a task waiting for it
// must not hold up the program's exit.
[[nodiscard]] bool wait_for_chain(const std::shared_future<void>& done, util::AsyncRuntime* runtime);

// The avatar change and a message's attachments; failures go to outcome.errors.
void send_expression_attachments(const ExpressionServices& services, const ExpressDecision& decision,
                                 const Speaker& speaker, ExpressionOutcome& outcome);

// One notification unless she has blocked the user or her willingness is
// below 30; no log, no check of the chat window.
void notify_words(platform::Notifier* notifier, storage::Store& store, const Speaker& speaker,
                  std::string_view body);

}  // namespace orvane::expression
