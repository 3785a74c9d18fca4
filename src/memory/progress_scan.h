#pragma once
// The daily progress scan: whether something she remembers as the user's
// worry or state has since changed ("旧怕新动"). The user's remembered
// experiences, traits and cares are the candidates, the user's own words of
// the last three days the evidence; the gateway says whether one candidate
// no longer holds, and a hit is handed on as (old, now) for proactive
// expression to remark on.
//
// Threading: blocks for the gateway; run it as a task of the async runtime.
// Store reads lock per call; no lock is held across the request.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/gateway.h"
#include "storage/records/messages.h"
#include "storage/records/profile.h"

namespace orvane::storage {
class Store;
}

namespace orvane::memory {

inline constexpr std::size_t kProgressCandidates = 30;
inline constexpr std::size_t kProgressEvidenceLines = 40;
inline constexpr std::int64_t kProgressEvidenceSecs = 259'200;

// The user's items of "经历与近况", "性格与为人" and "在意的事", trimmed and
// clipped to 80 characters, in stored order, at most `limit`.
std::vector<std::string> progress_candidates(const std::vector<storage::UserProfileItem>& items,
                                             std::size_t limit = kProgressCandidates);

// "· {}" for each non-empty user message (trimmed, clipped to 80), oldest
// first; only the last `limit` lines.
std::vector<std::string> chat_evidence_lines(const std::vector<storage::StoredMessage>& messages,
                                             std::size_t limit = kProgressEvidenceLines);

struct ProgressVerdict {
    std::string before;  // the candidate that no longer holds, trimmed
    std::string now;     // what holds instead, trimmed
};

// The verdict inside the answer's text: the slice from the first "{" to the
// last "}" as a JSON object with "hit" true and string "old" and "now";
// none for anything else.
std::optional<ProgressVerdict> read_progress_verdict(std::string_view text);

// Called with a hit.
using ProgressSink = std::function<void(std::string before, std::string now)>;

// The whole scan for the persona (what the life loop's task runs).
void run_progress_scan(gateway::GatewayContext& gateway, storage::Store& store,
                       const ProgressSink& on_progress, std::string_view persona_id);

}  // namespace orvane::memory
