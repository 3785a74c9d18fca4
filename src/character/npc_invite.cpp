#include "character/npc_invite.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "character/economy.h"
#include "character/hunger_round.h"
#include "storage/records/day_plans.h"
#include "storage/store.h"
#include "storage/store_events.h"
#include "storage/store_meta.h"
#include "storage/store_money.h"
#include "storage/store_plans.h"
#include "util/clock.h"
#include "util/dotenv.h"
#include "util/local_dates.h"
#include "util/random.h"
#include "util/redact.h"
#include "util/result.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::character {

namespace {

constexpr std::int64_t kCooldownSecs = 604'800;
constexpr double kRollChance = 0.25;
constexpr std::size_t kReplyChars = 100;
constexpr std::size_t kTimeChars = 60;

constexpr std::array<std::string_view, 6> kDefaultFriends{"小鹿",     "阿楠",   "橙子",
                                                          "大学室友", "老同学", "表妹"};

struct Opener {
    std::string_view prefix;
    std::string_view suffix;
};
constexpr std::array<Opener, 4> kOpeners{{
    {"诶对了，", "？"},
    {"跟你说个事儿，", "，来呗来呗"},
    {"在忙不，", "～怎么样"},
    {"想起你了，", "，走不走"},
}};

struct TopicTriggers {
    InviteTopic topic;
    std::vector<std::string_view> texts;
};

const std::vector<TopicTriggers>& topic_triggers() {
    static const std::vector<TopicTriggers> triggers{
        {InviteTopic::Art, {"画", "插", "展", "艺", "拍", "设"}},
        {InviteTopic::Sports, {"球", "跑", "骑", "运动", "健身", "爬"}},
        {InviteTopic::Food, {"吃", "食", "火锅", "市集", "面", "宵夜"}},
    };
    return triggers;
}

const InviteOption kHotPot{"搓一顿新开的火锅",
                           {"商场里新开的火锅店", "巷子深处那家小火锅"},
                           "{s}去{p}搓一顿火锅吧，新开的据说味道很正，一起去吃"};
const InviteOption kBadminton{
    "打羽毛球", {"区体育馆", "学校附近的新球馆"}, "{s}去{p}打羽毛球吧，好久没动了，一起出出汗"};

// min(floor(u × n), n − 1) with a fresh draw; n > 0.
std::size_t pick(std::size_t n) {
    const double scaled = std::floor(util::random_unit() * static_cast<double>(n));
    const auto index = scaled <= 0 ? std::size_t{0} : static_cast<std::size_t>(scaled);
    return std::min(index, n - 1);
}

void replace_first(std::string& text, std::string_view placeholder, std::string_view value) {
    if (const std::size_t at = text.find(placeholder); at != std::string::npos) {
        text.replace(at, placeholder.size(), value);
    }
}

char32_t normalise_char(char32_t c) {
    if (c >= U'A' && c <= U'Z') {
        return c - U'A' + U'a';
    }
    if (c == U'【' || c == U'［') {
        return U'[';
    }
    if (c == U'】' || c == U'］') {
        return U']';
    }
    return c;
}

// Leading colons (full-width or not) removed, then trimmed.
std::u32string_view free_text(std::u32string_view text) {
    text = util::trim_white_space(text);
    while (!text.empty() && (text.front() == U'：' || text.front() == U':')) {
        text.remove_prefix(1);
    }
    return util::trim_white_space(text);
}

std::string clean_reply(std::u32string_view text, std::string_view fallback) {
    return clean_decision_text(util::utf8_encode(text), fallback, kReplyChars);
}

struct Invitation {
    std::string friend_name;
    const InviteOption* option = nullptr;
    std::string_view time_phrase;
    std::string_view place;
    std::string text;
    std::int64_t invited_at = 0;
};

std::optional<Invitation> draw_invitation(storage::Store& store, const Persona& persona) {
    const std::vector<std::string> names = npc_friend_names(persona);
    const std::int64_t now = util::now_secs();
    std::vector<std::string> eligible;
    std::size_t cursor = 0;
    while (auto name = next_npc_off_cooldown(store, persona.id, now, names, cursor)) {
        eligible.push_back(std::move(*name));
    }
    if (eligible.empty()) {
        return std::nullopt;
    }
    Invitation invitation;
    invitation.friend_name = eligible[pick(eligible.size())];
    const auto& options = invite_options(invite_topic(persona.hobbies));
    invitation.option = &options[pick(options.size())];
    const auto& phrases = invite_time_phrases();
    invitation.time_phrase = phrases[pick(phrases.size())];
    invitation.place = invitation.option->places[pick(invitation.option->places.size())];
    const Opener& opener = kOpeners[pick(kOpeners.size())];
    std::string body(invitation.option->sentence);
    replace_first(body, "{s}", invitation.time_phrase);
    replace_first(body, "{p}", invitation.place);
    invitation.text = fmt::format("{}{}{}", opener.prefix, body, opener.suffix);
    invitation.invited_at = now;
    return invitation;
}

// Puts the outing into the plan of its day; true when it was newly planned.
bool plan_outing(storage::Store& store, const Persona& persona, const Invitation& invitation) {
    auto slot = invite_slot(invitation.time_phrase, invitation.invited_at);
    if (!slot) {
        return false;
    }
    std::vector<storage::Intent> plan =
        store.plans().get_schedule_day(persona.id, slot->day).value_or(std::vector<storage::Intent>{});
    const std::string text = fmt::format("和{}去{}", invitation.friend_name, invitation.option->activity);
    if (std::any_of(plan.begin(), plan.end(),
                    [&](const storage::Intent& item) { return item.text == text; })) {
        return false;
    }
    storage::Intent item = storage::new_planned_intent(slot->hour, text);
    item.out = true;
    item.place = util::trim_white_space(invitation.place).empty() ? text : std::string(invitation.place);
    plan.push_back(item);
    if (auto stored = store.plans().upsert_schedule_day(persona.id, slot->day, plan); !stored) {
        spdlog::warn("[npc] 排程失败 {}: {}", slot->day, stored.error().message);
        return false;
    }
    spdlog::info("[npc] 日程块已排：{} {}点（text len={}，place len={}）", slot->day, slot->hour,
                 util::utf8_char_count(item.text), util::utf8_char_count(item.place));
    return true;
}

struct Applied {
    std::string summary;
    bool newly_planned = false;
};

Applied accept_invitation(storage::Store& store, const Persona& persona, const Invitation& invitation,
                          const std::string& reply) {
    std::optional<std::int64_t> cost;
    if (persona.economic_profile) {
        cost = static_cast<std::int64_t>(std::round((3000 + 9000 * util::random_unit()) / 10)) * 10;
        if (store.money().get_balance(persona.id).value_or(0) < *cost) {
            return {fmt::format("本想答应，还是说了实话：这个周手头实在紧，改下周再说（{}）", reply), false};
        }
    }
    Applied applied{fmt::format("答应了：{}", reply), plan_outing(store, persona, invitation)};
    if (cost) {
        const std::string note = fmt::format("和{}的约", invitation.friend_name);
        if (spend_money(store, persona.id, "npc_social", *cost, note, 0)) {
            spdlog::info("[npc] 应约扣款 {} 分", *cost);
        }
    }
    return applied;
}

Applied apply_answer(storage::Store& store, const Persona& persona, const Invitation& invitation,
                     const RsvpOutcome& outcome) {
    switch (outcome.kind) {
        case RsvpKind::Decline:
            return {fmt::format("婉拒了：{}", outcome.reply), false};
        case RsvpKind::Reschedule:
            return {fmt::format("另约了时间（{}）：{}", outcome.proposed_time, outcome.reply), false};
        case RsvpKind::Postpone:
            return {fmt::format("说晚点答复：{}", outcome.reply), false};
        case RsvpKind::Accept:
            break;
    }
    return accept_invitation(store, persona, invitation, outcome.reply);
}

void record_round(const RoundServices& services, storage::Store& store, const Persona& persona,
                  const Invitation& invitation, const Applied& applied) {
    auto first = store.events().add_event(
        persona.id, "npc_event",
        fmt::format("{}来约：{}{}（在{}）", invitation.friend_name, invitation.time_phrase,
                    invitation.option->activity, invitation.place),
        std::nullopt, 0);
    const std::string_view summary = util::trim_white_space(applied.summary);
    std::optional<std::int64_t> ref;
    if (first && *first > 0) {
        ref = *first;
    }
    util::warn_if_failed(
        store.events().add_event(persona.id, "npc_event",
                                 summary.empty() ? "（她对这条邀请有了回应）" : summary, ref, 0),
        "[npc] add_event 事件没记上");
    if (auto stored = store.meta().set_meta(npc_last_invite_key(persona.id, invitation.friend_name),
                                            std::to_string(invitation.invited_at));
        !stored) {
        spdlog::warn("[npc] 邀请落库失败: {}", stored.error().message);
    }
    spdlog::info("[npc] 邀请闭环：{} activity len={} → summary len={}", invitation.friend_name,
                 util::utf8_char_count(invitation.option->activity), util::utf8_char_count(applied.summary));
    if (applied.newly_planned) {
        nlohmann::ordered_json payload;
        payload["persona_id"] = persona.id;
        payload["text"] = util::clip_text(applied.summary, 60);
        payload["kind"] = "npc";
        // A mutter no page hears is lost; the event above keeps the answer.
        (void)services.events.emit("companion-mutter", payload);
    }
}

}  // namespace

std::vector<std::string> npc_friend_names(const Persona& persona) {
    std::vector<std::string> names;
    for (const auto& friend_entry : persona.friends) {
        std::string name(util::trim_white_space(friend_entry.name));
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(std::move(name));
        }
    }
    if (!names.empty()) {
        return names;
    }
    const std::size_t start = util::fnv1a_64(persona.id) % kDefaultFriends.size();
    for (std::size_t i = 0; i < kDefaultFriends.size(); ++i) {
        names.emplace_back(kDefaultFriends[(start + i) % kDefaultFriends.size()]);
    }
    return names;
}

std::string npc_last_invite_key(std::string_view persona_id, std::string_view friend_name) {
    return fmt::format("npc_last_invite_{}_{}", persona_id, friend_name);
}

std::string npc_invite_roll_key(std::string_view day, std::string_view persona_id) {
    return fmt::format("npc_invite_roll_{}_{}", day, persona_id);
}

std::optional<std::string> next_npc_off_cooldown(storage::Store& store, std::string_view persona_id,
                                                 std::int64_t now, const std::vector<std::string>& names,
                                                 std::size_t& cursor) {
    while (cursor < names.size()) {
        const std::string& name = names[cursor++];
        auto stored = store.meta().get_meta(npc_last_invite_key(persona_id, name));
        auto last = stored ? util::parse_i64_text(*stored) : std::nullopt;
        // Compared as a difference bound, so an extreme stored time cannot overflow.
        if (!last || *last <= now - kCooldownSecs) {
            return name;
        }
    }
    return std::nullopt;
}

InviteTopic invite_topic(const std::vector<std::string>& hobbies) {
    std::string joined;
    for (const auto& hobby : hobbies) {
        if (!joined.empty()) {
            joined += ' ';
        }
        joined += hobby;
    }
    for (const auto& triggers : topic_triggers()) {
        for (std::string_view text : triggers.texts) {
            if (joined.find(text) != std::string::npos) {
                return triggers.topic;
            }
        }
    }
    return InviteTopic::Default;
}

const std::vector<InviteOption>& invite_options(InviteTopic topic) {
    static const std::vector<InviteOption> art{
        {"看新开的插画展",
         {"市美术馆", "江边的艺术区"},
         "{s}要不要一起去{p}看新开的插画展，我一个人去怪没意思的，陪我呗"},
        {"逛画材店",
         {"新开的画材店", "文具街上的新店"},
         "{s}一起去{p}逛逛画材吧，听说新到了一批好纸，顺路去看看"},
        {"出门写生拍素材",
         {"老城区的巷子", "河边的老仓库"},
         "{s}去{p}写生拍点素材吧，光线应该挺好，一起出去走走"},
        {"打卡新开的咖啡店",
         {"巷口新开的咖啡店", "河边新开的小咖啡馆"},
         "{s}去{p}打个卡吧，听说拉花很好看，我们一起去坐坐"},
    };
    static const std::vector<InviteOption> sports{
        kBadminton,
        {"夜跑", {"江边步道", "体育公园那圈环线"}, "{s}一起去{p}夜跑吧，跑完还能吹吹风，搭个伴"},
        {"骑行", {"沿江绿道"}, "{s}一起去{p}骑行吧，风景正好，约上一起骑一圈"},
    };
    static const std::vector<InviteOption> food{
        kHotPot,
        {"逛周末市集",
         {"创意园的周末市集", "河边的老集市"},
         "{s}一起去{p}逛逛吧，有好多小摊和好吃的，顺便溜达溜达"},
        {"尝新开的面馆",
         {"写字楼下新开的面馆", "菜市场口新开的面馆"},
         "{s}去{p}尝尝新开的面馆吧，听说汤头特别香，一起去嗦一碗"},
    };
    static const std::vector<InviteOption> fallback{
        {"打桌游", {"大学城的桌游吧"}, "{s}去{p}打桌游吧，正好凑一桌人，一起来玩"},
        {"淘旧画册", {"旧书市场角落里的小店"}, "{s}去{p}淘旧画册吧，上次看到好几本好的，一起去翻翻"},
        kHotPot,
        kBadminton,
    };
    switch (topic) {
        case InviteTopic::Art:
            return art;
        case InviteTopic::Sports:
            return sports;
        case InviteTopic::Food:
            return food;
        case InviteTopic::Default:
            break;
    }
    return fallback;
}

const std::vector<std::string_view>& invite_time_phrases() {
    static const std::vector<std::string_view> phrases{"工作日晚上", "周五晚上", "周六下午", "周六晚上",
                                                       "周日下午"};
    return phrases;
}

RsvpOutcome read_rsvp(std::string_view answer) {
    const std::u32string original = util::utf8_decode(answer);
    std::u32string normal = original;
    std::transform(normal.begin(), normal.end(), normal.begin(), normalise_char);

    struct Tag {
        std::u32string_view word;
        RsvpKind kind;
    };
    constexpr std::array<Tag, 4> kTags{{
        {U"[accept]", RsvpKind::Accept},
        {U"[decline]", RsvpKind::Decline},
        {U"[reschedule", RsvpKind::Reschedule},
        {U"[postpone", RsvpKind::Postpone},
    }};
    const Tag* found = nullptr;
    std::size_t at = std::u32string::npos;
    for (const Tag& tag : kTags) {
        const std::size_t pos = normal.find(tag.word);
        if (pos < at) {
            at = pos;
            found = &tag;
        }
    }
    const std::u32string_view text = original;
    const std::u32string_view norm = normal;
    if (found == nullptr) {
        return {RsvpKind::Postpone, clean_reply(text, "嗯……让我想想啊。"), {}};
    }
    const std::size_t after = at + found->word.size();
    switch (found->kind) {
        case RsvpKind::Accept:
            return {RsvpKind::Accept, clean_reply(text.substr(after), "行呀，到时候见。"), {}};
        case RsvpKind::Decline:
            return {RsvpKind::Decline, clean_reply(text.substr(after), "这次就不去啦，下次再约。"), {}};
        case RsvpKind::Reschedule:
        case RsvpKind::Postpone:
            break;
    }
    const std::size_t close = norm.find(U']', after);
    const std::u32string_view rest =
        close == std::u32string_view::npos ? text.substr(after) : text.substr(close + 1);
    if (found->kind == RsvpKind::Reschedule) {
        const std::u32string_view inside =
            close == std::u32string_view::npos ? std::u32string_view{} : norm.substr(after, close - after);
        return {RsvpKind::Reschedule, clean_reply(rest, "要不咱们换个时间？我看看哪天空。"),
                util::utf8_encode(free_text(inside).substr(0, kTimeChars))};
    }
    const std::u32string_view inside = free_text(
        close == std::u32string_view::npos ? norm.substr(after) : norm.substr(after, close - after));
    if (!inside.empty() && util::trim_white_space(rest).empty()) {
        return {RsvpKind::Postpone, clean_reply(inside, "先让我想想，晚点回你。"), {}};
    }
    return {RsvpKind::Postpone, clean_reply(rest, "先让我想想，晚点回你。"), {}};
}

std::optional<InviteSlot> invite_slot(std::string_view time_phrase, std::int64_t invited_at) {
    struct SlotRule {
        std::string_view phrase;
        unsigned weekday;  // ISO; 0 for "the next day"
        std::uint32_t hour;
    };
    constexpr std::array<SlotRule, 5> kRules{{
        {"工作日晚上", 0, 19},
        {"周五晚上", 5, 19},
        {"周六下午", 6, 14},
        {"周六晚上", 6, 19},
        {"周日下午", 7, 14},
    }};
    const auto rule = std::find_if(kRules.begin(), kRules.end(), [&](const SlotRule& candidate) {
        return candidate.phrase == time_phrase;
    });
    const auto today = util::local_date(invited_at);
    const auto weekday = today ? util::iso_weekday(*today) : std::nullopt;
    if (rule == kRules.end() || !weekday) {
        return std::nullopt;
    }
    std::int64_t ahead = 1;
    if (rule->weekday != 0) {
        ahead = (static_cast<std::int64_t>(rule->weekday) - *weekday + 7) % 7;
        if (ahead == 0) {
            ahead = 7;
        }
    }
    auto day = util::add_days(*today, ahead);
    if (!day) {
        return std::nullopt;
    }
    return InviteSlot{util::date_string(*day), rule->hour};
}

bool roll_npc_invite(const RoundServices& services, std::shared_ptr<storage::Store> store,
                     std::shared_ptr<CompanionStates> companions, const Persona& persona,
                     std::string_view day) {
    const std::string key = npc_invite_roll_key(day, persona.id);
    if (store->meta().get_meta(key)) {
        return false;
    }
    if (auto marked = store->meta().set_meta(key, "1"); !marked) {
        // Without the marker every pass would roll again: no invitation today.
        spdlog::warn("[npc] 邀约掷骰标记写入失败: {}", marked.error().message);
        return false;
    }
    if (util::random_unit() >= kRollChance) {
        return false;
    }
    services.runtime.post([services, store = std::move(store), companions = std::move(companions), persona] {
        run_npc_invite_round(services, persona, *store, *companions);
    });
    return true;
}

void run_npc_invite_round(const RoundServices& services, const Persona& persona, storage::Store& store,
                          CompanionStates& companions) {
    auto invitation = draw_invitation(store, persona);
    if (!invitation) {
        return;
    }
    constexpr ContextScene kScene = ContextScene::Proactive;
    auto prompt = round_prompt(services, store, companions, persona, kScene, util::now_secs());
    if (!prompt) {
        spdlog::warn("[npc] RSVP 回合缺少人设上下文（本轮邀请作废，不留痕不降频）");
        return;
    }
    const ContextTexts& context = prompt->context;
    nlohmann::json request = {
        {"kind", "mutter_decision"},          {"variant", "rsvp"},
        {"persona_id", persona.id},           {"scene", std::string(context_scene_name(kScene))},
        {"context", context.joined()},        {"inviter", invitation->friend_name},
        {"invite_text", invitation->text},    {"hint", ""},
        {"time_anchor", context.time_anchor},
    };
    spdlog::info("[dispatch] NPC·邀约 RSVP 决策（mutter） → /v1/misc kind=mutter_decision");
    auto answer = gateway::gateway_post(services.gateway, "/v1/misc", std::move(request));
    if (!answer) {
        spdlog::warn("[npc] RSVP 回合 LLM 调用失败（本轮邀请作废，不留痕不降频）: {}",
                     gateway::gateway_error_log_text(answer.error()));
        return;
    }
    const RsvpOutcome outcome = read_rsvp(model_answer_text(*answer));
    const Applied applied = apply_answer(store, persona, *invitation, outcome);
    record_round(services, store, persona, *invitation, applied);
}

}  // namespace orvane::character
