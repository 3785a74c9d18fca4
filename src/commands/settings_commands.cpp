// Switches, the persona descriptions, the reports, the debug anchors, and the
// gateway's speech and quota for the pages.
#include <spdlog/spdlog.h>

#include <map>

#include <fmt/format.h>

#include "character/persona_catalogue.h"
#include "commands/command_support.h"
#include "gateway/tts.h"
#include "storage/records/trips.h"
#include "storage/records/user_events.h"
#include "storage/store_chat_commands.h"
#include "storage/store_meta.h"
#include "storage/store_trips.h"
#include "storage/store_user_events.h"
#include "util/dotenv.h"
#include "util/utf8.h"

namespace orvane::commands {

namespace {

constexpr std::int64_t kDaySecs = 86'400;

std::string_view on_off(bool enabled) {
    return enabled ? "开" : "关";
}

CommandResult store_switch(Call& call, std::string_view key) {
    const bool enabled = call.boolean("enabled");
    if (auto stored = call.store().meta().set_meta(key, enabled ? "1" : "0"); !stored) {
        return std::unexpected(fmt::format("写入设置失败: {}", stored.error().message));
    }
    return nlohmann::json(enabled);
}

CommandResult autostart_get(Call& call) {
    auto enabled = call.services().autostart->is_enabled();
    if (!enabled) {
        return std::unexpected(fmt::format("读取开机自启动状态失败: {}", enabled.error().message));
    }
    return *enabled;
}

CommandResult autostart_set(Call& call) {
    const bool enabled = call.boolean("enabled");
    const platform::Autostart& autostart = *call.services().autostart;
    auto switched = enabled ? autostart.enable() : autostart.disable();
    if (!switched) {
        return std::unexpected(
            fmt::format("{}开机自启动失败: {}", enabled ? "开启" : "关闭", switched.error().message));
    }
    ORVANE_TRY(stored, store_switch(call, "autostart"));
    (void)stored;
    spdlog::info("[autostart] 开机自启动 → {}", on_off(enabled));
    return nullptr;
}

CommandResult ctx_awareness_set(Call& call) {
    ORVANE_TRY(enabled, store_switch(call, "ctx_awareness"));
    spdlog::info("[ctx] 语境感知 Tier 2（窗口标题辅助分类）→ {}（Tier 1 应用身份不受影响，照常运行）",
                 on_off(enabled->get<bool>()));
    return nullptr;
}

CommandResult set_debug_prompts(Call& call) {
    ORVANE_TRY(enabled, store_switch(call, "debug_prompts"));
    spdlog::info("[debug] 提示词全量打印 → {}", on_off(enabled->get<bool>()));
    return nullptr;
}

CommandResult list_builtin_personas(Call&) {
    nlohmann::json list = nlohmann::json::array();
    for (const character::BuiltinPersonaInfo& info : character::builtin_persona_list()) {
        list.push_back({{"id", info.id}, {"label", info.name}, {"tag", info.label}});
    }
    return list;
}

// The window of a report: `fallback` days when absent, at most `most`, at least 1.
std::uint64_t window_days(Call& call, std::uint64_t fallback, std::uint64_t most) {
    std::uint64_t days = std::min(call.opt_count("days").value_or(fallback), most);
    return days == 0 ? 1 : days;
}

nlohmann::json percent(std::int64_t part, std::int64_t total) {
    return total < 1 ? nlohmann::json(nullptr) : nlohmann::json(part * 100 / total);
}

CommandResult ctx_class_report(Call& call) {
    const std::uint64_t days = window_days(call, 1, 7);
    const std::int64_t since = now_or_zero() - static_cast<std::int64_t>(days) * kDaySecs;
    auto rows = call.store().trips().activity_minutes_by_class(call.text("personaId"), since);
    if (!rows) {
        return std::unexpected(fmt::format("读语境账失败: {}", rows.error().message));
    }
    std::int64_t total = 0;
    std::int64_t unknown = 0;
    for (const storage::ActivityMinutes& row : *rows) {
        total += row.minutes;
        if (row.activity_class == "unknown") {
            unknown += row.minutes;
        }
    }
    nlohmann::json by_class = nlohmann::json::array();
    for (const storage::ActivityMinutes& row : *rows) {
        by_class.push_back(
            {{"class", row.activity_class}, {"mins", row.minutes}, {"pct", percent(row.minutes, total)}});
    }
    return nlohmann::json{{"by_class", std::move(by_class)},
                          {"days", days},
                          {"total_mins", total},
                          {"unknown_mins", unknown},
                          {"unknown_pct", percent(unknown, total)}};
}

struct ReplyCount {
    std::uint32_t sent = 0;
    std::uint32_t replied = 0;
};

nlohmann::json rate_json(const ReplyCount& count) {
    nlohmann::json rate =
        count.sent == 0 ? nlohmann::json(nullptr) : nlohmann::json(count.replied * 100u / count.sent);
    return {{"sent", count.sent}, {"replied", count.replied}, {"reply_rate_pct", std::move(rate)}};
}

nlohmann::json group_list(const std::map<std::string, ReplyCount>& groups, std::string_view name) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [key, count] : groups) {
        nlohmann::json item = rate_json(count);
        item[name] = key;
        list.push_back(std::move(item));
    }
    return list;
}

CommandResult expr_baseline_report(Call& call) {
    const std::uint64_t days = window_days(call, 7, 28);
    const std::int64_t since = now_or_zero() - static_cast<std::int64_t>(days) * kDaySecs;
    auto rows = call.store().chat_commands().expression_baseline_since(call.text("personaId"), since);
    if (!rows) {
        return std::unexpected(fmt::format("读基线失败: {}", rows.error().message));
    }
    // std::map keeps the names in byte order.
    std::map<std::string, ReplyCount> by_intent;
    std::map<std::string, ReplyCount> by_channel;
    ReplyCount total;
    for (const storage::ChatCommandStore::BaselineRow& row : *rows) {
        const std::uint32_t replied = row.replied_at ? 1 : 0;
        for (ReplyCount* count : {&by_intent[row.intent], &by_channel[row.channel], &total}) {
            ++count->sent;
            count->replied += replied;
        }
    }
    return nlohmann::json{{"by_channel", group_list(by_channel, "channel")},
                          {"by_intent", group_list(by_intent, "intent")},
                          {"days", days},
                          {"rows", rows->size()},
                          {"total", rate_json(total)}};
}

std::string anchor_time_text(const std::optional<std::int64_t>& at) {
    return at ? fmt::format("Some({})", *at) : std::string("None");
}

CommandResult debug_anchor_inject(Call& call) {
    const std::string kind = call.text("kind");
    const std::string title = call.text("title");
    const std::optional<std::int64_t> anchor_at = call.opt_integer("anchorAt");
    auto id = call.store().user_events().upsert_scenario_anchor(
        call.text("personaId"), kind, title, anchor_at, "stated", "（测试注入，人工冷启动用）",
        "debug 注入：验证锚点消费链路（相位/手册/在家态）", now_or_zero());
    if (!id) {
        return std::unexpected(
            fmt::format("注入被红线层拒绝（kind 不在词表/活跃已满 2/参数非法）: {}", kind));
    }
    spdlog::info("[debug] 测试锚点已注入 #{} kind={} title_len={} anchor_at={}", *id, kind,
                 util::utf8_char_count(title), anchor_time_text(anchor_at));
    return *id;
}

CommandResult debug_anchor_clear(Call& call) {
    const std::string persona_id = call.text("personaId");
    storage::Store& store = call.store();
    auto anchors = store.user_events().active_scenario_anchors(persona_id);
    if (!anchors) {
        return std::unexpected(fmt::format("读锚点失败: {}", anchors.error().message));
    }
    std::int64_t ended = 0;
    for (const storage::ScenarioAnchor& anchor : *anchors) {
        auto changed = store.user_events().end_scenario_anchor(anchor.id, now_or_zero());
        if (!changed) {
            return std::unexpected(fmt::format("落幕失败: {}", changed.error().message));
        }
        ended += *changed ? 1 : 0;
    }
    spdlog::info("[debug] 测试锚点已清除 {} 条（persona={}）", ended, persona_id);
    return ended;
}

gateway::GatewayContext* gateway_of(Call& call) {
    return call.services().gateway ? call.services().gateway() : nullptr;
}

CommandResult tts_speak(Call& call) {
    gateway::GatewayContext* ctx = gateway_of(call);
    if (ctx == nullptr) {
        return std::unexpected(std::string("state gateway not managed for command tts_speak"));
    }
    return gateway::tts_speak(*ctx, call.text("text"), call.text("personaId"), call.text("kind"));
}

CommandResult quota_get(Call& call) {
    gateway::GatewayContext* ctx = gateway_of(call);
    if (ctx == nullptr) {
        return std::unexpected(std::string("state gateway not managed for command quota_get"));
    }
    return gateway::quota_status(*ctx);
}

}  // namespace

void bind_settings_commands(Bodies& bodies) {
    bodies["autostart_get"] = autostart_get;
    bodies["autostart_set"] = autostart_set;
    bodies["ctx_awareness_get"] = [](Call& call) -> CommandResult {
        auto value = call.store().meta().get_meta("ctx_awareness");
        return value && util::parse_flag_text(*value);
    };
    bodies["ctx_awareness_set"] = ctx_awareness_set;
    bodies["set_debug_prompts"] = set_debug_prompts;
    bodies["get_persona"] = [](Call& call) -> CommandResult {
        const character::Persona persona = call.active_persona();
        return nlohmann::json{{"id", persona.id}, {"name", persona.name}};
    };
    bodies["list_builtin_personas"] = list_builtin_personas;
    bodies["ctx_class_report"] = ctx_class_report;
    bodies["expr_baseline_report"] = expr_baseline_report;
    bodies["debug_anchor_inject"] = debug_anchor_inject;
    bodies["debug_anchor_clear"] = debug_anchor_clear;
    bodies["tts_speak"] = tts_speak;
    bodies["quota_get"] = quota_get;
}

}  // namespace orvane::commands
