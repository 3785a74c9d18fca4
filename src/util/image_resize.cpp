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

// Scales `image` into `result` (sized already), four floats per pixel so the
// taps work on whole pixels. With alpha, colours are filtered premultiplied;
// without, there is no alpha work at all: no multiply on the way in, no
// divide on the way out. The vertical pass keeps a ring of the horizontally
// filtered rows it still needs, so memory stays a few rows instead of the
// whole intermediate picture in floats.
template <bool Alpha>
void resize_channels(const Image& image, Image& result) {
    constexpr int C = 4;
    const std::uint32_t src_w = image.width;
    const std::uint32_t src_h = image.height;
    const std::uint32_t width = result.width;
    const std::uint32_t height = result.height;
    const std::size_t row_floats = std::size_t{width} * C;

    std::vector<float> loaded(std::size_t{src_w} * C);
    auto load_row = [&](std::uint32_t y, float* out) {
        const std::uint8_t* in = image.rgba.data() + std::size_t{y} * src_w * 4;
        for (std::uint32_t x = 0; x < src_w; ++x, in += 4, out += C) {
            if constexpr (Alpha) {
                const float a = in[3];
                const float k = a / 255.0f;
                out[0] = in[0] * k;
                out[1] = in[1] * k;
                out[2] = in[2] * k;
                out[3] = a;
            } else {
                out[0] = in[0];
                out[1] = in[1];
                out[2] = in[2];
                out[3] = 255.0f;
            }
        }
    };

    // Horizontal pass of one source row: src_w → width.
    const bool same_width = width == src_w;
    const Kernel across = same_width ? Kernel{} : make_kernel(src_w, width);
    auto filter_row = [&](std::uint32_t y, float* out) {
        if (same_width) {
            load_row(y, out);
            return;
        }
        load_row(y, loaded.data());
        for (std::uint32_t x = 0; x < width; ++x, out += C) {
            const Taps& t = across.taps[x];
            const float* w = across.weights.data() + t.offset;
            const float* p = loaded.data() + std::size_t{t.first} * C;
            float r = 0, g = 0, b = 0, a = 0;
            for (std::uint32_t k = 0; k < t.count; ++k, p += C) {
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
    };

    auto emit_row = [&](std::uint32_t y, const float* v) {
        std::uint8_t* out = result.rgba.data() + std::size_t{y} * width * 4;
        for (std::uint32_t x = 0; x < width; ++x, v += C, out += 4) {
            if constexpr (Alpha) {
                // Lanczos rings, so values may overshoot; unpremultiply, then clamp.
                const float a = std::clamp(v[3], 0.0f, 255.0f);
                const float k = a > 0.0f ? 255.0f / a : 0.0f;
                out[0] = to_byte(v[0] * k);
                out[1] = to_byte(v[1] * k);
                out[2] = to_byte(v[2] * k);
                out[3] = to_byte(a);
            } else {
                out[0] = to_byte(v[0]);
                out[1] = to_byte(v[1]);
                out[2] = to_byte(v[2]);
                out[3] = 255;
            }
        }
    };

    std::vector<float> row(row_floats);
    if (height == src_h) {
        for (std::uint32_t y = 0; y < height; ++y) {
            filter_row(y, row.data());
            emit_row(y, row.data());
        }
        return;
    }

    // Vertical pass: the taps of output row y are source rows [first, first +
    // count), and both ends only move down as y grows, so a ring of the
    // largest count holds every row still needed.
    const Kernel down = make_kernel(src_h, height);
    std::uint32_t ring_rows = 1;
    for (const Taps& t : down.taps) {
        ring_rows = std::max(ring_rows, t.count);
    }
    std::vector<float> ring(std::size_t{ring_rows} * row_floats);
    auto ring_row = [&](std::uint32_t source_row) {
        return ring.data() + (source_row % ring_rows) * row_floats;
    };
    std::uint32_t next = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
        const Taps& t = down.taps[y];
        for (; next < t.first + t.count; ++next) {
            filter_row(next, ring_row(next));
        }
        std::fill(row.begin(), row.end(), 0.0f);
        const float* w = down.weights.data() + t.offset;
        for (std::uint32_t k = 0; k < t.count; ++k) {
            const float* in = ring_row(t.first + k);
            const float wk = w[k];
            for (std::size_t i = 0; i < row_floats; ++i) {
                row[i] += wk * in[i];
            }
        }
        emit_row(y, row.data());
    }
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
    Image result;
    result.width = width;
    result.height = height;
    result.has_alpha = image.has_alpha;
    result.rgba.resize(std::size_t{width} * height * 4);
    if (image.has_alpha) {
        resize_channels<true>(image, result);
    } else {
        resize_channels<false>(image, result);
    }
    return result;
}

}  // namespace orvane::util
