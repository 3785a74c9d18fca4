#include "gateway/imgen.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway/media_fixture.h"
#include "support/captured_log.h"
#include "util/base64.h"
#include "util/image.h"
#include "util/redact.h"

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
    EXPECT_EQ(
        imgen_request_body(" p ", "1K", "1:1", {"QQ==", "Qg=="}, false).dump(),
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

namespace orvane::gateway {
namespace {

class GenerateImage : public test::MediaGatewayTest {};

TEST_F(GenerateImage, SendsRecompressedReferencesInOrderAndReturnsThePicture) {
    test::CapturedLog log(spdlog::level::info);
    const Bytes picture = {0x89, 'P', 'N', 'G', 0, 1, 2, 3};
    fake.on("/v1/imgen", test::FakeReply::json({{"image_b64", util::base64_encode(picture)}}));
    const std::vector<Bytes> references = {*util::encode_png(half_transparent(2000, 1000)),
                                           Bytes{'n', 'o', 'p', 'e'}};
    auto generated = generate_image(ctx, "她在窗边看书", "1K", "3:4", references, true);
    ASSERT_TRUE(generated) << generated.error();
    EXPECT_EQ(*generated, picture);

    const auto sent = fake.requests_to("/v1/imgen");
    ASSERT_EQ(sent.size(), 1u);
    const json& body = sent[0].json;
    EXPECT_EQ(body["prompt_params"], (json{{"prompt", "她在窗边看书"}, {"size", "1K"}, {"ratio", "3:4"}}));
    EXPECT_EQ(body["use_ref"], true);
    ASSERT_EQ(body["ref_images_b64"].size(), 2u);

    auto first = util::base64_decode(body["ref_images_b64"][0].get<std::string>());
    ASSERT_TRUE(first);
    ASSERT_EQ(util::sniff_image_mime(*first), "image/jpeg");
    auto arrived = util::decode_image(*first);
    ASSERT_TRUE(arrived) << arrived.error().message;
    EXPECT_EQ(arrived->width, 768u);
    EXPECT_EQ(arrived->height, 384u);
    for (std::uint32_t x : {390u, 500u, 767u}) {
        const std::uint8_t* p = pixel(*arrived, x, 200);
        EXPECT_GE(std::min({p[0], p[1], p[2]}), 250) << "white where it was transparent, x=" << x;
    }
    EXPECT_LT(pixel(*arrived, 100, 200)[0], 40) << "the opaque half keeps its colour";

    EXPECT_EQ(body["ref_images_b64"][1], util::base64_encode(std::string_view("nope")));
    const auto lines = log.lines_with("[imgen] 参考图压缩 ");
    ASSERT_EQ(lines.size(), 2u) << log.text();
    EXPECT_EQ(lines[0].text, fmt::format("[imgen] 参考图压缩 {} → {} bytes（image/jpeg）",
                                         references[0].size(), first->size()));
    EXPECT_EQ(lines[1].text, "[imgen] 参考图压缩 4 → 4 bytes（image/png）");
}

TEST_F(GenerateImage, WithoutReferencesSendsNoListAndUseRefAsGiven) {
    fake.on("/v1/imgen", test::FakeReply::json({{"image_b64", ""}}));
    auto generated = generate_image(ctx, "p", "1K", "1:1", {}, false);
    ASSERT_FALSE(generated);
    EXPECT_EQ(generated.error(), "生图失败（返回图片为空）");
    const auto sent = fake.requests_to("/v1/imgen");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].json.contains("ref_images_b64"));
    EXPECT_EQ(sent[0].json["use_ref"], false);
}

TEST_F(GenerateImage, ServiceUnavailableRaisesTheQuotaNoticeOncePerHour) {
    test::CapturedLog log(spdlog::level::warn);
    fake.once("/v1/imgen", test::FakeReply::text("", 503, "text/plain"));
    fake.once("/v1/imgen", test::FakeReply::json({{"error", "维护中"}}, 503));
    fake.once("/v1/imgen", test::FakeReply::json({{"error", "nope"}}, 500));
    fake.once("/v1/imgen", test::FakeReply::json({{"image_b64", "iVBOR*=="}}));
    const std::string expected[] = {"服务暂时不可用，稍后再试", "维护中", "nope",
                                    "生图结果解码失败: invalid Base64 symbol 0x2a at offset 5"};
    for (const std::string& text : expected) {
        auto generated = generate_image(ctx, "p", "1K", "1:1", {}, true);
        ASSERT_FALSE(generated);
        EXPECT_EQ(generated.error(), text);
    }
    EXPECT_EQ(notices(), 1u);
    // The gateway's own words reach the log only redacted.
    EXPECT_EQ(log.lines_with("[imgen] /v1/imgen 失败: " + util::redact_for_log("维护中") + " ()").size(), 1u)
        << log.text();
}

}  // namespace
}  // namespace orvane::gateway
