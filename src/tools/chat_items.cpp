// The items she drops into the chat besides words: a sticker from the
// built-in list, a voice message, a red packet of her own, and the claim of
// the user's red packet. Each is one chat message of its kind whose extra
// tells the page how to draw it.

#include <algorithm>
#include <cmath>
#include <memory>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "character/notify_gate.h"
#include "gateway/tts.h"
#include "platform/companion_say.h"
#include "storage/store.h"
#include "storage/store_messages.h"
#include "tools/catalog.h"
#include "tools/media_tools.h"
#include "tools/registry.h"
#include "tools/tool_args.h"
#include "util/clock.h"
#include "util/own_files.h"
#include "util/private_files.h"
#include "util/random.h"
#include "util/resources.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::tools {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kStickerResource = "tools/data/stickers.json";

void emit_chat_item(const ToolContext& context, std::string_view text, std::int64_t message_id,
                    std::string_view kind, const std::string& extra) {
    platform::CompanionSay say;
    say.kind = platform::CompanionSayKind::Message;
    say.text = std::string(text);
    say.persona_id = context.persona.id;
    say.msg_id = message_id;
    say.msg_kind = std::string(kind);
    say.extra = extra;
    if (auto sent = platform::emit_companion_say(context.app.events, say); !sent) {
        spdlog::warn("[tools] companion-say {} 未送达: {}", kind, sent.error());
    }
}

// ---- send_sticker

constexpr std::string_view kStickerDescription =
    "发一张表情包（像微信里那样的图片表情）。想用图片俏皮地表达情绪时用：每次回复最多一张，不要每句话都配，只"
    "在情绪"
    "对得上、自然而然想发的时候才发。";

class SendStickerTool final : public TypedTool<SendStickerArgs> {
public:
    std::string_view name() const override { return "send_sticker"; }

    ordered_json catalog_entry() const override {
        std::string items;
        ordered_json ids = ordered_json::array();
        for (const StickerMeta& sticker : sticker_catalog()) {
            if (!items.empty()) {
                items += "、";
            }
            items += fmt::format("{}={}", sticker.id, sticker.desc);
            ids.push_back(sticker.id);
        }
        ordered_json property = typed_property(
            "string",
            fmt::format(
                "要发的表情 id。所有候选的含义：{}。挑最贴合你此刻心情和这句话情绪的那张：开心时别发哭的，"
                "困了发晚安或累了的；拿不准就用文字，别硬塞表情。",
                items));
        property["enum"] = std::move(ids);
        ordered_json properties;
        properties["sticker_id"] = std::move(property);
        return function_entry(name(), kStickerDescription,
                              object_schema(std::move(properties), {"sticker_id"}));
    }

protected:
    util::Result<SendStickerArgs, std::string> parse(const json& arguments) const override {
        std::string id = trimmed_text_arg(arguments, "sticker_id");
        if (!find_sticker(id)) {
            return std::unexpected(fmt::format("unknown sticker_id {}", id));
        }
        return SendStickerArgs{std::move(id)};
    }

    ToolResult run(const SendStickerArgs& args, const ToolContext& context, RoundEffects&) const override {
        if (context.blocked) {
            return ToolOutcome{"拉黑状态不能发微信表情。", std::nullopt};
        }
        auto sticker = find_sticker(args.sticker_id);
        if (!sticker) {
            return std::unexpected(std::string("表情入库失败。"));
        }
        const std::string extra = json{
            {"desc", sticker->desc},
            {"file", sticker->file},
            {"id", sticker->id},
            {"mood", sticker->mood}}.dump();
        auto id = build_tool_message(context, sticker->desc, "sticker", extra);
        if (!id) {
            spdlog::warn("[tools] 表情入库失败: {}", id.error().display());
            return std::unexpected(std::string("表情入库失败。"));
        }
        emit_chat_item(context, sticker->desc, *id, "sticker", extra);
        return ToolOutcome{"表情已发出。", std::nullopt};
    }
};

// ---- send_voice

constexpr std::string_view kVoiceDescription =
    "用你自己的声音发一条语音消息（系统按你的音色把文字念出来，像微信语音）。什么时候用：你正忙着腾不出手打字"
    "（做饭、"
    "洗碗、运动、跑步、做家务、手里拿着东西、走在外面），或者这句话说出来更有味道（撒娇、着急、开心到想喊、情"
    "绪低落想"
    "被听见）；得有这样的理由才用。文字必须是真正的口语：短句，带语气词（嗯/哦/啊/吧/呢/嘛/"
    "啦），可以吞音、说半句；"
    "不要书面语、不要长的完整句子、不要播音腔或念稿的腔调、不要列清单；10~30 "
    "字最自然，绝不把长回复念出来。语音代替文字：整条回复都放进语音里，同一条回复不再打别的字；每次回复最多一"
    "条语音，"
    "不要连发。情绪只在需要强调语气、而且自然的时候才选，不选就按你此刻的心情来。调用后语音会作为一条消息出现"
    "在聊天里"
    "。";

constexpr std::string_view kVoiceTextDescription =
    "语音里说的话：口语、随意的短句，像真人发的语音，不是书面句子。例：「刚洗完碗手还湿着呢，你说啥？」「啊？"
    "再说一遍嘛」"
    "「好好好，等我一下下就去」。反例（太书面）：「我已经完成了洗碗工作，请问你刚才说了什么内容？」";

constexpr std::string_view kVoiceEmotionDescription =
    "可选，这条语音的语气：happy（开心）、sad（难过）、angry（生气）、tear（委屈、快哭了）、surprise（惊讶）"
    "、"
    "pleased（满意）、sorry（抱歉）、scare（害怕）、hate（嫌弃）；不填就跟着你此刻的心情走。";

std::optional<std::string_view> emotion_for_mood(character::Mood mood) {
    switch (mood) {
        case character::Mood::Happy:
            return "happy";
        case character::Mood::Lonely:
        case character::Mood::Sad:
            return "sad";
        case character::Mood::Angry:
            return "angry";
        case character::Mood::Idle:
        case character::Mood::Thinking:
        case character::Mood::Sleepy:
        case character::Mood::Bored:
            break;
    }
    return std::nullopt;
}

class SendVoiceTool final : public TypedTool<SendVoiceArgs> {
public:
    std::string_view name() const override { return "send_voice"; }

    ordered_json catalog_entry() const override {
        ordered_json emotion = typed_property("string", kVoiceEmotionDescription);
        emotion["enum"] =
            ordered_json(std::vector<std::string>(kVoiceEmotions.begin(), kVoiceEmotions.end()));
        ordered_json properties;
        properties["text"] = typed_property("string", kVoiceTextDescription);
        properties["emotion"] = std::move(emotion);
        return function_entry(name(), kVoiceDescription, object_schema(std::move(properties), {"text"}));
    }

protected:
    util::Result<SendVoiceArgs, std::string> parse(const json& arguments) const override {
        std::string text = trimmed_text_arg(arguments, "text");
        if (text.empty()) {
            return std::unexpected(std::string("empty text"));
        }
        std::optional<std::string> emotion = trimmed_optional_text_arg(arguments, "emotion");
        if (emotion &&
            std::find(kVoiceEmotions.begin(), kVoiceEmotions.end(), *emotion) == kVoiceEmotions.end()) {
            emotion.reset();
        }
        return SendVoiceArgs{std::move(text), std::move(emotion)};
    }

    ToolResult run(const SendVoiceArgs& args, const ToolContext& context, RoundEffects&) const override {
        if (context.blocked) {
            return ToolOutcome{"拉黑状态不能发微信语音。", std::nullopt};
        }
        std::optional<std::string_view> emotion = args.emotion
                                                      ? std::optional<std::string_view>(*args.emotion)
                                                      : emotion_for_mood(context.now_activity.mood);
        auto clip =
            gateway::synthesize_speech(context.app.gateway, args.text, context.persona.id, "say", emotion);
        if (!clip) {
            spdlog::warn("[voice] TTS 失败: {}", clip.error());
            return std::unexpected(std::string("语音没合成成功，别声称发了语音；可以改成打字说。"));
        }
        const std::string extra = json{{"dur", voice_duration_json(clip->duration_seconds)}}.dump();
        auto id = build_tool_message(context, args.text, "voice", extra);
        if (!id) {
            spdlog::warn("[voice] 语音入库失败: {}", id.error().display());
            return std::unexpected(std::string("语音入库失败，没发出去。"));
        }
        keep_voice_clip(context.app.data_dir, *id, clip->audio);
        emit_chat_item(context, args.text, *id, "voice", extra);
        character::notify_gate(context.app.notifier, *context.store, context.persona.id, context.persona.name,
                               "发来一条语音消息");
        return ToolOutcome{"语音已录好发给 TA 了（这条回复不需要再配文字，语音就是消息本体）。",
                           std::nullopt};
    }
};

// ---- send_redpacket and claim_redpacket

constexpr std::string_view kSendRedpacketDescription =
    "发一个红包：一种带祝福的小心意，是叙事上的点缀，不涉及真实的钱，朋友之间用来活跃气氛：请 TA "
    "喝奶茶、庆祝、安慰、节日祝福。只在氛围合适时发，别硬发，也别每次回复都发；调用时同一条回复里要说点什么"
    "。";

constexpr std::string_view kClaimRedpacketDescription =
    "领取（拆开收下）TA 发来的红包。聊天里有 TA 发的没领的红包、你也想收的时候调用；领完在回复里谢谢 "
    "TA，可以顺口提一下金额，或者接一句封面上的话。封面那句是 TA "
    "随手填的备注（像默认可改的「恭喜发财」），不是专门写给你的祝福：别过度解读，也别复述。朋友之间红包一般都"
    "会收；"
    "只有你真的觉得别扭、不想要的时候才不领。有好几个红包就每个调用一次。";

class SendRedpacketTool final : public TypedTool<SendRedpacketArgs> {
public:
    std::string_view name() const override { return "send_redpacket"; }

    ordered_json catalog_entry() const override {
        ordered_json properties;
        properties["title"] =
            typed_property("string", "红包标题，很短，几个字（例：「中秋快乐」「请喝奶茶」），不超过 8 个字");
        properties["blessing"] = typed_property("string",
                                                "祝福语，像微信红包上的那句备注一样短，几个字到十来个字（例："
                                                "「中秋快乐」「请你喝奶茶」「想你了」），最多 12 "
                                                "个字，不是完整的句子，更不能是一段话");
        properties["amount"] = typed_property(
            "string",
            "可选金额：200 元以内的吉利数或整数（例 \"6.66/8.88/13.14/20/66.6/88.8/100\"），不要随意的小数；"
            "不填系统随机挑一个");
        return function_entry(name(), kSendRedpacketDescription,
                              object_schema(std::move(properties), {"title", "blessing"}));
    }

protected:
    util::Result<SendRedpacketArgs, std::string> parse(const json& arguments) const override {
        const std::string title(util::utf8_prefix(trimmed_text_arg(arguments, "title"), 8));
        const std::string blessing(util::utf8_prefix(trimmed_text_arg(arguments, "blessing"), 12));
        if (title.empty() || blessing.empty()) {
            return std::unexpected(std::string("empty title or blessing"));
        }
        return SendRedpacketArgs{title, blessing, trimmed_optional_text_arg(arguments, "amount")};
    }

    ToolResult run(const SendRedpacketArgs& args, const ToolContext& context, RoundEffects&) const override {
        if (context.blocked) {
            return ToolOutcome{"拉黑状态不能发微信红包。", std::nullopt};
        }
        // The amount is text on the packet; no money moves, so it is not checked.
        const json packet{{"amount", args.amount ? *args.amount : lucky_redpacket_amount()},
                          {"blessing", args.blessing},
                          {"opened", false},
                          {"title", args.title}};
        const std::string extra = packet.dump();
        auto id = build_tool_message(context, args.title, "redpacket", extra);
        if (!id) {
            spdlog::warn("[tools] 红包入库失败: {}", id.error().display());
            return std::unexpected(std::string("红包入库失败，没发出去。"));
        }
        emit_chat_item(context, args.title, *id, "redpacket", extra);
        return ToolOutcome{"红包已发给 TA 了。", std::nullopt};
    }
};

constexpr std::string_view kNothingToClaim = "没有可领的未拆红包（已经领过或本来就没有）。";

class ClaimRedpacketTool final : public TypedTool<ClaimRedpacketArgs> {
public:
    std::string_view name() const override { return "claim_redpacket"; }

    ordered_json catalog_entry() const override {
        return function_entry(name(), kClaimRedpacketDescription, object_schema(ordered_json::object(), {}));
    }

protected:
    util::Result<ClaimRedpacketArgs, std::string> parse(const json&) const override {
        return ClaimRedpacketArgs{};
    }

    ToolResult run(const ClaimRedpacketArgs&, const ToolContext& context, RoundEffects&) const override {
        const storage::StoredMessage* newest = nullptr;
        for (auto it = context.messages.rbegin(); it != context.messages.rend(); ++it) {
            if (it->role == "user" && it->kind == "redpacket") {
                newest = &*it;
                break;
            }
        }
        if (newest == nullptr) {
            return ToolOutcome{std::string(kNothingToClaim), std::nullopt};
        }
        // The round's copy of the messages is read once per reply: a claim of
        // an earlier round of the same reply shows only in the stored row.
        auto stored = context.store->messages().get_message(newest->id);
        if (!stored) {
            spdlog::warn("[tools] 红包 {} 读取失败: {}", newest->id, stored.error().display());
            return std::unexpected(std::string("红包领取存库失败，没能领到。"));
        }
        json packet = json::parse(stored->extra, nullptr, false);
        if (!packet.is_object() || (packet.contains("opened") && packet["opened"] == true)) {
            return ToolOutcome{std::string(kNothingToClaim), std::nullopt};
        }
        packet["opened"] = true;
        if (auto written = context.store->messages().set_message_extra(newest->id, packet.dump()); !written) {
            spdlog::warn("[tools] 红包 {} 领取写回失败: {}", newest->id, written.error().display());
            return std::unexpected(std::string("红包领取存库失败，没能领到。"));
        }
        ordered_json payload;
        payload["extra"] = ordered_json::parse(packet.dump());
        payload["id"] = newest->id;
        if (auto sent = context.app.events.emit("redpacket-opened", payload); !sent) {
            spdlog::warn("[tools] redpacket-opened 未送达: {}", sent.error());
        }
        return ToolOutcome{"红包已拆开领取。", std::nullopt};
    }
};

}  // namespace

std::vector<StickerMeta> sticker_catalog() {
    std::vector<StickerMeta> stickers;
    auto text = util::embedded_resource(kStickerResource);
    if (!text) {
        return stickers;
    }
    json list = json::parse(*text, nullptr, false);
    if (!list.is_array()) {
        return stickers;
    }
    for (const json& entry : list) {
        if (!entry.is_object()) {
            return {};
        }
        StickerMeta sticker;
        for (auto [field, key] : {std::pair{&sticker.id, "id"}, std::pair{&sticker.file, "file"},
                                  std::pair{&sticker.desc, "desc"}, std::pair{&sticker.mood, "mood"}}) {
            auto found = entry.find(key);
            if (found == entry.end() || !found->is_string()) {
                return {};
            }
            *field = found->get<std::string>();
        }
        stickers.push_back(std::move(sticker));
    }
    return stickers;
}

std::optional<StickerMeta> find_sticker(std::string_view id) {
    for (StickerMeta& sticker : sticker_catalog()) {
        if (sticker.id == id) {
            return std::move(sticker);
        }
    }
    return std::nullopt;
}

storage::DbResult<std::int64_t> build_tool_message(const ToolContext& context, std::string_view content,
                                                   std::string_view kind, std::string_view extra) {
    const std::int64_t created_at =
        context.message_time ? *context.message_time : std::max<std::int64_t>(util::now_secs(), 0);
    return context.store->messages().insert_message(context.session_id, "assistant", content, "", "wechat",
                                                    kind, extra, created_at);
}

std::string lucky_redpacket_amount() {
    const auto index =
        static_cast<std::size_t>(std::floor(util::random_unit() * 24.0)) % kLuckyRedpacketAmounts.size();
    return std::string(kLuckyRedpacketAmounts[index]);
}

void keep_voice_clip(const std::filesystem::path& data_dir, std::int64_t message_id,
                     const std::vector<std::uint8_t>& audio) {
    if (data_dir.empty()) {
        spdlog::warn("[voice] 没有数据目录，语音 {} 未落盘", message_id);
        return;
    }
    const std::filesystem::path folder = data_dir / "voice";
    if (auto made = util::ensure_own_folder(folder); !made) {
        spdlog::warn("[voice] 语音目录创建失败: {} {}", folder.string(), made.error().message());
        return;
    }
    if (auto written = util::write_private_file(folder / fmt::format("{}.wav", message_id), audio);
        !written) {
        spdlog::warn("[voice] 语音 {} 写入失败: {}", message_id, written.error().message());
    }
}

double clamp_redpacket_amount(double amount) {
    return std::round(std::clamp(amount, 0.01, 200.0) * 100) / 100;
}

json voice_duration_json(float seconds) {
    if (!std::isfinite(seconds)) {
        return nullptr;
    }
    const float rounded = std::round(seconds * 10.0f) / 10.0f;
    return static_cast<double>(rounded);
}

std::unique_ptr<ModelTool> make_send_sticker_tool() {
    return std::make_unique<SendStickerTool>();
}

std::unique_ptr<ModelTool> make_send_voice_tool() {
    return std::make_unique<SendVoiceTool>();
}

std::unique_ptr<ModelTool> make_send_redpacket_tool() {
    return std::make_unique<SendRedpacketTool>();
}

std::unique_ptr<ModelTool> make_claim_redpacket_tool() {
    return std::make_unique<ClaimRedpacketTool>();
}

}  // namespace orvane::tools
