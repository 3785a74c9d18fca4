#pragma once
// Memory maintenance: the gateway distils stretches of recent chat (and the
// user's own moments) into lasting knowledge, which is applied to the
// profile, the user's recent state, the user's events, the scenario anchors
// and the circle facts; the progress marks then move past what was sent.
// Also the life loop's last step, which cuts the next batch when one is due
// and fades old profile facts, the transcript lines the requests carry, and
// the summaries of ended sessions.
//
// Threading: the life loop's step runs on its thread and hands the
// maintenance to the async runtime; at most one maintenance runs at a time
// in the process (maintenance_in_flight). Every Store call locks for itself;
// no lock is held across a gateway request.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "character/persona.h"
#include "gateway/gateway.h"
#include "memory/distill_result.h"
#include "storage/records/messages.h"
#include "storage/records/moments.h"
#include "storage/records/profile.h"

namespace orvane::storage {
class Store;
}

namespace orvane::memory {

inline constexpr std::size_t kDistillBatchMessages = 100;
inline constexpr std::size_t kDistillBatchMoments = 100;
inline constexpr std::size_t kDistillTailMessages = 12;
inline constexpr std::int64_t kDistillIntervalSecs = 43200;
inline constexpr double kDistillIdleSecs = 60;

struct DistillBatchProper {
    std::string transcript;     // empty when the batch has only moments
    std::string moments_block;  // empty without moments
    std::int64_t chat_until = 0;
    std::optional<std::int64_t> moments_until;
};

struct DistillBatch {
    std::string persona_id;
    std::string tail_context;
    std::optional<DistillBatchProper> batch;
};

// Set by the scheduler before a maintenance starts, cleared by the
// maintenance when it ends; process-wide.
std::atomic<bool>& maintenance_in_flight();

// "distill_until_{}", "distill_moments_until_{}", "distill_last_at_{}".
std::string distill_until_key(std::string_view persona_id);
std::string distill_moments_until_key(std::string_view persona_id);
std::string distill_last_at_key(std::string_view persona_id);

// The lines of the last `limit` messages, "朋友（用户）：…" or "你：…", joined
// by "\n".
std::string render_transcript_line(std::span<const storage::StoredMessage> messages, std::size_t limit);
// "【TA 的朋友圈】\n" and one line per moment with the user's own comments and
// like.
std::string moments_transcript_block(storage::Store& store, std::span<const storage::Moment> moments,
                                     const character::Persona& persona);
// "[{id}] key={topic key or -}（{category}）{content}".
std::vector<std::string> render_profile_item_lines(std::span<const storage::UserProfileItem> items);

// Posts the batch with what is known already; applies a good answer. Clears
// maintenance_in_flight when it ends, whatever happened.
void run_memory_maintenance(gateway::GatewayContext& gateway, storage::Store& store,
                            const DistillBatch& batch);

// Applies a result for the batch's persona and moves the marks (nothing at
// all without a batch proper).
void run_distill_step(storage::Store& store, const DistillBatch& batch, const DistillResult& result);

// One owner's statements, all in one transaction; logs its own outcome.
void merge_user_profile(storage::Store& store, std::string_view persona_id, std::string_view owner,
                        std::span<const ProfileOp> ops);

// Hands a cut batch to the async runtime (the maintenance task).
using MaintenanceStarter = std::function<void(DistillBatch batch)>;

// The life loop's last step: a batch when one is due and the user has been
// idle for a minute, then the fading of profile facts. Never fails.
void schedule_memory_maintenance(storage::Store& store, const character::Persona& persona, double idle_secs,
                                 const MaintenanceStarter& start);

// Deletes the persona's facts (not tier 3, not core) whose strength, halved
// every 7 days (tier 1) or 60 days (tier 2) since last reinforced, is below
// 0.05.
void decay_user_profile(storage::Store& store, std::string_view persona_id, std::int64_t now);

// Summarises the ended sessions one after the other; each failure only
// affects its own session.
void summarize_sessions(gateway::GatewayContext& gateway, storage::Store& store,
                        std::span<const std::int64_t> session_ids);

}  // namespace orvane::memory
