#include "gateway/imgen.h"

#include <gtest/gtest.h>

#include "util/base64.h"
#include "util/image.h"

namespace orvane::gateway {
namespace {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// Opaque blue on the left half, fully transparent red on the right half.
util::Image half_transparent(std::uint32_t w, std::uint32_t h) {
    util::Image image;
    image.width = w;
    image.height = h;
    image.has_alpha = true;
    image.rgba.resize(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = image.rgba.data() + (std::size_t{y} * w + x) * 4;
            const bool left = x < w / 2;
            p[0] = left ? 20 : 255;
            p[1] = left ? 40 : 0;
            p[2] = left ? 220 : 0;
            p[3] = left ? 255 : 0;
        }
    }
    return image;
}

const std::uint8_t* pixel(const util::Image& image, std::uint32_t x, std::uint32_t y) {
    return image.rgba.data() + (std::size_t{y} * image.width + x) * 4;
}

TEST(ImgenRequestBody, CarriesTheReferencesOnlyWhenThereAreAny) {
    EXPECT_EQ(imgen_request_body("a cat", "1K", "3:4", {}, true).dump(),
              R"({"prompt_params":{"prompt":"a cat","ratio":"3:4","size":"1K"},"use_ref":true})");
    EXPECT_EQ(imgen_request_body(" p ", "1K", "1:1", {"QQ==", "Qg=="}, false).dump(),
              R"({"prompt_params":{"prompt":" p ","ratio":"1:1","size":"1K"},"ref_images_b64":["QQ==","Qg=="],)"
              R"("use_ref":false})");
}

TEST(PrepareReference, FlattensOntoWhiteAndBoundsTheLongerSide) {
    const Bytes png = *util::encode_png(half_transparent(2000, 1000));
    const PreparedReference prepared = prepare_reference(png);
    EXPECT_EQ(prepared.label, "image/jpeg");
    ASSERT_EQ(util::sniff_image_mime(prepared.bytes), "image/jpeg");
    auto sent = util::decode_image(prepared.bytes);
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(sent->width, 768u);
    EXPECT_EQ(sent->height, 384u);
    EXPECT_FALSE(sent->has_alpha);
    for (std::uint32_t y : {0u, 190u, 383u}) {
        for (std::uint32_t x : {400u, 600u, 767u}) {
            const std::uint8_t* p = pixel(*sent, x, y);
            EXPECT_GE(p[0], 250) << x << "," << y;
            EXPECT_GE(p[1], 250) << x << "," << y;
            EXPECT_GE(p[2], 250) << x << "," << y;
        }
        const std::uint8_t* blue = pixel(*sent, 100, y);
        EXPECT_NEAR(blue[0], 20, 12);
        EXPECT_NEAR(blue[1], 40, 12);
        EXPECT_NEAR(blue[2], 220, 12);
    }
}

TEST(PrepareReference, ReencodesAPictureWithinTheBoundWithoutScaling) {
    util::Image photo = half_transparent(768, 500);
    util::composite_onto_white(photo);
    const Bytes jpeg = *util::encode_jpeg(photo, 98);
    const PreparedReference prepared = prepare_reference(jpeg);
    EXPECT_EQ(prepared.label, "image/jpeg");
    // Exactly the decoded picture at quality 85, same size.
    EXPECT_EQ(prepared.bytes, *util::encode_jpeg(*util::decode_image(jpeg), 85));
    EXPECT_NE(prepared.bytes, jpeg);
    auto sent = util::decode_image(prepared.bytes);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->width, 768u);
    EXPECT_EQ(sent->height, 500u);
}

TEST(PrepareReference, PassesOnWhatDoesNotDecode) {
    const Bytes png = *util::encode_png(half_transparent(40, 40));
    for (const Bytes& bytes : {Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'},
                               Bytes(png.begin(), png.begin() + 60), Bytes{}}) {
        const PreparedReference prepared = prepare_reference(bytes);
        EXPECT_EQ(prepared.bytes, bytes);
        EXPECT_EQ(prepared.label, "image/png");
    }
}

TEST(ImgenAnswer, ReturnsExactlyTheDecodedPictureOrTheUserText) {
    const struct {
        json answer;
        std::string error;
    } cases[] = {
        {json::object(), "生图失败（返回图片为空）"},
        {nullptr, "生图失败（返回图片为空）"},
        {{{"image_b64", ""}}, "生图失败（返回图片为空）"},
        {{{"image_b64", true}}, "生图失败（返回图片为空）"},
        {{{"image_b64", "iVBORw0KGgo"}}, "生图结果解码失败: invalid Base64 length 11: padding missing"},
    };
    for (const auto& c : cases) {
        auto picture = read_imgen_answer(c.answer);
        ASSERT_FALSE(picture) << c.answer.dump();
        EXPECT_EQ(picture.error(), c.error);
    }
    auto picture = read_imgen_answer({{"image_b64", util::base64_encode(std::string_view("\x89PNG-ish"))}});
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(std::string(picture->begin(), picture->end()), "\x89PNG-ish");
}

}  // namespace
}  // namespace orvane::gateway
