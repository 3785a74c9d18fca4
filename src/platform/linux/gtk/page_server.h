#pragma once
// Answers the orvane:// scheme: the embedded pages with their content types
// and a content security policy, the animation frames below the data
// directory's "sprites" folder and the stored pictures of its "images"
// folder. Pure and thread-safe; no GTK.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::platform::linux_gtk {

inline constexpr std::string_view kPageScheme = "orvane";
inline constexpr std::string_view kPageOrigin = "orvane://app";

// Pages run only what they were built with: no inline or foreign script, no
// plug-ins, no <base>; styles may be inline (templates set style attributes).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; media-src 'self' data: blob:; font-src 'self' data:; "
    "object-src 'none'; base-uri 'none'";

struct PageResponse {
    int status = 200;  // 200, 403 or 404
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The path of an orvane://app/... address: the part after the origin, without
// query and fragment, still percent-encoded ("/index.html").
std::string page_path_of(std::string_view uri);

// The content type by the file's extension.
std::string_view content_type_for(std::string_view path);

// `path` as page_path_of gives it. Paths below "/sprites/" are files of
// `sprites_root` (refused when they leave it, through "..", "%2e%2e" or a
// link); paths below "/images/" are files of `images_root` in the same way,
// served only when their content is a recognised picture, with its type (an
// empty root serves none). Pictures are served rather than handed to pages as
// data URLs, so the web process can drop their bytes and decoded pixels when
// it needs the memory. Paths below "/thumbs/" are the same pictures narrowed
// to a chat bubble's width (twice over, for scaled displays) when they are
// wider, GIFs excepted (a narrowed picture without a transparent pixel is a
// JPEG), and the last few narrowed are kept; paths below
// "/fitted/<width>x<height>/" are the same pictures narrowed, likewise, to
// fit that box of device pixels (the viewer's on the screen), not kept; "/images/"
// stays the full size for saving. Every other path is looked up in the asset
// table, then with ".html", then with "/index.html", and last "/index.html"
// itself.
PageResponse serve_page(std::string_view path, const std::filesystem::path& sprites_root,
                        const std::filesystem::path& images_root = {});

// Whether `path` names a stored picture (full size or narrowed): reading and
// narrowing one may take long enough that callers serve it off their main thread.
bool serves_stored_picture(std::string_view path);

}  // namespace orvane::platform::linux_gtk
