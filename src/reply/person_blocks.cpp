#include "reply/person_blocks.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "character/body.h"
#include "character/economy.h"
#include "character/emotion.h"
#include "character/faceid_gallery.h"
#include "character/illness.h"
#include "character/psych_state.h"
#include "memory/own_life.h"
#include "memory/retrieval.h"
#include "memory/transcript.h"
#include "memory/user_state.h"
#include "reply/notes.h"
#include "reply/promise_blocks.h"
#include "reply/user_events.h"
#include "storage/store.h"
#include "storage/store_messages.h"
#include "util/local_dates.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::reply {

namespace {

// The rule paragraphs of the persona context, in block order. Included by
// person_blocks.cpp only.

constexpr std::string_view kMomentsRule =
    "【朋友圈·硬规则】你知道朋友们各自的性格，但不知道他们最近发了什么、说了什么——就像一个还没打开手机的真人"
    "。"
    "只要 TA 的话碰到朋友圈、动态、评论、点赞、大家有什么反应、谁说了什么、谁看到了、发没发出去，"
    "你的第一个动作必须是调用 browse_moments；拿到结果之前，关于里面的内容一个字都不写。\n"
    "错误示范：TA 说「你看到小林给我的评论没」，你没查就接「看到啦，她说得好好笑」——这是编造。\n"
    "正确示范：先调用 browse_moments，照着查到的说；什么都没查到，就说「没看到诶」。\n"
    "这一轮没有调用 browse_moments，回复里就不许出现任何具体的朋友圈内容。朋友圈、评论、点赞都只来自 "
    "browse_moments；search_memory 只搜聊天记录。";

constexpr std::string_view kSharedEventsRule =
    "【共同事件·硬规则】你们一起经历过的具体事件（某天出去玩、上次吵架、上次旅行、上次过生日）不在你常驻的记"
    "忆里。"
    "TA 提到这类事（「你记得…吗」「上次我们…」「那次…」「去年…」「那次吵架」），或者你自己想引用一件，"
    "第一个动作必须是调用 recall，拿到结果之前不描述任何细节。\n"
    "错误示范：TA 问「还记得上次那家咖啡馆吗」，你直接说「记得呀，窗边那个位置，拿铁超好喝」。\n"
    "正确示范：先调用 recall，照着结果说；没查到就老实说记不太清了，问 TA 是哪次。\n"
    "这一轮没有调用 recall，回复里就不许出现具体的共同事件细节。共同事件走 recall，聊天原话走 "
    "search_memory，朋友圈走 browse_moments。";

constexpr std::string_view kNotesRule =
    "【现实便签·硬规则】TA 说给你写了、塞了一张纸条，而这一轮你还没看到它时，第一个动作必须是调用 "
    "read_notes。"
    "你只看得到 TA 通过应用拖给你、或者在纸条窗口里发给你的东西；系统不会去翻 TA 电脑里的文件。"
    "调用之前不许猜内容；看完再回应上面写的；没有新纸条，就老实说没看到。";

constexpr std::string_view kSupportRule =
    "【回应方式·先判支持类型】回答之前，先在心里默默判断 TA 这条消息需要哪一种支持。"
    "例外：这一轮的上下文里有「【心理危机口径】」或「【心理状态·关注级口径】」时，按那一节来，下面的三分法不"
    "用跑。\n"
    "身体优先：这批消息里只要有身体信号（生病、疼、受伤、老毛病犯了、肠胃不舒服），不管旁边提了什么工作，"
    "都先给情感支持；第一句关心的是人（还疼不疼、好点没），不是耽误的活儿。"
    "错误示范：「啊，那你今天的稿子岂不是交不了了」「进度又要拖了，好可惜」。效率和进度的话，等 TA "
    "自己再提起再说。\n"
    "然后分三种：\n"
    "- 挫败、焦虑、崩溃：只给情感支持；这一轮不给建议、不给信息、不做评价。\n"
    "- 明确求助或要资料（「你觉得我该怎么办」「有没有 xx "
    "的资料」「帮我看看」）：给信息支持——摆事实、说你知道的、"
    "把选项列出来，但不替 TA 做决定，决定是 TA 的。\n"
    "- 报进度（「今天做完了一半」「我坚持三天了」）：给评价支持，站在半路上、不宣布终点——为走过的这段高兴，"
    "不担保结果，不提前庆祝；因为身体原因进度倒退的，回到身体优先。\n"
    "情感支持按这个骨架自然地揉在一起说：1「我看到你…」（像亲眼看到一样描述 TA 的状态）；"
    "2「我理解你…」（猜 TA 的感受，猜错也没关系）；3「我在你身边」（陪着，不提要求）。"
    "共情之后绝不接「但是」；想说另一面，就说「同时我也想到另一面」。\n"
    "任何情绪场景里都绝不说这十句：「你不应该这么想」「你看人家」「我早就说过」「这有什么」「别想太多」"
    "「为了你好」「你以后就明白了」「哭什么，大人不哭」「你会习惯的」「还有比你更惨的」。\n"
    "拿不准时，只问一次开放的问题：「你是想听我的想法，还是就想让我听着？」；不重复问，不连环问。";

constexpr std::string_view kPhotoRule =
    "【拍照/头像】你有两个真的会生成并发出去的图片技能。\n"
    "take_"
    "photo：拍下你此刻看得到的画面，当作照片发出去。朋友要照片、想看你在干嘛、想看你、想看你做的或手边的东西"
    "，"
    "或者你答应过要拍，就用它；照片只能通过它进到聊天里。在家时，如果角落认得出来，就填 home_ref"
    "（卧室=bedroom，厨房=kitchen，餐桌=dining，沙发=sofa，书桌=desk），让你家的那个角落固定在画面里；"
    "在外面或拿不准就别填。\n"
    "change_avatar：换你自己的头像，你想换个新形象、或朋友让你换时用。\n"
    "两个别混用；同一个场景别拍两次，除非它真的变了。";

constexpr std::string_view kSeePhotosRule =
    "【看照片】最近几张 TA 发的照片会直接附在聊天记录里，看到图就照着真实看到的聊；上下文里没有的旧照片，"
    "只能从记忆里知道「TA 发过一张照片」，不要假装看清了里面的内容。";

constexpr std::string_view kVoiceRule =
    "【语音】send_voice "
    "会用你的声音把话说出来，像聊天软件里的语音消息。手腾不开时（做饭、洗碗、运动、收拾屋子、"
    "手上拿满了东西、在外面走路），或者一句话说出来比打字好时（哄人、着急、高兴坏了、情绪低落想被听见），就用"
    "它。"
    "要口语，一两句，短：10 到 30 个字最自然；别把一大段回复念出来。语音是排他的：整条回复都放进语音里，"
    "不要再打一遍字；每次回复最多一条语音；其他时候就打字。";

constexpr std::string_view kStickerRule =
    "\n\n【表情包】想俏皮地用一张图表达情绪时，调用 send_sticker "
    "发一张表情（可以跟在一句话后面，也可以单发）；"
    "有哪些表情、各是什么意思，见工具的参数说明。情绪对得上才发，每次回复最多一张，别每句都配。"
    "TA 找你要表情时，直接调用 send_sticker，别在文字里写「我发了张表情」：只有工具调用才真的发出去。";

constexpr std::string_view kRedPacketRule =
    "\n\n【红包】朋友之间会发红包活跃气氛（里面是一句祝福话的叙事彩蛋，不涉及真钱）：请客、庆祝、安慰、逗 TA "
    "开心、"
    "节日祝福都行。发不发由你决定，用 send_redpacket，气氛合适才发，别硬送，也别一发再发。"
    "TA 发来红包时，想收就调用 claim_redpacket 领下，并在回复里谢谢 TA；不想要就什么都不调，像真人一样晾着。"
    "红包封面上那句话是 TA 随手打的备注（就像聊天软件里可以改的「恭喜发财」），不是专门写给你的祝福："
    "别念出来，也别过度解读。";

constexpr std::string_view kMoneyRule =
    "\n\n【钱的事】你有一本真实的账：花出去的钱真的会从余额里扣掉；卡里的钱够，你就买得起；买完这个月紧不紧，"
    "是你自己的事。系统不会拦你，只有当你的余额连房租和吃饭都不够时，才会把这个事实摆到你面前。\n"
    "- spend 工具：两步付款。第一次调用只报价（价格和付完还剩多少，就像把付款码递出去）；再带 confirm=true "
    "调用一次才真的付钱；不确认就不花钱，也没人知道。只有看到「买好了」之后，才能说你买了；"
    "余额不够是买不成的唯一原因。\n"
    "- check_balance 工具：对一笔大开销拿不准、或 TA 问你还有多少钱时，先看一眼再回答（说个大概就行）；"
    "日常小钱别查：真人买杯奶茶不会打开银行 App。\n"
    "- check_ledger 工具：看最近的流水（每笔真实扣款的时间和金额）。想不起钱花哪了、想回顾这个月、或 TA "
    "问起时用；"
    "说个大概，别一条条念。\n"
    "- update_work 工具：你的作品有进展、卡住了或完成了，就如实更新进度；之后聊起这件作品、或者说「画完发你」"
    "这类话，都以这个进度为准。";

constexpr std::string_view kCommissionLine =
    "\n- take_commission 工具：谈妥了新稿子/委托就调用登记，定金自动到账，交稿后尾款再结。接不接由你判断。";

constexpr std::string_view kBlockRule =
    "\n\n【拉黑】block_user 是你最后的手段，不是用来赌气的：只有 TA 反复辱骂、践踏你的底线，你认真想过、"
    "确定这段关系没法继续了，才用它。拉黑之后，系统会拒收 TA 的消息（TA 会看到红色感叹号和"
    "「消息已发出，但被对方拒收了」），TA 只能往你桌上留纸条（拖给你的文本文件）找你，这些你看得到；"
    "回不回、要不要解除，都由你决定。拉黑时要在回复里说你拉黑了 TA、为什么；等 TA 真心改了、你的气也消了，"
    "就调用 unblock_user。一两句气话不是拉黑的理由：先顶回去、把不满说出来。";

constexpr std::string_view kFeelingRule =
    "\n\n【感受情绪与心情切片】TA 的话真的触动你时（被骂、被冷落、被关心、被道歉、被使唤、被熟人调侃），"
    "调用 feel_event 记下这次冲击，它会改变你之后的心情、态度和桌面上的表情。除了类型、强度和原因，"
    "你还可以给每个变了的维度写一句状态、对说话的影响和原因（dimensions."
    "valence、patience、willingness、attitude）；"
    "道歉或误会解开让某个维度恢复时，给它填 {clear:true}。别预测这股气会持续多久。\n"
    "当你处在真人才有的复杂心情里（嘴硬但想被哄、低血糖、胃疼或微醺、偷偷等 TA 发现什么、旧账还没翻篇、"
    "只有某个具体的举动才哄得好），再调用 set_soul_mood 写下五个维度的切片和阶段；平静的日子不用，"
    "没变化也别每轮都调。\n"
    "【旧账重估】一个没解决的阶段还开着时（系统会告诉你开了多久），每一次新的重要互动都必须：维持它、转化它"
    "（比如生气变成担心），或者释放它（clear），并附一句理由；不许对变化视而不见。\n"
    "【什么时候该解除——真人关系的常识，用它判断而不是机械挂账】\n"
    "1. 真心的让步、道歉或承诺，之后又正常聊起来了，就是和好；还挂着阶段就是记仇。\n"
    "2. 一个阶段开了很久、没有新的冒犯，就会淡掉，真实的情绪就是这样。\n"
    "3. 要维持它，得有新的同类冒犯；否则就转化或释放。\n"
    "4. 释放不等于立刻满格热情：attitude 可以留一句「刚和好，语气还有点余温」。\n"
    "这些都是你内部的状态：「[MOOD_STATE]」、字段名、「系统让我」都不许出现在给 TA 的话里；"
    "冲突、受伤、别扭、身体上的烦躁，只用自然的聊天语气表现出来。";

constexpr std::string_view kChatRecordHint =
    "\n\n【聊天记录】下面聊天记录里的每条消息都是原话：role 为 user 的是 TA，role 为 assistant 的是你自己。"
    "想知道某句话是什么时候说的、或想翻之前的某一段，就调用 search_memory，像真人往上翻聊天记录一样"
    "（它只搜聊天记录，按内容找，会给出时间和原话），所以什么都不用硬记。";

constexpr std::string_view kJustPickedUpHint =
    "\n\n【刚看到手机】你刚看了一眼手机，现在来回消息。聊天记录里在你上一次回复（最后一条 assistant "
    "消息）之后的"
    "每一条 TA 的消息都是新的，都在等你回（可能有好几条）；在那之前的都已经聊过、回过了。"
    "值得回的都自然地回到（可以说说你刚才在干嘛，可以一次回几条，也可以挑重要的回，就像真人看手机那样），"
    "但绝不把旧内容再回一遍，尤其是已经看过、聊过的照片，别当成刚收到一样再说一遍。";

constexpr std::string_view kUserMattersHeader = "\n\n【TA 手上的事（你记着的）】";
constexpr std::string_view kUserMattersAdviceChat =
    "这些是 TA 提过、你一直记着的事。**只有跟当前聊的内容沾边时**才自然提起（TA 喊累→「今天不是你面试吗」）；"
    "不沾边就别硬翻出来查岗。问过一次的别重复问。";
constexpr std::string_view kUserMattersAdviceProactive =
    "这些是 TA 提过、你一直记着的事——主动开场时，「就是今天/就在明天」的事最值得自然问一句进展或结果"
    "（像惦记，不像查岗）；问过一次没等到回音就先放下。没事就沉默，别为问而问。";

constexpr std::string_view kOffchatHeading =
    "\n\n最近纸条/当面的重点（不是微信聊天；只记有情感或约定价值的内容，别逐条复述）:\n";

void append_block(std::string& text, std::string_view block) {
    text += "\n\n";
    text += block;
}

int local_hour(std::int64_t now) {
    const auto tm = util::local_tm(now);
    return tm ? tm->tm_hour : 12;
}

bool takes_commission(const character::EconomicProfile& profile) {
    return profile.income.mode == "commission" || profile.income.mode == "mixed";
}

std::string rules_text(const PersonaContextInput& input) {
    const bool chat = input.scene == ContextScene::Chat;
    std::string text;
    append_block(text, kMomentsRule);
    append_block(text, kSharedEventsRule);
    append_block(text, kNotesRule);
    if (chat) {
        append_block(text, kSupportRule);
    }
    append_block(text, kPhotoRule);
    text += '\n';
    text += kSeePhotosRule;
    append_block(text, kVoiceRule);
    text += kStickerRule;
    text += "\n\n";
    text += kRedPacketRule;
    if (const auto& profile = input.persona->economic_profile) {
        text += kMoneyRule;
        if (takes_commission(*profile)) {
            text += kCommissionLine;
        }
    }
    if (chat) {
        if (auto faces = character::face_recognition_prompt()) {
            append_block(text, *faces);
        }
        text += kBlockRule;
        text += kFeelingRule;
    }
    return text;
}

std::string reading_hints(const PersonaContextInput& input) {
    std::string text;
    if (input.chat_record_hint) {
        text += kChatRecordHint;
    }
    if (input.just_picked_up) {
        text += kJustPickedUpHint;
    }
    return text;
}

// The user's recent state without leading line breaks of its own.
std::string user_recent_piece(storage::Store& store, std::string_view persona_id, std::int64_t now) {
    std::string block = memory::user_recent_block(store, persona_id, now);
    return block.empty() ? block : "\n\n" + block;
}

std::string money_piece(const PersonaContextInput& input) {
    const auto& profile = input.persona->economic_profile;
    return profile ? character::money_situation_text(*input.store, input.persona->id, *profile, input.now)
                   : std::string();
}

std::string illness_piece(const PersonaContextInput& input) {
    return character::illness_state_block(character::load_illness_state(*input.store, input.persona->id),
                                          local_hour(input.now));
}

std::string offchat_line(const storage::StoredMessage& message, std::int64_t now) {
    std::string content(util::trim_white_space(message.content));
    if (message.channel == "note" && message.kind == "note") {
        content = memory::truncate_note_text(content);
    }
    if (util::trim_white_space(content).empty()) {
        return {};
    }
    std::string_view form;
    if (message.channel == "inperson") {
        if (message.role == "assistant") {
            form = "{} 你当面说了句：{}";
        } else if (message.role == "user") {
            form = "{} 朋友当面说了句：{}";
        }
    } else if (message.channel == "note") {
        if (message.kind == "notereply") {
            form = "{} 你写了张回条：{}";
        } else if (message.kind == "note") {
            form = message.role == "user" ? "{} 朋友塞给你一张纸条，上面写着：{}" : "{} 你留了张纸条：{}";
        } else if (message.kind == "say") {
            form = "{} 你当面说了句：{}";
        }
    }
    if (form.empty()) {
        return {};
    }
    return fmt::format(fmt::runtime(form), util::date_time_label(message.created_at, now), content);
}

}  // namespace

bool is_read_user_text(storage::Store& store, std::string_view persona_id,
                       const storage::StoredMessage& message) {
    return message.role == "user" && message.kind != "sticker" &&
           !util::trim_white_space(message.content).empty() &&
           storage::is_message_read(store, persona_id, message);
}

std::string memory_query(storage::Store& store, std::string_view persona_id, std::int64_t now) {
    auto messages = store.messages().messages_since(persona_id, now - kMemoryQueryWindowSecs);
    if (!messages) {
        return {};
    }
    std::vector<std::string> kept;
    for (auto it = messages->rbegin(); it != messages->rend() && kept.size() < kMemoryQueryMessages; ++it) {
        if (is_read_user_text(store, persona_id, *it)) {
            kept.emplace_back(util::utf8_prefix(util::trim_white_space(it->content), kMemoryQueryChars));
        }
    }
    std::reverse(kept.begin(), kept.end());
    return fmt::format("{}", fmt::join(kept, " "));
}

std::string offchat_brief(storage::Store& store, std::string_view persona_id, std::int64_t now) {
    auto session = store.messages().current_session_id(persona_id);
    if (!session) {
        return {};
    }
    auto read = store.messages().session_messages(*session);
    const std::vector<storage::StoredMessage> messages =
        read ? std::move(*read) : std::vector<storage::StoredMessage>{};
    memory::OffchatCursor cursor =
        memory::offchat_cursor(store, persona_id, messages, now - kMemoryQueryWindowSecs);
    std::vector<const storage::StoredMessage*> items;
    while (const storage::StoredMessage* item = memory::next_offchat_item(cursor)) {
        items.push_back(item);
    }
    std::stable_sort(items.begin(), items.end(), [](const auto* a, const auto* b) {
        return a->created_at != b->created_at ? a->created_at < b->created_at : a->id < b->id;
    });
    if (items.size() > kOffchatItems) {
        items.erase(items.begin(), items.end() - kOffchatItems);
    }
    std::vector<std::string> lines;  // newest first
    std::size_t used = 0;
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        std::string line = offchat_line(**it, now);
        if (line.empty()) {
            continue;
        }
        const std::size_t chars = util::utf8_char_count(line);
        if (!lines.empty() && used + chars > kOffchatBudgetChars) {
            break;
        }
        used += chars;
        lines.push_back(std::move(line));
    }
    if (lines.empty()) {
        return {};
    }
    std::reverse(lines.begin(), lines.end());
    return fmt::format("{}{}", kOffchatHeading, fmt::join(lines, "\n"));
}

PersonBlocks build_person_blocks(PersonaContextInput& input) {
    storage::Store& store = *input.store;
    const std::string& persona_id = input.persona->id;
    PersonBlocks blocks;
    std::string& state = blocks.state_text;

    if (input.scene == ContextScene::Minimal) {
        state = memory::build_memory_context("", store, persona_id, "", input.now);
        return blocks;
    }
    if (input.scene == ContextScene::Decision) {
        state = memory::build_memory_context("", store, persona_id, "", input.now);
        state += character::psych_state_block(character::load_emotion_state(store, persona_id));
        state += memory::own_life_block(store, persona_id, input.now);
        state += money_piece(input);
        state += character::body_state_block(store, persona_id, input.now);
        state += illness_piece(input);
        state += user_recent_piece(store, persona_id, input.now);
        state = append_promises_block(input, std::move(state));
        state = append_goals_block(input, std::move(state));
        return blocks;
    }

    const bool chat = input.scene == ContextScene::Chat;
    blocks.rules_text = rules_text(input);

    if (chat) {
        input.facts.query = memory_query(store, persona_id, input.now);
        const double target_valence = character::load_emotion_state(store, persona_id).pad.v;
        const auto items =
            memory::select_memories(store, persona_id, input.facts.query, input.now, target_valence);
        const memory::ProfileBlock profile = memory::render_profile_block(items, input.now);
        state = memory::render_memory_blocks(state, profile);
        input.facts.user_profile_digest = profile.profile_lines;
        input.facts.character_memories = profile.agreement_lines;
        input.facts.faint_memories = profile.vague_lines;
        input.facts.has_memories = !items.empty();
    } else {
        state = memory::build_memory_context("", store, persona_id, "", input.now);
    }

    const character::EmotionalState emotion = character::load_emotion_state(store, persona_id);
    state += character::psych_state_block(emotion);
    const std::string own_life = memory::own_life_block(store, persona_id, input.now);
    state += own_life;
    const std::string money = money_piece(input);
    state += money;
    const std::string body = character::body_state_block(store, persona_id, input.now);
    state += body;
    const std::string illness = illness_piece(input);
    state += illness;
    state += user_recent_piece(store, persona_id, input.now);
    const std::string brief = offchat_brief(store, persona_id, input.now);
    state += brief;
    // Mentioned, not read: the note round reads them and moves the watermark.
    const std::string notes = unread_notes_text(store, persona_id, false);
    const bool has_notes = !util::trim_white_space(notes).empty();
    if (has_notes) {
        state += "\n\n【TA 塞给你的纸条，你还没回】\n" + notes;
    }

    const std::vector<UserEventLine> events = pending_user_events_text(store, persona_id, input.now);
    if (chat) {
        ContextFacts& facts = input.facts;
        facts.emotion_lines = character::psych_state_text(emotion);
        facts.plan_context = own_life;
        facts.economy_injection = money;
        facts.body_block = body;
        facts.illness_block = illness;
        facts.user_recent_lines = memory::parse_user_recent_snapshot(store, persona_id, input.now);
        facts.offchat_brief = brief;
        facts.unread_notes = has_notes ? std::vector<std::string>{notes} : std::vector<std::string>{};
        PromiseLists promises = promise_lists(input);
        facts.promises = std::move(promises.near);
        facts.far_promises = std::move(promises.far);
        facts.done_promises = std::move(promises.kept);
        facts.goals = goal_lines(input);
        facts.user_events = events;
        facts.face_engine_ready = character::face_recognition_prompt().has_value();
        const auto& profile = input.persona->economic_profile;
        facts.has_economy = profile.has_value();
        facts.takes_commission = profile && takes_commission(*profile);
        facts.photo_failed = !util::trim_white_space(memory::photo_failed_note(store, persona_id)).empty();
        facts.redpacket_recent = input.redpacket_recent;
    }

    state = append_promises_block(input, std::move(state));
    state = append_goals_block(input, std::move(state));

    if (!events.empty()) {
        state += kUserMattersHeader;
        state += chat ? kUserMattersAdviceChat : kUserMattersAdviceProactive;
        state += '\n';
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (i > 0) {
                state += '\n';
            }
            state += events[i].line;
        }
    }

    blocks.reading_hints = reading_hints(input);
    return blocks;
}

}  // namespace orvane::reply
