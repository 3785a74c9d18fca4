#include "moments/moment_images.h"

#include <cmath>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "gateway/weather.h"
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

std::string moment_photo_prompt(std::string_view scene, std::string_view city,
                                const std::optional<gateway::WeatherNow>& weather) {
    std::string prompt = fmt::format(
        "第1张参考图是这个人本人，生成照片里的人脸、发型、长相必须和参考图完全一致，是同一个真人，无文字无水"
        "印"
        "。这是一张要发朋友圈的分享照：{}，人物出镜",
        scene);
    if (weather) {
        prompt += fmt::format(
            "。当前{}{}℃、{}，人物穿搭和场景要符合这个真实天气（别出现和天气明显矛盾的画面）", city,
            static_cast<long long>(std::llround(weather->temperature)), weather->description);
    }
    return prompt;
}

std::string moment_photo_prompt(std::string_view scene, std::string_view city) {
    return moment_photo_prompt(scene, city, gateway::fetch_weather(city));
}

}  // namespace orvane::moments
