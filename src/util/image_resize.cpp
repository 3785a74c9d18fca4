// Compositing and Lanczos scaling of decoded pictures.

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "util/image.h"
#include "util/result.h"

namespace orvane::util {

namespace {

constexpr double kLanczosRadius = 3.0;

double sinc(double x) {
    if (x == 0.0) {
        return 1.0;
    }
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

double lanczos3(double x) {
    x = std::abs(x);
    return x < kLanczosRadius ? sinc(x) * sinc(x / kLanczosRadius) : 0.0;
}

// The taps of one output sample: source indices [first, first + weights.size()).
struct Taps {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::size_t offset = 0;  // into Kernel::weights
};

struct Kernel {
    std::vector<Taps> taps;
    std::vector<float> weights;
};

// Sample centres sit at (i + 0.5) in both grids; shrinking widens the filter by
// the scale so every source pixel contributes. Taps beyond either edge are
// dropped and the rest renormalised, which keeps flat areas flat up to the border.
Kernel make_kernel(std::uint32_t source_size, std::uint32_t target_size) {
    const double scale = static_cast<double>(source_size) / target_size;
    const double filter_scale = std::max(scale, 1.0);
    const double support = kLanczosRadius * filter_scale;
    Kernel kernel;
    kernel.taps.resize(target_size);
    std::vector<double> row;
    for (std::uint32_t i = 0; i < target_size; ++i) {
        const double centre = (i + 0.5) * scale;
        const auto first = static_cast<std::int64_t>(std::max(0.0, std::floor(centre - support + 0.5)));
        const auto last =
            static_cast<std::int64_t>(std::min<double>(source_size, std::floor(centre + support + 0.5)));
        row.clear();
        double sum = 0.0;
        for (std::int64_t j = first; j < last; ++j) {
            const double w = lanczos3((j + 0.5 - centre) / filter_scale);
            row.push_back(w);
            sum += w;
        }
        Taps& taps = kernel.taps[i];
        taps.first = static_cast<std::uint32_t>(first);
        taps.count = static_cast<std::uint32_t>(row.size());
        taps.offset = kernel.weights.size();
        for (double w : row) {
            kernel.weights.push_back(static_cast<float>(sum != 0.0 ? w / sum : 0.0));
        }
    }
    return kernel;
}

std::uint8_t to_byte(float v) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0l, 255l));
}

}  // namespace

void composite_onto_white(Image& image) {
    // Source-over onto white with out alpha 1: c = c_s·a_s + (1 − a_s), on the
    // 0..255 scale (255 − a) + c·a/255, truncated. Integer arithmetic keeps an
    // opaque pixel exactly as it was.
    for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
        std::uint8_t* p = image.rgba.data() + i;
        const unsigned a = p[3];
        for (int c = 0; c < 3; ++c) {
            p[c] = static_cast<std::uint8_t>((255 - a) + p[c] * a / 255);
        }
        p[3] = 255;
    }
    image.has_alpha = false;
}

ImageSize fit_within(ImageSize size, std::uint32_t bound) {
    if (size.width == 0 || size.height == 0 || (size.width <= bound && size.height <= bound)) {
        return size;
    }
    const double ratio =
        std::min(static_cast<double>(bound) / size.width, static_cast<double>(bound) / size.height);
    auto side = [&](std::uint32_t old) {
        return static_cast<std::uint32_t>(std::max(1.0, std::round(old * ratio)));
    };
    return {side(size.width), side(size.height)};
}

util::Result<Image, ImageError> resize_lanczos3(const Image& image, std::uint32_t width,
                                                std::uint32_t height) {
    if (image.width == 0 || image.height == 0 ||
        image.rgba.size() != std::size_t{image.width} * image.height * 4) {
        return std::unexpected(ImageError{ImageErrorKind::InvalidImage, "resize: inconsistent image"});
    }
    if (width == 0 || height == 0) {
        return std::unexpected(ImageError{ImageErrorKind::InvalidImage, "resize: zero target size"});
    }
    if (width > kMaxImageSide || height > kMaxImageSide || std::uint64_t{width} * height > kMaxImagePixels) {
        return std::unexpected(ImageError{ImageErrorKind::TooLarge,
                                          fmt::format("resize: {}x{} exceeds the limit", width, height)});
    }
    const bool alpha = image.has_alpha;
    const std::uint32_t src_w = image.width;
    const std::uint32_t src_h = image.height;

    // Premultiplied floats, so a transparent neighbour adds no colour. Rows are
    // converted one at a time: a whole photo in floats would be four times its size.
    std::vector<float> row(std::size_t{src_w} * 4);
    auto load_row = [&](std::uint32_t y, float* out) {
        const std::uint8_t* in = image.rgba.data() + std::size_t{y} * src_w * 4;
        for (std::size_t i = 0; i < std::size_t{src_w} * 4; i += 4) {
            const float a = in[i + 3];
            const float k = alpha ? a / 255.0f : 1.0f;
            out[i] = in[i] * k;
            out[i + 1] = in[i + 1] * k;
            out[i + 2] = in[i + 2] * k;
            out[i + 3] = a;
        }
    };

    // Horizontal pass: src_w × src_h → width × src_h.
    std::vector<float> across(std::size_t{width} * src_h * 4);
    if (width == src_w) {
        for (std::uint32_t y = 0; y < src_h; ++y) {
            load_row(y, across.data() + std::size_t{y} * width * 4);
        }
    } else {
        const Kernel kernel = make_kernel(src_w, width);
        for (std::uint32_t y = 0; y < src_h; ++y) {
            load_row(y, row.data());
            float* out = across.data() + std::size_t{y} * width * 4;
            for (std::uint32_t x = 0; x < width; ++x, out += 4) {
                const Taps& t = kernel.taps[x];
                const float* w = kernel.weights.data() + t.offset;
                const float* p = row.data() + std::size_t{t.first} * 4;
                float r = 0, g = 0, b = 0, a = 0;
                for (std::uint32_t k = 0; k < t.count; ++k, p += 4) {
                    r += w[k] * p[0];
                    g += w[k] * p[1];
                    b += w[k] * p[2];
                    a += w[k] * p[3];
                }
                out[0] = r;
                out[1] = g;
                out[2] = b;
                out[3] = a;
            }
        }
    }

    // Vertical pass: width × src_h → width × height, row by row so the inner
    // loop walks memory in order.
    std::vector<float> down;
    if (height == src_h) {
        down = std::move(across);
    } else {
        const Kernel kernel = make_kernel(src_h, height);
        down.assign(std::size_t{width} * height * 4, 0.0f);
        const std::size_t row_floats = std::size_t{width} * 4;
        for (std::uint32_t y = 0; y < height; ++y) {
            const Taps& t = kernel.taps[y];
            const float* w = kernel.weights.data() + t.offset;
            float* out = down.data() + std::size_t{y} * row_floats;
            for (std::uint32_t k = 0; k < t.count; ++k) {
                const float* in = across.data() + std::size_t{t.first + k} * row_floats;
                const float wk = w[k];
                for (std::size_t i = 0; i < row_floats; ++i) {
                    out[i] += wk * in[i];
                }
            }
        }
    }

    Image result;
    result.width = width;
    result.height = height;
    result.has_alpha = alpha;
    result.rgba.resize(down.size());
    for (std::size_t i = 0; i < down.size(); i += 4) {
        const float a = std::clamp(down[i + 3], 0.0f, 255.0f);
        // Lanczos rings, so values may overshoot; unpremultiply, then clamp.
        const float k = !alpha ? 1.0f : (a > 0.0f ? 255.0f / a : 0.0f);
        result.rgba[i] = to_byte(down[i] * k);
        result.rgba[i + 1] = to_byte(down[i + 1] * k);
        result.rgba[i + 2] = to_byte(down[i + 2] * k);
        result.rgba[i + 3] = alpha ? to_byte(a) : 255;
    }
    return result;
}

}  // namespace orvane::util
