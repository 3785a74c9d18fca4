#include "expression/request.h"

#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include "util/textutil.h"

namespace orvane::expression {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kExpressDescription =
    "你决定此刻主动表达一件事时调用。只能在 system 里列出的【可用通道】中选 "
    "channel；说不说、说哪件事、用哪个通道、怎么措辞都由你决定。一次最多表达一件事；如果带 moment "
    "发朋友圈，它必须是另一条独立朋友圈文案，不能把 text 原样/去标点后复制过去。";
constexpr std::string_view kChannelDescription =
    "ambient=桌面冒泡几秒就散，像自言自语；say=当面跟 TA 说一句（TA 在电脑前才看得到）；message=发微信，"
    "会写进聊天记录并通知 TA；note=写张纸条留在桌上，郑重且静默。";
constexpr std::string_view kIntentDescription =
    "这条话的意图：chat=日常闲聊；share=分享好玩的/有用的；ask=有事相询；care=关心慰问（身体、情绪、大事）。"
    "它决定你连续没被回复时该多快再开口：闲聊可以收敛，关心不该因没回就消失。不确定就填 chat。";
constexpr std::string_view kWantVoiceDescription =
    "channel=message 时，把 text 用语音发出去（text 就是语音的文字稿，不会再另发文字）。手上正忙着"
    "（画画、做饭、做家务、在外面走着）、或这句话说出来更对味（哄人、着急、特别开心、情绪低落）时用。"
    "填了它 text 要口语、短一点（10~30 字最自然），别把长文念出来；打字方便、或没到那种想开口的程度就 "
    "false。";
constexpr std::string_view kPostMomentDescription =
    "可选：顺手发一条朋友圈。小开心、小难过、小瞬间都是好素材；它要读起来像一条朋友圈，和发给 TA "
    "的话不是一回事：content 必须是朋友圈口吻，不能和 text 同一句、不能只是加标点/表情。"
    "这是一条独立的公开表达，别连着发。"
    "【朋友圈两条红线·2026-09-07】①TA 不是素材：TA 的考试、项目、低谷和你们的私聊，一律不发；"
    "②发的东西必须来自你自己真实发生的事（事件清单、念头、生活记录），TA 正难受的时候，庆祝类的先缓一缓。"
    "【配图】真实的朋友圈大多带图：想配一张随手拍就填 image_prompt，想复用以前的图就填 ref_asset_id；"
    "只发文字也可以。";
constexpr std::string_view kMomentImagePrompt =
    "画面描述（随手拍视角）：晒见闻/作品/场景，或大大方方晒自己（自拍、举着刚完成的画）。想配图就填，或改填 "
    "ref_asset_id。";
constexpr std::string_view kMomentUseRef =
    "true=这张配图里你本人出镜（自拍、举着作品、旅行照），系统锁你的脸和发型；false=只拍作品/场景/手边东西。";
constexpr std::string_view kMomentRefAsset =
    "直接复用某张已有图片当配图时填它的 asset_id（asset_msg_数字 / asset_moment_数字）；传了它且不传 "
    "image_prompt 就直接用这张图。";
constexpr std::string_view kMomentHomeRef =
    "可选：配图就在你家里、且能看出所在角落时才填（卧室=bedroom/厨房=kitchen/餐桌=dining/沙发=sofa/"
    "书桌=desk），"
    "系统会把你家那个角落一起锁进画面；在外面或看不出角落就不填。";
constexpr std::string_view kPhotoHomeRef =
    "可选：你此刻在家里、画面能看出所在角落时才填（卧室=bedroom/厨房=kitchen/餐桌=dining/沙发=sofa/"
    "书桌=desk），"
    "系统会把你家那个角落一起锁进画面；不在家或看不出角落就不填。";
constexpr std::string_view kSilentDescription =
    "你判断此刻没什么值得说的、或所有通道都不合适时调用。沉默也是一种选择。";
constexpr std::string_view kNoAnswer = "主动表达失败（服务端未返回结果）";

ordered_json string_prop(std::string_view description = {}) {
    ordered_json prop{{"type", "string"}};
    if (!description.empty()) {
        prop["description"] = description;
    }
    return prop;
}

ordered_json bool_prop(std::string_view description) {
    return ordered_json{{"type", "boolean"}, {"description", description}};
}

ordered_json object_prop(std::string_view description, ordered_json properties, ordered_json required) {
    ordered_json prop{{"type", "object"}};
    if (!description.empty()) {
        prop["description"] = description;
    }
    prop["properties"] = std::move(properties);
    prop["required"] = std::move(required);
    return prop;
}

ordered_json home_enum(std::string_view description) {
    return ordered_json{{"type", "string"},
                        {"enum", {"bedroom", "kitchen", "dining", "sofa", "desk"}},
                        {"description", description}};
}

ordered_json function_tool(std::string_view name, std::string_view description, ordered_json properties,
                           ordered_json required) {
    return ordered_json{
        {"type", "function"},
        {"function",
         {{"name", name},
          {"description", description},
          {"parameters",
           {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}}}}}};
}

std::string context_line(const ExpressSituation& situation) {
    return fmt::format(
        "你现在是{}。你{}；TA {}。{}", situation.mood, situation.away ? "在外面/旅行中" : "在家/在桌面",
        situation.user_present ? "在电脑前" : "不在电脑前",
        situation.dnd ? "TA 现在在全屏/免打扰：你可以发微信写进记录，但这次不会弹系统通知。" : "");
}

std::string channel_lines(const ExpressSituation& situation) {
    std::string out;
    for (const ChannelStatus& status : situation.channels) {
        out += fmt::format("- {}：{}\n", channel_name(status.channel), status.available ? "可用" : "不能用");
        for (const ChannelBlock& block : status.blocks) {
            out += fmt::format("    · {}\n", render_block(block));
        }
    }
    return out;
}

std::string special_directive(const ExpressSituation& situation) {
    std::string directive(util::trim_white_space(situation.directive));
    if (situation.force_channel) {
        std::string forced =
            fmt::format("不许沉默，必须用 channel=\"{}\" 表达", channel_name(*situation.force_channel));
        directive = directive.empty() ? forced : directive + "；" + forced;
    }
    return directive;
}

}  // namespace

std::string render_block(const ChannelBlock& block) {
    using Kind = ChannelBlock::Kind;
    switch (block.kind) {
        case Kind::Blocked:
            return "你现在把 TA 拉黑了，不能发微信";
        case Kind::Away:
            return "你正在外面/旅行中，桌面气泡没人看";
        case Kind::UserAbsent:
            return "TA 现在不在电脑前，当面说看不到";
        case Kind::Unanswered:
            return fmt::format("你上 {} 条微信 TA 还没回，先别连着发微信", block.value);
        case Kind::CareUnanswered:
            return fmt::format(
                "你前 {} 条微信是关心 TA 的，还没等到回复。再等一等，过阵子可以轻声问一句，别追问",
                block.value);
        case Kind::Cooldown:
            return fmt::format("这个通道刚用过，{} 秒内先别再用", block.value);
        case Kind::BudgetSpent:
            return "今天主动找 TA 的次数够多了，预算用完了";
        case Kind::NoteQuotaSpent:
            return "本周写纸条的额度用完了";
        case Kind::Angry:
            return "你现在气到不想说话（可以嘟囔或写不发出去的纸条）";
        case Kind::ForcedElsewhere:
            return "这一轮有更重要的通道必须用，别选这个";
    }
    return "";
}

std::vector<ExpressChannel> available_channels(const ExpressSituation& situation) {
    std::vector<ExpressChannel> channels;
    for (const ChannelStatus& status : situation.channels) {
        if (status.available) {
            channels.push_back(status.channel);
        }
    }
    return channels;
}

std::string age_text(std::uint64_t age_secs) {
    if (age_secs < 60) {
        return fmt::format("{}秒前", age_secs);
    }
    if (age_secs < 3600) {
        return fmt::format("{}分钟前", age_secs / 60);
    }
    return fmt::format("{}小时前", age_secs / 3600);
}

json express_request_body(const ExpressRequest& request) {
    const ExpressSituation& situation = request.situation;
    json material = json::array();
    for (const MaterialItem& item : situation.material) {
        material.push_back(fmt::format("- [{}] {}（{}）", item.label, item.text, age_text(item.age_secs)));
    }
    const Reprompt* reprompt = request.reprompt ? &*request.reprompt : nullptr;
    json errors = json::array();
    if (reprompt != nullptr) {
        for (const std::string& error : reprompt->errors) {
            errors.push_back(error);
        }
    }
    const bool exec = reprompt != nullptr && reprompt->kind == Reprompt::Kind::ExecError;
    return json{
        {"level", request.level},
        {"persona_id", request.persona_id},
        {"scene", request.scene},
        {"scene_facts", request.scene_facts},
        {"person_name", request.person_name},
        {"material", std::move(material)},
        {"context", context_line(situation)},
        {"channels", channel_lines(situation)},
        {"budget_note",
         situation.budget_left < 1.0f ? "今天主动表达额度快用完了，除非真的重要，否则沉默。" : ""},
        {"special_directive", special_directive(situation)},
        {"mood", situation.mood},
        {"away", situation.away},
        {"user_present", situation.user_present},
        {"dnd", situation.dnd},
        {"force_channel", situation.force_channel ? std::string(channel_name(*situation.force_channel)) : ""},
        {"thoughts", request.thoughts},
        {"can_followup", request.can_followup},
        {"time_anchor", request.time_anchor},
        {"force_speak_channel", request.force_speak_channel},
        {"review_material", request.review_material},
        {"reprompt_kind", reprompt == nullptr ? ""
                          : exec              ? "exec_error"
                                              : "parse_error"},
        {"reprompt_errors", std::move(errors)},
        {"reprompt_prev_channel", exec ? reprompt->prev_channel : ""},
        {"reprompt_prev_text", exec ? reprompt->prev_text : ""},
        {"tools", json::parse(request.tools.dump())},
    };
}

ordered_json express_tool_schema(std::span<const ExpressChannel> channels) {
    ordered_json channel_enum = ordered_json::array();
    for (ExpressChannel channel : channels) {
        channel_enum.push_back(channel_name(channel));
    }
    ordered_json moment = object_prop(kPostMomentDescription,
                                      {{"visibility", {{"type", "string"}, {"enum", {"public", "to_user"}}}},
                                       {"content", string_prop()},
                                       {"image_prompt", string_prop(kMomentImagePrompt)},
                                       {"image_use_ref", bool_prop(kMomentUseRef)},
                                       {"ref_asset_id", string_prop(kMomentRefAsset)},
                                       {"image_home_ref", home_enum(kMomentHomeRef)}},
                                      {"visibility", "content"});
    ordered_json photo =
        object_prop("可选：给 TA 发张照片（只有 message 通道能带图；prompt 描述此刻画面，系统生成）",
                    {{"prompt", string_prop("这张照片拍的是什么（具体画面）")},
                     {"use_ref", bool_prop("是否用你本人立绘做参考")},
                     {"home_ref", home_enum(kPhotoHomeRef)}},
                    {"prompt"});
    ordered_json express_props{
        {"channel",
         {{"type", "string"}, {"enum", std::move(channel_enum)}, {"description", kChannelDescription}}},
        {"text", string_prop("你要说的话，用你的口吻")},
        {"reason", string_prop("你为什么选这个通道/这句话（只写进日志，不给 TA 看）")},
        {"intent",
         {{"type", "string"},
          {"enum", {"chat", "share", "ask", "care"}},
          {"description", kIntentDescription}}},
        {"speak", bool_prop("say 时是否带动说话口型；ambient 一般 false")},
        {"mutter_style", bool_prop("ambient 时是否用小声嘟囔的浅色样式")},
        {"want_voice", bool_prop(kWantVoiceDescription)},
        {"post_moment", std::move(moment)},
        {"with_photo", std::move(photo)},
        {"change_avatar", object_prop("可选：换一个你自己的头像（prompt 描述新造型）",
                                      {{"prompt", string_prop()}}, {"prompt"})},
        {"send_sticker", object_prop("可选：甩一个表情（只有 message 通道合适；用系统表情清单里的 id）",
                                     {{"sticker_id", string_prop()}}, {"sticker_id"})},
        {"send_redpacket", object_prop("可选：发个红包（哄 TA/庆祝/节日）",
                                       {{"title", string_prop("红包标题，极短（≤8字）")},
                                        {"blessing", string_prop("留言，极短（≤12字）")}},
                                       {"title", "blessing"})},
    };
    return ordered_json::array(
        {function_tool("express", kExpressDescription, std::move(express_props),
                       {"channel", "text", "reason"}),
         function_tool("stay_silent", kSilentDescription,
                       {{"because", string_prop("为什么这一轮不说话（只写进日志）")}}, {"because"})});
}

util::Result<ExpressReply, std::string> read_express_answer(const json& answer) {
    if (answer.is_object()) {
        auto ok = answer.find("ok");
        if (ok != answer.end() && ok->is_boolean() && ok->get<bool>()) {
            ExpressReply reply;
            auto calls = answer.find("tool_calls");
            if (calls != answer.end() && calls->is_array()) {
                reply.tool_calls = calls->dump();
            }
            auto text = answer.find("text");
            if (text != answer.end() && text->is_string()) {
                reply.text = text->get<std::string>();
            }
            return reply;
        }
        auto error = answer.find("error");
        if (error != answer.end() && error->is_string()) {
            return std::unexpected(error->get<std::string>());
        }
    }
    return std::unexpected(std::string(kNoAnswer));
}

util::Result<ExpressReply, std::string> request_expression(gateway::GatewayContext& gateway,
                                                           const ExpressRequest& request) {
    auto answer = gateway::gateway_post(gateway, "/v1/express", express_request_body(request));
    if (!answer) {
        const gateway::GatewayError& error = answer.error();
        const std::string detail = error.kind == gateway::GatewayError::Kind::Transport     ? error.detail
                                   : error.kind == gateway::GatewayError::Kind::BadResponse ? error.body
                                                                                            : std::string();
        const std::string text = gateway::gateway_error_text(error);
        spdlog::warn("[expr] /v1/express 失败: {} ({})", text, detail);
        return std::unexpected(text);
    }
    return read_express_answer(*answer);
}

}  // namespace orvane::expression
