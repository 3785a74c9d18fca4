#include "moments/scheduler.h"

#include <fmt/format.h>

#include "moments/initial_history.h"
#include "storage/records/jobs.h"
#include "storage/store_jobs.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "tools/moment_tool.h"
#include "util/local_dates.h"
#include "util/textutil.h"

namespace orvane::moments {

namespace {

constexpr std::int64_t kSlotOpenSecs = 3600;
constexpr std::int64_t kEchoWindowSecs = 259'200;
constexpr std::size_t kEchoLines = 60;
constexpr std::size_t kEchoLineChars = 400;

util::Result<void, std::string> db(util::Result<void, storage::DbError> result) {
    if (!result) {
        return std::unexpected(result.error().display());
    }
    return {};
}

}  // namespace

std::mutex& moments_scheduler_lock() {
    static std::mutex lock;
    return lock;
}

std::string moment_slots_key(std::string_view persona_id, std::string_view date) {
    return fmt::format("moment_slots:{}:{}", persona_id, date);
}

util::Result<std::vector<DailySlot>, std::string> fresh_daily_slots(std::int64_t now) {
    const auto date = util::local_date(now);
    if (!date) {
        return std::unexpected(std::string("当前日期无效"));
    }
    const auto breath = util::unique_local_time(*date, 14, 0, 0);
    const auto echo = util::unique_local_time(*date, 20, 0, 0);
    if (!breath || !echo) {
        return std::unexpected(std::string("时间槽日期无效"));
    }
    return std::vector<DailySlot>{{"breath", *breath, *breath + kSlotOpenSecs, false},
                                  {"echo", *echo, *echo + kSlotOpenSecs, false}};
}

bool count_moments_today(storage::Store& store, std::string_view persona_id) {
    return tools::public_moment_cap_reached(store, persona_id);
}

util::Result<std::string, std::string> echo_material(storage::Store& store, std::string_view persona_id,
                                                     std::int64_t now) {
    auto messages = store.messages().messages_since(persona_id, now - kEchoWindowSecs);
    if (!messages) {
        return std::unexpected(messages.error().display());
    }
    std::vector<const storage::StoredMessage*> kept;
    bool user_spoke = false;
    for (const auto& message : *messages) {
        if (message.created_at > now || message.channel != "wechat" ||
            (message.role != "user" && message.role != "assistant") ||
            !(message.kind.empty() || message.kind == "text") ||
            util::trim_white_space(message.content).empty()) {
            continue;
        }
        user_spoke = user_spoke || message.role == "user";
        kept.push_back(&message);
    }
    if (!user_spoke) {
        return std::string();
    }
    const std::size_t first = kept.size() > kEchoLines ? kept.size() - kEchoLines : 0;
    std::string lines;
    for (std::size_t i = first; i < kept.size(); ++i) {
        const storage::StoredMessage& message = *kept[i];
        if (!lines.empty()) {
            lines += '\n';
        }
        lines += fmt::format("[source=messages:{}; time={}; role={}] {}", message.id,
                             util::local_time_line(message.created_at), message.role,
                             util::clip_text(message.content, kEchoLineChars));
    }
    return lines;
}

util::Result<void, std::string> plan_moment_slots(storage::Store& store, std::string_view persona_id,
                                                  std::int64_t now) {
    std::lock_guard lock(moments_scheduler_lock());
    ORVANE_TRY(ensured, ensure_initial_history_job(store, persona_id, now));
    if (auto stored = store.meta().get_meta(kInitialHistoryKey)) {
        ORVANE_TRY(marker, parse_initial_history_state(*stored));
        if (!marker->done && marker->pid == persona_id) {
            return {};
        }
    } else {
        // A fresh installation's first post is her move-in post, which the
        // first meeting begins a second or two after her window shows: a slot
        // due at start would post first, and the first meeting, finding a
        // moment, would never begin it.
        ORVANE_TRY(first_start, fresh_installation(store, persona_id));
        if (*first_start) {
            return {};
        }
    }
    ORVANE_TRY(fresh, fresh_daily_slots(now));
    std::vector<DailySlot> slots = std::move(*fresh);
    const std::string key = moment_slots_key(persona_id, util::local_date_string(now));
    if (auto stored = store.meta().get_meta(key)) {
        ORVANE_TRY(kept, parse_moment_slots(*stored));
        slots = std::move(*kept);
    }
    ORVANE_TRY(written, db(store.meta().set_meta(key, moment_slot_json(slots))));
    for (DailySlot& slot : slots) {
        if (slot.consumed || slot.due > now) {
            continue;
        }
        // Spent before anything is queued: a crash loses the slot rather than posting twice.
        slot.consumed = true;
        ORVANE_TRY(spent, db(store.meta().set_meta(key, moment_slot_json(slots))));
        if (now >= slot.expires || count_moments_today(store, persona_id)) {
            continue;
        }
        if (slot.kind == "echo") {
            ORVANE_TRY(material, echo_material(store, persona_id, now));
            if (material->empty()) {
                continue;
            }
        }
        const Generation generation{key + ":" + slot.kind, slot.kind, now, slot.expires, false, false};
        auto queued = store.jobs().enqueue_job(storage::job_type::kMomentGenerate, persona_id, now,
                                               generation_json(generation), generation.key);
        if (!queued) {
            return std::unexpected(queued.error().display());
        }
    }
    return {};
}

}  // namespace orvane::moments
