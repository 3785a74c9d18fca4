#pragma once
// The executor the jobs thread runs in the program: it reads a job's type
// and hands the job to the subsystem that does its work. The read job runs
// the chat reply round; the other types run the handler the application
// plugged in for them, and a known type without one answers "not built yet".
//
// Threading: as storage::jobs::JobExecutor: any async-runtime thread,
// several jobs at once. Ownership: the jobs thread shares it; what it holds
// lives as long as it does.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "reply/read_job.h"
#include "storage/jobs/job_executor.h"
#include "storage/store.h"

namespace orvane::app {

// A job type's work; empty: that subsystem is not in the program yet.
using JobHandler = std::function<util::Result<void, std::string>(const storage::AsyncJob& job)>;

// One persona's due comment replies; empty: not in the program yet.
using CommentRepliesHandler = std::function<void(
    std::string_view persona_id, const std::vector<storage::jobs::CommentReplyPayload>& replies)>;

struct JobHandlers {
    reply::ChatRoundRunner chat_round;  // required
    JobHandler note_read;
    // "moment_post", "moment_reaction", "moment_history", "moment_generate".
    std::map<std::string, JobHandler, std::less<>> moments;
    CommentRepliesHandler comment_replies;
};

class AppJobExecutor final : public storage::jobs::JobExecutor {
public:
    AppJobExecutor(std::shared_ptr<storage::Store> store, JobHandlers handlers);

    util::Result<void, std::string> run(const storage::AsyncJob& job) override;
    void reply_to_comments(std::string_view persona_id,
                           const std::vector<storage::jobs::CommentReplyPayload>& replies) override;

    const reply::ReadReplyJob& read_job() const { return read_; }

private:
    std::shared_ptr<storage::Store> store_;
    reply::ReadReplyJob read_;
    JobHandler note_read_;
    std::map<std::string, JobHandler, std::less<>> moments_;
    CommentRepliesHandler comment_replies_;
};

}  // namespace orvane::app
