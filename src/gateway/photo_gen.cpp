#include "gateway/photo_gen.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "gateway/imgen.h"
#include "storage/image_files.h"
#include "storage/store_meta.h"
#include "util/redact.h"
#include "util/textutil.h"

namespace orvane::gateway {

namespace fs = std::filesystem;

namespace {

std::optional<PictureBytes> request_photo(GatewayContext& ctx, std::string_view prompt,
                                          std::span<const PictureBytes> references, bool use_ref,
                                          bool count_in_log) {
    auto made = generate_image(ctx, prompt, "1K", "3:4", references, use_ref);
    if (!made) {
        spdlog::warn("[imgen] 生成失败→纯文字动态: {}", util::clip_text(made.error(), 120));
        return std::nullopt;
    }
    if (count_in_log) {
        spdlog::info("[imgen] 生成图片 {} bytes（参考图 {} 张）| prompt {}", made->size(), references.size(),
                     util::redact_for_log(prompt));
    } else {
        spdlog::info("[imgen] 生成图片 {} bytes | prompt {}", made->size(), util::redact_for_log(prompt));
    }
    return std::move(*made);
}

}  // namespace

std::string avatar_meta_key(std::string_view persona_id) {
    return fmt::format("avatar_{}", persona_id);
}

std::optional<PictureBytes> load_home_ref(const std::optional<fs::path>& resource_dir,
                                          std::string_view name) {
    if (std::find(kHomeRefNames.begin(), kHomeRefNames.end(), name) == kHomeRefNames.end()) {
        return std::nullopt;
    }
    const std::string file = std::string(name) + ".png";
    if (!resource_dir) {
        return std::nullopt;
    }
    return storage::read_regular_file(*resource_dir / "docs" / "images" / "home_refs" / file);
}

std::optional<PictureBytes> generate_photo(GatewayContext& ctx, std::string_view prompt,
                                           std::optional<std::span<const std::uint8_t>> reference,
                                           bool use_ref) {
    std::vector<PictureBytes> references;
    if (use_ref) {
        if (reference) {
            references.emplace_back(reference->begin(), reference->end());
        } else {
            spdlog::warn("[imgen] 请求参考图但未拿到参考字节，退回纯文生图");
        }
    }
    return request_photo(ctx, prompt, references, use_ref, false);
}

std::optional<PictureBytes> generate_photo_with_refs(GatewayContext& ctx, std::string_view prompt,
                                                     std::span<const PictureBytes> references, bool use_ref) {
    return request_photo(ctx, prompt, references, use_ref, true);
}

std::optional<PictureBytes> generate_persona_photo(GatewayContext& ctx,
                                                   const std::optional<fs::path>& resource_dir,
                                                   std::string_view persona_id, std::string_view prompt,
                                                   bool want_ref, std::optional<std::string_view> home_ref) {
    if (!want_ref) {
        return generate_photo_with_refs(ctx, prompt, {}, false);
    }
    auto portrait = storage::load_persona_portrait(resource_dir, persona_id);
    if (!portrait) {
        return generate_photo_with_refs(ctx, prompt, {}, true);
    }
    std::vector<PictureBytes> references{std::move(*portrait)};
    if (home_ref) {
        const std::string_view name = util::trim_white_space(*home_ref);
        if (!name.empty()) {
            if (std::find(kHomeRefNames.begin(), kHomeRefNames.end(), name) == kHomeRefNames.end()) {
                spdlog::debug("[imgen] 忽略未知 home_ref: {}", name);
            } else if (auto corner = load_home_ref(resource_dir, name)) {
                references.push_back(std::move(*corner));
            }
        }
    }
    return generate_photo_with_refs(ctx, prompt, references, true);
}

util::Result<std::string, std::string> generate_persona_avatar(GatewayContext& ctx, const fs::path& data_dir,
                                                               const std::optional<fs::path>& resource_dir,
                                                               storage::Store& store,
                                                               std::string_view persona_id,
                                                               std::string_view description) {
    const std::string prompt =
        std::string(kAvatarPromptLead) + std::string(util::trim_white_space(description));
    const std::string key = avatar_meta_key(persona_id);

    std::optional<PictureBytes> reference;
    if (auto current = store.meta().get_meta(key)) {
        reference = storage::read_image_file(data_dir, *current);
    }
    if (!reference) {
        reference = storage::load_persona_portrait(resource_dir, persona_id);
    }
    std::vector<PictureBytes> references;
    if (reference) {
        references.push_back(std::move(*reference));
    }
    auto made = generate_image(ctx, prompt, "1K", "1:1", references, true);
    if (!made) {
        return std::unexpected(std::move(made.error()));
    }
    auto name = storage::save_image_file(data_dir, *made, "pa");
    if (!name) {
        return std::unexpected(std::string("头像保存失败"));
    }
    if (auto stored = store.meta().set_meta(key, *name); !stored) {
        return std::unexpected(fmt::format("头像保存失败: {}", stored.error().display()));
    }
    storage::save_image_asset(data_dir, store, persona_id, *name, "avatar", 0, "当前头像");
    return *name;
}

std::string moment_photo_prompt(std::string_view scene, std::string_view city,
                                const std::optional<WeatherNow>& weather) {
    std::string prompt = fmt::format(
        "第1张参考图是这个人本人，生成照片里的人脸、发型、长相必须和参考图完全一致，是同一个真人，无文字无水"
        "印"
        "。这是一张要发朋友圈的分享照：{}，人物出镜",
        scene);
    if (weather) {
        prompt += fmt::format(
            "。当前{}{}℃、{}，人物穿搭和场景要符合这个真实天气（别出现和天气明显矛盾的画面）", city,
            static_cast<long long>(std::llround(weather->temperature)), weather->description);
    }
    return prompt;
}

std::string moment_photo_prompt(std::string_view scene, std::string_view city) {
    return moment_photo_prompt(scene, city, fetch_weather(city));
}

}  // namespace orvane::gateway
