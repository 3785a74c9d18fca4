#include "tools/moment_tool.h"

#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include "gateway/geo_city.h"
#include "storage/image_files.h"
#include "storage/records/moments.h"
#include "storage/store_moments.h"
#include "tools/catalog.h"
#include "tools/registry.h"
#include "tools/tool_args.h"
#include "util/clock.h"

namespace orvane::tools {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kDescription =
    "发一条朋友圈。TA 明确让你发朋友圈、晒一下、给大家看看时直接调用（不是 take_photo）。"
    "你也可以自己想发就发：遇到有意思的事想分享、有个小成就、被什么打动了、有点小情绪想吐槽；"
    "想发就发，但像真人一样，不会短时间里连发好几条刷屏。朋友圈是桌面这边的朋友们都能看到的，"
    "别在里面约现实里的地点。\n"
    "【配图】真人发朋友圈大多带图：填 image_prompt 让系统随手拍一张，或用 ref_asset_id 复用一张旧图"
    "（画好的作品、之前发过的照片）；配图是随手拍的风景、作品、场景，或者大方地拍你自己（自拍、举着刚画完的画"
    "、"
    "旅行照），你出镜时 image_use_ref 设为 true；实在没有合适的图，纯文字也可以。";

constexpr std::string_view kVisibilityDescription =
    "public：所有人都能看到；to_user：只有 TA 能看到的悄悄话，当面不好意思说的心情可以这样发";
constexpr std::string_view kContentDescription = "配文：一句简短、日常的话";
constexpr std::string_view kImagePromptDescription =
    "能生图时必填（不能生图时改用 ref_asset_id）：描述一张随手拍的画面，例如：傍晚天边的粉色晚霞；"
    "回头笑着举着刚画完的水彩；暖黄台灯下摊开的速写本和画笔。真人的朋友圈几乎都带图，这是默认做法，"
    "能生成图时别发纯文字；要复用旧图就改填 ref_asset_id";
constexpr std::string_view kUseRefDescription =
    "true：你本人在画面里（自拍、举着作品、在场景里摆拍、旅行照），系统会保持你的脸和发型；"
    "false：只有作品、风景和手边的东西；默认 false";
constexpr std::string_view kRefAssetDescription =
    "已有图片的资产 id（asset_msg_数字 或 asset_moment_数字）：不填 image_prompt 时原图直接发出，"
    "填了 image_prompt 时作为新图的参考";
constexpr std::string_view kHomeRefDescription =
    "只在画面在你家里、能看出是哪个角落时填：bedroom=卧室床边，kitchen=厨房灶台前，dining=餐桌前，"
    "sofa=客厅沙发上，desk=你的书桌前；系统会给生图模型一张那个角落的参考图，让房间和你家对得上；"
    "在外面或看不出角落时别填";

constexpr std::string_view kCapText = "今天朋友圈已经发过两条了，再发就刷屏啦，明天再发吧。这条没有发出去。";
constexpr std::string_view kNotStoredText = "朋友圈没能发出去（系统没存上），照实说没发成，别假装发过。";

class PostMomentTool final : public TypedTool<PostMomentArgs> {
public:
    std::string_view name() const override { return "post_moment"; }

    ordered_json catalog_entry() const override {
        ordered_json visibility = typed_property("string", kVisibilityDescription);
        visibility["enum"] = {"public", "to_user"};
        ordered_json home = typed_property("string", kHomeRefDescription);
        home["enum"] = {"bedroom", "kitchen", "dining", "sofa", "desk"};
        ordered_json properties;
        properties["visibility"] = std::move(visibility);
        properties["content"] = typed_property("string", kContentDescription);
        properties["image_prompt"] = typed_property("string", kImagePromptDescription);
        properties["image_use_ref"] = typed_property("boolean", kUseRefDescription);
        properties["ref_asset_id"] = typed_property("string", kRefAssetDescription);
        properties["image_home_ref"] = std::move(home);
        return function_entry(name(), kDescription,
                              object_schema(std::move(properties), {"visibility", "content"}));
    }

protected:
    util::Result<PostMomentArgs, std::string> parse(const json& arguments) const override {
        PostMomentArgs args;
        if (arguments.is_object() && arguments.contains("visibility") &&
            arguments["visibility"] == "to_user") {
            args.visibility = "to_user";
        }
        if (!arguments.is_object() || !arguments.contains("content") || !arguments["content"].is_string()) {
            return std::unexpected(std::string("missing content"));
        }
        args.content = trimmed_text_arg(arguments, "content");
        if (args.content.empty()) {
            return std::unexpected(std::string("empty content"));
        }
        args.image_prompt = nonblank_text_arg(arguments, "image_prompt");
        args.image_use_ref = arguments.contains("image_use_ref") && arguments["image_use_ref"] == true;
        args.ref_asset_id = nonblank_text_arg(arguments, "ref_asset_id");
        args.image_home_ref = nonblank_text_arg(arguments, "image_home_ref");
        return args;
    }

    ToolResult run(const PostMomentArgs& args, const ToolContext& context, RoundEffects&) const override {
        storage::Store& store = *context.store;
        if (args.visibility == "public" && public_moment_cap_reached(store, context.persona.id)) {
            spdlog::info("[moment] 日闸拦截：今天公开圈已发满 2 条，本轮未发");
            return std::unexpected(std::string(kCapText));
        }
        if (!context.app.publish_moment) {
            return std::unexpected(std::string(kNotStoredText));
        }
        const MomentPictureRequest picture{
            context.persona.id, gateway::resolve_user_city(store, context.persona.city),
            args.image_prompt,  args.image_use_ref,
            args.ref_asset_id,  args.image_home_ref};
        const auto published = context.app.publish_moment(
            MomentPost{context.persona.id, "activity", args.content, "对话触动", args.visibility,
                       moment_picture(context.app, store, picture)});
        if (!published) {
            return std::unexpected(std::string(kNotStoredText));
        }
        if (args.image_prompt) {
            return ToolOutcome{
                fmt::format("朋友圈已发出，文案是：「{}」。配图若生成失败会自动降级成纯文字动态。",
                            args.content),
                std::nullopt};
        }
        if (args.ref_asset_id) {
            return ToolOutcome{fmt::format("朋友圈已发出，文案是：「{}」，配图使用指定图片。", args.content),
                               std::nullopt};
        }
        return ToolOutcome{fmt::format("朋友圈已发出，文案是：「{}」。", args.content), std::nullopt};
    }
};

}  // namespace

std::optional<gateway::PictureBytes> moment_picture(const ToolApp& app, storage::Store& store,
                                                    const MomentPictureRequest& request) {
    if (!request.image_prompt) {
        if (request.ref_asset_id) {
            return storage::load_asset_image(app.data_dir, store, *request.ref_asset_id);
        }
        return std::nullopt;
    }
    const std::string prompt = request.image_use_ref
                                   ? gateway::moment_photo_prompt(*request.image_prompt, request.city)
                                   : fmt::format("{}，画面里不要出现清晰的人脸", *request.image_prompt);
    if (request.ref_asset_id) {
        auto reference = storage::load_asset_image(app.data_dir, store, *request.ref_asset_id);
        return gateway::generate_photo(
            app.gateway, prompt,
            reference ? std::optional<std::span<const std::uint8_t>>(*reference) : std::nullopt,
            reference.has_value());
    }
    return gateway::generate_persona_photo(app.gateway, app.resource_dir, request.persona_id, prompt,
                                           request.image_use_ref, request.image_home_ref);
}

bool public_moment_cap_reached(storage::Store& store, std::string_view persona_id) {
    auto posted = store.moments().public_moments_on_day(persona_id, util::now_secs());
    return !posted || *posted >= storage::kMaxPublicMomentsPerDay;
}

std::unique_ptr<ModelTool> make_post_moment_tool() {
    return std::make_unique<PostMomentTool>();
}

}  // namespace orvane::tools
