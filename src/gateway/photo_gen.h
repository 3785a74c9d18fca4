#pragma once
// The character's pictures from the image service: photos (from her portrait,
// optionally a corner of her home, or a given picture) and her avatar. It
// fixes size, aspect ratio, references and the fixed prompt texts; callers
// decide when a picture is wanted and what it shows.
//
// It sits with the gateway's media services rather than with the moments
// feed because the model tools, below moments, ask for photos too.
//
// Threading: each call blocks on one gateway request; run it on a worker
// thread. Nothing is shared between calls except the store and the folder.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/gateway.h"
#include "gateway/weather.h"
#include "storage/store.h"

namespace orvane::gateway {

using PictureBytes = std::vector<std::uint8_t>;

// The corners of her home that have a reference picture.
inline constexpr std::array<std::string_view, 5> kHomeRefNames = {"sofa", "desk", "dining", "bedroom",
                                                                  "kitchen"};

inline constexpr std::string_view kAvatarPromptLead =
    "方形社交头像，同一个人，人物居中，近景，头部和肩膀完整，适合圆形裁切，背景干净，真实摄影质感，高清细节，"
    "无文字无水印"
    "。";

// "avatar_{persona id}": the bare file name of her current avatar.
std::string avatar_meta_key(std::string_view persona_id);

// The picture of an accepted home name (exactly one of kHomeRefNames):
// <resources>/docs/images/home_refs/{name}.png (drawn by the build); none for any other name, which never
// builds a path.
std::optional<PictureBytes> load_home_ref(const std::optional<std::filesystem::path>& resource_dir,
                                          std::string_view name);

// "1K", "3:4"; the one reference only with the flag and a picture (the flag
// without a picture is logged and still sent). None on failure (logged).
std::optional<PictureBytes> generate_photo(GatewayContext& ctx, std::string_view prompt,
                                           std::optional<std::span<const std::uint8_t>> reference,
                                           bool use_ref);

// "1K", "3:4" with the references in order.
std::optional<PictureBytes> generate_photo_with_refs(GatewayContext& ctx, std::string_view prompt,
                                                     std::span<const PictureBytes> references, bool use_ref);

// Without want_ref: the prompt alone. With it: her portrait first and, when
// home_ref (trimmed) is an accepted name, that corner second; without a
// portrait no reference at all (never a home picture on its own).
std::optional<PictureBytes> generate_persona_photo(GatewayContext& ctx,
                                                   const std::optional<std::filesystem::path>& resource_dir,
                                                   std::string_view persona_id, std::string_view prompt,
                                                   bool want_ref, std::optional<std::string_view> home_ref);

// A new square avatar from her current one (else her portrait), saved under
// "pa", set as meta "avatar_{id}" and registered as asset_avatar_0. Gives the
// file name, or the gateway's error text, "头像保存失败", or "头像保存失败: {}"
// with the store's error; the current avatar stays in all three.
util::Result<std::string, std::string> generate_persona_avatar(
    GatewayContext& ctx, const std::filesystem::path& data_dir,
    const std::optional<std::filesystem::path>& resource_dir, storage::Store& store,
    std::string_view persona_id, std::string_view description);

// The prompt of a moment photo that shows her: the lead sentence, the scene
// and, when the city's weather is known, the weather clause (the temperature
// rounded to a whole degree).
std::string moment_photo_prompt(std::string_view scene, std::string_view city,
                                const std::optional<WeatherNow>& weather);
// The same with the city's reading from fetch_weather (blocks on the lookup).
std::string moment_photo_prompt(std::string_view scene, std::string_view city);

}  // namespace orvane::gateway
