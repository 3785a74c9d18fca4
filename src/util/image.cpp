#include "util/image.h"
#include "util/result.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <gif_lib.h>
#include <jerror.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

namespace orvane::util {

namespace {

std::unexpected<ImageError> fail(ImageErrorKind kind, std::string message) {
    return std::unexpected(ImageError{kind, std::move(message)});
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic, std::size_t at = 0) {
    return bytes.size() >= at + magic.size() &&
           std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

util::Result<void, ImageError> check_dimensions(std::string_view format, std::uint64_t width,
                                                std::uint64_t height) {
    if (width == 0 || height == 0) {
        return fail(ImageErrorKind::Malformed,
                    fmt::format("{}: empty picture ({}x{})", format, width, height));
    }
    if (width > kMaxImageSide || height > kMaxImageSide || width * height > kMaxImagePixels) {
        return fail(ImageErrorKind::TooLarge,
                    fmt::format("{}: {}x{} exceeds the decoding limit", format, width, height));
    }
    return {};
}

bool image_is_consistent(const Image& image) {
    return image.width > 0 && image.height > 0 && image.width <= kMaxImageSide &&
           image.height <= kMaxImageSide && image.rgba.size() == std::size_t{image.width} * image.height * 4;
}

// ---- PNG (libpng's simplified API keeps its setjmp inside the library)

util::Result<Image, ImageError> decode_png(std::span<const std::uint8_t> bytes) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
        std::string message = png.message;
        png_image_free(&png);
        return fail(ImageErrorKind::Malformed, "png: " + message);
    }
    if (auto ok = check_dimensions("png", png.width, png.height); !ok) {
        png_image_free(&png);
        return std::unexpected(ok.error());
    }
    Image image;
    image.width = png.width;
    image.height = png.height;
    image.has_alpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    png.format = PNG_FORMAT_RGBA;
    image.rgba.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) {
        std::string message = png.message;
        png_image_free(&png);
        return fail(ImageErrorKind::Malformed, "png: " + message);
    }
    png_image_free(&png);
    return image;
}

// ---- JPEG (classic libjpeg API: errors leave through longjmp)
//
// Everything the decoder touches lives in one heap context created before
// setjmp, and nothing with a destructor is created between setjmp and the
// library calls, so a longjmp skips no destructor.

struct JpegErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpeg_error_exit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// Warnings stay silent, except running out of data: libjpeg would pad the rest
// of the picture with grey and call it a success.
void jpeg_emit_message(j_common_ptr cinfo, int level) {
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) {
        jpeg_error_exit(cinfo);
    }
}

void jpeg_quiet(j_common_ptr) {}

void install_jpeg_errors(JpegErrorManager& err) {
    jpeg_std_error(&err.base);
    err.base.error_exit = jpeg_error_exit;
    err.base.emit_message = jpeg_emit_message;
    err.base.output_message = jpeg_quiet;
    err.message[0] = '\0';
}

// A progressive file may hold thousands of tiny scans, each costing a pass over
// the whole picture; real encoders write about ten.
constexpr int kMaxJpegScans = 256;

void jpeg_limit_scans(j_common_ptr cinfo) {
    auto* decompress = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (decompress->input_scan_number > kMaxJpegScans) {
        auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
        std::snprintf(err->message, sizeof err->message, "more than %d scans", kMaxJpegScans);
        std::longjmp(err->jump, 1);
    }
}

struct JpegDecodeContext {
    jpeg_decompress_struct cinfo;
    JpegErrorManager err;
    jpeg_progress_mgr progress;
    Image image;
};

util::Result<Image, ImageError> decode_jpeg(std::span<const std::uint8_t> bytes) {
    auto ctx = std::make_unique<JpegDecodeContext>();
    ctx->cinfo.err = &ctx->err.base;
    install_jpeg_errors(ctx->err);
    if (setjmp(ctx->err.jump)) {
        jpeg_destroy_decompress(&ctx->cinfo);
        return fail(ImageErrorKind::Malformed, fmt::format("jpeg: {}", ctx->err.message));
    }
    jpeg_create_decompress(&ctx->cinfo);
    ctx->progress.progress_monitor = jpeg_limit_scans;
    ctx->cinfo.progress = &ctx->progress;
    jpeg_mem_src(&ctx->cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&ctx->cinfo, TRUE);
    const std::uint64_t width = ctx->cinfo.image_width;
    const std::uint64_t height = ctx->cinfo.image_height;
    if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide ||
        width * height > kMaxImagePixels) {
        jpeg_destroy_decompress(&ctx->cinfo);
        return std::unexpected(check_dimensions("jpeg", width, height).error());
    }
    // libjpeg-turbo converts grey and YCbCr to RGBA itself; CMYK it cannot.
    const bool cmyk = ctx->cinfo.jpeg_color_space == JCS_CMYK || ctx->cinfo.jpeg_color_space == JCS_YCCK;
    ctx->cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    jpeg_start_decompress(&ctx->cinfo);
    ctx->image.width = ctx->cinfo.output_width;
    ctx->image.height = ctx->cinfo.output_height;
    ctx->image.rgba.resize(std::size_t{ctx->cinfo.output_width} * ctx->cinfo.output_height * 4);
    while (ctx->cinfo.output_scanline < ctx->cinfo.output_height) {
        JSAMPROW row =
            ctx->image.rgba.data() + std::size_t{ctx->cinfo.output_scanline} * ctx->image.width * 4;
        jpeg_read_scanlines(&ctx->cinfo, &row, 1);
    }
    jpeg_finish_decompress(&ctx->cinfo);
    jpeg_destroy_decompress(&ctx->cinfo);
    if (cmyk) {
        // Adobe writes CMYK inverted, which is what practically every CMYK JPEG is.
        for (std::size_t i = 0; i < ctx->image.rgba.size(); i += 4) {
            std::uint8_t* p = ctx->image.rgba.data() + i;
            const unsigned k = p[3];
            p[0] = static_cast<std::uint8_t>(p[0] * k / 255);
            p[1] = static_cast<std::uint8_t>(p[1] * k / 255);
            p[2] = static_cast<std::uint8_t>(p[2] * k / 255);
            p[3] = 255;
        }
    }
    return std::move(ctx->image);
}

struct JpegEncodeContext {
    jpeg_compress_struct cinfo;
    JpegErrorManager err;
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
};

// ---- WebP

util::Result<Image, ImageError> decode_webp_animation(std::span<const std::uint8_t> bytes) {
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) {
        return fail(ImageErrorKind::Malformed, "webp: animation decoder unavailable");
    }
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    const WebPData data{bytes.data(), bytes.size()};
    std::unique_ptr<WebPAnimDecoder, decltype(&WebPAnimDecoderDelete)> decoder(
        WebPAnimDecoderNew(&data, &options), &WebPAnimDecoderDelete);
    WebPAnimInfo info;
    if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info)) {
        return fail(ImageErrorKind::Malformed, "webp: cannot read the animation");
    }
    ORVANE_TRY(ok, check_dimensions("webp", info.canvas_width, info.canvas_height));
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp) || frame == nullptr) {
        return fail(ImageErrorKind::Malformed, "webp: cannot decode the first frame");
    }
    Image image;
    image.width = info.canvas_width;
    image.height = info.canvas_height;
    image.has_alpha = true;
    image.rgba.assign(frame, frame + std::size_t{image.width} * image.height * 4);
    return image;
}

util::Result<Image, ImageError> decode_webp(std::span<const std::uint8_t> bytes) {
    WebPBitstreamFeatures features;
    const VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
    if (status != VP8_STATUS_OK) {
        return fail(ImageErrorKind::Malformed, fmt::format("webp: bad header (status {})", int{status}));
    }
    if (auto ok = check_dimensions("webp", static_cast<std::uint64_t>(features.width),
                                   static_cast<std::uint64_t>(features.height));
        !ok) {
        return std::unexpected(ok.error());
    }
    if (features.has_animation) {
        return decode_webp_animation(bytes);
    }
    Image image;
    image.width = static_cast<std::uint32_t>(features.width);
    image.height = static_cast<std::uint32_t>(features.height);
    image.has_alpha = features.has_alpha != 0;
    image.rgba.resize(std::size_t{image.width} * image.height * 4);
    if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.rgba.data(), image.rgba.size(),
                            static_cast<int>(image.width * 4))) {
        return fail(ImageErrorKind::Malformed, "webp: cannot decode the picture data");
    }
    return image;
}

// ---- GIF (first frame, placed on its logical screen)

struct GifSource {
    std::span<const std::uint8_t> bytes;
    std::size_t position = 0;
};

int gif_read(GifFileType* gif, GifByteType* buffer, int wanted) {
    auto* source = static_cast<GifSource*>(gif->UserData);
    const std::size_t left = source->bytes.size() - source->position;
    const std::size_t count = std::min(left, static_cast<std::size_t>(std::max(wanted, 0)));
    std::memcpy(buffer, source->bytes.data() + source->position, count);
    source->position += count;
    return static_cast<int>(count);
}

struct GifCloser {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

util::Result<Image, ImageError> decode_gif(std::span<const std::uint8_t> bytes) {
    GifSource source{bytes};
    int error = 0;
    std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&source, gif_read, &error));
    if (!gif) {
        return fail(ImageErrorKind::Malformed, fmt::format("gif: {}", GifErrorString(error)));
    }
    auto gif_error = [&](std::string_view what) {
        const char* text = GifErrorString(gif->Error);
        return fail(ImageErrorKind::Malformed,
                    fmt::format("gif: {}: {}", what, text ? text : "unknown error"));
    };
    int transparent = -1;
    while (true) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) {
            return gif_error("cannot read a record");
        }
        if (type == TERMINATE_RECORD_TYPE) {
            return fail(ImageErrorKind::Malformed, "gif: no frame");
        }
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) {
                return gif_error("cannot read an extension");
            }
            if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
                transparent = (block[1] & 0x01) ? block[4] : -1;
            }
            while (block != nullptr) {
                if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) {
                    return gif_error("cannot read an extension");
                }
            }
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) {
            continue;
        }
        if (DGifGetImageDesc(gif.get()) == GIF_ERROR) {
            return gif_error("cannot read the frame header");
        }
        const GifImageDesc& desc = gif->Image;
        const ColorMapObject* colours = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
        if (colours == nullptr || colours->Colors == nullptr) {
            return fail(ImageErrorKind::Malformed, "gif: frame without a colour table");
        }
        if (desc.Left < 0 || desc.Top < 0 || desc.Width <= 0 || desc.Height <= 0) {
            return fail(ImageErrorKind::Malformed, "gif: bad frame geometry");
        }
        // A frame may stick out of a too-small (or zero) logical screen; grow the canvas to hold it.
        const std::uint64_t canvas_width =
            std::max<std::uint64_t>(gif->SWidth > 0 ? gif->SWidth : 0, std::uint64_t(desc.Left) + desc.Width);
        const std::uint64_t canvas_height = std::max<std::uint64_t>(gif->SHeight > 0 ? gif->SHeight : 0,
                                                                    std::uint64_t(desc.Top) + desc.Height);
        ORVANE_TRY(ok, check_dimensions("gif", canvas_width, canvas_height));
        Image image;
        image.width = static_cast<std::uint32_t>(canvas_width);
        image.height = static_cast<std::uint32_t>(canvas_height);
        image.has_alpha = true;
        image.rgba.assign(std::size_t{image.width} * image.height * 4, 0);
        std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
        auto put_row = [&](int y) {
            std::uint8_t* out =
                image.rgba.data() + (std::size_t(desc.Top + y) * image.width + std::size_t(desc.Left)) * 4;
            for (int x = 0; x < desc.Width; ++x, out += 4) {
                const int index = line[static_cast<std::size_t>(x)];
                if (index == transparent || index >= colours->ColorCount) {
                    continue;
                }
                const GifColorType& c = colours->Colors[index];
                out[0] = c.Red;
                out[1] = c.Green;
                out[2] = c.Blue;
                out[3] = 255;
            }
        };
        if (desc.Interlace) {
            static constexpr int kStart[] = {0, 4, 2, 1};
            static constexpr int kStep[] = {8, 8, 4, 2};
            for (int pass = 0; pass < 4; ++pass) {
                for (int y = kStart[pass]; y < desc.Height; y += kStep[pass]) {
                    if (DGifGetLine(gif.get(), line.data(), desc.Width) == GIF_ERROR) {
                        return gif_error("cannot read the frame data");
                    }
                    put_row(y);
                }
            }
        } else {
            for (int y = 0; y < desc.Height; ++y) {
                if (DGifGetLine(gif.get(), line.data(), desc.Width) == GIF_ERROR) {
                    return gif_error("cannot read the frame data");
                }
                put_row(y);
            }
        }
        return image;
    }
}

}  // namespace

std::optional<std::string_view> sniff_image_mime(std::span<const std::uint8_t> bytes) {
    if (starts_with(bytes, "\x89PNG")) {
        return "image/png";
    }
    if (starts_with(bytes, "\xFF\xD8\xFF")) {
        return "image/jpeg";
    }
    if (bytes.size() >= 12 && starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) {
        return "image/webp";
    }
    if (starts_with(bytes, "GIF8")) {
        return "image/gif";
    }
    return std::nullopt;
}

util::Result<Image, ImageError> decode_image(std::span<const std::uint8_t> bytes) {
    const auto mime = sniff_image_mime(bytes);
    if (!mime) {
        return fail(ImageErrorKind::Unrecognised, "not a PNG, JPEG, WebP or GIF picture");
    }
    if (*mime == "image/png") {
        return decode_png(bytes);
    }
    if (*mime == "image/jpeg") {
        return decode_jpeg(bytes);
    }
    if (*mime == "image/webp") {
        return decode_webp(bytes);
    }
    return decode_gif(bytes);
}

util::Result<std::vector<std::uint8_t>, ImageError> encode_jpeg(const Image& image, int quality) {
    if (!image_is_consistent(image)) {
        return fail(ImageErrorKind::InvalidImage, "jpeg: inconsistent image");
    }
    auto ctx = std::make_unique<JpegEncodeContext>();
    ctx->cinfo.err = &ctx->err.base;
    install_jpeg_errors(ctx->err);
    if (setjmp(ctx->err.jump)) {
        jpeg_destroy_compress(&ctx->cinfo);
        std::free(ctx->out);
        return fail(ImageErrorKind::EncodeFailed, fmt::format("jpeg: {}", ctx->err.message));
    }
    jpeg_create_compress(&ctx->cinfo);
    jpeg_mem_dest(&ctx->cinfo, &ctx->out, &ctx->out_size);
    ctx->cinfo.image_width = image.width;
    ctx->cinfo.image_height = image.height;
    ctx->cinfo.input_components = 4;
    ctx->cinfo.in_color_space = JCS_EXT_RGBX;
    jpeg_set_defaults(&ctx->cinfo);
    jpeg_set_quality(&ctx->cinfo, std::clamp(quality, 1, 100), TRUE);
    jpeg_start_compress(&ctx->cinfo, TRUE);
    while (ctx->cinfo.next_scanline < ctx->cinfo.image_height) {
        // libjpeg's row type is not const, but compression only reads it.
        auto* row =
            const_cast<JSAMPLE*>(image.rgba.data() + std::size_t{ctx->cinfo.next_scanline} * image.width * 4);
        jpeg_write_scanlines(&ctx->cinfo, &row, 1);
    }
    jpeg_finish_compress(&ctx->cinfo);
    jpeg_destroy_compress(&ctx->cinfo);
    std::vector<std::uint8_t> out(ctx->out, ctx->out + ctx->out_size);
    std::free(ctx->out);
    return out;
}

util::Result<std::vector<std::uint8_t>, ImageError> encode_png(const Image& image) {
    if (!image_is_consistent(image)) {
        return fail(ImageErrorKind::InvalidImage, "png: inconsistent image");
    }
    std::vector<std::uint8_t> rgb;
    const void* pixels = image.rgba.data();
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_RGBA;
    if (!image.has_alpha) {
        rgb.resize(std::size_t{image.width} * image.height * 3);
        for (std::size_t i = 0, o = 0; i < image.rgba.size(); i += 4, o += 3) {
            std::memcpy(rgb.data() + o, image.rgba.data() + i, 3);
        }
        pixels = rgb.data();
        png.format = PNG_FORMAT_RGB;
    }
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&png, nullptr, &size, 0, pixels, 0, nullptr)) {
        std::string message = png.message;
        png_image_free(&png);
        return fail(ImageErrorKind::EncodeFailed, "png: " + message);
    }
    std::vector<std::uint8_t> out(size);
    if (!png_image_write_to_memory(&png, out.data(), &size, 0, pixels, 0, nullptr)) {
        std::string message = png.message;
        png_image_free(&png);
        return fail(ImageErrorKind::EncodeFailed, "png: " + message);
    }
    png_image_free(&png);
    out.resize(size);
    return out;
}

}  // namespace orvane::util
