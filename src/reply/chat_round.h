#pragma once
// The chat reply round: she picks up her phone, reads the user's unread chat
// messages of one persona as one batch, lets them wait as her mood chooses,
// asks the model (with tool rounds) and delivers her answer as chat bubbles,
// then carries out what the tools recorded and closes the read.
//
// The job executor calls run_chat_reply for a due read; queuing the next
// read (a yield, unread messages left, back-off after an empty round) is the
// executor's, from the outcome. The note and promise rounds reuse the model
// loop (reply/model_loop.h) and the bubble sending (reply/tool_round_text.h).
//
// Threading: run_chat_reply blocks for the whole round (waits, gateway
// requests, tools), so run it on a task of the async runtime. It holds the
// reading lock from the moment it takes it to its end, on every exit; it
// never waits for that lock. The companion-state map and the active persona
// are locked only to copy or snapshot.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "character/persona.h"
#include "reply/pacing.h"
#include "tools/query_tool.h"
#include "tools/registry.h"
#include "tools/tool.h"

namespace orvane::storage {
class Store;
}

namespace orvane::reply {

// One per process: lets only one path at a time read a persona's unread
// messages (this round, and the proactive path that also reads them).
// Readers only try it; a busy lock means "yield and read later".
using ReadingLock = std::mutex;

// The failure text of a yield to the other reader; the executor counts it
// as a finished job.
inline constexpr std::string_view kReadLockYield = "read_lock_yield";

// What the round uses of the running application. Nothing is owned; all of
// it outlives the round.
struct ChatRoundServices {
    // Gateway, pages' events, companion states, data and resource folders,
    // notifier, runtime (face recognition runs on it).
    tools::ToolApp app;
    std::shared_ptr<storage::Store> store;
    // A copy of the active persona, taken under its lock.
    std::function<character::Persona()> active_persona;
    ReadingLock& reading_lock;
    // The waits of the round (mood delay, bubble pacing); the real sleep
    // when empty. Tests record them.
    Sleep sleep;
    // The action tools and the query tools; the process's when null.
    const tools::ToolRegistry* registry = nullptr;
    const tools::QueryToolSet* queries = nullptr;
};

// How a round ended, for the executor's next step.
enum class ChatRoundEnd : std::uint8_t {
    // Her reply went out (possibly only the text said ahead of the tools,
    // or only the tools' effects); the read is closed.
    Delivered,
    // Nothing to answer: no unread message, or the whole batch recalled
    // while she waited.
    NothingUnread,
    // No persona of that id, or no session opened for her: nothing was read,
    // and reading again soon would only end the same way.
    Unresolved,
    // The model gave neither text nor action; the batch is unread again.
    NothingProduced,
    // The first request found the day's quota spent (rate limit for the day,
    // or 503); the batch is unread again and the pages got the quota notice.
    QuotaSpent,
    // The first request got no answer of the gateway at all; the batch is
    // unread again and stays due: no canned reply, no failed job.
    GatewayUnreachable,
    // The first request failed otherwise and the batch was a short
    // low-information message: its canned reply was stored.
    FallbackReplied,
    // The first request failed otherwise; the batch is unread again.
    // `failure` holds the text the job fails with.
    GatewayFailed,
    // Another path held the reading lock; a read was queued 20 to 59 s ahead.
    ReadLockYield,
    // Her reply could not be stored (a full disk, say): nothing of it went
    // out, the batch is unread again and the job fails with `failure`, to be
    // tried again after the queue's back-off.
    NotStored,
};

// "delivered", "nothing_unread", ...: for logs.
std::string_view chat_round_end_name(ChatRoundEnd end);

struct ChatRoundOutcome {
    ChatRoundEnd end = ChatRoundEnd::NothingUnread;
    // The bubbles of the final reply, in order (Delivered only; may be empty).
    std::vector<std::string> bubbles;
    // GatewayFailed: "读手机网关失败(round 0)：{gateway text}"; ReadLockYield:
    // "read_lock_yield"; else empty.
    std::string failure;

    // The job fails (and the queue retries it) only for GatewayFailed.
    bool job_failed() const { return end == ChatRoundEnd::GatewayFailed || end == ChatRoundEnd::NotStored; }
};

// One round for the persona. Never throws on its own account (a tool or
// the store may; the caller's task boundary catches that).
ChatRoundOutcome run_chat_reply(const ChatRoundServices& services, std::string_view persona_id);

}  // namespace orvane::reply
