#include "character/illness.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>

#include "character/persona_locks.h"
#include "storage/store.h"
#include "storage/store_events.h"
#include "storage/store_meta.h"
#include "util/dotenv.h"
#include "util/random.h"
#include "util/result.h"
#include "util/strict_json.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::character {

namespace strict_json = util::strict_json;

using strict_json::Document;
using strict_json::Need;
using strict_json::Node;
using strict_json::Read;

namespace {

constexpr double kRatePerHour = 0.004166667;  // 0.1 a day
constexpr double kMaxStepHours = 72.0;
constexpr int kMaxSegments = 8;
constexpr std::int64_t kCooldownSecs = 3'887'999;  // just under 45 days
constexpr int kCooldownDays = 45;
constexpr std::int64_t kLateNightLookbackSecs = 259'200;

std::optional<std::int64_t> parse_decimal(const std::optional<std::string>& text) {
    return text ? util::parse_i64_text(*text) : std::nullopt;
}

void clamp_severity(IllnessState& state) {
    state.severity = std::clamp(state.severity, 0.0F, 1.0F);
}

void add_severity(IllnessState& state, double delta) {
    state.severity = static_cast<float>(static_cast<double>(state.severity) + delta);
    clamp_severity(state);
}

std::string_view outbreak_text_format(IllnessClass cls) {
    switch (cls) {
        case IllnessClass::Gut:
            return "{}发作,开始上吐下泻";
        case IllnessClass::ColdFever:
            return "{}发作,烧起来了,头也昏昏沉沉";
        case IllnessClass::Allergy:
            return "{}犯了,喷嚏一个接一个,鼻子眼睛都不对劲";
        case IllnessClass::Other:
            return "病倒了,浑身发沉没有力气";
    }
    return "病倒了,浑身发沉没有力气";
}

std::string_view band_note_text(std::uint8_t from, std::uint8_t to) {
    if (from == 0 && to == 1) {
        return "不舒服的感觉越来越明显了";
    }
    if (from == 1 && to == 0) {
        return "好像没那么难受了";
    }
    if ((from == 0 && to == 2) || (from == 2 && to == 0)) {
        return "身上的感觉有些不一样了";
    }
    return "还虚着,不过比前两天强多了";
}

std::int64_t round_secs(double t) {
    return static_cast<std::int64_t>(std::llround(t));
}

double capped_draw() {
    return std::min(util::random_unit(), 1.0);
}

}  // namespace

std::string_view illness_stage_name(IllnessStage stage) {
    switch (stage) {
        case IllnessStage::None:
            return "none";
        case IllnessStage::Incubating:
            return "incubating";
        case IllnessStage::Active:
            return "active";
        case IllnessStage::Recovering:
            return "recovering";
    }
    return "none";
}

std::string_view illness_stage_debug_name(IllnessStage stage) {
    switch (stage) {
        case IllnessStage::None:
            return "None";
        case IllnessStage::Incubating:
            return "Incubating";
        case IllnessStage::Active:
            return "Active";
        case IllnessStage::Recovering:
            return "Recovering";
    }
    return "None";
}

std::string illness_meta_key(std::string_view persona_id) {
    return fmt::format("illness_state_{}", persona_id);
}

std::string illness_tick_meta_key(std::string_view persona_id) {
    return fmt::format("illness_last_tick_{}", persona_id);
}

std::string illness_roll_meta_key(std::string_view day, std::string_view persona_id) {
    return fmt::format("illness_roll_{}_{}", day, persona_id);
}

std::string illness_last_end_meta_key(std::string_view persona_id) {
    return fmt::format("illness_last_end_{}", persona_id);
}

namespace {

Read read_stage(const Document& doc, const Node& node, const std::string& path, IllnessState& state) {
    std::string name;
    if (auto read = strict_json::read_string(doc, node, path, name); !read) {
        return read;
    }
    for (IllnessStage stage :
         {IllnessStage::None, IllnessStage::Incubating, IllnessStage::Active, IllnessStage::Recovering}) {
        if (illness_stage_name(stage) == name) {
            state.stage = stage;
            return {};
        }
    }
    return std::unexpected(doc.error(path, "unknown variant `" + name + "`", node.pos));
}

// The stored record's fields, in the order they are written.
const std::vector<strict_json::RecordField<IllnessState>>& illness_state_fields() {
    using strict_json::member_field;
    static const std::vector<strict_json::RecordField<IllnessState>> fields = {
        {"stage", Need::Required,
         [](const IllnessState& state) { return nlohmann::ordered_json(illness_stage_name(state.stage)); },
         read_stage},
        member_field("severity", &IllnessState::severity, Need::Required),
        member_field("infected_at", &IllnessState::infected_at, Need::Required),
        member_field("stage_since", &IllnessState::stage_since, Need::Required),
        member_field("kind_desc", &IllnessState::kind_desc),
        member_field("care_count", &IllnessState::care_count),
        member_field("last_worked_through_day", &IllnessState::last_worked_through_day),
        member_field("incubation_hours", &IllnessState::incubation_hours),
        member_field("onset_jitter", &IllnessState::onset_jitter),
        member_field("course_with_care_days", &IllnessState::course_with_care_days),
        member_field("course_no_care_days", &IllnessState::course_no_care_days),
        member_field("recovery_hours", &IllnessState::recovery_hours),
        member_field("last_noted_band", &IllnessState::last_noted_band),
    };
    return fields;
}

}  // namespace

std::string illness_state_json(const IllnessState& state) {
    return strict_json::record_text<IllnessState>(illness_state_fields(), state);
}

std::optional<IllnessState> parse_illness_state(std::string_view text) {
    return strict_json::record_from_text<IllnessState>(text, "struct IllnessState", illness_state_fields());
}

IllnessState load_illness_state(storage::Store& store, std::string_view persona_id) {
    auto stored = store.meta().get_meta(illness_meta_key(persona_id));
    if (!stored) {
        return {};
    }
    return parse_illness_state(*stored).value_or(IllnessState{});
}

void save_illness_state(storage::Store& store, std::string_view persona_id, const IllnessState& state) {
    util::warn_if_failed(store.meta().set_meta(illness_meta_key(persona_id), illness_state_json(state)),
                         "[illness] 生病状态没存上");
}

std::uint8_t severity_band(float severity, IllnessStage stage) {
    if (stage == IllnessStage::Recovering && severity > 0.75F) {
        return 2;
    }
    return severity >= 0.4F ? 1 : 0;
}

IllnessClass illness_kind_class(std::string_view kind) {
    const std::string_view text = util::trim_white_space(kind);
    auto has = [&](std::initializer_list<std::string_view> words) {
        return std::any_of(words.begin(), words.end(),
                           [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
    };
    if (has({"肠胃", "腹泻", "吃坏", "吐"})) {
        return IllnessClass::Gut;
    }
    if (has({"感冒", "发烧", "发热", "烧"})) {
        return IllnessClass::ColdFever;
    }
    if (has({"过敏"})) {
        return IllnessClass::Allergy;
    }
    return IllnessClass::Other;
}

void illness_feeling_text(IllnessState& state, std::vector<IllnessTransition>& transitions) {
    const std::uint8_t band = severity_band(state.severity, state.stage);
    if (state.last_noted_band == band) {
        return;
    }
    const auto previous = state.last_noted_band;
    state.last_noted_band = band;
    if (previous) {
        transitions.push_back({std::string(band_note_text(*previous, band)), state.stage, state.stage,
                               TransitionCause::BandNote});
    }
}

bool illness_cooldown_over(storage::Store& store, std::string_view persona_id, std::int64_t now) {
    const auto ended = parse_decimal(store.meta().get_meta(illness_last_end_meta_key(persona_id)));
    return !ended || now - *ended > kCooldownSecs;
}

std::vector<IllnessTransition> advance_illness(storage::Store& store, std::string_view persona_id,
                                               std::int64_t now) {
    return with_persona_state_lock(persona_id, [&] {
        std::vector<IllnessTransition> transitions;
        const auto last_tick = parse_decimal(store.meta().get_meta(illness_tick_meta_key(persona_id)));
        const std::int64_t elapsed = last_tick ? now - *last_tick : 0;
        util::warn_if_failed(store.meta().set_meta(illness_tick_meta_key(persona_id), std::to_string(now)),
                             "[illness] tick 时间没存上");

        IllnessState state = load_illness_state(store, persona_id);
        const double hours = std::min(static_cast<double>(elapsed) / 3600.0, kMaxStepHours);
        if (hours <= 0 || state.stage == IllnessStage::None) {
            return transitions;
        }
        const double end_t = static_cast<double>(now);
        double t = end_t - hours * 3600.0;
        for (int segment = 0; segment < kMaxSegments && end_t - t > 1.0; ++segment) {
            if (state.stage == IllnessStage::Incubating) {
                const double onset = static_cast<double>(state.stage_since) + state.incubation_hours * 3600.0;
                if (end_t + 1.0 < onset) {
                    break;
                }
                const IllnessStage from = state.stage;
                state.stage = IllnessStage::Active;
                state.stage_since = round_secs(onset);
                state.severity = static_cast<float>(0.5 + state.onset_jitter);
                clamp_severity(state);
                state.last_noted_band = severity_band(state.severity, state.stage);
                transitions.push_back(
                    {fmt::format(fmt::runtime(outbreak_text_format(illness_kind_class(state.kind_desc))),
                                 state.kind_desc),
                     from, state.stage, TransitionCause::Onset});
                // An outbreak long before this step's window must not widen the window.
                t = std::max(t, onset);
            } else if (state.stage == IllnessStage::Active) {
                const double peak =
                    t + std::max(0.9 - static_cast<double>(state.severity), 0.0) / kRatePerHour * 3600.0;
                const double days =
                    state.care_count > 0 ? state.course_with_care_days : state.course_no_care_days;
                const double course = static_cast<double>(state.stage_since) + days * 86'400.0;
                if (end_t + 1.0 < std::min(peak, course)) {
                    add_severity(state, (end_t - t) / 3600.0 * kRatePerHour);
                    illness_feeling_text(state, transitions);
                    t = end_t;
                    continue;
                }
                const bool at_peak = state.severity >= 0.9F || peak <= course;
                const double at = std::max(at_peak ? peak : course, t);
                add_severity(state, (at - t) / 3600.0 * kRatePerHour);
                state.stage = IllnessStage::Recovering;
                state.stage_since = round_secs(at);
                state.last_noted_band = severity_band(state.severity, state.stage);
                transitions.push_back({at_peak ? "这回是真的扛不住了,一点力气都榨不出来"
                                               : "熬过了最难受的几天,身体总算开始往回缓",
                                       IllnessStage::Active, IllnessStage::Recovering,
                                       at_peak ? TransitionCause::Peak : TransitionCause::CourseEnd});
                t = at;
            } else if (state.stage == IllnessStage::Recovering) {
                const double end = static_cast<double>(state.stage_since) + state.recovery_hours * 3600.0;
                const double seg = std::max(std::min(end, end_t), t);
                add_severity(state, -(seg - t) / 3600.0 * kRatePerHour);
                if (end_t + 1.0 >= end) {
                    const std::string_view kind = util::trim_white_space(state.kind_desc);
                    std::string text = kind.empty()
                                           ? std::string("这场病总算是好了,人也轻快起来")
                                           : fmt::format("{}总算是好了,人也轻快起来", state.kind_desc);
                    state = IllnessState{};
                    transitions.push_back({std::move(text), IllnessStage::Recovering, IllnessStage::None,
                                           TransitionCause::Cured});
                    break;
                }
                illness_feeling_text(state, transitions);
                t = seg;
            } else {
                break;
            }
        }

        bool cure_noted = false;
        for (const auto& transition : transitions) {
            util::warn_if_failed(
                store.events().add_event(persona_id, "illness_stage", transition.text, std::nullopt, 0),
                "[illness] add_event 事件没记上");
            if (transition.cause == TransitionCause::Cured && !cure_noted) {
                cure_noted = true;
                util::warn_if_failed(
                    store.meta().set_meta(illness_last_end_meta_key(persona_id), std::to_string(now)),
                    "[illness] 病愈时间没存上");
                spdlog::info("[illness] {} 痊愈,进入 {} 天冷却", persona_id, kCooldownDays);
            }
        }
        save_illness_state(store, persona_id, state);
        for (const auto& transition : transitions) {
            spdlog::info("[illness] {} 转移 → {} len={}", persona_id, illness_stage_debug_name(transition.to),
                         util::utf8_char_count(transition.text));
        }
        return transitions;
    });
}

bool roll_illness(storage::Store& store, std::string_view persona_id, std::string_view today,
                  std::int64_t now) {
    return with_persona_state_lock(persona_id, [&] {
        const std::string roll_key = illness_roll_meta_key(today, persona_id);
        if (store.meta().get_meta(roll_key)) {
            return false;
        }
        util::warn_if_failed(store.meta().set_meta(roll_key, "1"), "[illness] 今日掷骰标记没存上");
        auto eligible = [&] {
            return load_illness_state(store, persona_id).stage == IllnessStage::None &&
                   illness_cooldown_over(store, persona_id, now);
        };
        if (!eligible()) {
            return false;
        }
        double p = 1.0 / 60.0;
        if (auto events = store.events().recent_events(persona_id, 100)) {
            for (const auto& event : *events) {
                if (event.kind == "late_night" && event.created_at >= now - kLateNightLookbackSecs) {
                    p = 0.05;
                    break;
                }
            }
        }
        if (!(p > util::random_unit())) {
            return false;
        }
        static constexpr std::array<std::string_view, 3> kKinds{"肠胃炎", "感冒", "换季过敏"};
        const double v = util::random_unit();
        const std::string kind(kKinds[std::min<std::size_t>(static_cast<std::size_t>(std::floor(v * 3)), 2)]);
        if (!eligible()) {
            return false;
        }
        IllnessState state;
        state.stage = IllnessStage::Incubating;
        state.severity = 0.2F;
        state.infected_at = now;
        state.stage_since = now;
        state.kind_desc = kind;
        state.incubation_hours = 6 + 18 * capped_draw();
        state.onset_jitter = (capped_draw() - 0.5) * 0.08;
        state.course_with_care_days = 2 + 2 * capped_draw();
        state.course_no_care_days = 3 + 2 * capped_draw();
        state.recovery_hours = 24 + 24 * capped_draw();
        state.last_noted_band = 0;
        util::warn_if_failed(
            store.events().add_event(persona_id, "illness_stage", "不知道是不是最近太拼了,总觉得身上有点发沉",
                                     std::nullopt, 0),
            "[illness] add_event 事件没记上");
        save_illness_state(store, persona_id, state);
        spdlog::info("[illness] {} 感染({}) 潜伏 {:.1f}h", persona_id, kind, state.incubation_hours);
        spdlog::info("[illness] {} 今日 roll 命中，感染 {}", persona_id, kind);
        return true;
    });
}

bool receive_illness_care(storage::Store& store, std::string_view persona_id) {
    return with_persona_state_lock(persona_id, [&] {
        IllnessState state = load_illness_state(store, persona_id);
        if (state.stage != IllnessStage::Active && state.stage != IllnessStage::Recovering) {
            return false;
        }
        state.care_count += 1;
        add_severity(state, -0.1);
        util::warn_if_failed(
            store.events().add_event(persona_id, "care_received", "TA 的关心到了,心里一暖", std::nullopt, 2),
            "[illness] add_event 事件没记上");
        util::warn_if_failed(store.events().add_event(persona_id, "illness_stage",
                                                      "被这么一关心,身上好像松快了些", std::nullopt, 0),
                             "[illness] add_event 事件没记上");
        save_illness_state(store, persona_id, state);
        spdlog::info("[illness] 病中被照顾：care_count={}", state.care_count);
        return true;
    });
}

bool push_through_illness(storage::Store& store, std::string_view persona_id, std::string_view today) {
    bool pushed = false;
    with_persona_state_lock(persona_id, [&] {
        IllnessState state = load_illness_state(store, persona_id);
        if (state.stage != IllnessStage::Active || state.last_worked_through_day == today) {
            return;
        }
        pushed = true;
        state.last_worked_through_day = std::string(today);
        add_severity(state, 0.15);
        util::warn_if_failed(store.events().add_event(persona_id, "illness_stage",
                                                      "又硬撑了一大段,身上更沉了", std::nullopt, 0),
                             "[illness] add_event 事件没记上");
        save_illness_state(store, persona_id, state);
        spdlog::info("[illness] {} 硬撑({}) severity→{:.2f}", persona_id, today, state.severity);
    });
    return pushed;
}

std::string illness_state_block(const IllnessState& state, int local_hour) {
    const int hour = ((local_hour % 24) + 24) % 24;
    const bool night = hour < 6 || hour == 23;
    if (state.stage == IllnessStage::Active) {
        std::string_view symptom;
        switch (illness_kind_class(state.kind_desc)) {
            case IllnessClass::Gut:
                symptom = night ? "这个点胃里还在翻腾,怎么待着都不舒服(病了)。"
                                : "今天胃里翻江倒海,连坐直都费劲(病了)。";
                break;
            case IllnessClass::ColdFever:
                symptom =
                    night ? "这个点烧得迷迷糊糊,睡不踏实(病了)。" : "今天头昏昏沉沉,鼻子也不通气(病了)。";
                break;
            case IllnessClass::Allergy:
                symptom = night ? "这个点鼻子还是痒,喷嚏打得人头都懵了(病了)。"
                                : "今天喷嚏一个接一个,眼睛又痒又涩(病了)。";
                break;
            case IllnessClass::Other:
                symptom =
                    night ? "这个点浑身发沉,翻来覆去也睡不着(病了)。" : "今天浑身没力气,脑袋也是懵的(病了)。";
                break;
        }
        return fmt::format(
            "\n\n【身体此刻】{}整个人像被拧干了,情绪也蔫蔫的。病着的日子,高强度的事基本干不动。", symptom);
    }
    if (state.stage == IllnessStage::Recovering) {
        return fmt::format(
            "\n\n【身体此刻】{}身上松快了些,力气还没回来。病着的日子,高强度的事基本干不动。",
            night ? "烧退了,人还虚,半夜醒了一回(在恢复)。" : "烧退了些,就是还没什么胃口(在恢复)。");
    }
    return {};
}

}  // namespace orvane::character
