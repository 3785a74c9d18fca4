#pragma once
// Picture files: the "images" folder of the data directory (0700, files 0600),
// where every picture the program keeps is a file that records name by its
// bare name, and the assets rows that register them. Also the data URLs the
// pages and the models get, the downsizing for the models, and the persona's
// reference portrait among the resources.
//
// These live beside the Store rather than with the moments feed that owns the
// folder because the model tools, a lower layer than moments, store and read
// pictures too.
//
// Nothing here raises an error: a picture that cannot be produced is none,
// and callers go on without it. An empty data_dir stands for a data
// directory that could not be resolved.
//
// Threading: free functions, any thread. The only shared state is the random
// source of new names (atomic) and the Store's own lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/store.h"
#include "util/regular_file.h"

namespace orvane::storage {

inline constexpr std::string_view kImagesFolder = "images";
// Pictures up to this many bytes are stored and shown to a model as they are.
inline constexpr std::size_t kImageKeepBytes = 1'200'000;
inline constexpr std::size_t kVisionMaxBytes = 1'500'000;
inline constexpr std::uint32_t kVisionMaxSide = 1568;
// The largest picture a moment shows a model.
inline constexpr std::size_t kMomentImageMaxBytes = 1'572'864;

// The one check every stored name passes before it reaches the folder: its
// last component after "/" or "\", none when that is empty, "." or "..".
std::optional<std::string> image_basename(std::string_view name);

// data_dir/images/<basename of name>; none for an unresolved data directory
// or a name without a usable basename.
std::optional<std::filesystem::path> image_path(const std::filesystem::path& data_dir, std::string_view name);

// The whole content of a regular file, never waiting on a FIFO; none
// otherwise. Links are followed only for `Links::Follow` (the resources);
// the pictures and clips in the data folder are read with `Links::Refuse`.
std::optional<std::vector<std::uint8_t>> read_regular_file(const std::filesystem::path& path,
                                                           util::Links links = util::Links::Follow);

// The bytes of a stored picture by name; none when unreadable.
std::optional<std::vector<std::uint8_t>> read_image_file(const std::filesystem::path& data_dir,
                                                         std::string_view name);

// Stores the bytes as a new file "{prefix}_{seconds}_{NNNN}.png" (".jpg" when
// a large picture was recompressed into a smaller JPEG) and gives its bare
// name. A new file never replaces an existing one: the name is drawn again
// when it is taken. None when the folder or the file cannot be written.
std::optional<std::string> save_image_file(const std::filesystem::path& data_dir,
                                           std::span<const std::uint8_t> bytes, std::string_view prefix);

// "asset_{source}_{source_id}".
std::string asset_id_for(std::string_view source, std::int64_t source_id);

// Registers a stored file under asset_id_for(source, source_id) and gives the
// id; with an empty file name it only gives the id. A repeated id keeps its
// first source and created_at. A failed write is logged, never raised.
std::string save_image_asset(const std::filesystem::path& data_dir, Store& store, std::string_view persona_id,
                             std::string_view file_name, std::string_view source, std::int64_t source_id,
                             std::string_view caption);

// "data:{type};base64,{bytes}", the type util::sniff_image_mime's, "image/png"
// when it recognises none.
std::string image_data_url(std::span<const std::uint8_t> bytes);

// A stored picture as a data URL; none when unreadable.
std::optional<std::string> load_image_data_url(const std::filesystem::path& data_dir, std::string_view name);

// A stored picture for a model: recompressed when large, none when it is no
// recognised picture or stays above kMomentImageMaxBytes (logged).
std::optional<std::string> model_image_data_url(const std::filesystem::path& data_dir, std::string_view name);

// A copy small enough for a model: at most 1568 pixels on the longer side and
// 1,500,000 bytes; the input itself when it is already within 1,200,000 bytes
// and 1568 pixels. None when it does not decode or stays too large.
std::optional<std::vector<std::uint8_t>> compress_image_for_vision(std::span<const std::uint8_t> bytes);

// The persona's reference portrait: "{bare id}.png" (a leading "human_"
// removed) in <resources>/docs/images/personas, then in <resources> itself
// (a build-tree run's resources are what the build drew).
std::optional<std::vector<std::uint8_t>> load_persona_portrait(
    const std::optional<std::filesystem::path>& resource_dir, std::string_view persona_id);

// The picture of a stored asset, only when its bytes are a recognised picture.
std::optional<std::vector<std::uint8_t>> load_asset_image(const std::filesystem::path& data_dir, Store& store,
                                                          std::string_view asset_id);

}  // namespace orvane::storage
