#pragma once
// Image generation through the gateway's "/v1/imgen": the character's photos.
// Reference pictures are flattened onto white, bounded to 768 pixels and
// re-encoded as JPEG on the way out so the request body stays small.
//
// No state of its own; calls may run at once from any number of threads. The
// image work is CPU-bound and the call blocks on the gateway: run it on a
// worker thread, never on the main loop.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/gateway.h"
#include "util/result.h"

namespace orvane::gateway {

inline constexpr std::uint32_t kReferenceMaxSide = 768;
inline constexpr int kReferenceJpegQuality = 85;

struct PreparedReference {
    std::vector<std::uint8_t> bytes;  // what is sent (before Base64)
    // "image/jpeg" when recompressed; "image/png" whenever the caller's bytes go
    // unchanged, whatever they are (only the log line shows it).
    std::string_view label;
};

// Never fails: a picture that does not decode or encode is passed on as given.
PreparedReference prepare_reference(std::span<const std::uint8_t> bytes);

// {"prompt_params": {"prompt", "ratio", "size"}, "ref_images_b64"?: [...], "use_ref"};
// the list only when it is not empty.
nlohmann::json imgen_request_body(std::string_view prompt, std::string_view size, std::string_view ratio,
                                  const std::vector<std::string>& references_b64, bool use_ref);

// The generated picture's bytes, exactly the decoded "image_b64", or the user
// text of what is wrong with the answer.
util::Result<std::vector<std::uint8_t>, std::string> read_imgen_answer(const nlohmann::json& answer);

// Prepares the reference pictures (encoded image files, in order, possibly
// none), sends "/v1/imgen" and returns the picture's bytes, or a user text: the
// gateway error's text (a spent quota raises the quota notice) or what
// read_imgen_answer finds wrong.
util::Result<std::vector<std::uint8_t>, std::string> generate_image(
    GatewayContext& ctx, std::string_view prompt, std::string_view size, std::string_view ratio,
    std::span<const std::vector<std::uint8_t>> references, bool use_ref);

}  // namespace orvane::gateway
