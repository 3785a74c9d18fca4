#include "reply/outing_finish.h"

#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "character/mind/drive.h"
#include "platform/desktop_shell.h"
#include "storage/records/day_plans.h"
#include "storage/records/trips.h"
#include "storage/store.h"
#include "storage/store_events.h"
#include "storage/store_plans.h"
#include "storage/store_trips.h"
#include "util/redact.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::reply {

void apply_finish_outing(const tools::ToolApp& app, storage::Store& store, std::string_view persona_id,
                         std::int64_t now) {
    auto active = store.trips().active_trip_at(persona_id, now);
    if (!active) {
        spdlog::warn("[outing] finish_outing：读取外出失败: {}", active.error().message);
        return;
    }
    if (!*active) {
        spdlog::info("[outing] finish_outing：当前没有外出，空操作");
        return;
    }
    const storage::Trip trip = **active;
    if (trip.end_at - trip.start_at >= kOutingMaxSpanSecs) {
        spdlog::info("[outing] finish_outing：目的地 {} 是长程旅行，不强制结束（交时间制）",
                     util::redact_for_log(trip.destination));
        return;
    }
    if (auto finished = store.trips().finish_trip_now(trip.id, now); !finished) {
        spdlog::warn("[outing] finish_trip_now 失败: {}", finished.error().message);
        return;
    }

    const std::string today = util::local_date_string(now);
    if (auto plan = store.plans().get_schedule_day(persona_id, today)) {
        bool changed = false;
        for (storage::Intent& item : *plan) {
            if (item.out && item.status == "outing" && item.text == trip.note) {
                item.status = "done";
                changed = true;
            }
        }
        if (changed) {
            if (auto saved = store.plans().upsert_schedule_day(persona_id, today, *plan); !saved) {
                spdlog::warn("[outing] 日程保存失败: {}", saved.error().message);
            }
        }
    }

    if (auto logged = store.events().add_event(
            persona_id, "trip", fmt::format("从{}办完事回来了", trip.destination), std::nullopt, 0);
        !logged) {
        spdlog::warn("[outing] 生活记录写入失败: {}", logged.error().message);
    }
    character::relieve_drive(character::DriveId::Fun, 0.3);
    spdlog::info("[outing] finish_outing：提前结束 {} 外出（原 {} 回来）",
                 util::redact_for_log(trip.destination), util::day_label(trip.end_at));

    nlohmann::ordered_json away;
    away["away"] = false;
    away["note"] = "";
    if (auto emitted = app.events.emit("companion-away", away); !emitted) {
        spdlog::warn("[outing] companion-away 未送达: {}", emitted.error());
    }
    nlohmann::ordered_json activity;
    activity["clip"] = "";
    activity["persona_id"] = persona_id;
    activity["semantic"] = false;
    if (auto emitted = app.events.emit("companion-activity", activity); !emitted) {
        spdlog::warn("[outing] companion-activity 未送达: {}", emitted.error());
    }

    if (app.shell != nullptr && app.shell->window_exists("main")) {
        auto visible = app.shell->is_visible("main");
        if (visible && !*visible) {
            // A window that will not show is no reason to undo the return.
            (void)app.shell->show("main");
        }
    }
}

void apply_finish_activity(storage::Store& store, std::string_view persona_id, std::string_view day,
                           std::uint32_t hour) {
    auto plan = store.plans().get_schedule_day(persona_id, day);
    if (!plan) {
        spdlog::info("[activity] finish_activity：今天没有日程，空操作");
        return;
    }
    auto slot = storage::current_slot(*plan, hour);
    if (!slot || slot->index >= plan->size()) {
        spdlog::info("[activity] finish_activity：当前没有进行中的事项，空操作");
        return;
    }
    storage::Intent& item = (*plan)[slot->index];
    if (item.status != "planned") {
        spdlog::info("[activity] finish_activity：状态为 {}（非 planned），不标收工", item.status);
        return;
    }
    item.status = "done";
    if (auto saved = store.plans().upsert_schedule_day(persona_id, day, *plan); !saved) {
        spdlog::warn("[activity] finish_activity：日程保存失败，保持原状下轮可重试");
        return;
    }
    if (auto logged = store.events().add_event(persona_id, "schedule_done",
                                               util::clip_text(fmt::format("{}（提前收工）", item.text), 80),
                                               std::nullopt, 0);
        !logged) {
        spdlog::warn("[activity] 生活记录写入失败: {}", logged.error().message);
    }
    spdlog::info("[activity] finish_activity：{}点条目（len={}）收工，身体释放", item.start_hour,
                 util::utf8_char_count(item.text));
}

}  // namespace orvane::reply
