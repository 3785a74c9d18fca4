#pragma once
// The moments feed as the program's jobs and tools reach it: the publisher
// the tools are given, and the bodies of the "moment_post" job.
//
// Threading: any thread; the job blocks on the image service.

#include "moments/moments_app.h"
#include "storage/records/jobs.h"
#include "tools/tool.h"
#include "util/result.h"

namespace orvane::moments {

// publish_moment over the app's Store, pages and folder, with the active
// persona as it is at each call. `app` is copied into the publisher.
tools::MomentPublisher moment_publisher(const MomentsApp& app);

// The "moment_post" job: its payload read loosely, the day's cap of public
// posts tested before any picture is made, then published. Never fails.
util::Result<void, std::string> run_moment_post_job(const MomentsApp& app, const storage::AsyncJob& job);

}  // namespace orvane::moments
