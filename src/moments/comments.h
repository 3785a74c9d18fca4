#pragma once
// The user's comments under moments and the answers of the personas they
// address: the command's work (store the comment, queue the answer) and the
// body of one persona's "comment_reply" group.
//
// Threading: any thread. reply_to_moment_comment blocks on the gateway; the
// jobs thread runs one group per task. The companion map is locked only for
// a snapshot, never across the gateway call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "character/persona.h"
#include "moments/moments_app.h"
#include "storage/jobs/job_executor.h"
#include "storage/store.h"
#include "util/result.h"

namespace orvane::moments {

// Stores the user's comment and queues the answer of the persona it
// addresses; the moment's comments, oldest first. Refuses a blank text
// ("评论不能为空"), an unknown moment ("动态不存在") and a comment the store
// did not take (its text), queuing nothing then.
util::Result<nlohmann::json, std::string> comment_on_moment(storage::Store& store,
                                                            const character::Persona& active,
                                                            std::int64_t moment_id, std::string_view text,
                                                            const std::optional<std::string>& reply_to);

// The answer's reply lines for `count` items, in item order (missing ones
// empty). Lines numbered 1..count ("1.", "2、", "3：", "4:") go to their
// number; otherwise lines pair by position, empty lines kept in place.
std::vector<std::string> pair_reply_lines(std::string_view answer, std::size_t count);

// One persona answers the comments that came due together, in claim order:
// one gateway request, one reply comment per answered item, and the promise
// a reply makes. Failures are logged; nothing is retried.
void reply_to_moment_comment(const MomentsApp& app, std::string_view persona_id,
                             const std::vector<storage::jobs::CommentReplyPayload>& payloads);

}  // namespace orvane::moments
