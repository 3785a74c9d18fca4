#pragma once
// Pictures in memory: decoding PNG, JPEG, WebP and GIF (first frame) into 8-bit
// RGBA, encoding JPEG and PNG, recognising the format from the leading bytes,
// compositing onto white and Lanczos-3 scaling.
//
// Every function is pure and thread-safe (no shared state); the codecs' own
// error handlers are per call. Outside bytes never crash a decoder: truncated,
// corrupt or oversized input comes back as an ImageError.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orvane::util {

// Rows top to bottom, 4 bytes a pixel (R, G, B, A), no row padding, colours not
// premultiplied. A valid image has width, height > 0 and rgba.size() == width * height * 4.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // The source had an alpha channel or a transparent colour; opaque sources
    // still carry A = 255 in every pixel.
    bool has_alpha = false;
    std::vector<std::uint8_t> rgba;
};

enum class ImageErrorKind {
    Unrecognised,  // not PNG, JPEG, WebP or GIF
    Malformed,     // the codec refused the bytes (truncated, corrupt, unsupported variant)
    TooLarge,      // dimensions beyond the limits below
    InvalidImage,  // an Image whose fields do not agree, or a zero target size
    EncodeFailed,
};

struct ImageError {
    ImageErrorKind kind;
    std::string message;  // English, for logs
};

// Decoding refuses pictures beyond these before allocating their pixels, so a
// forged header cannot make us reserve gigabytes.
inline constexpr std::uint32_t kMaxImageSide = 32768;
inline constexpr std::uint64_t kMaxImagePixels = 64ull * 1024 * 1024;

// "image/png" (89 50 4E 47), "image/jpeg" (FF D8 FF), "image/webp" ("RIFF" at 0
// and "WEBP" at 8, at least 12 bytes), "image/gif" ("GIF8"), else none.
std::optional<std::string_view> sniff_image_mime(std::span<const std::uint8_t> bytes);

// The format is recognised from the content, never from a name.
util::Result<Image, ImageError> decode_image(std::span<const std::uint8_t> bytes);

// Baseline JPEG of the colour channels (alpha is dropped as it is, so composite
// first when it matters). Quality 1..100; values outside are clamped.
util::Result<std::vector<std::uint8_t>, ImageError> encode_jpeg(const Image& image, int quality);

// RGBA when the image has alpha, else RGB.
util::Result<std::vector<std::uint8_t>, ImageError> encode_png(const Image& image);

// Source-over onto opaque white in place: transparent pixels become white,
// opaque ones are kept, partial ones are blended (channels truncated); the
// result is opaque and has_alpha becomes false.
void composite_onto_white(Image& image);

struct ImageSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const ImageSize&) const = default;
};

// The size that fits within bound × bound keeping the aspect ratio: each side
// times min(bound / width, bound / height), rounded, at least 1. Sizes already
// within the bound are returned unchanged.
ImageSize fit_within(ImageSize size, std::uint32_t bound);

// Separable Lanczos (radius 3) scaling to exactly width × height. The filter
// widens when shrinking, taps outside the picture are dropped and the rest
// renormalised, and colours are filtered premultiplied by alpha so transparent
// pixels do not bleed their colour into the edges.
util::Result<Image, ImageError> resize_lanczos3(const Image& image, std::uint32_t width,
                                                std::uint32_t height);

}  // namespace orvane::util
