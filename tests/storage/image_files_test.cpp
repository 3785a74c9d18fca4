#include "storage/image_files.h"
#include "storage/records/assets.h"
#include "storage/store_assets.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "support/temp_store.h"
#include "util/clock.h"
#include "util/image.h"
#include "util/random.h"
#include "util/textutil.h"

using namespace std::string_view_literals;

namespace orvane::storage {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// A picture whose colours vary by `noise` around a gradient: noise keeps the
// PNG from compressing, the gradient keeps a JPEG small.
util::Image noisy_image(std::uint32_t w, std::uint32_t h, int noise) {
    util::Image image;
    image.width = w;
    image.height = h;
    image.rgba.resize(std::size_t{w} * h * 4);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
        const std::size_t pixel = i / 4;
        for (int c = 0; c < 3; ++c) {
            state = state * 1664525u + 1013904223u;
            const int base = static_cast<int>((pixel % w) * 200 / w) + 20;
            const int jitter = noise == 0 ? 0 : static_cast<int>((state >> 24) % (2 * noise + 1)) - noise;
            image.rgba[i + c] = static_cast<std::uint8_t>(std::clamp(base + jitter, 0, 255));
        }
        image.rgba[i + 3] = 255;
    }
    return image;
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

class ImageFilesTest : public ::testing::Test {
protected:
    fs::path images() const { return data_dir / "images"; }

    test::TempStore temp;
    fs::path data_dir = temp.home().data_dir();
    util::ScopedNow now{1'800'000'000};
};

TEST_F(ImageFilesTest, ANewPictureIsNamedByPrefixSecondsAndFourDigitsAndIsPrivate) {
    util::ScopedRandom random([] { return 0.01234; });
    const Bytes jpeg = *util::encode_jpeg(noisy_image(8, 8, 0), 90);

    auto name = save_image_file(data_dir, jpeg, "c");

    // Small bytes are kept as they are, under ".png" whatever they are.
    ASSERT_EQ(name, "c_1800000000_0123.png");
    EXPECT_EQ(mode_of(images()), 0700u);
    EXPECT_EQ(mode_of(images() / *name), 0600u);
    EXPECT_EQ(read_image_file(data_dir, *name), jpeg);
    EXPECT_TRUE(load_image_data_url(data_dir, *name)->starts_with("data:image/jpeg;base64,"));
}

TEST_F(ImageFilesTest, ANewPictureNeverReplacesAFileOfTheSameName) {
    std::vector<double> draws = {0.5, 0.5, 0.7};
    std::size_t next = 0;
    util::ScopedRandom random([&] { return draws[std::min(next++, draws.size() - 1)]; });
    fs::create_directories(images());
    std::ofstream(images() / "c_1800000000_5000.png") << "keep me";

    auto name = save_image_file(data_dir, bytes_of("new"), "c");

    ASSERT_EQ(name, "c_1800000000_7000.png");
    std::ifstream kept(images() / "c_1800000000_5000.png");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
}

TEST_F(ImageFilesTest, NoDataDirectoryOrAnUnwritableFolderGivesNoName) {
    EXPECT_EQ(save_image_file({}, bytes_of("x"), "c"), std::nullopt);
    std::ofstream(data_dir / "images") << "a file where the folder belongs";
    EXPECT_EQ(save_image_file(data_dir, bytes_of("x"), "c"), std::nullopt);
}

TEST_F(ImageFilesTest, AVisionCopyOfALargePictureFitsWithin1568Pixels) {
    const Bytes png = *util::encode_png(noisy_image(4000, 3000, 0));
    auto smaller = compress_image_for_vision(png);
    ASSERT_TRUE(smaller);
    auto decoded = util::decode_image(*smaller);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 1568u);
    EXPECT_EQ(decoded->height, 1176u);

    // Small in bytes and pixels: the bytes themselves; not a picture: none.
    const Bytes small = *util::encode_png(noisy_image(100, 50, 4));
    EXPECT_EQ(compress_image_for_vision(small), small);
    EXPECT_EQ(compress_image_for_vision(bytes_of("not a picture")), std::nullopt);
}

TEST_F(ImageFilesTest, ALargePngIsStoredAsJpegOnlyWhenItsRecompressionIsAJpeg) {
    // Noise that no PNG squeezes under 1,200,000 bytes: recompressed to JPEG.
    const Bytes heavy = *util::encode_png(noisy_image(1600, 1200, 12));
    ASSERT_GT(heavy.size(), kImageKeepBytes);
    auto heavy_copy = compress_image_for_vision(heavy);
    ASSERT_TRUE(heavy_copy);
    EXPECT_EQ(util::sniff_image_mime(*heavy_copy), "image/jpeg");
    auto heavy_name = save_image_file(data_dir, heavy, "m");
    ASSERT_TRUE(heavy_name);
    EXPECT_TRUE(heavy_name->ends_with(".jpg")) << *heavy_name;
    EXPECT_EQ(read_image_file(data_dir, *heavy_name), heavy_copy);

    // Large in bytes only (a smooth picture with trailing padding): its
    // re-encoding is a small PNG, so the input is stored unchanged.
    Bytes padded = *util::encode_png(noisy_image(400, 300, 0));
    padded.resize(kImageKeepBytes + 1000, 0);
    auto padded_copy = compress_image_for_vision(padded);
    ASSERT_TRUE(padded_copy);
    EXPECT_EQ(util::sniff_image_mime(*padded_copy), "image/png");
    auto padded_name = save_image_file(data_dir, padded, "m");
    ASSERT_TRUE(padded_name);
    EXPECT_TRUE(padded_name->ends_with(".png"));
    EXPECT_EQ(read_image_file(data_dir, *padded_name), padded);
}

TEST_F(ImageFilesTest, ADataUrlNamesTheSniffedTypeAndFallsBackToPng) {
    const struct {
        std::string_view bytes;
        std::string_view url;
    } cases[] = {
        {"\xFF\xD8\xFF"sv, "data:image/jpeg;base64,/9j/"},
        {"RIFF\x04\0\0\0WEB"sv, "data:image/png;base64,UklGRgQAAABXRUI="},
        {"GIF89a"sv, "data:image/gif;base64,R0lGODlh"},
        {""sv, "data:image/png;base64,"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(image_data_url(bytes_of(c.bytes)), c.url);
    }
}

TEST_F(ImageFilesTest, StoredNamesAreReadOnlyByTheirBaseName) {
    fs::create_directories(images());
    std::ofstream(images() / "photo.png") << "\x89PNG";
    const struct {
        std::string_view name;
        std::optional<std::string> base;
    } cases[] = {
        {"photo.png", "photo.png"},
        {"a/b/photo.png", "photo.png"},
        {"..\\photo.png", "photo.png"},
        {"../memory.db", "memory.db"},
        {"dir/", std::nullopt},
        {"..", std::nullopt},
        {".", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(image_basename(c.name), c.base) << c.name;
    }
    EXPECT_TRUE(read_image_file(data_dir, "../images/photo.png"));
    // The database beside the folder is never reached through a stored name.
    EXPECT_EQ(read_image_file(data_dir, "../memory.db"), std::nullopt);
    EXPECT_EQ(read_image_file(data_dir, ".."), std::nullopt);
}

TEST_F(ImageFilesTest, AnAssetKeepsItsFirstSourceAndCreationTime) {
    fs::create_directories(images());
    std::ofstream(images() / "pa_1.png") << "\xFF\xD8\xFFjpeg";
    std::ofstream(images() / "pa_2.png") << "\x89PNG and more";
    Store& store = temp.store();

    EXPECT_EQ(save_image_asset(data_dir, store, "dazi_a", "pa_1.png", "avatar", 0, "当前头像"),
              "asset_avatar_0");
    now.set(1'800'000'500);
    EXPECT_EQ(save_image_asset(data_dir, store, "dazi_b", "pa_2.png", "avatar", 0, "新的"), "asset_avatar_0");

    auto asset = store.assets().get_asset("asset_avatar_0");
    ASSERT_TRUE(asset && *asset);
    EXPECT_EQ(**asset, (Asset{"asset_avatar_0", "dazi_b", "image", "pa_2.png", "image/png", 13, "avatar", 0,
                              "新的", 1'800'000'000}));

    // An unreadable file registers with no type and no size; no name, no row.
    save_image_asset(data_dir, store, "dazi_a", "gone.png", "msg", 7, "");
    EXPECT_EQ((*store.assets().get_asset("asset_msg_7"))->mime, "");
    EXPECT_EQ((*store.assets().get_asset("asset_msg_7"))->byte_size, 0);
    EXPECT_EQ(save_image_asset(data_dir, store, "dazi_a", "", "msg", 8, ""), "asset_msg_8");
    EXPECT_EQ(*store.assets().get_asset("asset_msg_8"), std::nullopt);
}

TEST_F(ImageFilesTest, AnAssetsPictureIsGivenOnlyWhenItIsAPicture) {
    fs::create_directories(images());
    std::ofstream(images() / "real.png") << "\x89PNG";
    std::ofstream(images() / "fake.png") << "text";
    Store& store = temp.store();
    save_image_asset(data_dir, store, "p", "real.png", "msg", 1, "");
    save_image_asset(data_dir, store, "p", "fake.png", "msg", 2, "");

    EXPECT_EQ(load_asset_image(data_dir, store, "asset_msg_1"), bytes_of("\x89PNG"));
    EXPECT_EQ(load_asset_image(data_dir, store, "msg_1"), bytes_of("\x89PNG"));
    EXPECT_EQ(load_asset_image(data_dir, store, "asset_msg_2"), std::nullopt);
    EXPECT_EQ(load_asset_image(data_dir, store, "asset_msg_3"), std::nullopt);
}

TEST_F(ImageFilesTest, APortraitIsFoundByItsBareIdInTheResources) {
    const fs::path resources = temp.home().root() / "resources";
    fs::create_directories(resources / "docs" / "images" / "personas");
    std::ofstream(resources / "docs" / "images" / "personas" / "anran.png") << "portrait";
    std::ofstream(resources / "dazi_x.png") << "root";

    EXPECT_EQ(load_persona_portrait(resources, "human_anran"), bytes_of("portrait"));
    EXPECT_EQ(load_persona_portrait(resources, "anran"), bytes_of("portrait"));
    // An id without the prefix is used whole; the resource root is the second place.
    EXPECT_EQ(load_persona_portrait(resources, "dazi_x"), bytes_of("root"));
    EXPECT_EQ(load_persona_portrait(resources, "human_x/../anran"), std::nullopt);
    EXPECT_EQ(load_persona_portrait(std::nullopt, "human_nobody"), std::nullopt);
}

}  // namespace
}  // namespace orvane::storage
