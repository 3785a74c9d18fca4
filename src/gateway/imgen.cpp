#include "gateway/imgen.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "gateway/media_failure.h"
#include "util/base64.h"
#include "util/image.h"
#include "util/result.h"

namespace orvane::gateway {

namespace {

util::Result<std::vector<std::uint8_t>, util::ImageError> recompress(std::span<const std::uint8_t> bytes) {
    ORVANE_TRY(image, util::decode_image(bytes));
    if (image->has_alpha) {
        util::composite_onto_white(*image);
    }
    if (std::max(image->width, image->height) > kReferenceMaxSide) {
        const util::ImageSize size = util::fit_within({image->width, image->height}, kReferenceMaxSide);
        ORVANE_TRY(scaled, util::resize_lanczos3(*image, size.width, size.height));
        *image = std::move(*scaled);
    }
    return util::encode_jpeg(*image, kReferenceJpegQuality);
}

}  // namespace

PreparedReference prepare_reference(std::span<const std::uint8_t> bytes) {
    PreparedReference prepared;
    if (auto jpeg = recompress(bytes)) {
        prepared.bytes = std::move(*jpeg);
        prepared.label = "image/jpeg";
    } else {
        prepared.bytes.assign(bytes.begin(), bytes.end());
        prepared.label = "image/png";
    }
    spdlog::info("[imgen] 参考图压缩 {} → {} bytes（{}）", bytes.size(), prepared.bytes.size(),
                 prepared.label);
    return prepared;
}

nlohmann::json imgen_request_body(std::string_view prompt, std::string_view size, std::string_view ratio,
                                  const std::vector<std::string>& references_b64, bool use_ref) {
    nlohmann::json body = {
        {"prompt_params",
         {{"prompt", std::string(prompt)}, {"size", std::string(size)}, {"ratio", std::string(ratio)}}},
        {"use_ref", use_ref},
    };
    if (!references_b64.empty()) {
        body["ref_images_b64"] = references_b64;
    }
    return body;
}

util::Result<std::vector<std::uint8_t>, std::string> read_imgen_answer(const nlohmann::json& answer) {
    const std::string* image_b64 = nullptr;
    if (answer.is_object()) {
        if (auto it = answer.find("image_b64"); it != answer.end() && it->is_string()) {
            image_b64 = &it->get_ref<const std::string&>();
        }
    }
    if (image_b64 == nullptr || image_b64->empty()) {
        return std::unexpected("生图失败（返回图片为空）");
    }
    auto bytes = util::base64_decode(*image_b64);
    if (!bytes) {
        return std::unexpected("生图结果解码失败: " + bytes.error());
    }
    return std::move(*bytes);
}

util::Result<std::vector<std::uint8_t>, std::string> generate_image(
    GatewayContext& ctx, std::string_view prompt, std::string_view size, std::string_view ratio,
    std::span<const std::vector<std::uint8_t>> references, bool use_ref) {
    std::vector<std::string> references_b64;
    references_b64.reserve(references.size());
    for (const auto& reference : references) {
        references_b64.push_back(util::base64_encode(prepare_reference(reference).bytes));
    }
    auto answer =
        gateway_post(ctx, "/v1/imgen", imgen_request_body(prompt, size, ratio, references_b64, use_ref),
                     kMaxMediaAnswerBytes);
    if (!answer) {
        return std::unexpected(report_media_failure(ctx, "[imgen]", "/v1/imgen", answer.error()));
    }
    return read_imgen_answer(*answer);
}

}  // namespace orvane::gateway
