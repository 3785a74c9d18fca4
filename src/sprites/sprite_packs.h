#pragma once
// Her animation packs on disk: the "sprites" folder of the application data
// directory, one unpacked folder per persona (named by her bare id), filled
// from the zip among the program's resources or else downloaded from the
// pack host, always through a checked, atomic unpacking.
//
// Every failure is one text, which the commands hand to the page as their
// rejection. Threading: no shared state but the record of sprites folders
// already swept (behind its own mutex); calls for the same persona may
// overlap, each with its own temporary file and folder. `download_sprite_pack`
// blocks (network, disk): run it off the main thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_sink.h"
#include "util/result.h"

namespace orvane::sprites {

template <class T>
using PackResult = util::Result<T, std::string>;

// Unpacking stops past these: a pack is a few megabytes of frames.
inline constexpr std::uint64_t kMaxUnpackedBytes = 200ULL * 1024 * 1024;
inline constexpr std::size_t kMaxEntries = 20'000;
// Frames hardly compress, so the zip is bounded as its content is.
inline constexpr std::uint64_t kMaxDownloadBytes = kMaxUnpackedBytes;

// Where a pack may come from and where progress goes.
struct PackPlaces {
    std::filesystem::path data_dir;                     // empty: could not be resolved
    std::optional<std::filesystem::path> resource_dir;  // holds sprites/<id>.zip when packed
    std::string base_url;                               // SPRITE_PACK_BASE_URL
    platform::EventSink* events = nullptr;              // may be null
    // The whole request's limit; production keeps 600 s.
    long timeout_seconds = 600;
    // A download stops past this many bytes, so an endless body cannot fill the disk.
    std::uint64_t max_download_bytes = kMaxDownloadBytes;
};

// SPRITE_PACK_BASE_URL from the environment when set, else the build's.
std::string sprite_pack_base_url();

// The refusal of a `persona` argument that cannot name one folder and one
// file (empty, "/", "\", "." or ".."); none when it can.
std::optional<std::string> persona_refusal(std::string_view bare_id);

// The sprites folder, created 0700 when missing. The first resolution of a
// folder in this process also removes stale unpacking folders ("sprite-x-*")
// that a stopped process left behind.
PackResult<std::filesystem::path> sprites_dir(const std::filesystem::path& data_dir);

// True when the persona's pack folder holds a file ending in ".webp".
PackResult<bool> sprite_pack_installed(const std::filesystem::path& data_dir, std::string_view bare_id);

// Makes sure the pack is unpacked and answers its folder.
PackResult<std::string> download_sprite_pack(const PackPlaces& places, std::string_view bare_id);

// The number of entries of a readable, non-empty zip.
PackResult<std::size_t> validate_sprite_pack(const std::filesystem::path& zip_path);

// Unpacks into a temporary folder beside the pack, then swaps it in; the old
// pack stays in place until the new one is complete.
PackResult<std::string> extract_sprite_pack(const PackPlaces& places, std::string_view bare_id,
                                            const std::filesystem::path& pack_dir,
                                            const std::filesystem::path& zip_path, std::uint64_t downloaded,
                                            std::uint64_t total);

// Unpacks every entry under temp_dir/<bare id>, with each name checked; answers
// that folder.
PackResult<std::filesystem::path> extract_sprite_pack_task(const std::filesystem::path& zip_path,
                                                           std::string_view bare_id,
                                                           const std::filesystem::path& temp_dir);

PackResult<void> copy_dir_all(const std::filesystem::path& from, const std::filesystem::path& to);
std::vector<std::filesystem::path> list_files_recursive(const std::filesystem::path& folder);

// The text after the first "//" up to the next "/"; "?" without "//".
std::string url_host(std::string_view address);

// A zip entry's name as a relative path below the pack folder (the top
// folder named after the persona dropped); none when it is unsafe.
std::optional<std::filesystem::path> entry_relative_path(std::string_view name, std::string_view bare_id);

}  // namespace orvane::sprites
