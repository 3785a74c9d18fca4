// Her pictures in the chat: a photo of what she sees now, a new avatar, and
// the reuse of a stored picture (view, resend, reference, avatar). Every
// picture sent is recorded as asset "asset_msg_{message id}", the id the
// prompt context shows beside it.

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "gateway/photo_gen.h"
#include "storage/image_files.h"
#include "storage/records/assets.h"
#include "storage/store.h"
#include "storage/store_assets.h"
#include "storage/store_events.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "tools/catalog.h"
#include "tools/media_tools.h"
#include "tools/registry.h"
#include "tools/tool_args.h"
#include "util/clock.h"
#include "util/textutil.h"

namespace orvane::tools {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A trimmed text that is absent when blank.
std::optional<std::string> present_string(const json& arguments, std::string_view key) {
    auto text = trimmed_optional_text_arg(arguments, key);
    if (text && text->empty()) {
        return std::nullopt;
    }
    return text;
}

std::int64_t clock_now() {
    return std::max<std::int64_t>(util::now_secs(), 0);
}

// ---- take_photo

constexpr std::string_view kPhotoDescription =
    "生成一张此刻能看到的画面，发进聊天给 TA 看。两类场景用它：(1) TA "
    "想看你在干嘛、想看看你，或者你答应过发自拍、发照片；"
    "(2) TA "
    "想看你刚做好的东西、手头的作品或手工、你眼前的景色（给我看看你画的；拍一下你刚写的；外面天气怎么样）。"
    "这是图片能发到 TA 聊天里的唯一方式：不调用就什么都没发出去。发朋友圈用 post_moment，换头像用 "
    "change_avatar。"
    "同一张别拍两次：同一个场景或东西（同一幅画、同一杯咖啡、同一个自拍角度）发过就不再发；只有真有变化（画完"
    "了新的一幅、"
    "换了地方或造型）才值得再拍。调用时同一条回复里说一句话。";

constexpr std::string_view kPhotoUseRefDescription =
    "true：你本人在画面里（系统按你的长相生成，脸和发型和你一致），比如自拍、回头笑、举着作品站在旁边；false"
    "：你不在画面里，"
    "只有你眼前的东西、作品或景色（画纸、桌上的手工、窗外的景、一杯咖啡）。别人只有在场景里说得通时才出现（刚"
    "放下外卖的"
    "骑手、趴在桌边看你画画的朋友、捧着花来敲门的熟人），而且你说得出是谁、为什么在这；不要来历不明的陌生人；"
    "想自己出镜"
    "就填 true";

constexpr std::string_view kPhotoPromptDescription =
    "像给摄影师的说明那样描述画面：镜头对着什么、角度、光线、氛围。例（有你）：靠在画桌边回头笑，手里拿着刚画"
    "完的水彩，"
    "午后窗边的光；例（只有作品）：桌上摊开的水彩本，刚画完的一小幅街角，旁边放着画笔，暖黄的台灯光。出现的人"
    "此刻必须"
    "有理由在场，否则别写";

constexpr std::string_view kPhotoRefAssetDescription =
    "可选：用已有的一张图做参考或素材重拍时，填上下文里那张图的资产 id（asset_msg_ 或 asset_moment_ "
    "加数字），比如 TA 想要上次那张的另一个版本；不填时由 use_ref 决定是否用你的形象定脸";

constexpr std::string_view kPhotoHomeRefDescription =
    "可选，只在你在家、画面里能看出是家里哪个角落时填：bedroom=卧室床边，kitchen=厨房灶台前，dining="
    "餐桌前，sofa=客厅沙发上，"
    "desk=你的书桌前；系统会给生图模型一张你家那个角落的参考图，让房间对得上；在外面或看不出角落时别填；只在 "
    "use_ref 为 "
    "true 时有用（只拍东西或景色时不用家里的参考）";

class TakePhotoTool final : public TypedTool<TakePhotoArgs> {
public:
    std::string_view name() const override { return "take_photo"; }

    ordered_json catalog_entry() const override {
        ordered_json home = typed_property("string", kPhotoHomeRefDescription);
        home["enum"] = {"bedroom", "kitchen", "dining", "sofa", "desk"};
        ordered_json properties;
        properties["use_ref"] = typed_property("boolean", kPhotoUseRefDescription);
        properties["prompt"] = typed_property("string", kPhotoPromptDescription);
        properties["ref_asset_id"] = typed_property("string", kPhotoRefAssetDescription);
        properties["home_ref"] = std::move(home);
        return function_entry(name(), kPhotoDescription,
                              object_schema(std::move(properties), {"use_ref", "prompt"}));
    }

protected:
    util::Result<TakePhotoArgs, std::string> parse(const json& arguments) const override {
        TakePhotoArgs args;
        args.use_ref = arguments.is_object() && arguments.contains("use_ref") && arguments["use_ref"] == true;
        args.prompt = trimmed_text_arg(arguments, "prompt");
        if (args.prompt.empty()) {
            return std::unexpected(std::string("empty prompt"));
        }
        args.ref_asset_id = present_string(arguments, "ref_asset_id");
        args.home_ref = present_string(arguments, "home_ref");
        return args;
    }

    ToolResult run(const TakePhotoArgs& args, const ToolContext& context, RoundEffects&) const override {
        if (context.blocked) {
            return ToolOutcome{"你现在处于拉黑状态，不能往微信发照片。改成写纸条/回条，或先解除拉黑。",
                               std::nullopt};
        }
        storage::Store& store = *context.store;
        std::optional<gateway::PictureBytes> picture;
        std::optional<storage::Asset> reference;
        if (args.ref_asset_id) {
            if (auto found = store.assets().get_asset(*args.ref_asset_id); found && *found) {
                reference = std::move(**found);
            }
        }
        if (reference) {
            auto bytes = storage::read_image_file(context.app.data_dir, reference->file_name);
            picture = gateway::generate_photo(
                context.app.gateway, args.prompt,
                bytes ? std::optional<std::span<const std::uint8_t>>(*bytes) : std::nullopt, true);
        } else {
            picture =
                gateway::generate_persona_photo(context.app.gateway, context.app.resource_dir,
                                                context.persona.id, args.prompt, args.use_ref, args.home_ref);
        }
        if (!picture) {
            return std::unexpected(
                std::string("这张没拍好、没能生成（系统生图失败）。照实说没拍好，别假装发过；想补就再调一次 "
                            "take_photo。"));
        }
        auto file = storage::save_image_file(context.app.data_dir, *picture, "c");
        if (!file) {
            return std::unexpected(std::string("图片保存失败，没能发出去。"));
        }
        const std::int64_t created_at = context.message_time ? *context.message_time : clock_now();
        auto id = store.messages().insert_message(context.session_id, "assistant", "", *file, "wechat",
                                                  "image", "", created_at);
        if (!id) {
            spdlog::warn("[tools] 照片存库失败: {}", id.error().display());
            return std::unexpected(std::string("图片存库失败，没能发出去。"));
        }
        storage::save_image_asset(context.app.data_dir, store, context.persona.id, *file, "msg", *id, "");
        emit_chat_image(context.app.events, context.persona.id, *id, "");
        if (auto recorded =
                store.events().add_event(context.persona.id, "photo", "拍了一张照片发给 TA", *id, 0);
            !recorded) {
            spdlog::warn("[tools] 照片事件记录失败: {}", recorded.error().display());
        }
        return ToolOutcome{"照片已拍好并发给 TA 了（你正文里可以自然提一句，不必重复说已发图）。",
                           std::nullopt};
    }
};

// ---- change_avatar

constexpr std::string_view kAvatarDescription =
    "换你自己的微信头像（聊天里和朋友圈上显示的那张图）。你想换个形象、换个造型、换个头像，或者 TA "
    "让你换、帮你挑了一张时调用；系统会按你描述的样子替换头像。只在你真想换头像时用：不是为了展示你能做什么，"
    "也绝不是用来给 "
    "TA 发图（那是 take_photo）。同一条回复里自然说一句，告诉 TA 新头像是什么样。";

constexpr std::string_view kAvatarPromptDescription =
    "新头像的样子：造型、表情、背景、色调、氛围（例：头发扎起来，米白色毛衣，在画架前微微低头笑，暖色调，背景"
    "干净）；"
    "头像是方形的近景，人物居中，无文字无水印；系统会保证还是你本人";

class ChangeAvatarTool final : public TypedTool<ChangeAvatarArgs> {
public:
    std::string_view name() const override { return "change_avatar"; }

    ordered_json catalog_entry() const override {
        ordered_json properties;
        properties["prompt"] = typed_property("string", kAvatarPromptDescription);
        return function_entry(name(), kAvatarDescription, object_schema(std::move(properties), {"prompt"}));
    }

protected:
    util::Result<ChangeAvatarArgs, std::string> parse(const json& arguments) const override {
        std::string prompt = trimmed_text_arg(arguments, "prompt");
        if (prompt.empty()) {
            return std::unexpected(std::string("empty prompt"));
        }
        return ChangeAvatarArgs{std::move(prompt)};
    }

    ToolResult run(const ChangeAvatarArgs& args, const ToolContext& context, RoundEffects&) const override {
        if (context.blocked) {
            return ToolOutcome{"拉黑状态下也能换头像（个人设置），但这次先不换了。", std::nullopt};
        }
        auto made = gateway::generate_persona_avatar(context.app.gateway, context.app.data_dir,
                                                     context.app.resource_dir, *context.store,
                                                     context.persona.id, args.prompt);
        if (!made) {
            spdlog::warn("[avatar] 生成失败: {}", util::clip_text(made.error(), 80));
            return std::unexpected(std::string("头像没生成好（失败），别声称换了；想换就再试一次。"));
        }
        emit_avatar_changed(context.app.events, context.persona.id, *made);
        return ToolOutcome{"头像已按你说的换好了，正文里自然告诉 TA 一声就行。", std::nullopt};
    }
};

// ---- use_asset

constexpr std::string_view kAssetDescription =
    "再看一眼或者再用一下你或 TA 之前发过的图；上下文里凡是出现 asset_msg_ 或 asset_moment_ "
    "加数字的标记（聊天里的图、朋友圈的配图），就有这么一张图。想再看清细节（TA "
    "问起上次发的那张、你想确认画的是什么）："
    "intent=view，系统会把图重新放到你眼前。想以它为参考生成新图（再来一张这样的、接着这张往下）：intent="
    "reference，配合 "
    "take_photo 或 post_moment 的 ref_asset_id，或者填 new_prompt。想再发给 "
    "TA：intent=resend。想设成头像：intent=avatar。"
    "没有对应的标记就别编 id；要找旧图先用 browse_moments 或 search_memory。";

constexpr std::string_view kAssetIdDescription =
    "资产 id，从上下文的标记里照抄（asset_msg_ 或 asset_moment_ 加数字）";
constexpr std::string_view kAssetIntentDescription =
    "view=再看一眼（系统把图放到你眼前）；reference=以它为参考重新生成；resend=再转发给 "
    "TA；avatar=设成你的头像";
constexpr std::string_view kAssetNewPromptDescription =
    "只在 intent=reference 时用：基于这张图要生成什么（例：同样的构图，换成夜里）";

constexpr std::string_view kBlockedImageText = "拉黑状态下不能往微信发图，改成写纸条或先解除拉黑";
constexpr std::string_view kReferenceCaption = "按你说的再弄了一张，给你～";
constexpr std::string_view kImageNotStoredText = "图片存库失败，没能发出去。";

std::string_view asset_origin_label(const storage::Asset& asset, const ToolContext& context) {
    if (asset.source.starts_with("msg")) {
        return asset.persona_id == context.persona.id ? "你之前发的" : "TA 之前发的";
    }
    if (asset.source.starts_with("moment")) {
        return "朋友圈里的";
    }
    return "一张";
}

class UseAssetTool final : public TypedTool<UseAssetArgs> {
public:
    std::string_view name() const override { return "use_asset"; }

    ordered_json catalog_entry() const override {
        ordered_json intent = typed_property("string", kAssetIntentDescription);
        intent["enum"] = {"view", "reference", "resend", "avatar"};
        ordered_json properties;
        properties["asset_id"] = typed_property("string", kAssetIdDescription);
        properties["intent"] = std::move(intent);
        properties["new_prompt"] = typed_property("string", kAssetNewPromptDescription);
        return function_entry(name(), kAssetDescription,
                              object_schema(std::move(properties), {"asset_id", "intent"}));
    }

protected:
    util::Result<UseAssetArgs, std::string> parse(const json& arguments) const override {
        UseAssetArgs args;
        args.asset_id = trimmed_text_arg(arguments, "asset_id");
        args.intent = trimmed_optional_text_arg(arguments, "intent").value_or("view");
        if (args.asset_id.empty()) {
            return std::unexpected(std::string("empty asset_id"));
        }
        args.new_prompt = present_string(arguments, "new_prompt");
        return args;
    }

    ToolResult run(const UseAssetArgs& args, const ToolContext& context, RoundEffects&) const override {
        const std::string not_found = fmt::format(
            "没找到资产 {}（可能已失效），换个 id 或先 browse_moments/search_memory 找", args.asset_id);
        auto found = context.store->assets().get_asset(args.asset_id);
        if (!found || !*found) {
            return ToolOutcome{not_found, std::nullopt};
        }
        const storage::Asset& asset = **found;
        auto bytes = storage::read_image_file(context.app.data_dir, asset.file_name);
        if (!bytes) {
            return ToolOutcome{not_found, std::nullopt};
        }
        if (args.intent == "view") {
            return view(args, asset, *bytes, context);
        }
        if (args.intent == "resend") {
            return resend(asset, *bytes, context);
        }
        if (args.intent == "avatar") {
            return set_avatar(*bytes, context);
        }
        if (args.intent == "reference") {
            return rework(args, asset, *bytes, context);
        }
        return ToolOutcome{fmt::format("不认识的 intent：{}", args.intent), std::nullopt};
    }

private:
    static ToolResult view(const UseAssetArgs& args, const storage::Asset& asset,
                           const std::vector<std::uint8_t>& bytes, const ToolContext& context) {
        std::string caption(util::trim_white_space(asset.caption));
        if (caption.empty()) {
            caption = "（无配文）";
        }
        auto prepared = storage::compress_image_for_vision(bytes);
        const std::vector<std::uint8_t>& shown = prepared ? *prepared : bytes;
        std::optional<std::string> picture;
        if (shown.size() <= storage::kMomentImageMaxBytes) {
            picture = storage::image_data_url(shown);
        }
        return ToolOutcome{
            fmt::format("这是{}图（{}），配文/描述：{}。现在你能看到它的内容了，可以就它说话或引用。",
                        asset_origin_label(asset, context), args.asset_id, caption),
            std::move(picture)};
    }

    // Stores her new chat picture in the persona's current session, records
    // its asset and tells the pages; false when the message could not be had.
    static bool send_picture(const ToolContext& context, const std::string& file, std::string_view content) {
        storage::Store& store = *context.store;
        auto session = store.messages().current_session_id(context.persona.id);
        if (!session) {
            spdlog::warn("[tools] 取会话失败: {}", session.error().display());
            return false;
        }
        auto id = store.messages().insert_message(*session, "assistant", content, file, "wechat", "image", "",
                                                  clock_now());
        if (!id) {
            spdlog::warn("[tools] 图片存库失败: {}", id.error().display());
            return false;
        }
        storage::save_image_asset(context.app.data_dir, store, context.persona.id, file, "msg", *id, content);
        emit_chat_image(context.app.events, context.persona.id, *id, content);
        return true;
    }

    static ToolResult resend(const storage::Asset& asset, const std::vector<std::uint8_t>& bytes,
                             const ToolContext& context) {
        if (context.blocked) {
            return ToolOutcome{std::string(kBlockedImageText), std::nullopt};
        }
        auto file = storage::save_image_file(context.app.data_dir, bytes, "c");
        if (!file) {
            return ToolOutcome{"图片重发失败", std::nullopt};
        }
        const std::string content =
            util::trim_white_space(asset.caption).empty() ? std::string("给你～") : asset.caption;
        if (!send_picture(context, *file, content)) {
            return ToolOutcome{std::string(kImageNotStoredText), std::nullopt};
        }
        return ToolOutcome{fmt::format("已把{}图重新发给 TA。", asset_origin_label(asset, context)),
                           std::nullopt};
    }

    // Allowed while the user is blocked: the avatar is her own setting.
    static ToolResult set_avatar(const std::vector<std::uint8_t>& bytes, const ToolContext& context) {
        auto file = storage::save_image_file(context.app.data_dir, bytes, "pa");
        if (!file) {
            return ToolOutcome{"头像设置失败", std::nullopt};
        }
        if (auto stored = context.store->meta().set_meta(gateway::avatar_meta_key(context.persona.id), *file);
            !stored) {
            spdlog::warn("[avatar] 头像存库失败: {}", stored.error().display());
            return ToolOutcome{"头像设置失败", std::nullopt};
        }
        storage::save_image_asset(context.app.data_dir, *context.store, context.persona.id, *file, "avatar",
                                  0, "当前头像");
        emit_avatar_changed(context.app.events, context.persona.id, std::nullopt);
        return ToolOutcome{"已把这张图设为你的头像。", std::nullopt};
    }

    static ToolResult rework(const UseAssetArgs& args, const storage::Asset& asset,
                             const std::vector<std::uint8_t>& bytes, const ToolContext& context) {
        if (context.blocked) {
            return ToolOutcome{"拉黑状态下不能往微信发生成的图，改成写纸条或先解除拉黑", std::nullopt};
        }
        const std::string prompt = args.new_prompt ? *args.new_prompt : asset.caption;
        auto picture =
            gateway::generate_photo(context.app.gateway, prompt, std::span<const std::uint8_t>(bytes), true);
        if (!picture) {
            return ToolOutcome{"基于这张图生成失败（没出图），换个描述再试", std::nullopt};
        }
        auto file = storage::save_image_file(context.app.data_dir, *picture, "c");
        if (!file) {
            return ToolOutcome{"生成图保存失败", std::nullopt};
        }
        if (!send_picture(context, *file, kReferenceCaption)) {
            return ToolOutcome{std::string(kImageNotStoredText), std::nullopt};
        }
        return ToolOutcome{"已基于那张图生成了一张新图并发给 TA。", std::nullopt};
    }
};

}  // namespace

std::unique_ptr<ModelTool> make_take_photo_tool() {
    return std::make_unique<TakePhotoTool>();
}

std::unique_ptr<ModelTool> make_change_avatar_tool() {
    return std::make_unique<ChangeAvatarTool>();
}

std::unique_ptr<ModelTool> make_use_asset_tool() {
    return std::make_unique<UseAssetTool>();
}

void emit_chat_image(platform::EventSink& events, std::string_view persona_id, std::int64_t message_id,
                     std::string_view content) {
    ordered_json payload;
    payload["content"] = content;
    payload["id"] = message_id;
    payload["persona_id"] = persona_id;
    if (auto sent = events.emit("chat-image", payload); !sent) {
        spdlog::warn("[tools] chat-image 未送达: {}", sent.error());
    }
}

void emit_avatar_changed(platform::EventSink& events, std::string_view persona_id,
                         std::optional<std::string_view> name) {
    ordered_json payload;
    if (name) {
        payload["name"] = *name;
    }
    payload["persona_id"] = persona_id;
    if (auto sent = events.emit("persona-avatar-changed", payload); !sent) {
        spdlog::warn("[tools] persona-avatar-changed 未送达: {}", sent.error());
    }
}

}  // namespace orvane::tools
