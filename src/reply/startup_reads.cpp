#include "reply/startup_reads.h"

#include <spdlog/spdlog.h>

#include <span>
#include <string>

#include "reply/read_schedule.h"
#include "reply/relation_words.h"
#include "storage/jobs/producers.h"
#include "storage/store_jobs.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "util/clock.h"
#include "util/dotenv.h"
#include "util/textutil.h"

namespace orvane::reply {

std::uint64_t count_unread_user_notes(storage::Store& store, std::string_view persona_id) {
    auto session = store.messages().current_session_id(persona_id);
    if (!session) {
        return 0;
    }
    auto messages = store.messages().session_messages(*session);
    if (!messages) {
        return 0;
    }
    auto stored = store.meta().get_meta("note_read_" + std::string(persona_id));
    const std::int64_t watermark = stored ? util::parse_i64_text(*stored).value_or(0) : 0;
    std::uint64_t count = 0;
    std::span<const storage::StoredMessage> rest(*messages);
    while (next_unread_user_note(rest, watermark)) {
        ++count;
    }
    return count;
}

void schedule_read_when_unread(storage::Store& store, std::string_view persona_id) {
    if (const std::uint64_t unread = count_unread_user_messages(store, persona_id); unread > 0) {
        storage::jobs::schedule_read_job(store, persona_id, util::now_secs());
        spdlog::info("[read] 网关恢复应答，{} 的 {} 条未读马上再读", util::clip_text(persona_id, 24), unread);
    }
}

void schedule_startup_reads(storage::Store& store, std::string_view persona_id) {
    const std::int64_t now = util::now_secs();
    const std::string who = util::clip_text(persona_id, 24);
    if (const std::uint64_t unread = count_unread_user_messages(store, persona_id); unread > 0) {
        storage::jobs::schedule_read_job(store, persona_id, now);
        spdlog::info("[startup] 启动即读手机 {}：{} 条未读，立即排队回复", who, unread);
    }
    const std::uint64_t notes = count_unread_user_notes(store, persona_id);
    if (notes == 0) {
        return;
    }
    if (auto due = store.jobs().pending_job_trigger_at("note_read:" + std::string(persona_id))) {
        if (*due > now) {
            spdlog::info("[startup] 纸条保留原节奏 {}：{} 张未读，{}s 后处理（due={}）", who, notes,
                         *due - now, *due);
        } else {
            spdlog::info("[startup] 纸条已到原计划时间 {}：{} 张未读，启动后直接处理", who, notes);
        }
        return;
    }
    const std::int64_t delay = random_secs(3600, 10799);
    storage::jobs::schedule_note_read_job(store, persona_id, delay);
    spdlog::info("[startup] 补排纸条 {}：{} 张未读，按原节奏 {}s 后看", who, notes, delay);
}

}  // namespace orvane::reply
