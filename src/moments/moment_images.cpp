#include "moments/moment_images.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "storage/image_files.h"
#include "util/image.h"
#include "util/textutil.h"

namespace orvane::moments {

std::optional<std::string> moment_image_names(std::string_view image_list) {
    std::size_t start = 0;
    while (start <= image_list.size()) {
        const std::size_t comma = image_list.find(',', start);
        const std::size_t end = comma == std::string_view::npos ? image_list.size() : comma;
        const std::string_view piece = util::trim_white_space(image_list.substr(start, end - start));
        if (!piece.empty()) {
            return storage::image_basename(piece);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    return std::nullopt;
}

std::optional<std::string> moment_image_data_url(const std::filesystem::path& data_dir,
                                                 std::string_view image_list) {
    auto name = moment_image_names(image_list);
    if (!name) {
        return std::nullopt;
    }
    return storage::model_image_data_url(data_dir, *name);
}

}  // namespace orvane::moments
