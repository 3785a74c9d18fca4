#pragma once
// One generated post of hers: the material of her recent life and chats,
// the gateway's text and picture description kept as a draft, the photo,
// and the idempotent insert. Every step leaves its state in meta, so a retry
// of the job re-enters at the first missing step and never posts twice.
//
// Threading: runs as a job task; blocks on the gateway and the image
// service, never while holding the persona's lock.

#include <cstdint>
#include <string>
#include <string_view>

#include "moments/moment_records.h"
#include "moments/moments_app.h"
#include "storage/records/jobs.h"
#include "util/result.h"

namespace orvane::moments {

bool generation_is_live(const Generation& generation, std::string_view persona_id,
                        std::string_view current_id, std::int64_t now);

// The event lines of her last 72 hours (meals, money, work, illness; the 12
// newest).
util::Result<std::string, std::string> moment_material(storage::Store& store, std::string_view persona_id,
                                                       std::int64_t now);

util::Result<void, std::string> generate_moment(const MomentsApp& app, std::string_view persona_id,
                                                const Generation& generation);

// The "moment_generate" job.
util::Result<void, std::string> run_moment_generate_job(const MomentsApp& app, const storage::AsyncJob& job);

}  // namespace orvane::moments
