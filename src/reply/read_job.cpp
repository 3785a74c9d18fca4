#include "reply/read_job.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "character/block_state.h"
#include "reply/read_schedule.h"
#include "storage/jobs/producers.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/random.h"
#include "util/textutil.h"

namespace orvane::reply {
namespace {

// The start of the next local day; six hours on when the calendar cannot say.
std::int64_t next_local_day(std::int64_t now) {
    if (auto today = util::local_date(now)) {
        if (auto tomorrow = util::next_day(*today)) {
            if (auto midnight = util::earliest_local_time(*tomorrow, 0, 0, 0)) {
                return *midnight;
            }
        }
    }
    return now + 6 * 3600;
}

}  // namespace

ReadReplyJob::ReadReplyJob(ChatRoundRunner round) : round_(std::move(round)) {}

std::int64_t ReadReplyJob::empty_round_backoff(std::string_view persona_id) const {
    std::lock_guard lock(mutex_);
    auto found = backoff_.find(std::string(persona_id));
    return found == backoff_.end() ? kEmptyRoundFirstBackoffSecs : found->second;
}

std::int64_t ReadReplyJob::take_backoff(std::string_view persona_id) {
    std::lock_guard lock(mutex_);
    auto [entry, inserted] = backoff_.try_emplace(std::string(persona_id), kEmptyRoundFirstBackoffSecs);
    const std::int64_t wait = entry->second;
    entry->second = std::min(wait * 2, kEmptyRoundMaxBackoffSecs);
    return wait;
}

void ReadReplyJob::reset_backoff(std::string_view persona_id) {
    std::lock_guard lock(mutex_);
    backoff_.erase(std::string(persona_id));
}

util::Result<void, std::string> ReadReplyJob::run(storage::Store& store, std::string_view persona_id) {
    if (hold_read_for_plan(store, persona_id, std::max<std::int64_t>(util::now_secs(), 0))) {
        return {};
    }
    const ChatRoundOutcome outcome = round_(persona_id);
    const std::string who = util::clip_text(persona_id, 24);
    spdlog::info("[read] {} 本轮结束：{}", who, chat_round_end_name(outcome.end));
    switch (outcome.end) {
        case ChatRoundEnd::ReadLockYield:
            // The round has queued its own read 20 to 59 s ahead.
            return {};
        case ChatRoundEnd::Unresolved:
            // Her messages wait for the next message of the user or the next
            // start; a read every second or two would only fail again.
            return {};
        case ChatRoundEnd::GatewayUnreachable: {
            // Not a failed job: the queue would give up on it after three
            // tries, and her messages would wait for the user to write again.
            // Nor the doubling back-off: a refused connection costs nothing,
            // and her messages must be read within a minute of the gateway's
            // return, which nothing else may announce. A request that is
            // answered meanwhile reads them at once.
            const std::int64_t now = std::max<std::int64_t>(util::now_secs(), 0);
            storage::jobs::schedule_read_job(store, persona_id, now + kUnreachableRetrySecs);
            spdlog::info("[read] {} 网关无应答，未读保留，{}s 后再读", who, kUnreachableRetrySecs);
            return {};
        }
        case ChatRoundEnd::GatewayFailed:
        case ChatRoundEnd::NotStored:
            return std::unexpected(outcome.failure);
        case ChatRoundEnd::QuotaSpent: {
            // Asking again before the quota renews only repeats the refusal;
            // a new message from the user queues an earlier read.
            const std::int64_t now = std::max<std::int64_t>(util::now_secs(), 0);
            storage::jobs::schedule_read_job(store, persona_id, next_local_day(now));
            spdlog::info("[read] {} 今日额度已用完，未读留到明天或下一条消息再读", who);
            return {};
        }
        case ChatRoundEnd::Delivered:
            reset_backoff(persona_id);
            break;
        case ChatRoundEnd::NothingUnread:
        case ChatRoundEnd::NothingProduced:
        case ChatRoundEnd::FallbackReplied:
            break;
    }
    if (character::is_blocked(store, persona_id) || count_unread_user_messages(store, persona_id) == 0) {
        return {};
    }
    const std::int64_t now = std::max<std::int64_t>(util::now_secs(), 0);
    if (outcome.end == ChatRoundEnd::NothingProduced || outcome.end == ChatRoundEnd::FallbackReplied) {
        // The model gave nothing (or could not be asked): not again at once.
        const std::int64_t wait = take_backoff(persona_id);
        storage::jobs::schedule_read_job(store, persona_id, now + wait);
        spdlog::info("[read] {} 本轮没有产出，{}s 后再读", who, wait);
        return {};
    }
    const std::int64_t delay = 1 + static_cast<std::int64_t>(std::floor(2.0 * util::random_unit()));
    storage::jobs::schedule_read_job(store, persona_id, now + delay);
    spdlog::info("[read] {} 本轮落地时仍有未读，{}s 后接着读", who, delay);
    return {};
}

}  // namespace orvane::reply
