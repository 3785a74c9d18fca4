#include "moments/moment_images.h"

#include <gtest/gtest.h>

#include <fstream>

#include "gateway/photo_gen.h"
#include "storage/image_files.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"
#include "util/image.h"

namespace orvane::moments {
namespace {

namespace fs = std::filesystem;

TEST(MomentImageNames, TakesTheBaseNameOfTheFirstPieceThatIsNotBlank) {
    const struct {
        std::string_view list;
        std::optional<std::string> name;
    } cases[] = {
        {" , a/b/photo.png,other.png", "photo.png"},
        {"one.png", "one.png"},
        {"  two.png  ,x.png", "two.png"},
        {"dir/,other.png", std::nullopt},
        {"..,other.png", std::nullopt},
        {"", std::nullopt},
        {" , ,", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(moment_image_names(c.list), c.name) << c.list;
    }
}

TEST(MomentImageDataUrl, GivesTheFirstPictureAndNothingForWhatIsNoPicture) {
    test::TempDir dir{"orvane-moment-images"};
    fs::create_directories(dir.path() / "images");
    util::Image image{4, 2, false, std::vector<std::uint8_t>(4 * 2 * 4, 200)};
    const auto png = *util::encode_png(image);
    std::ofstream(dir.path() / "images" / "m_1.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    std::ofstream(dir.path() / "images" / "m_2.png") << "not a picture";

    EXPECT_EQ(moment_image_data_url(dir.path(), "m_1.png,m_2.png"), storage::image_data_url(png));
    EXPECT_EQ(moment_image_data_url(dir.path(), "m_2.png,m_1.png"), std::nullopt);
    EXPECT_EQ(moment_image_data_url(dir.path(), "missing.png"), std::nullopt);
    EXPECT_EQ(moment_image_data_url(dir.path(), ""), std::nullopt);
}

TEST(MomentPhotoPrompt, AddsTheWeatherOnlyWhenItIsKnown) {
    const std::string lead =
        "第1张参考图是这个人本人，生成照片里的人脸、发型、长相必须和参考图完全一致，是同一个真人，无文字无水"
        "印"
        "。这是一张要发朋友圈的分享照：在江边散步，人物出镜";
    EXPECT_EQ(gateway::moment_photo_prompt("在江边散步", "杭州", std::nullopt), lead);
    gateway::WeatherNow weather{"杭州", "小雨", 23.6, 61};
    EXPECT_EQ(gateway::moment_photo_prompt("在江边散步", "杭州", weather),
              lead + "。当前杭州24℃、小雨，人物穿搭和场景要符合这个真实天气（别出现和天气明显矛盾的画面）");
    weather.temperature = -0.4;
    EXPECT_TRUE(gateway::moment_photo_prompt("x", "杭州", weather).find("当前杭州0℃") != std::string::npos);
}

}  // namespace
}  // namespace orvane::moments
