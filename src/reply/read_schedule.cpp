#include "reply/read_schedule.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "reply/promise_line.h"
#include "reply/relation_words.h"
#include "storage/jobs/producers.h"
#include "storage/store_jobs.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "storage/store_plans.h"
#include "storage/store_trips.h"
#include "util/clock.h"
#include "util/dotenv.h"
#include "util/local_dates.h"
#include "util/random.h"
#include "util/textutil.h"

namespace orvane::reply {

namespace {

constexpr std::int64_t kConversationWindowSecs = 900;

constexpr auto kUrgentWords = std::to_array<std::string_view>(
    {"急", "快点", "马上", "尽快", "赶紧", "在吗", "在么", "回我", "快回", "出事了", "快来", "救命"});
static_assert(kUrgentWords.size() == 12);
constexpr auto kQuestionWords =
    std::to_array<std::string_view>({"帮我", "你看看", "你看下", "发个", "发我", "说下", "告诉我", "你觉得",
                                     "要不要", "可以吗", "行吗", "你呢"});
static_assert(kQuestionWords.size() == 12);

// Every text is tried against the urgent words before any question test.
ReadUrgency classify(const std::vector<std::string_view>& texts) {
    for (std::string_view text : texts) {
        if (contains_any_of(text, kUrgentWords)) {
            return ReadUrgency::Urgent;
        }
    }
    for (std::string_view text : texts) {
        if (text.ends_with("？") || text.ends_with("?") || contains_any_of(text, kQuestionWords)) {
            return ReadUrgency::NeedReply;
        }
    }
    return ReadUrgency::Normal;
}

std::vector<storage::StoredMessage> current_session_messages(storage::Store& store,
                                                             std::string_view persona_id) {
    auto session = store.messages().current_session_id(persona_id);
    if (!session) {
        return {};
    }
    auto messages = store.messages().session_messages(*session);
    return messages ? std::move(*messages) : std::vector<storage::StoredMessage>{};
}

bool is_unread_user_message(const storage::StoredMessage& message, std::int64_t watermark) {
    return message.id > watermark && message.channel == "wechat" && is_unread_user_kind(message);
}

std::uint64_t count_unread(std::span<const storage::StoredMessage> messages, std::int64_t watermark) {
    return static_cast<std::uint64_t>(std::count_if(messages.begin(), messages.end(), [&](const auto& m) {
        return is_unread_user_message(m, watermark);
    }));
}

bool conversation_under_way(std::span<const storage::StoredMessage> messages, std::int64_t now) {
    const auto recent = std::count_if(messages.begin(), messages.end(), [&](const storage::StoredMessage& m) {
        return m.channel == "wechat" && m.role == "user" && m.kind == "text" &&
               m.created_at >= now - kConversationWindowSecs;
    });
    return recent >= 2;
}

bool trip_covers(storage::Store& store, std::string_view persona_id, std::int64_t now) {
    auto trip = store.trips().active_trip_at(persona_id, now);
    return trip && trip->has_value();
}

// The delay of a plain message from her plan for the local hour.
std::int64_t plan_delay(storage::Store& store, std::string_view persona_id, std::int64_t now,
                        std::uint64_t unread) {
    auto plan = store.plans().get_schedule_day(persona_id, util::local_date_string(now));
    if (!plan) {
        return random_secs(1, 5);
    }
    auto slot = slot_at_hour(std::move(*plan), local_hour(now));
    if (slot && is_busy_activity(*slot)) {
        return unread == 2 ? random_secs(5, 12) : random_secs(15, 45);
    }
    return random_secs(1, 5);
}

}  // namespace

std::string_view read_urgency_name(ReadUrgency urgency) {
    switch (urgency) {
        case ReadUrgency::Urgent:
            return "Urgent";
        case ReadUrgency::NeedReply:
            return "NeedReply";
        case ReadUrgency::Normal:
            return "Normal";
    }
    return "Normal";
}

std::int64_t random_secs(std::int64_t lo, std::int64_t hi) {
    const double span = static_cast<double>(hi - lo + 1);
    return lo + static_cast<std::int64_t>(std::floor(util::random_unit() * span));
}

std::uint32_t local_hour(std::int64_t t) {
    auto tm = util::local_tm(t);
    return tm ? static_cast<std::uint32_t>(tm->tm_hour) : 0;
}

bool hold_read_for_plan(storage::Store& store, std::string_view persona_id, std::int64_t now) {
    const std::string today = util::local_date_string(now);
    if (!storage::plan_gate_active(store, persona_id, today)) {
        return false;
    }
    const std::int64_t count = storage::bump_plan_gate_defers(store, persona_id, today);
    storage::jobs::schedule_read_job(store, persona_id, now + storage::kPlanGateDeferSecs);
    spdlog::info("[read] 日程未生成，先不看手机（门控第 {} 次），60s 后再读", count);
    return true;
}

bool is_unread_user_kind(const storage::StoredMessage& message) {
    static constexpr std::array<std::string_view, 5> kKinds = {"text", "image", "recall", "sticker",
                                                               "redpacket"};
    return message.role == "user" &&
           std::find(kKinds.begin(), kKinds.end(), std::string_view(message.kind)) != kKinds.end();
}

std::vector<storage::StoredMessage> select_unread_batch(std::span<const storage::StoredMessage> messages,
                                                        std::int64_t watermark) {
    std::vector<storage::StoredMessage> batch;
    for (const storage::StoredMessage& message : messages) {
        if (is_unread_user_message(message, watermark)) {
            batch.push_back(message);
        }
    }
    return batch;
}

std::int64_t chat_read_watermark(storage::Store& store, std::string_view persona_id) {
    auto stored = store.meta().get_meta("chat_read_" + std::string(persona_id));
    return stored ? util::parse_i64_text(*stored).value_or(0) : 0;
}

std::uint64_t count_unread_user_messages(storage::Store& store, std::string_view persona_id) {
    const std::int64_t watermark = chat_read_watermark(store, persona_id);
    return count_unread(current_session_messages(store, persona_id), watermark);
}

bool has_multiple_user_messages(storage::Store& store, std::string_view persona_id, std::int64_t now) {
    return conversation_under_way(current_session_messages(store, persona_id), now);
}

bool is_with_friend_now(storage::Store& store, std::string_view persona_id) {
    const std::int64_t now = util::now_secs();
    auto plan = store.plans().get_schedule_day(persona_id, util::local_date_string(now));
    if (!plan) {
        return false;
    }
    auto slot = storage::current_slot(*plan, local_hour(now));
    return slot && slot->intent.status == storage::kStatusWithFriend;
}

void schedule_chat_read(storage::Store& store, std::string_view persona_id) {
    const std::int64_t now = util::now_secs();
    const std::int64_t watermark = chat_read_watermark(store, persona_id);
    // One read of the session serves the count, the scan and the burst test.
    const std::vector<storage::StoredMessage> messages = current_session_messages(store, persona_id);
    const std::uint64_t unread = count_unread(messages, watermark);
    if (unread == 0) {
        return;
    }
    // Her own replies after the watermark are scanned too: a question she
    // asked makes the user's plain answer worth a quicker look.
    std::vector<std::string_view> texts;
    for (const storage::StoredMessage& m : messages) {
        if (m.id > watermark && m.channel == "wechat" && m.kind == "text") {
            texts.push_back(util::trim_white_space(m.content));
        }
    }
    const ReadUrgency urgency = classify(texts);

    std::int64_t delay = 0;
    if (unread >= 3) {
        delay = random_secs(1, 3);
    } else if (urgency == ReadUrgency::Urgent) {
        delay = random_secs(1, 9);
    } else if (urgency == ReadUrgency::NeedReply) {
        delay = unread == 2 ? random_secs(1, 5) : random_secs(5, 15);
    } else if (conversation_under_way(messages, now)) {
        delay = random_secs(1, 4);
    } else if (trip_covers(store, persona_id, now)) {
        delay = unread == 2 ? random_secs(30, 60) : random_secs(120, 300);
    } else if (is_with_friend_now(store, persona_id)) {
        delay = random_secs(1, 4);
    } else {
        delay = plan_delay(store, persona_id, now, unread);
    }

    const std::string key = "read:" + std::string(persona_id);
    const auto previous = store.jobs().pending_job_trigger_at(key);
    storage::jobs::schedule_read_job(store, persona_id, now + delay);
    const std::int64_t due = store.jobs().pending_job_trigger_at(key).value_or(now + delay);
    const std::int64_t effective = std::max<std::int64_t>(0, due - now);

    const std::string who = util::clip_text(persona_id, 24);
    const std::string_view urgency_name = read_urgency_name(urgency);
    if (previous && due == *previous) {
        spdlog::info("[read] 安排读手机 {}：未读 {} 条（{}），保持原计划 {}s 后（due={}，不重置计时）", who,
                     unread, urgency_name, effective, due);
    } else if (previous && due < *previous) {
        spdlog::info(
            "[read] 安排读手机 {}：未读 {} 条（{}），新延迟 {}s → 提前到 {}s 后（due={}，原 due={}）", who,
            unread, urgency_name, delay, effective, due, *previous);
    } else {
        spdlog::info("[read] 安排读手机 {}：未读 {} 条（{}），{}s 后（due={}）", who, unread, urgency_name,
                     effective, due);
    }
}

}  // namespace orvane::reply
