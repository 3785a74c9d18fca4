#pragma once
// The small circle around the feed: which other personas react to a new
// post and when (schedule_moment_reactions), what a persona knows of the
// circle and its recent posts (moments_context_block), and one persona's
// reaction itself, the body of the "moment_reaction" job.
//
// Threading: any thread. The reaction job blocks on the gateway and on face
// recognition; it runs as a task of the jobs thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "character/persona.h"
#include "moments/moments_app.h"
#include "storage/records/jobs.h"
#include "storage/store.h"
#include "util/result.h"

namespace orvane::moments {

// Each built-in persona but the author reacts with probability 0.4 (and only
// when it is in the visibility list, a JSON array of ids; a text that is no
// such array restricts nobody), 20 to 119 s after `now`. Queuing failures
// are logged per persona.
void schedule_moment_reactions(storage::Store& store, const character::Persona& active,
                               std::int64_t moment_id, std::string_view author_id, std::string_view text,
                               std::string_view intent, std::string_view visible_to, std::int64_t now);

// "就这两天", "前几天", "{}周前", "{}个月前", "{}年前" of a fact's age.
std::string circle_fact_age(std::int64_t age_secs);

// The circle's facts and the feed of the last week as `viewer` may see it,
// each with its heading; empty halves are left out.
std::string moments_context_block(storage::Store& store, const character::Persona& viewer, std::int64_t now);

// The "moment_reaction" job: asks the gateway whether the job's persona
// likes or comments on the moment, stores what it decided, tells the pages
// and queues the author's answer to a friend's comment.
util::Result<void, std::string> run_moment_reaction_job(const MomentsApp& app, const storage::AsyncJob& job);

}  // namespace orvane::moments
