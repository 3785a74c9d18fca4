#include "sprites/sprite_packs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "sprites/zip_reader.h"
#include "util/http_client.h"
#include "util/own_files.h"
#include "util/private_files.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

#ifndef ORVANE_SPRITE_PACK_BASE_URL
#define ORVANE_SPRITE_PACK_BASE_URL ""
#endif

namespace orvane::sprites {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotUtf8 = "路径非 UTF-8";
constexpr std::string_view kUnsafePath = "zip 内含非法路径";
constexpr std::uint64_t kMiB = 1'048'576;
constexpr std::uint64_t kProgressBurst = 65'536;
constexpr int kMaxListDepth = 32;

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

PackResult<std::string> path_text(const fs::path& path) {
    std::string text = path.string();
    if (!util::is_valid_utf8(text)) {
        return std::unexpected(std::string(kNotUtf8));
    }
    return text;
}

void emit_sprite_progress(platform::EventSink* events, std::string_view bare_id, std::string_view phase,
                          std::uint64_t downloaded, std::uint64_t total) {
    if (events == nullptr) {
        return;
    }
    nlohmann::ordered_json payload;
    payload["persona"] = bare_id;
    payload["phase"] = phase;
    payload["downloaded"] = downloaded;
    payload["total"] = total;
    // A page that is not there misses a progress step; nothing depends on it.
    (void)events->emit("sprite-download-progress", payload);
}

PackResult<void> write_all(int fd, std::span<const char> data) {
    if (auto written = util::write_all_bytes(fd, data); !written) {
        return std::unexpected(written.error().message());
    }
    return {};
}

// Creates the folder and its missing parents 0700; the mode of an existing
// one is set again, and that failure ignored. A link in its place is refused.
PackResult<void> make_private_dir(const fs::path& dir) {
    if (auto made = util::ensure_own_folder(dir); !made) {
        return std::unexpected(fmt::format("{} {}", dir.string(), made.error().message()));
    }
    return {};
}

std::string_view reason_phrase(long status) {
    switch (status) {
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 410:
            return "Gone";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "<unknown status code>";
    }
}

// One download's progress, as the client reports its chunks.
struct Transfer {
    std::string bare_id;
    std::string host;
    platform::EventSink* events = nullptr;
    bool started = false;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;

    // The head has arrived: announce the size.
    void begin(std::optional<std::uint64_t> announced) {
        started = true;
        total = announced.value_or(0);
        emit_sprite_progress(events, bare_id, "download", 0, total);
    }
    void add(std::size_t bytes, std::optional<std::uint64_t> announced) {
        if (!started) {
            begin(announced);
        }
        downloaded += bytes;
        // A short burst right after each mebibyte, never one per piece.
        if (downloaded % kMiB < kProgressBurst) {
            emit_sprite_progress(events, bare_id, "download", downloaded, total);
        }
    }
};

std::optional<std::uint64_t> content_length(const util::HttpHeaders& headers) {
    for (const auto& [name, value] : headers) {
        if (name.size() == 14 && ::strncasecmp(name.c_str(), "Content-Length", 14) == 0) {
            std::uint64_t length = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
            if (ec == std::errc() && end == value.data() + value.size()) {
                return length;
            }
        }
    }
    return std::nullopt;
}

std::string status_refusal(int status, const std::string& host) {
    return fmt::format("下载失败：HTTP {:03} {}（主机={}）", status, reason_phrase(status), host);
}

// Streams the address into the open temporary file; answers the byte count.
PackResult<std::uint64_t> fetch_pack(const PackPlaces& places, const std::string& address, int fd,
                                     Transfer& transfer) {
    util::HttpRequest request;
    request.url = address;
    // The whole request has one limit, from the first connection attempt to the last byte.
    request.timeouts.total = std::chrono::seconds(places.timeout_seconds);
    request.timeouts.connect = request.timeouts.total;
    request.body_file = fd;
    request.max_body_bytes = places.max_download_bytes;
    request.on_chunk = [&transfer](std::size_t length, std::optional<std::uint64_t> total) {
        transfer.add(length, total);
    };
    auto answer = util::shared_http_client().send(request);
    if (!answer) {
        const util::HttpError& error = answer.error();
        switch (error.kind) {
            case util::HttpError::Kind::WriteFailed:
                return std::unexpected(error.detail);
            case util::HttpError::Kind::TooLarge:
                return std::unexpected(fmt::format("动画包超过 {} MB，已停止下载（主机={}）",
                                                   places.max_download_bytes / kMiB, transfer.host));
            default:
                break;
        }
        if (error.status == 0) {
            return std::unexpected(fmt::format("请求失败：{}（主机={}）", error.detail, transfer.host));
        }
        if (error.status < 200 || error.status > 299) {
            return std::unexpected(status_refusal(error.status, transfer.host));
        }
        if (!transfer.started) {
            transfer.begin(content_length(error.headers));
        }
        // A body that ends early against its stated length is the truncation below.
        if (!error.cut_short || transfer.total == 0) {
            return std::unexpected(fmt::format("下载中断：{}（主机={}）", error.detail, transfer.host));
        }
    } else {
        if (answer->status < 200 || answer->status > 299) {
            return std::unexpected(status_refusal(answer->status, transfer.host));
        }
        if (!transfer.started) {
            transfer.begin(content_length(answer->headers));
        }
    }
    if (::fsync(fd) != 0) {
        return std::unexpected(errno_text(errno));
    }
    if (transfer.total > 0 && transfer.downloaded != transfer.total) {
        return std::unexpected(fmt::format("下载被截断：{}/{} 字节（主机={}）", transfer.downloaded,
                                           transfer.total, transfer.host));
    }
    return transfer.downloaded;
}

// Removes a path with all it holds when the scope ends.
struct RemoveOnExit {
    fs::path path;
    bool is_file = false;
    ~RemoveOnExit() {
        if (path.empty()) {
            return;
        }
        std::error_code ignored;  // a leftover is harmless: the next sweep takes it
        if (is_file) {
            fs::remove(path, ignored);
        } else {
            fs::remove_all(path, ignored);
        }
    }
};

void list_into(const fs::path& folder, std::vector<fs::path>& files, int depth) {
    if (depth > kMaxListDepth) {
        return;  // a link loop; a real pack is two folders deep
    }
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        return;
    }
    for (const fs::directory_entry& entry : it) {
        std::error_code kind_ec;
        if (entry.is_directory(kind_ec)) {
            list_into(entry.path(), files, depth + 1);
        } else if (!kind_ec) {
            files.push_back(entry.path());
        }
    }
}

void sweep_stale_unpacking(const fs::path& sprites) {
    std::error_code ec;
    fs::directory_iterator it(sprites, ec);
    if (ec) {
        return;
    }
    for (const fs::directory_entry& entry : it) {
        const std::string name = entry.path().filename().string();
        std::error_code kind_ec;
        if (name.starts_with("sprite-x-") && entry.is_directory(kind_ec)) {
            std::error_code removed;
            fs::remove_all(entry.path(), removed);
            if (removed) {
                spdlog::warn("[sprites] 清理残留解压目录失败 {}：{}", name, removed.message());
            }
        }
    }
}

}  // namespace

std::string sprite_pack_base_url() {
    if (auto from_env = util::base_url_from_environment("SPRITE_PACK_BASE_URL")) {
        return *from_env;
    }
    return ORVANE_SPRITE_PACK_BASE_URL;
}

std::optional<std::string> persona_refusal(std::string_view bare_id) {
    if (bare_id.empty() || bare_id == "." || bare_id == ".." ||
        bare_id.find_first_of("/\\") != std::string_view::npos ||
        bare_id.find('\0') != std::string_view::npos) {
        return fmt::format("persona 参数不能用作文件名：\"{}\"", bare_id);
    }
    return std::nullopt;
}

PackResult<fs::path> sprites_dir(const fs::path& data_dir) {
    if (data_dir.empty()) {
        return std::unexpected(std::string("无法确定应用数据目录"));
    }
    fs::path sprites = data_dir / "sprites";
    ORVANE_TRY(made, make_private_dir(sprites));
    static std::mutex swept_mutex;
    static std::set<fs::path> swept;  // guarded by swept_mutex
    std::lock_guard lock(swept_mutex);
    if (swept.insert(sprites).second) {
        sweep_stale_unpacking(sprites);
    }
    return sprites;
}

std::vector<fs::path> list_files_recursive(const fs::path& folder) {
    std::vector<fs::path> files;
    list_into(folder, files, 0);
    return files;
}

PackResult<bool> sprite_pack_installed(const fs::path& data_dir, std::string_view bare_id) {
    ORVANE_TRY(sprites, sprites_dir(data_dir));
    const fs::path pack = *sprites / std::string(bare_id);
    std::error_code ec;
    if (!fs::is_directory(pack, ec)) {
        return false;
    }
    for (const fs::path& file : list_files_recursive(pack)) {
        const std::string name = file.filename().string();
        const std::size_t dot = name.rfind('.');
        if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "webp") {
            return true;
        }
    }
    return false;
}

std::string url_host(std::string_view address) {
    const std::size_t slashes = address.find("//");
    if (slashes == std::string_view::npos) {
        return "?";
    }
    std::string_view rest = address.substr(slashes + 2);
    return std::string(rest.substr(0, rest.find('/')));
}

std::optional<fs::path> entry_relative_path(std::string_view name, std::string_view bare_id) {
    if (name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // Packs made on Windows separate folders with "\": the same rules apply.
    std::string normal(name);
    std::replace(normal.begin(), normal.end(), '\\', '/');
    if (normal.starts_with('/')) {
        return std::nullopt;
    }
    std::vector<std::string_view> written;
    std::string_view rest = normal;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        written.push_back(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    if (!written.empty() && written.front().size() == 2 && written.front()[1] == ':' &&
        std::isalpha(static_cast<unsigned char>(written.front()[0]))) {
        return std::nullopt;  // a drive prefix
    }
    std::vector<std::string_view> parts;
    for (std::string_view part : written) {
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            if (parts.empty()) {
                return std::nullopt;
            }
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    if (!written.empty() && written.front() == bare_id && !parts.empty() && parts.front() == bare_id) {
        parts.erase(parts.begin());
    }
    fs::path relative;
    for (std::string_view part : parts) {
        relative /= std::string(part);
    }
    return relative;
}

PackResult<std::size_t> validate_sprite_pack(const fs::path& zip_path) {
    {
        util::UniqueFd probe(::open(zip_path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!probe.valid()) {
            return std::unexpected(fmt::format("打开临时文件失败：{}", errno_text(errno)));
        }
    }
    auto reader = ZipReader::open(zip_path);
    if (!reader) {
        return std::unexpected(
            fmt::format("动画包不完整或损坏（很可能是服务端这份资源没传完）：{}", reader.error()));
    }
    if (reader->entries().empty()) {
        return std::unexpected(std::string("动画包是空的"));
    }
    return reader->entries().size();
}

PackResult<fs::path> extract_sprite_pack_task(const fs::path& zip_path, std::string_view bare_id,
                                              const fs::path& temp_dir) {
    ORVANE_TRY(reader, ZipReader::open(zip_path));
    if (reader->entries().size() > kMaxEntries) {
        return std::unexpected(
            fmt::format("动画包条目过多：{} 条（上限 {} 条）", reader->entries().size(), kMaxEntries));
    }
    const fs::path root = temp_dir / std::string(bare_id);
    std::uint64_t unpacked = 0;
    for (const ZipEntry& entry : reader->entries()) {
        if (entry.encrypted()) {
            return std::unexpected(std::string("Encryption not supported"));
        }
        if (entry.method != 0 && entry.method != 8) {
            return std::unexpected(fmt::format("Compression method not supported ({})", entry.method));
        }
        auto relative = entry_relative_path(entry.name, bare_id);
        if (!relative) {
            return std::unexpected(std::string(kUnsafePath));
        }
        const fs::path target = root / *relative;
        if (entry.name.ends_with('/') || entry.name.ends_with('\\')) {
            ORVANE_TRY(made, make_private_dir(target));
            continue;
        }
        if (relative->empty()) {
            return std::unexpected(std::string(kUnsafePath));  // a file in the pack folder's own place
        }
        ORVANE_TRY(parent, make_private_dir(target.parent_path()));
        util::UniqueFd out(
            ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!out.valid()) {
            return std::unexpected(errno_text(errno));
        }
        ORVANE_TRY(copied, reader->read(entry, [&](std::span<const char> piece) -> PackResult<void> {
            unpacked += piece.size();
            if (unpacked > kMaxUnpackedBytes) {
                return std::unexpected(fmt::format("动画包解压后超过 {} MB", kMaxUnpackedBytes / kMiB));
            }
            return write_all(out.get(), piece);
        }));
    }
    return root;
}

PackResult<void> copy_dir_all(const fs::path& from, const fs::path& to) {
    ORVANE_TRY(made, make_private_dir(to));
    std::error_code ec;
    fs::directory_iterator it(from, ec);
    if (ec) {
        return std::unexpected(ec.message());
    }
    for (auto entry = fs::begin(it); entry != fs::end(it); entry.increment(ec)) {
        if (ec) {
            return std::unexpected(ec.message());
        }
        const fs::path source = entry->path();
        const fs::path target = to / source.filename();
        std::error_code kind_ec;
        if (entry->is_directory(kind_ec)) {
            ORVANE_TRY(copied, copy_dir_all(source, target));
            continue;
        }
        fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            return std::unexpected(ec.message());
        }
        std::error_code ignored;  // the mode is a hardening step
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, ignored);
    }
    if (ec) {
        return std::unexpected(ec.message());
    }
    return {};
}

PackResult<std::string> extract_sprite_pack(const PackPlaces& places, std::string_view bare_id,
                                            const fs::path& pack_dir, const fs::path& zip_path,
                                            std::uint64_t downloaded, std::uint64_t total) {
    ORVANE_TRY(sprites, sprites_dir(places.data_dir));
    emit_sprite_progress(places.events, bare_id, "extract", downloaded, total);
    std::string pattern = (*sprites / fmt::format("sprite-x-{}-XXXXXX", bare_id)).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return std::unexpected(errno_text(errno));
    }
    const RemoveOnExit temp{pattern};
    const fs::path temp_dir = pattern;
    // The caller is a pool task already; the zip is read right here.
    ORVANE_TRY(unpacked, extract_sprite_pack_task(zip_path, bare_id, temp_dir));

    // The old pack is set aside, not removed, until the new one is in place.
    const fs::path previous = temp_dir / ".previous";
    std::error_code ec;
    const bool had_pack = fs::exists(fs::symlink_status(pack_dir, ec));
    if (had_pack) {
        fs::rename(pack_dir, previous, ec);
        if (ec) {
            return std::unexpected(ec.message());
        }
    }
    std::error_code rename_ec;
    fs::rename(*unpacked, pack_dir, rename_ec);
    if (rename_ec) {
        if (auto copied = copy_dir_all(*unpacked, pack_dir); !copied) {
            std::error_code ignored;  // a partial copy must not count as installed
            fs::remove_all(pack_dir, ignored);
            if (had_pack) {
                fs::rename(previous, pack_dir, ignored);
            }
            return std::unexpected(
                fmt::format("移动解压结果失败：{}；拷贝也失败：{}", rename_ec.message(), copied.error()));
        }
    }
    emit_sprite_progress(places.events, bare_id, "done", downloaded, total);
    return path_text(pack_dir);
}

PackResult<std::string> download_sprite_pack(const PackPlaces& places, std::string_view bare_id) {
    if (auto refused = persona_refusal(bare_id)) {
        return std::unexpected(std::move(*refused));
    }
    ORVANE_TRY(sprites, sprites_dir(places.data_dir));
    const fs::path pack_dir = *sprites / std::string(bare_id);
    ORVANE_TRY(installed, sprite_pack_installed(places.data_dir, bare_id));
    if (*installed) {
        return path_text(pack_dir);
    }

    if (places.resource_dir) {
        const fs::path zip = *places.resource_dir / "sprites" / (std::string(bare_id) + ".zip");
        std::error_code ec;
        if (fs::is_regular_file(zip, ec)) {
            std::error_code size_ec;
            const std::uintmax_t size = fs::file_size(zip, size_ec);
            const std::uint64_t zip_size = size_ec ? 0 : size;
            auto entries = validate_sprite_pack(zip);
            if (!entries) {
                spdlog::warn("[sprites] 包内内置 zip 不可用 persona={}：{}，改走下载", bare_id,
                             entries.error());
            } else {
                spdlog::info("[sprites] 用包内内置 zip persona={} {} 条目", bare_id, *entries);
                auto extracted = extract_sprite_pack(places, bare_id, pack_dir, zip, 0, zip_size);
                if (extracted) {
                    return extracted;
                }
                // A resource zip that reads but does not unpack: the host's copy may be whole.
                spdlog::warn("[sprites] 包内内置 zip 解压失败 persona={}：{}，改走下载", bare_id,
                             extracted.error());
            }
        }
    }

    const std::string address = fmt::format("{}/{}.zip", places.base_url, bare_id);
    const std::string host = url_host(address);
    spdlog::info("[sprites] 开始下载 persona={} 主机={}", bare_id, host);

    auto fail = [&](std::string text) -> PackResult<std::string> {
        spdlog::warn("[sprites] 下载失败 persona={}：{}", bare_id, text);
        return std::unexpected(std::move(text));
    };
    const fs::path temp_root = fs::temp_directory_path();
    std::string pattern = (temp_root / fmt::format("sprite-{}-XXXXXX.zip", bare_id)).string();
    util::UniqueFd fd(::mkstemps(pattern.data(), 4));
    if (!fd.valid()) {
        return fail(fmt::format("建临时文件失败：{}", errno_text(errno)));
    }
    const RemoveOnExit temp_file{pattern, true};
    const fs::path zip_path = pattern;

    Transfer transfer;
    transfer.bare_id = std::string(bare_id);
    transfer.host = host;
    transfer.events = places.events;
    auto fetched = fetch_pack(places, address, fd.get(), transfer);
    if (!fetched) {
        return fail(std::move(fetched.error()));
    }
    auto entries = validate_sprite_pack(zip_path);
    if (!entries) {
        return fail(std::move(entries.error()));
    }
    spdlog::info("[sprites] 下载完成 persona={} 主机={} {} 字节 / {} 条目", bare_id, host, *fetched,
                 *entries);
    auto extracted = extract_sprite_pack(places, bare_id, pack_dir, zip_path, *fetched, transfer.total);
    if (!extracted) {
        spdlog::warn("[sprites] 解压失败 persona={}：{}", bare_id, extracted.error());
        return extracted;
    }
    spdlog::info("[sprites] 安装完成 persona={} 主机={}", bare_id, host);
    return extracted;
}

}  // namespace orvane::sprites
