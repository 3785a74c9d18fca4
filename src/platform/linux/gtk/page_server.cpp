#include "platform/linux/gtk/page_server.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "platform/linux/gtk/page_assets.h"
#include "util/image.h"
#include "util/regular_file.h"

namespace orvane::platform::linux_gtk {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kSpritesPrefix = "/sprites/";
constexpr std::string_view kImagesPrefix = "/images/";
constexpr std::string_view kThumbsPrefix = "/thumbs/";
constexpr std::string_view kFittedPrefix = "/fitted/";

// Chat bubbles show pictures at most 210 px wide; twice that stays sharp on a
// scaled display. Very tall pictures are also held to a height.
constexpr std::uint32_t kThumbWidth = 420;
constexpr std::uint32_t kThumbMaxHeight = 2048;
constexpr std::size_t kThumbCacheBytes = 8 * 1024 * 1024;

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        int high = hex_value(text[i + 1]);
        int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

PageResponse refused(int status) {
    PageResponse response;
    response.status = status;
    response.content_type = "text/plain";
    response.body = status == 403 ? "forbidden" : "not found";
    return response;
}

std::span<const std::uint8_t> bytes_of(const std::string& body) {
    return {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()};
}

struct Thumbnail {
    std::string content_type;
    std::string bytes;
};

// Thumbnails made lately, newest first, so scrolling back over a picture does
// not decode it again. Keyed by the file, its size and its change time: a
// stored picture is never rewritten in place, but a key that notices costs nothing.
class ThumbCache {
public:
    std::optional<Thumbnail> find(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it =
            std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
        if (it == entries_.end()) {
            return std::nullopt;
        }
        entries_.splice(entries_.begin(), entries_, it);
        return it->second;
    }
    void keep(std::string key, Thumbnail thumb) {
        std::lock_guard lock(mutex_);
        bytes_ += thumb.bytes.size();
        entries_.emplace_front(std::move(key), std::move(thumb));
        while (bytes_ > kThumbCacheBytes && entries_.size() > 1) {
            bytes_ -= entries_.back().second.bytes.size();
            entries_.pop_back();
        }
    }

private:
    std::mutex mutex_;
    std::list<std::pair<std::string, Thumbnail>> entries_;
    std::size_t bytes_ = 0;
};

ThumbCache& thumb_cache() {
    static ThumbCache cache;
    return cache;
}

// What a stored picture is narrowed to fit: a bubble's or grid cell's
// column, or the viewer's box on the screen.
struct Bound {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

constexpr Bound kThumbBound{kThumbWidth, kThumbMaxHeight};

util::ImageSize fit_into(util::ImageSize size, Bound bound) {
    if (size.width <= bound.width && size.height <= bound.height) {
        return size;
    }
    const double scale = std::min(static_cast<double>(bound.width) / size.width,
                                  static_cast<double>(bound.height) / size.height);
    auto side = [&](std::uint32_t length) {
        return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(length * scale + 0.5));
    };
    return {side(size.width), side(size.height)};
}

// "<width>x<height>" in pixels, each 1 to the largest side a picture may have.
std::optional<Bound> bound_of(std::string_view text) {
    auto side = [](std::string_view digits) -> std::optional<std::uint32_t> {
        std::uint32_t value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec != std::errc() || end != digits.data() + digits.size() || value == 0 ||
            value > util::kMaxImageSide) {
            return std::nullopt;
        }
        return value;
    };
    auto cross = text.find('x');
    if (cross == std::string_view::npos) {
        return std::nullopt;
    }
    auto width = side(text.substr(0, cross));
    auto height = side(text.substr(cross + 1));
    if (!width || !height) {
        return std::nullopt;
    }
    return Bound{*width, *height};
}

// Bubbles and grid cells come back to the same pictures as the list scrolls;
// the viewer shows one once and its box is several thumbnails' worth.
enum class Keeping { Kept, NotKept };

bool every_pixel_opaque(const util::Image& image) {
    for (std::size_t i = 3; i < image.rgba.size(); i += 4) {
        if (image.rgba[i] != 255) {
            return false;
        }
    }
    return true;
}

// The picture downsized to fit `bound`, or none when the original serves as
// well: it fits already, it is a GIF (whose frames would be lost), or it
// does not decode (the page then shows what the original gives).
std::optional<Thumbnail> narrowed_of(const fs::path& target, const std::string& body, std::string_view mime,
                                     Bound bound, Keeping keeping) {
    if (mime == "image/gif") {
        return std::nullopt;
    }
    std::error_code ec;
    auto changed = fs::last_write_time(target, ec);
    std::string key = fmt::format("{}\n{}\n{}\n{}x{}", target.string(), body.size(),
                                  ec ? 0 : changed.time_since_epoch().count(), bound.width, bound.height);
    if (auto kept = thumb_cache().find(key)) {
        return kept;
    }
    auto image = util::decode_image(bytes_of(body));
    if (!image) {
        return std::nullopt;
    }
    const util::ImageSize size = fit_into({image->width, image->height}, bound);
    if (size == util::ImageSize{image->width, image->height}) {
        return std::nullopt;
    }
    // A picture with an alpha channel and no transparent pixel (a canvas's
    // export) narrows to a JPEG a fraction of the PNG's size.
    const bool opaque = !image->has_alpha || every_pixel_opaque(*image);
    auto scaled = util::resize_lanczos3(*image, size.width, size.height);
    if (!scaled) {
        return std::nullopt;
    }
    scaled->has_alpha = !opaque;
    Thumbnail thumb;
    auto encoded = scaled->has_alpha ? util::encode_png(*scaled) : util::encode_jpeg(*scaled, 85);
    if (!encoded) {
        return std::nullopt;
    }
    thumb.content_type = scaled->has_alpha ? "image/png" : "image/jpeg";
    thumb.bytes.assign(encoded->begin(), encoded->end());
    if (keeping == Keeping::Kept) {
        thumb_cache().keep(std::move(key), thumb);
    }
    return thumb;
}

// A large asset (a font, a piece of music) is read once into its answer; the
// program file's pages that hold it would otherwise stay counted to this
// process for good. Reclaimed, they are read again from the file when needed.
void let_program_pages_go(std::string_view data) {
    constexpr std::size_t kLargeAsset = 1024 * 1024;
    if (data.size() < kLargeAsset) {
        return;
    }
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(data.data()) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(data.data()) + data.size()) / page * page;
    if (end > begin) {
        // Only memory is at stake: a refusal (a kernel before 5.4) leaves the pages where they are.
        (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_PAGEOUT);
    }
}

PageResponse with_policy(PageResponse response) {
    response.headers.emplace_back("Content-Security-Policy", std::string(kContentSecurityPolicy));
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return response;
}

struct FileBelow {
    int status = 200;
    fs::path target;
    std::string body;
};

// A regular file below `folder_root`, never one that a "..", an escape or a
// link leads out of it to.
FileBelow read_file_below(std::string_view encoded, const fs::path& folder_root) {
    auto decoded = percent_decode(encoded);
    if (!decoded || decoded->empty() || decoded->find('\0') != std::string::npos || decoded->front() == '/') {
        return {403};
    }
    fs::path relative(*decoded);
    for (const auto& part : relative) {
        if (part == ".." || part == ".") {
            return {403};
        }
    }
    std::error_code ec;
    fs::path root = fs::canonical(folder_root, ec);
    if (ec) {
        return {404};
    }
    fs::path target = fs::canonical(root / relative, ec);
    if (ec) {
        return {404};
    }
    // A link inside the folder may still point out of it: judge where it lands.
    auto [root_end, target_it] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
    if (root_end != root.end() || target_it == target.end()) {
        return {403};
    }
    // Opened without waiting: a FIFO planted in the folder is no file to serve.
    constexpr std::size_t kServeLimit = std::size_t{1} << 30;
    auto read = util::read_regular_file(target, kServeLimit);
    if (!read || !*read || (*read)->truncated) {
        return {404};
    }
    return {200, std::move(target), std::move((*read)->bytes)};
}

PageResponse serve_sprite(std::string_view encoded, const fs::path& root) {
    auto file = read_file_below(encoded, root);
    if (file.status != 200) {
        return refused(file.status);
    }
    PageResponse response;
    response.body = std::move(file.body);
    response.content_type = std::string(content_type_for(file.target.filename().string()));
    return with_policy(std::move(response));
}

// A stored picture's name need not say its format (a JPEG kept as ".png"), so
// it is typed by its content.
struct Narrowing {
    Bound box;
    Keeping keeping;
};

PageResponse serve_picture(std::string_view encoded, const fs::path& root, std::optional<Narrowing> bound) {
    if (root.empty()) {
        return refused(404);
    }
    auto file = read_file_below(encoded, root);
    if (file.status != 200) {
        return refused(file.status);
    }
    auto mime = util::sniff_image_mime(bytes_of(file.body));
    if (!mime) {
        return refused(404);
    }
    PageResponse response;
    response.content_type = std::string(*mime);
    if (bound) {
        if (auto small = narrowed_of(file.target, file.body, *mime, bound->box, bound->keeping)) {
            response.body = std::move(small->bytes);
            response.content_type = std::move(small->content_type);
            return with_policy(std::move(response));
        }
    }
    response.body = std::move(file.body);
    return with_policy(std::move(response));
}

}  // namespace

std::string page_path_of(std::string_view uri) {
    std::string_view rest = uri;
    if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
        rest.remove_prefix(scheme_end + 3);
        auto slash = rest.find('/');
        rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
    if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) {
        rest = rest.substr(0, cut);
    }
    return rest.empty() ? std::string("/") : std::string(rest);
}

std::string_view content_type_for(std::string_view path) {
    auto dot = path.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    struct Type {
        std::string_view ext;
        std::string_view type;
    };
    static constexpr Type kTypes[] = {
        {"html", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"webp", "image/webp"},
        {"gif", "image/gif"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"ico", "image/x-icon"},
        {"mp3", "audio/mpeg"},
        {"woff2", "font/woff2"},
        {"woff", "font/woff"},
        {"txt", "text/plain; charset=utf-8"},
    };
    for (const auto& type : kTypes) {
        if (type.ext == ext) {
            return type.type;
        }
    }
    return "application/octet-stream";
}

bool serves_stored_picture(std::string_view path) {
    return path.starts_with(kImagesPrefix) || path.starts_with(kThumbsPrefix) ||
           path.starts_with(kFittedPrefix);
}

PageResponse serve_page(std::string_view path, const fs::path& sprites_root, const fs::path& images_root) {
    if (path.starts_with(kSpritesPrefix)) {
        return serve_sprite(path.substr(kSpritesPrefix.size()), sprites_root);
    }
    if (path.starts_with(kImagesPrefix)) {
        return serve_picture(path.substr(kImagesPrefix.size()), images_root, std::nullopt);
    }
    if (path.starts_with(kThumbsPrefix)) {
        return serve_picture(path.substr(kThumbsPrefix.size()), images_root,
                             Narrowing{kThumbBound, Keeping::Kept});
    }
    if (path.starts_with(kFittedPrefix)) {
        std::string_view rest = path.substr(kFittedPrefix.size());
        auto slash = rest.find('/');
        auto bound = slash == std::string_view::npos ? std::nullopt : bound_of(rest.substr(0, slash));
        if (!bound) {
            return refused(404);
        }
        return serve_picture(rest.substr(slash + 1), images_root, Narrowing{*bound, Keeping::NotKept});
    }
    std::string wanted(path);
    if (auto decoded = percent_decode(path)) {
        wanted = *decoded;
    }
    const std::string candidates[] = {wanted, wanted + ".html",
                                      (wanted.ends_with('/') ? wanted : wanted + "/") + "index.html",
                                      "/index.html"};
    for (const std::string& candidate : candidates) {
        if (auto data = page_asset(candidate)) {
            PageResponse response;
            response.content_type = std::string(content_type_for(candidate));
            response.body = std::string(*data);
            let_program_pages_go(*data);
            return with_policy(std::move(response));
        }
    }
    return refused(404);
}

}  // namespace orvane::platform::linux_gtk
