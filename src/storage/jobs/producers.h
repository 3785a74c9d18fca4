#pragma once
// The routines that turn a request of another subsystem into a queued job.
// None returns anything: a failed enqueue is logged here and dropped, so a
// caller never handles a queuing failure. Payloads are compact JSON objects
// with their members in ascending order of name.
//
// Threading: any thread; each is one Store::enqueue_job call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/store.h"

namespace orvane::storage::jobs {

// The persona's next reading of the chat messages, due at trigger_at; merges
// into a pending read, keeping the earlier due time.
void schedule_read_job(Store& store, std::string_view persona_id, std::int64_t trigger_at);

// The persona's next reading of the notes, delay_secs from now (at least 1 s).
void schedule_note_read_job(Store& store, std::string_view persona_id, std::int64_t delay_secs);

struct MomentPostRequest {
    std::string persona_id;
    std::string kind;
    std::string content;
    std::string source_intent;
    std::string visibility;
    std::optional<std::string> image_prompt;
    bool image_use_ref = false;
    std::optional<std::string> ref_asset_id;
    std::optional<std::string> image_home_ref;
    std::int64_t trigger_at = 0;
};

// A moment of the persona; every call queues a job of its own.
void schedule_moment_post(Store& store, const MomentPostRequest& request);

// The answer of persona_id (the moment's author) to a comment.
void schedule_moment_reply(Store& store, std::string_view persona_id, std::int64_t moment_id,
                           std::string_view reply_to, std::string_view commenter_pid,
                           std::string_view comment_text, std::int64_t trigger_at);

}  // namespace orvane::storage::jobs
