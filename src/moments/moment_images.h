#pragma once
// The pictures of moments as the models see them. The files themselves are
// storage/image_files.h's; the prompt of a moment photo is gateway/photo_gen.h's.
//
// Threading: any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::moments {

// The safe bare name of the first picture of a moment's comma-joined image
// list: the first piece not blank after trimming, its last path component;
// none when that is empty, "." or ".." (later pieces are not tried).
std::optional<std::string> moment_image_names(std::string_view image_list);

// The first picture of a moment as a data URL for a model, recompressed; none
// without one, when it is not a picture or stays above 1,572,864 bytes.
std::optional<std::string> moment_image_data_url(const std::filesystem::path& data_dir,
                                                 std::string_view image_list);

}  // namespace orvane::moments
