#pragma once
// The "read_reply" job: the plan gate, then one chat reply round, then the
// next read its outcome calls for. Messages that came in while she replied
// are read 1 or 2 s later; a round that produced nothing is tried again
// after a back-off (60 s, doubling to 1 h, reset by a delivered reply); one
// whose gateway did not answer at all is tried again every 60 s, never
// given up, so that a gateway's return is seen within a minute; a spent
// day's quota queues nothing before the next local day, so a gateway
// that refuses is not asked again every second; a persona the round cannot
// resolve queues nothing at all.
//
// Threading: run() is called from job tasks, several at once, also for one
// persona; the back-off table has its own lock, held only to read or
// replace a value.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "reply/chat_round.h"
#include "storage/store.h"
#include "util/result.h"

namespace orvane::reply {

// One chat reply round for the persona: run_chat_reply in the program.
using ChatRoundRunner = std::function<ChatRoundOutcome(std::string_view persona_id)>;

inline constexpr std::int64_t kEmptyRoundFirstBackoffSecs = 60;
inline constexpr std::int64_t kEmptyRoundMaxBackoffSecs = 3600;
inline constexpr std::int64_t kUnreachableRetrySecs = 60;

class ReadReplyJob {
public:
    explicit ReadReplyJob(ChatRoundRunner round);

    // Success unless the round's first gateway request failed (other than
    // for the quota or for no answer at all): then its text, and the queue
    // retries the job.
    util::Result<void, std::string> run(storage::Store& store, std::string_view persona_id);

    // The wait before the persona's next read after an empty round.
    std::int64_t empty_round_backoff(std::string_view persona_id) const;

private:
    // The current back-off, doubled for the next empty round.
    std::int64_t take_backoff(std::string_view persona_id);
    void reset_backoff(std::string_view persona_id);

    ChatRoundRunner round_;
    mutable std::mutex mutex_;  // guards backoff_
    std::unordered_map<std::string, std::int64_t> backoff_;
};

}  // namespace orvane::reply
