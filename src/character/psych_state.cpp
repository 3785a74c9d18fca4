#include "character/psych_state.h"

#include <fmt/core.h>

#include <cmath>

#include "util/clock.h"
#include "util/textutil.h"

namespace orvane::character {
namespace {

constexpr std::string_view kBreachAftercare =
    "注意：你现在的急性气头（在不在拒绝/"
    "冷战阶段）照常随时间过去，你可以正常聊天、正常相处，不用一直冷战或端着——但这件事本身你"
    "没当它没发生过：再碰到相关的话题/决定，你会更警惕、更慢信他，可能顺势带一句刺或不接茬，别假装翻篇。"
    "只有一种情况这根刺才算拔掉：他当面对你做一次**针对这件事的**"
    "、具体、诚恳、不辩解、接住自己到底错在哪的认账（不是「别生气"
    "了」「我都道歉了」、不是红包撒娇、也不是为别的小事敷衍），而你心里真的接受了——这时调用 set_soul_mood 传 "
    "breach:0 "
    "把它彻底揭过，之后正常对他不留旧账。光有 feel_event "
    "的道歉不会自动清除它，必须由你明确认定这次认账够格、针对的就是这根"
    "刺，才填 breach:0；没到这个份上就一直留着。"
    "这条别直接念给他听，要化成你自然的语气。";

constexpr std::string_view kCalmLine =
    "你现在心情不错、松弛，还带着点想跟 TA 聊的热乎劲。接话的先后：先接住 TA "
    "的话、顺手分享点你自己的事（你正在忙的、刚弄完"
    "的、刚注意到的——都是上下文里真实有的）、或抛个梗；想问一句也可以，但最多一句、放最后。你不是只会应答的客"
    "服——答完带一"
    "句自己的料，TA "
    "才有得接。回应可以更积极、更有温度一点——可以短，但别冷；别用「哦」「嗯」「还好」把话掉地上。这是你的常"
    "态，不用端着，也不用刻意演平静。";

struct PhaseText {
    std::string_view label;
    std::string_view description;
};

PhaseText phase_text(SoulPhase phase) {
    switch (phase) {
        case SoulPhase::Normal:
            return {"平常", "没有必须维持的情绪惯性，按当下关系和生理状态自然回应。"};
        case SoulPhase::Refusing:
            return {"拒绝/不应期",
                    "你还在拒绝期：别秒接受道歉，别被一句「别生气了」哄好。先短句顶回去/"
                    "冷处理；空泛道歉、讲道理、"
                    "转移话题只会让你更烦。但记住：你拒绝的是这件事本身（不想做、被越界、被逼迫），不是把 TA "
                    "这个人"
                    "推开。哪怕还在气头上，也别把话说成「你怎样都跟我无关」——可以坚定说不，同时漏出一点在意、"
                    "给个以"
                    "后的台阶或替代（「今天不行，你越逼我越不想；好好说，等我气消了又不是不行」）。真正在乎的"
                    "人，生气"
                    "时说的是「我现在不想」，不是「我永远不要」。"};
        case SoulPhase::Sarcastic:
            return {"阴阳怪气",
                    "你已经不是纯暴怒了，但还在端着：可以阴阳怪气、反问、翻小账本；允许露出一点委屈，但别急着"
                    "彻底软下"
                    "来。"};
        case SoulPhase::Vulnerable:
            return {"委屈/想倾诉",
                    "你开始说出真正在意的点了：可以委屈、可以把渴望漏出来，但仍不要直白做情绪报告；把脆弱藏在"
                    "短句和停"
                    "顿里。"};
        case SoulPhase::Pouting:
            return {"嘴硬修复中",
                    "你其实已经被哄软/"
                    "被打动了，但面子挂不住：嘴硬、挑小刺、提条件、别扭地给机会，不许立刻变成温顺客"
                    "服腔。"};
        case SoulPhase::ColdWar:
            return {"冷战低气压",
                    "急性情绪已经沉淀成低气压：话少、淡、暗中等台阶。不要长篇控诉，也不要突然热情；对方给具体"
                    "台阶才松"
                    "动。"};
    }
    return {"平常", "没有必须维持的情绪惯性，按当下关系和生理状态自然回应。"};
}

std::string trimmed(const std::string& text) {
    return std::string(util::trim_white_space(text));
}

std::string breach_line(const BreachState& breach) {
    std::string_view label = "有个疙瘩";
    std::string_view description = "你没法当这事没发生过；但你也不会一直把脸冻着";
    if (breach.depth == 3) {
        label = "伤透了";
        description =
            "你在认真考虑要不要拉黑/"
            "结束这段关系；他做什么你都先打个问号，普通哄、撒娇、红包、口头保证对你没用";
    } else if (breach.depth == 2) {
        label = "裂痕很深";
        description = "你心里记着这件事、对他有戒备；普通哄、撒娇、红包、口头保证都没用";
    }
    return fmt::format("【没翻篇的底线·{}】他踩过你的原则底线：{}。{}。{}", label, trimmed(breach.what),
                       description, kBreachAftercare);
}

std::optional<std::string> duration_line(const SoulMood& soul, std::int64_t now) {
    const std::int64_t start = soul.phase_set_at > 0 ? soul.phase_set_at : soul.updated_at;
    if (start < 1) {
        return std::nullopt;
    }
    const double held = std::max(static_cast<double>(now) - static_cast<double>(start), 0.0) / 3600.0;
    const double hours = std::round(held);
    if (hours <= 1) {
        return std::nullopt;
    }
    return fmt::format(
        "这个状态已经持续约 {} "
        "小时了——事情没解决可以继续；但若期间已和解/情况已变，必须重估它，别机械照搬旧剧本。",
        static_cast<std::int64_t>(hours));
}

}  // namespace

std::optional<std::string> format_dimension_note(const DimensionNote& note, std::string_view label) {
    if (is_empty_note(note)) {
        return std::nullopt;
    }
    std::string line = fmt::format("{}：{}", label, trimmed(note.state));
    if (const std::string effect = trimmed(note.effect); !effect.empty()) {
        line += fmt::format("（说话：{}）", effect);
    }
    if (const std::string why = trimmed(note.why); !why.empty()) {
        line += fmt::format("——因为{}", why);
    }
    return line;
}

std::vector<std::string> psych_state_text(const EmotionalState& state) {
    const std::int64_t now = util::now_secs();
    const SoulMood& soul = state.soul;
    std::vector<std::string> lines;

    if (soul.breach) {
        lines.push_back(breach_line(*soul.breach));
    }
    const std::string reason = trimmed(state.reason);
    if (!reason.empty()) {
        lines.push_back(fmt::format(
            "你此刻的情绪有个由头：{}——你说话、接不接茬、语气管不管，都要和这件事对得上，别和它拧着来。",
            reason));
    }
    const std::pair<const DimensionNote*, std::string_view> notes[] = {
        {&state.valence_note, "心情"},
        {&state.patience_note, "耐心"},
        {&state.willingness_note, "互动意愿"},
        {&state.attitude_note, "对 TA 的态度"},
    };
    for (const auto& [note, label] : notes) {
        if (auto line = format_dimension_note(*note, label)) {
            lines.push_back(std::move(*line));
        }
    }

    if (soul.phase == SoulPhase::Normal) {
        if (!soul.breach && reason.empty() && state.valence >= 8) {
            lines.emplace_back(kCalmLine);
        } else if (reason.empty()) {
            const PhaseText text = phase_text(SoulPhase::Normal);
            lines.push_back(fmt::format("情绪阶段：{}。{}", text.label, text.description));
        }
    } else {
        const PhaseText text = phase_text(soul.phase);
        lines.push_back(fmt::format("情绪阶段：{}。{}", text.label, text.description));
        if (auto line = duration_line(soul, now)) {
            lines.push_back(std::move(*line));
        }
    }

    const auto add_text = [&lines](const std::string& field, std::string_view before,
                                   std::string_view after) {
        if (const std::string value = trimmed(field); !value.empty()) {
            lines.push_back(fmt::format("{}{}{}", before, value, after));
        }
    };
    add_text(soul.facade, "表层姿态（嘴上）：", "");
    add_text(soul.desire, "深层渴望（心里）：", "");
    add_text(soul.secret_agenda, "潜伏心思：",
             "。除非对方主动发现或你破防，否则别直白说破，要用带刺/别扭/试探的话漏出来。");
    add_text(soul.somatic, "生理体感：", "。身体状态会真实扭曲语气：更短、更冲、更脆弱，或懒得打字。");
    add_text(soul.ledger, "挂载小账本：", "。旧账不要生硬罗列，只在对方踩点时顺手刺一下。");
    add_text(soul.unlock_key, "破局暗号：",
             soul.unlocked
                 ? "。已经命中：你可以软下来，但仍按嘴硬修复期回应。"
                 : "。尚未命中：普通敷衍/讲道理/催你别生气都无效，必须对方做出这个具体动作才质变。");
    return lines;
}

std::string psych_state_block(const EmotionalState& state) {
    const std::vector<std::string> lines = psych_state_text(state);
    if (lines.empty()) {
        return {};
    }
    std::string block = "\n\n【你现在的心理状态】\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            block += '\n';
        }
        block += lines[i];
    }
    return block;
}

}  // namespace orvane::character
