#include "util/image.h"

#include <gif_lib.h>
#include <jpeglib.h>
#include <webp/encode.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

using namespace std::string_view_literals;

namespace orvane::util {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

Image make_image(std::uint32_t w, std::uint32_t h, bool alpha) {
    Image image;
    image.width = w;
    image.height = h;
    image.has_alpha = alpha;
    image.rgba.resize(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = image.rgba.data() + (std::size_t{y} * w + x) * 4;
            p[0] = static_cast<std::uint8_t>(x * 255 / std::max(1u, w - 1));
            p[1] = static_cast<std::uint8_t>(y * 255 / std::max(1u, h - 1));
            p[2] = static_cast<std::uint8_t>((x + y) % 256);
            p[3] = alpha ? static_cast<std::uint8_t>((x * 7 + y * 3) % 256) : 255;
        }
    }
    return image;
}

Image solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b,
            std::uint8_t a) {
    Image image;
    image.width = w;
    image.height = h;
    image.has_alpha = a != 255;
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
        image.rgba.insert(image.rgba.end(), {r, g, b, a});
    }
    return image;
}

const std::uint8_t* pixel(const Image& image, std::uint32_t x, std::uint32_t y) {
    return image.rgba.data() + (std::size_t{y} * image.width + x) * 4;
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

void put_be32(std::uint8_t* out, std::uint32_t v) {
    out[0] = static_cast<std::uint8_t>(v >> 24);
    out[1] = static_cast<std::uint8_t>(v >> 16);
    out[2] = static_cast<std::uint8_t>(v >> 8);
    out[3] = static_cast<std::uint8_t>(v);
}

int gif_write(GifFileType* gif, const GifByteType* data, int size) {
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + size);
    return size;
}

// A four-colour GIF: black, red, green, blue. `indices` holds the frame's rows
// in picture order; interlaced frames are written in the pass order.
Bytes make_gif(int screen_w, int screen_h, int left, int top, int w, int h, bool interlace, int transparent,
               const Bytes& indices) {
    Bytes out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, gif_write, &error);
    EXPECT_NE(gif, nullptr);
    const GifColorType colours[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    ColorMapObject* map = GifMakeMapObject(4, colours);
    EGifSetGifVersion(gif, true);
    EXPECT_EQ(EGifPutScreenDesc(gif, screen_w, screen_h, 8, 0, map), GIF_OK);
    if (transparent >= 0) {
        GraphicsControlBlock gcb{};
        gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
        gcb.TransparentColor = transparent;
        GifByteType ext[4];
        EGifGCBToExtension(&gcb, ext);
        EXPECT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext), GIF_OK);
    }
    EXPECT_EQ(EGifPutImageDesc(gif, left, top, w, h, interlace, nullptr), GIF_OK);
    std::vector<int> order;
    if (interlace) {
        for (int pass : {0, 1, 2, 3}) {
            static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
            for (int y = kStart[pass]; y < h; y += kStep[pass]) order.push_back(y);
        }
    } else {
        for (int y = 0; y < h; ++y) order.push_back(y);
    }
    for (int y : order) {
        Bytes row(indices.begin() + y * w, indices.begin() + (y + 1) * w);
        EXPECT_EQ(EGifPutLine(gif, row.data(), w), GIF_OK);
    }
    EXPECT_EQ(EGifCloseFile(gif, &error), GIF_OK);
    GifFreeMapObject(map);
    return out;
}

Bytes make_webp(const Image& image, bool lossless) {
    std::uint8_t* out = nullptr;
    const int stride = static_cast<int>(image.width * 4);
    const std::size_t size =
        lossless ? WebPEncodeLosslessRGBA(image.rgba.data(), image.width, image.height, stride, &out)
                 : WebPEncodeRGBA(image.rgba.data(), image.width, image.height, stride, 90, &out);
    Bytes bytes(out, out + size);
    WebPFree(out);
    return bytes;
}

TEST(SniffImageMime, RecognisesTheFourFormatsByTheirLeadingBytes) {
    const struct {
        Bytes bytes;
        std::optional<std::string_view> mime;
    } cases[] = {
        {bytes_of("\x89PNG\r\n\x1a\n"sv), "image/png"},
        {bytes_of("\xFF\xD8\xFF"sv), "image/jpeg"},
        {bytes_of("\xFF\xD8\xFF\xE0rest"sv), "image/jpeg"},
        {bytes_of("\xFF\xD8"sv), std::nullopt},
        {bytes_of("RIFF\x10\0\0\0WEBPVP8 "sv), "image/webp"},
        {bytes_of("RIFF\x10\0\0\0WEB"sv), std::nullopt},
        {bytes_of("RIFF\x10\0\0\0WAVEfmt "sv), std::nullopt},
        {bytes_of("GIF89a"sv), "image/gif"},
        {bytes_of("GIF7"sv), std::nullopt},
        {bytes_of("<html>"sv), std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sniff_image_mime(c.bytes), c.mime) << std::string(c.bytes.begin(), c.bytes.end());
    }
}

TEST(ImageCodecs, PngRoundTripIsExactWithAndWithoutAlpha) {
    for (bool alpha : {true, false}) {
        const Image original = make_image(37, 21, alpha);
        auto png = encode_png(original);
        ASSERT_TRUE(png) << png.error().message;
        EXPECT_EQ(sniff_image_mime(*png), "image/png");
        auto decoded = decode_image(*png);
        ASSERT_TRUE(decoded) << decoded.error().message;
        EXPECT_EQ(decoded->width, 37u);
        EXPECT_EQ(decoded->height, 21u);
        EXPECT_EQ(decoded->has_alpha, alpha);
        EXPECT_EQ(decoded->rgba, original.rgba);
    }
}

TEST(ImageCodecs, JpegKeepsColoursApproximatelyAndQualityChangesTheSize) {
    const Image original = make_image(64, 48, false);
    auto high = encode_jpeg(original, 95);
    auto low = encode_jpeg(original, 20);
    ASSERT_TRUE(high && low);
    EXPECT_EQ(sniff_image_mime(*high), "image/jpeg");
    EXPECT_GT(high->size(), low->size());
    auto decoded = decode_image(*high);
    ASSERT_TRUE(decoded) << decoded.error().message;
    ASSERT_EQ(decoded->width, 64u);
    ASSERT_EQ(decoded->height, 48u);
    EXPECT_FALSE(decoded->has_alpha);
    int worst = 0;
    for (std::size_t i = 0; i < original.rgba.size(); ++i) {
        worst = std::max(worst, std::abs(int{original.rgba[i]} - int{decoded->rgba[i]}));
    }
    EXPECT_LE(worst, 24);
    // The alpha channel is dropped, not blended: a transparent red pixel stays red.
    auto red = decode_image(*encode_jpeg(solid(16, 16, 255, 0, 0, 0), 90));
    ASSERT_TRUE(red);
    EXPECT_GT(pixel(*red, 8, 8)[0], 240);
    EXPECT_EQ(pixel(*red, 8, 8)[3], 255);
}

TEST(ImageCodecs, WebpLosslessAndLossyDecode) {
    const Image original = make_image(30, 20, true);
    auto lossless = decode_image(make_webp(original, true));
    ASSERT_TRUE(lossless) << lossless.error().message;
    EXPECT_TRUE(lossless->has_alpha);
    EXPECT_EQ(lossless->rgba, original.rgba);

    auto lossy = decode_image(make_webp(solid(30, 20, 10, 200, 30, 255), false));
    ASSERT_TRUE(lossy) << lossy.error().message;
    EXPECT_EQ(lossy->width, 30u);
    EXPECT_FALSE(lossy->has_alpha);
    EXPECT_NEAR(pixel(*lossy, 15, 10)[1], 200, 8);
}

TEST(ImageCodecs, GifFirstFrameLandsOnItsScreenWithTransparency) {
    // 4×3 frame at (2, 1) on a 8×5 screen; index 0 is transparent.
    const Bytes indices = {1, 2, 3, 0,  //
                           0, 1, 1, 1,  //
                           3, 3, 2, 2};
    for (bool interlace : {false, true}) {
        auto decoded = decode_image(make_gif(8, 5, 2, 1, 4, 3, interlace, 0, indices));
        ASSERT_TRUE(decoded) << decoded.error().message;
        ASSERT_EQ(decoded->width, 8u);
        ASSERT_EQ(decoded->height, 5u);
        EXPECT_TRUE(decoded->has_alpha);
        EXPECT_EQ(pixel(*decoded, 0, 0)[3], 0) << "outside the frame";
        const std::uint8_t red[] = {255, 0, 0, 255}, green[] = {0, 255, 0, 255}, blue[] = {0, 0, 255, 255};
        EXPECT_EQ(std::memcmp(pixel(*decoded, 2, 1), red, 4), 0);
        EXPECT_EQ(std::memcmp(pixel(*decoded, 3, 1), green, 4), 0);
        EXPECT_EQ(std::memcmp(pixel(*decoded, 4, 1), blue, 4), 0);
        EXPECT_EQ(pixel(*decoded, 5, 1)[3], 0) << "transparent index";
        EXPECT_EQ(std::memcmp(pixel(*decoded, 3, 2), red, 4), 0);
        EXPECT_EQ(std::memcmp(pixel(*decoded, 2, 3), blue, 4), 0);
        EXPECT_EQ(std::memcmp(pixel(*decoded, 5, 3), green, 4), 0);
    }
    // A frame larger than its screen widens the canvas instead of writing past it.
    auto grown = decode_image(make_gif(2, 2, 1, 1, 4, 3, false, -1, indices));
    ASSERT_TRUE(grown) << grown.error().message;
    EXPECT_EQ(grown->width, 5u);
    EXPECT_EQ(grown->height, 4u);
    EXPECT_EQ(pixel(*grown, 4, 1)[3], 255) << "index 0 is black when not transparent";
}

struct Samples {
    Bytes png, jpeg, webp, gif;
};

Samples samples() {
    const Image image = make_image(40, 30, true);
    Bytes gif_indices(40 * 30);
    for (std::size_t i = 0; i < gif_indices.size(); ++i) gif_indices[i] = static_cast<std::uint8_t>(i % 4);
    return {*encode_png(image), *encode_jpeg(image, 85), make_webp(image, true),
            make_gif(40, 30, 0, 0, 40, 30, false, -1, gif_indices)};
}

TEST(ImageCodecs, TruncatedAndGarbageInputGivesAnError) {
    const Samples s = samples();
    for (const Bytes* file : {&s.png, &s.jpeg, &s.webp, &s.gif}) {
        for (std::size_t keep : {file->size() / 2, file->size() - 20, std::size_t{12}}) {
            const Bytes cut(file->begin(), file->begin() + static_cast<std::ptrdiff_t>(keep));
            auto decoded = decode_image(cut);
            ASSERT_FALSE(decoded) << "kept " << keep << " of " << file->size() << " bytes of "
                                  << *sniff_image_mime(*file);
            EXPECT_EQ(decoded.error().kind, ImageErrorKind::Malformed);
            EXPECT_FALSE(decoded.error().message.empty());
        }
        // The magic bytes followed by noise.
        Bytes noise(file->begin(), file->begin() + 12);
        for (int i = 0; i < 500; ++i) noise.push_back(static_cast<std::uint8_t>(i * 37 + 11));
        EXPECT_FALSE(decode_image(noise));
    }
    auto unknown = decode_image(bytes_of("definitely not a picture"sv));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, ImageErrorKind::Unrecognised);
    EXPECT_FALSE(decode_image(Bytes{}));
}

// Flipped bytes anywhere in a valid file may decode or fail, but never crash
// (the sanitizer build turns any overrun into a failure here).
TEST(ImageCodecs, CorruptedFilesNeverCrash) {
    const Samples s = samples();
    std::uint32_t state = 12345;
    auto next = [&] { return state = state * 1664525u + 1013904223u; };
    for (const Bytes* file : {&s.png, &s.jpeg, &s.webp, &s.gif}) {
        for (int round = 0; round < 150; ++round) {
            Bytes damaged = *file;
            const int flips = 1 + static_cast<int>(next() % 4);
            for (int f = 0; f < flips; ++f) {
                // Keep the magic so the right decoder gets it.
                const std::size_t at = 12 + next() % (damaged.size() - 12);
                damaged[at] = static_cast<std::uint8_t>(next());
            }
            auto decoded = decode_image(damaged);
            if (decoded) {
                EXPECT_EQ(decoded->rgba.size(), std::size_t{decoded->width} * decoded->height * 4);
            }
        }
    }
}

TEST(ImageCodecs, ForgedHugeDimensionsAreRefusedBeforeAllocating) {
    // PNG: rewrite IHDR to 60000 × 60000 with a valid CRC.
    Bytes png = *encode_png(make_image(2, 2, false));
    put_be32(png.data() + 16, 60000);
    put_be32(png.data() + 20, 60000);
    put_be32(png.data() + 29, crc32(png.data() + 12, 17));
    // JPEG: the SOF0 marker's height and width.
    Bytes jpeg = *encode_jpeg(make_image(2, 2, false), 80);
    for (std::size_t i = 2; i + 8 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = 0xFD, jpeg[i + 6] = 0xE8, jpeg[i + 7] = 0xFD, jpeg[i + 8] = 0xE8;  // 65000
            break;
        }
    }
    // GIF: a 65535 × 65535 screen with a frame of the same size.
    Bytes gif = make_gif(4, 4, 0, 0, 4, 4, false, -1, Bytes(16, 1));
    for (std::size_t at : {std::size_t{6}, std::size_t{8}}) gif[at] = gif[at + 1] = 0xFF;
    for (std::size_t i = 13; i + 9 < gif.size(); ++i) {
        if (gif[i] == 0x2C) {
            gif[i + 5] = gif[i + 6] = gif[i + 7] = gif[i + 8] = 0xFF;
            break;
        }
    }
    for (const Bytes* file : {&png, &jpeg, &gif}) {
        auto decoded = decode_image(*file);
        ASSERT_FALSE(decoded) << *sniff_image_mime(*file);
        EXPECT_EQ(decoded.error().kind, ImageErrorKind::TooLarge) << decoded.error().message;
    }
}

// A progressive JPEG through libjpeg directly (the module writes baseline only).
Bytes progressive_jpeg(const Image& image) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = image.width;
    cinfo.image_height = image.height;
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_EXT_RGBX;
    jpeg_set_defaults(&cinfo);
    jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        auto* row =
            const_cast<JSAMPLE*>(image.rgba.data() + std::size_t{cinfo.next_scanline} * image.width * 4);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    Bytes bytes(out, out + size);
    std::free(out);
    return bytes;
}

TEST(ImageCodecs, ProgressiveJpegWithEndlessScansIsRefused) {
    const Bytes jpeg = progressive_jpeg(make_image(32, 32, false));
    ASSERT_TRUE(decode_image(jpeg)) << "a normal progressive file decodes";
    // Repeat the last scan (from its SOS marker to EOI) hundreds of times.
    std::size_t last_scan = 0;
    for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA)
            last_scan = i;
    }
    ASSERT_GT(last_scan, 0u);
    Bytes bomb(jpeg.begin(), jpeg.end() - 2);
    const Bytes scan(jpeg.begin() + static_cast<std::ptrdiff_t>(last_scan), jpeg.end() - 2);
    for (int i = 0; i < 400; ++i) bomb.insert(bomb.end(), scan.begin(), scan.end());
    bomb.push_back(0xFF);
    bomb.push_back(0xD9);
    auto decoded = decode_image(bomb);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, ImageErrorKind::Malformed);
    EXPECT_EQ(decoded.error().message, "jpeg: more than 256 scans");
}

TEST(ImageCodecs, EncodersRefuseAnInconsistentImage) {
    Image broken = make_image(4, 4, true);
    broken.rgba.pop_back();
    EXPECT_EQ(encode_png(broken).error().kind, ImageErrorKind::InvalidImage);
    EXPECT_EQ(encode_jpeg(broken, 85).error().kind, ImageErrorKind::InvalidImage);
    EXPECT_EQ(resize_lanczos3(broken, 2, 2).error().kind, ImageErrorKind::InvalidImage);
    EXPECT_EQ(encode_jpeg(Image{}, 85).error().kind, ImageErrorKind::InvalidImage);
}

TEST(CompositeOntoWhite, BlendsSourceOverWhiteAndTruncates) {
    Image image;
    image.width = 5;
    image.height = 1;
    image.has_alpha = true;
    image.rgba = {10,  20,  30,  0,    //
                  10,  20,  30,  255,  //
                  0,   100, 200, 128,  //
                  255, 255, 255, 1,    //
                  0,   0,   0,   254};
    composite_onto_white(image);
    EXPECT_FALSE(image.has_alpha);
    const Bytes expected = {255, 255, 255, 255,  //
                            10,  20,  30,  255,  //
                            127, 177, 227, 255,  //
                            255, 255, 255, 255,  //
                            1,   1,   1,   255};
    EXPECT_EQ(image.rgba, expected);
}

TEST(FitWithin, KeepsTheAspectRatioAndRounds) {
    const struct {
        ImageSize in;
        ImageSize out;
    } cases[] = {
        {{2000, 1000}, {768, 384}}, {{1000, 2000}, {384, 768}}, {{768, 500}, {768, 500}},
        {{768, 768}, {768, 768}},   {{769, 769}, {768, 768}},   {{100, 50}, {100, 50}},
        {{10000, 3}, {768, 1}},     {{1999, 1001}, {768, 385}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fit_within(c.in, 768), c.out) << c.in.width << "x" << c.in.height;
    }
}

TEST(ResizeLanczos3, FlatAreasStayFlatToTheEdges) {
    const Image flat = solid(53, 31, 90, 160, 220, 255);
    for (ImageSize target : {ImageSize{20, 11}, ImageSize{120, 77}, ImageSize{1, 1}, ImageSize{53, 9}}) {
        auto out = resize_lanczos3(flat, target.width, target.height);
        ASSERT_TRUE(out) << out.error().message;
        ASSERT_EQ(out->width, target.width);
        ASSERT_EQ(out->height, target.height);
        for (std::size_t i = 0; i < out->rgba.size(); i += 4) {
            ASSERT_EQ(out->rgba[i], 90) << i;
            ASSERT_EQ(out->rgba[i + 1], 160) << i;
            ASSERT_EQ(out->rgba[i + 2], 220) << i;
            ASSERT_EQ(out->rgba[i + 3], 255) << i;
        }
    }
    auto same = resize_lanczos3(make_image(17, 9, true), 17, 9);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->rgba, make_image(17, 9, true).rgba);
}

TEST(ResizeLanczos3, UsesLobesThatRingAtASharpEdge) {
    // A triangle or box filter never leaves the range of its inputs; Lanczos'
    // negative lobes undershoot beside a step when enlarging.
    Image step = solid(8, 1, 200, 200, 200, 255);
    for (std::uint32_t x = 0; x < 4; ++x) step.rgba[x * 4] = step.rgba[x * 4 + 1] = step.rgba[x * 4 + 2] = 50;
    auto out = resize_lanczos3(step, 64, 1);
    ASSERT_TRUE(out);
    int lowest = 255, highest = 0;
    for (std::uint32_t x = 0; x < 64; ++x) {
        lowest = std::min<int>(lowest, pixel(*out, x, 0)[0]);
        highest = std::max<int>(highest, pixel(*out, x, 0)[0]);
    }
    EXPECT_LT(lowest, 45);
    EXPECT_GT(highest, 205);
    EXPECT_EQ(pixel(*out, 0, 0)[0], 50);
    EXPECT_EQ(pixel(*out, 63, 0)[0], 200);
}

TEST(ResizeLanczos3, TransparentPixelsLendNoColour) {
    // Left half opaque red, right half fully transparent green.
    Image image = solid(40, 10, 255, 0, 0, 255);
    image.has_alpha = true;
    for (std::uint32_t y = 0; y < 10; ++y) {
        for (std::uint32_t x = 20; x < 40; ++x) {
            std::uint8_t* p = image.rgba.data() + (std::size_t{y} * 40 + x) * 4;
            p[0] = 0, p[1] = 255, p[2] = 0, p[3] = 0;
        }
    }
    auto out = resize_lanczos3(image, 13, 4);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->has_alpha);
    for (std::uint32_t x = 0; x < 13; ++x) {
        const std::uint8_t* p = pixel(*out, x, 2);
        if (p[3] > 8) {
            EXPECT_GE(p[0], 250) << x;
            EXPECT_LE(p[1], 2) << x;
        }
    }
    EXPECT_EQ(pixel(*out, 0, 0)[3], 255);
    EXPECT_EQ(pixel(*out, 12, 0)[3], 0);
    EXPECT_EQ(resize_lanczos3(image, 0, 4).error().kind, ImageErrorKind::InvalidImage);
    EXPECT_EQ(resize_lanczos3(image, 40000, 4).error().kind, ImageErrorKind::TooLarge);
}

}  // namespace
}  // namespace orvane::util
