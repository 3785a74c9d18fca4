#pragma once
// Her posts to the feed from a chat (post_moment) and the picture of a post,
// which the "moment_post" job makes the same way.
//
// Threading: follows tool.h; moment_picture blocks on the image service.

#include <optional>
#include <string>
#include <string_view>

#include "gateway/photo_gen.h"
#include "storage/store.h"
#include "tools/tool.h"

namespace orvane::tools {

struct PostMomentArgs {
    std::string visibility = "public";  // "public" or "to_user"
    std::string content;
    std::optional<std::string> image_prompt;
    bool image_use_ref = false;
    std::optional<std::string> ref_asset_id;
    std::optional<std::string> image_home_ref;
};

// What a post's picture is made from.
struct MomentPictureRequest {
    std::string persona_id;
    std::string city;
    std::optional<std::string> image_prompt;
    bool image_use_ref = false;
    std::optional<std::string> ref_asset_id;
    std::optional<std::string> image_home_ref;
};

// A new photo for image_prompt (from the reference asset when named, else
// from her portrait), or the named asset's picture itself without a prompt;
// none without either, or when it cannot be had.
std::optional<gateway::PictureBytes> moment_picture(const ToolApp& app, storage::Store& store,
                                                    const MomentPictureRequest& request);

// Whether the persona already has her two public posts of today; a count
// that cannot be read counts as full.
bool public_moment_cap_reached(storage::Store& store, std::string_view persona_id);

}  // namespace orvane::tools
