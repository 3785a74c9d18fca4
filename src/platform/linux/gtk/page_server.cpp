#include "platform/linux/gtk/page_server.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "platform/linux/gtk/page_assets.h"
#include "util/image.h"

namespace orvane::platform::linux_gtk {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kSpritesPrefix = "/sprites/";
constexpr std::string_view kImagesPrefix = "/images/";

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

PageResponse with_policy(PageResponse response) {
    response.headers.emplace_back("Content-Security-Policy", std::string(kContentSecurityPolicy));
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return response;
}

enum class Typed { ByName, ByContent };

// A regular file below `folder_root`, never one that a "..", an escape or a
// link leads out of it to.
PageResponse serve_file_below(std::string_view encoded, const fs::path& folder_root, Typed typed) {
    auto decoded = percent_decode(encoded);
    if (!decoded || decoded->empty() || decoded->find('\0') != std::string::npos || decoded->front() == '/') {
        return refused(403);
    }
    fs::path relative(*decoded);
    for (const auto& part : relative) {
        if (part == ".." || part == ".") {
            return refused(403);
        }
    }
    std::error_code ec;
    fs::path root = fs::canonical(folder_root, ec);
    if (ec) {
        return refused(404);
    }
    fs::path target = fs::canonical(root / relative, ec);
    if (ec) {
        return refused(404);
    }
    // A link inside the folder may still point out of it: judge where it lands.
    auto [root_end, target_it] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
    if (root_end != root.end() || target_it == target.end()) {
        return refused(403);
    }
    if (!fs::is_regular_file(target, ec)) {
        return refused(404);
    }
    std::ifstream in(target, std::ios::binary);
    if (!in) {
        return refused(404);
    }
    std::ostringstream data;
    data << in.rdbuf();
    PageResponse response;
    response.body = std::move(data).str();
    if (typed == Typed::ByName) {
        response.content_type = std::string(content_type_for(target.filename().string()));
    } else {
        // A stored picture's name need not say its format (a JPEG kept as ".png").
        auto mime = util::sniff_image_mime(
            {reinterpret_cast<const std::uint8_t*>(response.body.data()), response.body.size()});
        if (!mime) {
            return refused(404);
        }
        response.content_type = std::string(*mime);
    }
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

PageResponse serve_page(std::string_view path, const fs::path& sprites_root, const fs::path& images_root) {
    if (path.starts_with(kSpritesPrefix)) {
        return serve_file_below(path.substr(kSpritesPrefix.size()), sprites_root, Typed::ByName);
    }
    if (path.starts_with(kImagesPrefix)) {
        if (images_root.empty()) {
            return refused(404);
        }
        return serve_file_below(path.substr(kImagesPrefix.size()), images_root, Typed::ByContent);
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
            return with_policy(std::move(response));
        }
    }
    return refused(404);
}

}  // namespace orvane::platform::linux_gtk
