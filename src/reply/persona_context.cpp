#include "reply/persona_context.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "character/emotion.h"
#include "gateway/geo_city.h"
#include "memory/transcript.h"
#include "reply/person_blocks.h"
#include "storage/store.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "storage/store_trips.h"
#include "util/local_dates.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::reply {

namespace {

constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kTripSpanSecs = 43'200;
constexpr std::int64_t kReturnWindowSecs = 2'592'000;
constexpr std::int64_t kReturnGapSecs = 21'600;
constexpr std::int64_t kAvatarNoticeDays = 30;
constexpr std::size_t kReturnSnippetChars = 20;

constexpr std::string_view kAvatarChangedKey = "user_avatar_changed_at";

constexpr std::string_view kErrandTalk =
    "【出门办事中怎么聊】你正出门办点事（具体见上文「你这几天的生活」）。说话随性、简短一点，像在办事路上抽空"
    "冒泡，"
    "可以分享你看到的。";
constexpr std::string_view kTripTalk =
    "【旅游中怎么聊】你正在旅游（具体见上文「你这几天的生活」）。说话随性、简短一点，像在旅途中抽空冒泡，"
    "可以分享你看到的、玩的。";
constexpr std::string_view kPendingTripTalk =
    "【商量旅游怎么聊】你正打算出门旅游、在等 TA 意见——自然地聊，可以撒娇坚持也可以妥协。";
constexpr std::string_view kFestivalChat =
    "你可以在回复里自然地带一句节日祝福（主动庆祝、或回应朋友提起的节日话题，都由你自然决定）。"
    "想送朋友一个红包（里面是祝福话的叙事彩蛋，不涉及真钱）时，调用 send_redpacket "
    "工具。气氛合适才发，别硬送。";
constexpr std::string_view kFestivalProactive =
    "你可以主动带一句节日祝福；想送红包就发一个，气氛合适才发，别硬送。";
constexpr std::string_view kRecentRedPacket =
    "【红包】朋友之间会互发红包活跃气氛（里面是一句祝福话的叙事彩蛋，不涉及真钱）：请客、庆祝、安慰、给对方打"
    "气都行，"
    "发不发是你自己的决定。想发就调用 send_redpacket，气氛合适才发，别硬送，也别每条消息都发。"
    "TA 发来红包时，想收就调用 claim_redpacket 领下，并在回复里谢谢 "
    "TA（可以顺嘴提一句金额，或者自然地反应一下）；"
    "只有你真觉得别扭、不想收时才不领，那就什么都不调，像真人一样先晾着。红包封面上那句话是 TA 随手打的备注"
    "（就像聊天软件里可以改的「恭喜发财」），不是专门写给你的祝福：别念出来，也别过度解读，要谢的是 TA "
    "发红包这件事。";

constexpr std::string_view kMoodIrritable = "你现在有点烦躁，语气容易冲，带点火气没关系，但别真的呛人。";
constexpr std::string_view kMoodFlat = "你现在提不起劲，回复可以短一点、淡一点，懒得展开就说少些。";
constexpr std::string_view kMoodExcited = "你现在兴致正高，话会多一些、热络一些，忍不住想找人分享。";
constexpr std::string_view kMoodRelaxed = "你现在心情不错又很放松，说话可以慢悠悠的，温吞一点也没关系。";

void append_block(std::string& text, std::string_view block) {
    text += "\n\n";
    text += block;
}

std::string_view part_of_day(std::uint32_t hour) {
    if (hour >= 5 && hour <= 8) {
        return "清晨";
    }
    if (hour >= 9 && hour <= 11) {
        return "上午";
    }
    if (hour == 12 || hour == 13) {
        return "中午";
    }
    if (hour >= 14 && hour <= 17) {
        return "下午";
    }
    if (hour >= 18 && hour <= 21) {
        return "晚上";
    }
    return "深夜";
}

// A signed decimal: an optional sign, digits only, no blanks, no overflow.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) {
            return std::nullopt;
        }
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

void add_trip_talk(PersonaContextInput& input, std::string& situation) {
    storage::Store& store = *input.store;
    const bool chat = input.scene == ContextScene::Chat;
    auto active = store.trips().active_trip_at(input.persona->id, input.now);
    if (active && *active) {
        const bool errand = (*active)->end_at - (*active)->start_at < kTripSpanSecs;
        if (chat) {
            input.facts.trip_mode = errand ? "errand" : "trip";
        }
        append_block(situation, errand ? kErrandTalk : kTripTalk);
        return;
    }
    auto pending = store.trips().next_pending_trip(input.persona->id);
    if (pending && *pending) {
        if (chat) {
            input.facts.trip_mode = "pending";
        }
        append_block(situation, kPendingTripTalk);
    }
}

void add_festival(PersonaContextInput& input, std::string& situation) {
    const auto name = util::holiday_name(input.now);
    if (!name) {
        return;
    }
    std::string block = fmt::format("【今天节日】今天是{}。", *name);
    if (input.scene == ContextScene::Chat) {
        input.facts.festival = std::string(*name);
        block += kFestivalChat;
    } else if (input.scene == ContextScene::Proactive) {
        block += kFestivalProactive;
    }
    append_block(situation, block);
}

void add_avatar_notice(PersonaContextInput& input, std::string& situation) {
    storage::Store& store = *input.store;
    const auto stored = store.meta().get_meta(kAvatarChangedKey);
    const auto changed_at = stored ? parse_signed_decimal(*stored) : std::nullopt;
    if (!changed_at) {
        return;
    }
    // Far-off values would overflow the difference; they show nothing either way.
    std::int64_t difference = 0;
    // A time ahead of now (a clock set back) shows nothing until it has passed.
    if (__builtin_sub_overflow(input.now, *changed_at, &difference) || difference < 0) {
        return;
    }
    const std::int64_t days = difference / kDay;
    if (days < 0 || days > kAvatarNoticeDays) {
        return;
    }
    const std::string when = days == 0   ? std::string("刚刚")
                             : days == 1 ? std::string("昨天")
                                         : fmt::format("{}天前", days);
    if (input.scene == ContextScene::Chat) {
        input.facts.avatar_changed = fmt::format("TA {}换了微信头像", when);
        append_block(
            situation,
            fmt::format("【朋友刚换了头像】TA {}换了微信头像，微信聊天里双方头像都在屏幕上，你应该能看到。"
                        "想看清楚就调用 view_user_avatar 工具看一眼，再像真人一样自然提一句，别假装没看到；"
                        "也别生硬地说「系统提示我你换了头像」。",
                        when));
    } else {
        append_block(situation,
                     fmt::format("【朋友刚换了头像】TA {}换了微信头像。你要是想看一眼、主动调侃一句，"
                                 "可以调 view_user_avatar；不想看就别提。",
                                 when));
    }
    if (input.consume_avatar_notice) {
        // A notice that could not be cleared is given once more next time.
        (void)store.meta().set_meta(kAvatarChangedKey, "");
    }
}

void add_return_gap(PersonaContextInput& input, std::string& situation) {
    storage::Store& store = *input.store;
    auto messages = store.messages().messages_since(input.persona->id, input.now - kReturnWindowSecs);
    if (!messages) {
        return;
    }
    const auto found = std::find_if(
        messages->rbegin(), messages->rend(),
        [&](const storage::StoredMessage& m) { return is_read_user_text(store, input.persona->id, m); });
    if (found == messages->rend()) {
        return;
    }
    const storage::StoredMessage* last = &*found;
    if (input.now - last->created_at < kReturnGapSecs) {
        return;
    }
    const std::int64_t hours = (input.now - last->created_at) / 3'600;
    const std::string_view snippet =
        util::utf8_prefix(util::trim_white_space(last->content), kReturnSnippetChars);
    std::string block = fmt::format(
        "【TA 回来了】距 TA 上一条消息已经过了约 {} 个小时——走之前你们聊到「{}」。可以自然地带一句久别感"
        "（像真人「回来啦？」「刚还在想你干嘛去了」），但别盘问、别列清单式追问；也别假装你这段时间做了什么具"
        "体的事。",
        hours, snippet);
    input.facts.return_gap = block;
    append_block(situation, block);
}

void add_caller_texts(PersonaContextInput& input, std::string& situation) {
    const std::string_view perception = util::trim_white_space(input.perception);
    if (!perception.empty()) {
        input.facts.perception = std::string(perception);
        append_block(situation, perception);
    }
    const std::string_view extra = util::trim_white_space(input.extra_volatile);
    if (!extra.empty()) {
        input.facts.extra_volatile = std::string(extra);
        append_block(situation, extra);
    }
}

std::string time_anchor(const PersonaContextInput& input, const WeatherLookup& weather) {
    std::string anchor =
        fmt::format("\n\n【时间】现在是 {}——这就是真实时间。", util::local_time_line(input.now));
    const std::string city = gateway::resolve_user_city(*input.store, input.persona->city);
    if (const auto reading = weather ? weather(city) : std::nullopt) {
        anchor += fmt::format("\n【天气·{}】{:.0f}℃，{}。", reading->city, reading->temperature,
                              reading->description);
    }
    return anchor;
}

}  // namespace

std::string_view mood_hint(double v, double a) {
    const bool low = !std::isnan(v) && v < 0;
    const bool aroused = !std::isnan(a) && a >= 0.5;
    if (low) {
        return aroused ? kMoodIrritable : kMoodFlat;
    }
    return aroused ? kMoodExcited : kMoodRelaxed;
}

std::string current_activity_block(const NowActivity& activity, const std::optional<character::Pad>& mood) {
    const std::string sanity = fmt::format(
        "（现在 {} 点 {}，{} 必须是当下合乎常理的事——如果你看到这活动像深夜/晨间专属、却出现在不合理的时段，"
        "按你此刻真实在做的事重新表述，别机械引用。）",
        activity.hour, part_of_day(activity.hour), activity.text);
    const std::string_view fact_note =
        activity.is_fact
            ? "（这是你现在的事实状态：引用它可以，但别把它换成别的活动、别编造刚才还做过别的事）"
            : "";
    std::string block = fmt::format("\n\n# 现在的你（实时状态，会随时间变化）\n你正在 / 刚在：{}。{}{}",
                                    activity.text, fact_note, sanity);
    if (!activity.screen.empty()) {
        block += fmt::format(
            "\n此刻桌面上的画面：{}。（这是 TA 屏幕上真实看到的你：说的话要和这个画面对得上，别演另一出。）",
            activity.screen);
    }
    if (mood) {
        block += '\n';
        block += mood_hint(mood->v, mood->a);
    }
    return block;
}

PersonaContext build_persona_context(PersonaContextInput& input) {
    return build_persona_context(input, [](std::string_view city) { return gateway::fetch_weather(city); });
}

PersonaContext build_persona_context(PersonaContextInput& input, const WeatherLookup& weather) {
    PersonBlocks blocks = build_person_blocks(input);
    std::string situation;
    const ContextScene scene = input.scene;
    storage::Store& store = *input.store;

    if (scene != ContextScene::Minimal) {
        add_trip_talk(input, situation);
        add_festival(input, situation);
        if (scene == ContextScene::Decision) {
            if (input.now_activity) {
                const character::Pad pad = character::load_emotion_state(store, input.persona->id).pad;
                situation += current_activity_block(*input.now_activity, pad);
            }
        } else {
            situation += memory::photo_failed_note(store, input.persona->id);
            if (input.redpacket_recent) {
                append_block(situation, kRecentRedPacket);
            }
            if (input.now_activity) {
                const NowActivity& activity = *input.now_activity;
                const character::Pad pad = character::load_emotion_state(store, input.persona->id).pad;
                if (scene == ContextScene::Chat) {
                    input.facts.now_activity = activity.text;
                    input.facts.activity_is_fact = activity.is_fact;
                    input.facts.hour = activity.hour;
                    input.facts.activity_screen = activity.screen;
                    input.facts.pad_hint = std::string(mood_hint(pad.v, pad.a));
                }
                situation += current_activity_block(activity, pad);
            }
            add_avatar_notice(input, situation);
            if (scene == ContextScene::Chat) {
                add_return_gap(input, situation);
            }
            add_caller_texts(input, situation);
        }
    }

    PersonaContext context;
    context.persona_id = gateway_persona_id(input.persona->id);
    context.full_text = blocks.rules_text + blocks.state_text + blocks.reading_hints;
    context.text_without_state = blocks.rules_text + blocks.reading_hints;
    context.state_text = std::move(blocks.state_text);
    context.situation_text = std::move(situation);
    context.time_anchor = time_anchor(input, weather);
    context.facts = input.facts;
    context.scene = std::string(context_scene_name(scene));
    return context;
}

ReplyContext build_reply_context(std::shared_ptr<const character::Persona> persona,
                                 std::optional<NowActivity> now_activity,
                                 std::shared_ptr<storage::Store> store,
                                 const gateway::LlmOverrides& overrides, std::int64_t now,
                                 bool just_picked_up, bool redpacket_recent, std::string perception) {
    // The overrides travel with the round's model turn; nothing in the
    // context reads them.
    (void)overrides;
    PersonaContextInput input(std::move(persona), std::move(store), now);
    input.perception = std::move(perception);
    input.now_activity = std::move(now_activity);
    input.consume_avatar_notice = true;
    input.chat_record_hint = true;
    input.just_picked_up = just_picked_up;
    input.redpacket_recent = redpacket_recent;
    input.scene = ContextScene::Chat;
    ReplyContext reply;
    reply.context = build_persona_context(input);
    reply.facts = input.facts;
    return reply;
}

std::optional<NowActivity> now_activity_of(const character::Presence& presence) {
    if (util::trim_white_space(presence.activity).empty()) {
        return std::nullopt;
    }
    return NowActivity{presence.activity, presence.activity_clip_desc, presence.hour,
                       presence.activity_is_fact};
}

character::ContextBuilder persona_context_builder() {
    return [](const character::ContextRequest& request) {
        // The request's references outlive the build; the input only borrows them.
        std::shared_ptr<const character::Persona> persona(std::shared_ptr<void>(), &request.persona);
        std::shared_ptr<storage::Store> store(std::shared_ptr<void>(), &request.store);
        PersonaContextInput input(std::move(persona), std::move(store), request.now);
        input.now_activity = now_activity_of(request.presence);
        input.scene = request.scene;
        PersonaContext context = build_persona_context(input);
        return character::ContextTexts{std::move(context.full_text), std::move(context.situation_text),
                                       std::move(context.time_anchor)};
    };
}

}  // namespace orvane::reply
