#include "storage/image_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "storage/records/assets.h"
#include "storage/store_assets.h"
#include "util/base64.h"
#include "util/clock.h"
#include "util/image.h"
#include "util/own_files.h"
#include "util/private_files.h"
#include "util/random.h"
#include "util/textutil.h"

namespace orvane::storage {

namespace fs = std::filesystem;

namespace {

bool is_jpeg(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

enum class CreateOutcome : std::uint8_t { Written, NameTaken, Failed };

// O_EXCL: a new picture never replaces a file already there (a clashing name,
// or a link planted in the folder).
CreateOutcome create_exclusive(const fs::path& path, std::span<const std::uint8_t> bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return errno == EEXIST ? CreateOutcome::NameTaken : CreateOutcome::Failed;
    }
    std::size_t written = 0;
    bool ok = true;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ok = false;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // The umask may have narrowed the mode further; never widened.
    if (ok && ::fchmod(fd, 0600) != 0) {
        ok = false;
    }
    if (::close(fd) != 0) {
        ok = false;
    }
    if (!ok) {
        std::error_code ignored;  // a torn picture is worse than none
        fs::remove(path, ignored);
        return CreateOutcome::Failed;
    }
    return CreateOutcome::Written;
}

std::string new_image_name(std::string_view prefix, std::string_view extension) {
    const std::int64_t seconds = std::max<std::int64_t>(util::now_secs(), 0);
    const auto number = static_cast<int>(std::min(std::floor(util::random_unit() * 10000.0), 9999.0));
    return fmt::format("{}_{}_{:04}.{}", prefix, seconds, number, extension);
}

// A name is drawn afresh when taken; ten clashes in a row mean something
// else is wrong.
constexpr int kNameAttempts = 10;

}  // namespace

std::optional<std::vector<std::uint8_t>> read_regular_file(const fs::path& path, util::Links links) {
    // Far above any picture or clip that is stored.
    constexpr std::size_t kReadLimit = std::size_t{1} << 30;
    auto read = util::read_regular_file(path, kReadLimit, links);
    if (!read || !*read || (*read)->truncated) {
        if (!read) {
            spdlog::warn("[storage] 文件没读: {}", read.error());
        }
        return std::nullopt;
    }
    return std::vector<std::uint8_t>((*read)->bytes.begin(), (*read)->bytes.end());
}

std::optional<std::string> image_basename(std::string_view name) {
    const auto slash = name.find_last_of("/\\");
    std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") {
        return std::nullopt;
    }
    return std::string(last);
}

std::optional<fs::path> image_path(const fs::path& data_dir, std::string_view name) {
    if (data_dir.empty()) {
        return std::nullopt;
    }
    auto base = image_basename(name);
    if (!base) {
        return std::nullopt;
    }
    return data_dir / kImagesFolder / *base;
}

std::optional<std::vector<std::uint8_t>> read_image_file(const fs::path& data_dir, std::string_view name) {
    auto path = image_path(data_dir, name);
    if (!path) {
        return std::nullopt;
    }
    return read_regular_file(*path, util::Links::Refuse);
}

std::optional<std::string> save_image_file(const fs::path& data_dir, std::span<const std::uint8_t> bytes,
                                           std::string_view prefix) {
    if (data_dir.empty()) {
        return std::nullopt;
    }
    const fs::path folder = data_dir / kImagesFolder;
    if (auto made = util::ensure_own_folder(folder); !made) {
        spdlog::warn("[storage] 图片目录 {} 用不了: {}", folder.string(), made.error().message());
        return std::nullopt;
    }

    std::span<const std::uint8_t> stored = bytes;
    std::string_view extension = "png";
    std::optional<std::vector<std::uint8_t>> recompressed;
    if (bytes.size() > kImageKeepBytes) {
        recompressed = compress_image_for_vision(bytes);
        // Only a smaller JPEG is worth keeping instead of the original.
        if (recompressed && recompressed->size() < bytes.size() && is_jpeg(*recompressed)) {
            stored = *recompressed;
            extension = "jpg";
        }
    }
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string name = new_image_name(prefix, extension);
        switch (create_exclusive(folder / name, stored)) {
            case CreateOutcome::Written:
                return name;
            case CreateOutcome::NameTaken:
                continue;
            case CreateOutcome::Failed:
                return std::nullopt;
        }
    }
    return std::nullopt;
}

std::string asset_id_for(std::string_view source, std::int64_t source_id) {
    return fmt::format("asset_{}_{}", source, source_id);
}

std::string save_image_asset(const fs::path& data_dir, Store& store, std::string_view persona_id,
                             std::string_view file_name, std::string_view source, std::int64_t source_id,
                             std::string_view caption) {
    std::string id = asset_id_for(source, source_id);
    if (file_name.empty()) {
        return id;
    }
    Asset asset;
    asset.asset_id = id;
    asset.persona_id = std::string(persona_id);
    asset.kind = "image";
    asset.file_name = std::string(file_name);
    if (auto bytes = read_image_file(data_dir, file_name)) {
        asset.mime = std::string(util::sniff_image_mime(*bytes).value_or("image/png"));
        asset.byte_size = static_cast<std::int64_t>(bytes->size());
    }
    asset.source = std::string(source);
    asset.source_id = source_id;
    asset.caption = std::string(caption);
    asset.created_at = util::now_secs();
    if (auto stored = store.assets().upsert_asset(asset); !stored) {
        spdlog::warn("[image] 资产登记失败 {}: {}", id, stored.error().display());
    }
    return id;
}

std::string image_data_url(std::span<const std::uint8_t> bytes) {
    return fmt::format("data:{};base64,{}", util::sniff_image_mime(bytes).value_or("image/png"),
                       util::base64_encode(bytes));
}

std::optional<std::string> load_image_data_url(const fs::path& data_dir, std::string_view name) {
    auto bytes = read_image_file(data_dir, name);
    if (!bytes) {
        return std::nullopt;
    }
    return image_data_url(*bytes);
}

std::optional<std::vector<std::uint8_t>> compress_image_for_vision(std::span<const std::uint8_t> bytes) {
    // The decoders read the size from the header before any pixel; a picture
    // refused there (unrecognised, malformed, beyond the limits) gives none.
    auto decoded = util::decode_image(bytes);
    if (!decoded) {
        return std::nullopt;
    }
    const std::uint32_t old_width = decoded->width;
    const std::uint32_t old_height = decoded->height;
    if (bytes.size() <= kImageKeepBytes && std::max(old_width, old_height) <= kVisionMaxSide) {
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }
    util::Image image = std::move(*decoded);
    if (std::max(old_width, old_height) > kVisionMaxSide) {
        const util::ImageSize target = util::fit_within({old_width, old_height}, kVisionMaxSide);
        auto resized = util::resize_lanczos3(image, target.width, target.height);
        if (!resized) {
            return std::nullopt;
        }
        image = std::move(*resized);
    }
    std::optional<std::vector<std::uint8_t>> encoded;
    if (is_jpeg(bytes)) {
        if (auto jpeg = util::encode_jpeg(image, 82)) {
            encoded = std::move(*jpeg);
        }
    } else {
        auto png = util::encode_png(image);
        if (png && png->size() <= kImageKeepBytes) {
            encoded = std::move(*png);
        } else if (auto jpeg = util::encode_jpeg(image, 82)) {
            encoded = std::move(*jpeg);
        }
    }
    if (!encoded) {
        return std::nullopt;
    }
    if (encoded->size() > kVisionMaxBytes) {
        spdlog::warn("[image] 压缩后仍有 {} bytes，降级为文字叙述", encoded->size());
        return std::nullopt;
    }
    spdlog::debug("[image] 压缩 for vision: {}x{} → {}x{} | {} → {} bytes ({:.0f}%)", old_width, old_height,
                  image.width, image.height, bytes.size(), encoded->size(),
                  100.0 * static_cast<double>(encoded->size()) / static_cast<double>(bytes.size()));
    return encoded;
}

std::optional<std::vector<std::uint8_t>> load_persona_portrait(const std::optional<fs::path>& resource_dir,
                                                               std::string_view persona_id) {
    constexpr std::string_view kHumanPrefix = "human_";
    std::string_view bare = persona_id;
    if (bare.size() > 5 && bare.starts_with(kHumanPrefix)) {
        bare.remove_prefix(kHumanPrefix.size());
    }
    // The id names a file: it must not leave the folder.
    auto base = image_basename(bare);
    if (!base || *base != bare) {
        return std::nullopt;
    }
    const std::string file = *base + ".png";
    std::vector<fs::path> candidates;
    if (resource_dir) {
        candidates.push_back(*resource_dir / "docs" / "images" / "personas" / file);
        candidates.push_back(*resource_dir / file);
    }
    for (const fs::path& candidate : candidates) {
        if (auto bytes = read_regular_file(candidate)) {
            return bytes;
        }
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> load_asset_image(const fs::path& data_dir, Store& store,
                                                          std::string_view asset_id) {
    auto asset = store.assets().get_asset(asset_id);
    if (!asset || !*asset) {
        return std::nullopt;
    }
    auto bytes = read_image_file(data_dir, (*asset)->file_name);
    if (!bytes || !util::sniff_image_mime(*bytes)) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<std::string> model_image_data_url(const std::filesystem::path& data_dir,
                                                std::string_view name) {
    auto bytes = read_image_file(data_dir, name);
    if (!bytes || !util::sniff_image_mime(*bytes)) {
        return std::nullopt;
    }
    if (auto smaller = compress_image_for_vision(*bytes)) {
        *bytes = std::move(*smaller);
    }
    if (bytes->size() > kMomentImageMaxBytes) {
        spdlog::warn("[moment-image] 配图 {} 压缩后仍 {} bytes > {}，降级为纯文字", name, bytes->size(),
                     kMomentImageMaxBytes);
        return std::nullopt;
    }
    return image_data_url(*bytes);
}

}  // namespace orvane::storage
