#include "platform/linux/gtk/page_server.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "platform/linux/gtk/page_assets.h"
#include "util/image.h"

namespace orvane::platform::linux_gtk {
namespace {

namespace fs = std::filesystem;

std::string header(const PageResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers) {
        if (key == name) {
            return value;
        }
    }
    return {};
}

TEST(PageServer, ServesTheAssetsWithTheirTypesThePolicyAndTheFallbackChain) {
    auto index = serve_page("/index.html", "/nonexistent");
    ASSERT_EQ(index.status, 200);
    EXPECT_EQ(index.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(header(index, "Content-Security-Policy"), kContentSecurityPolicy);
    EXPECT_NE(index.body.find("<title>Orvane</title>"), std::string::npos);

    auto chat = serve_page("/chat.html", "/x");
    // Every script and style sheet the page shells name is in the table, with a module-capable type.
    for (std::string_view path : page_asset_paths()) {
        if (path.starts_with("/assets/") && path.ends_with(".js")) {
            EXPECT_EQ(serve_page(path, "/x").content_type, "text/javascript; charset=utf-8") << path;
            bool named =
                index.body.find(path) != std::string::npos || chat.body.find(path) != std::string::npos;
            EXPECT_TRUE(named) << path << " is named by no page";
        }
        if (path.ends_with(".css")) {
            EXPECT_EQ(serve_page(path, "/x").content_type, "text/css; charset=utf-8") << path;
        }
    }

    EXPECT_NE(serve_page("/chat", "/x").body.find("<title>聊天</title>"), std::string::npos);  // + ".html"
    // The sticker list is the native side's, in its order.
    auto stickers = serve_page("/stickers/manifest.json", "/x");
    EXPECT_EQ(stickers.content_type, "application/json");
    auto list = nlohmann::json::parse(stickers.body, nullptr, false);
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), 20u);
    EXPECT_EQ(list.front().dump(), R"({"desc":"挥手打招呼","file":"wave.gif","id":"wave","mood":"问候"})");
    EXPECT_EQ(list.back()["id"], "kissme");
    for (const auto& sticker : list) {
        EXPECT_EQ(serve_page("/stickers/" + sticker["file"].get<std::string>(), "/x").body.size() > 100, true)
            << sticker["file"];
    }
    for (std::string_view missing : {"/", "/nope.png", "/stickers/nope.gif"}) {
        auto answer = serve_page(missing, "/x");
        EXPECT_EQ(answer.status, 200) << missing;
        EXPECT_EQ(answer.body, index.body) << missing;  // the companion page's shell
    }
    EXPECT_EQ(page_path_of("orvane://app/index.html#/memory-recovery?msg=a"), "/index.html");
    EXPECT_EQ(page_path_of("orvane://app/chat.html?x=1"), "/chat.html");
    EXPECT_EQ(page_path_of("orvane://app"), "/");
}

// The largest assets (the hand-writing font, the music) give their pages back
// once served; what is served, then and later, must still be their bytes.
TEST(PageServer, LargeAssetsStayWholeWhenServedAgain) {
    std::string_view largest;
    std::string largest_path;
    for (std::string_view path : page_asset_paths()) {
        if (auto data = page_asset(path); data && data->size() > largest.size()) {
            largest = *data;
            largest_path = std::string(path);
        }
    }
    ASSERT_GT(largest.size(), 1024u * 1024u) << "no asset large enough to be let go";
    const std::string before(largest);
    for (int round = 0; round < 2; ++round) {
        auto served = serve_page(largest_path, "/nonexistent");
        ASSERT_EQ(served.status, 200);
        EXPECT_TRUE(served.body == before) << largest_path << " round " << round;
    }
    EXPECT_TRUE(*page_asset(largest_path) == before);
}

TEST(PageServer, SpriteFramesComeOnlyFromInsideTheSpritesFolder) {
    char pattern[] = "/tmp/orvane-sprites-XXXXXX";
    fs::path root = mkdtemp(pattern);
    fs::path sprites = root / "sprites";
    fs::create_directories(sprites / "xiaoman" / "idle");
    fs::create_directories(root / "other");
    std::ofstream(sprites / "xiaoman" / "idle" / "frame_0001.webp") << "frame";
    std::ofstream(root / "memory.db") << "secret";
    std::ofstream(root / "other" / "x.webp") << "secret";
    fs::create_symlink(root / "memory.db", sprites / "link.webp");
    fs::create_symlink(root / "other", sprites / "dir");

    auto frame = serve_page("/sprites/xiaoman/idle/frame_0001.webp", sprites);
    EXPECT_EQ(frame.status, 200);
    EXPECT_EQ(frame.content_type, "image/webp");
    EXPECT_EQ(frame.body, "frame");
    EXPECT_EQ(header(frame, "Content-Security-Policy"), kContentSecurityPolicy);
    EXPECT_EQ(serve_page("/sprites/xiaoman/idle/frame_%30001.webp", sprites).body,
              "frame");  // plain escapes decode

    struct Case {
        const char* path;
        int status;
    };
    const Case refused[] = {
        {"/sprites/../memory.db", 403},
        {"/sprites/%2e%2e/memory.db", 403},
        {"/sprites/%2E%2E%2Fmemory.db", 403},
        {"/sprites/xiaoman/%2e%2e/%2e%2e/memory.db", 403},
        {"/sprites/link.webp", 403},
        {"/sprites/dir/x.webp", 403},
        {"/sprites/%2Fetc%2Fpasswd", 403},
        {"/sprites/a%00b", 403},
        {"/sprites/%zz", 403},
        {"/sprites/xiaoman/idle", 404},
        {"/sprites/missing.webp", 404},
    };
    for (const auto& c : refused) {
        auto answer = serve_page(c.path, sprites);
        EXPECT_EQ(answer.status, c.status) << c.path;
        EXPECT_EQ(answer.body.find("secret"), std::string::npos) << c.path;
    }
    EXPECT_EQ(serve_page("/sprites/x.webp", root / "absent").status, 404);
    fs::remove_all(root);
}

TEST(PageServer, StoredPicturesComeFromTheImagesFolderTypedByTheirContent) {
    char pattern[] = "/tmp/orvane-images-XXXXXX";
    fs::path root = mkdtemp(pattern);
    fs::path images = root / "images";
    fs::create_directories(images);
    std::ofstream(images / "u_1.png") << "\xFF\xD8\xFF\xE0jpeg";  // a JPEG kept under a ".png" name
    std::ofstream(images / "note.png") << "not a picture";
    std::ofstream(root / "memory.db") << "secret";
    fs::create_symlink(root / "memory.db", images / "link.png");

    auto picture = serve_page("/images/u_1.png", root / "sprites", images);
    EXPECT_EQ(picture.status, 200);
    EXPECT_EQ(picture.content_type, "image/jpeg");
    EXPECT_EQ(picture.body, "\xFF\xD8\xFF\xE0jpeg");
    EXPECT_EQ(header(picture, "X-Content-Type-Options"), "nosniff");
    struct Case {
        const char* path;
        int status;
    };
    const Case refused[] = {
        {"/images/../memory.db", 403},
        {"/images/%2e%2e/memory.db", 403},
        {"/images/link.png", 403},
        {"/images/note.png", 404},
        {"/images/missing.png", 404},
        {"/thumbs/../memory.db", 403},
        {"/thumbs/%2e%2e/memory.db", 403},
        {"/thumbs/link.png", 403},
        {"/thumbs/note.png", 404},
        {"/fitted/640x480/../memory.db", 403},
        {"/fitted/640x480/link.png", 403},
        {"/fitted/640x480/note.png", 404},
        // A box that is not two sides of 1 to the largest a picture may have.
        {"/fitted/0x480/u_1.png", 404},
        {"/fitted/640x/u_1.png", 404},
        {"/fitted/640/u_1.png", 404},
        {"/fitted/-1x480/u_1.png", 404},
        {"/fitted/640x480x2/u_1.png", 404},
        {"/fitted/99999x480/u_1.png", 404},
        {"/fitted/640x480", 404},
    };
    for (const auto& c : refused) {
        auto answer = serve_page(c.path, root / "sprites", images);
        EXPECT_EQ(answer.status, c.status) << c.path;
        EXPECT_EQ(answer.body.find("secret"), std::string::npos) << c.path;
    }
    EXPECT_EQ(serve_page("/fitted/640x480/u_1.png", root / "sprites", images).body, "\xFF\xD8\xFF\xE0jpeg")
        << "an undecodable picture is served as it is";
    EXPECT_EQ(serve_page("/images/u_1.png", root / "sprites").status, 404);  // no folder given
    fs::remove_all(root);
}

util::Image filled(std::uint32_t width, std::uint32_t height, bool alpha) {
    util::Image image{width, height, alpha, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
        image.rgba[i] = static_cast<std::uint8_t>(i / 4 % width);
        image.rgba[i + 1] = 90;
        image.rgba[i + 2] = 200;
        image.rgba[i + 3] = alpha ? 128 : 255;
    }
    return image;
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(PageServer, ThumbnailsNarrowWidePicturesAndLeaveTheRestAsTheyAre) {
    char pattern[] = "/tmp/orvane-thumbs-XXXXXX";
    fs::path images = mkdtemp(pattern);
    write_bytes(images / "wide.png", *util::encode_jpeg(filled(1000, 500, false), 90));  // JPEG under ".png"
    write_bytes(images / "clear.png", *util::encode_png(filled(900, 300, true)));
    write_bytes(images / "tall.jpg", *util::encode_jpeg(filled(500, 6000, false), 90));
    write_bytes(images / "small.png", *util::encode_png(filled(120, 80, false)));
    auto exported =
        filled(840, 420, false);  // an alpha channel without a transparent pixel, as a canvas gives
    exported.has_alpha = true;
    write_bytes(images / "canvas.png", *util::encode_png(exported));
    struct Case {
        const char* name;
        const char* type;
        std::uint32_t width, height;
        bool alpha;
    };
    const Case cases[] = {
        {"wide.png", "image/jpeg", 420, 210, false},   {"clear.png", "image/png", 420, 140, true},
        {"tall.jpg", "image/jpeg", 171, 2048, false},  {"small.png", "image/png", 120, 80, false},
        {"canvas.png", "image/jpeg", 420, 210, false},
    };
    for (const auto& c : cases) {
        for (int round = 0; round < 2; ++round) {  // the second from the cache
            auto thumb = serve_page(std::string("/thumbs/") + c.name, "/x", images);
            ASSERT_EQ(thumb.status, 200) << c.name;
            EXPECT_EQ(thumb.content_type, c.type) << c.name;
            EXPECT_EQ(header(thumb, "X-Content-Type-Options"), "nosniff");
            auto decoded = util::decode_image(
                {reinterpret_cast<const std::uint8_t*>(thumb.body.data()), thumb.body.size()});
            ASSERT_TRUE(decoded) << c.name;
            EXPECT_EQ(decoded->width, c.width) << c.name;
            EXPECT_EQ(decoded->height, c.height) << c.name;
            EXPECT_EQ(decoded->has_alpha, c.alpha) << c.name;
        }
        // The viewer's address keeps the original.
        auto full = serve_page(std::string("/images/") + c.name, "/x", images);
        std::ifstream in(images / c.name, std::ios::binary);
        EXPECT_EQ(full.body, std::string(std::istreambuf_iterator<char>(in), {})) << c.name;
    }
    // The viewer's box: within both sides, whichever binds, never enlarged;
    // each box is its own entry of the cache.
    const struct {
        const char* path;
        std::uint32_t width, height;
    } fitted[] = {
        {"/fitted/640x512/wide.png", 640, 320},    {"/fitted/1280x256/wide.png", 512, 256},
        {"/fitted/2048x2048/wide.png", 1000, 500}, {"/fitted/640x512/tall.jpg", 43, 512},
        {"/fitted/640x512/small.png", 120, 80},    {"/fitted/640x512/wide.png", 640, 320},
    };
    for (const auto& c : fitted) {
        auto answer = serve_page(c.path, "/x", images);
        ASSERT_EQ(answer.status, 200) << c.path;
        auto decoded = util::decode_image(
            {reinterpret_cast<const std::uint8_t*>(answer.body.data()), answer.body.size()});
        ASSERT_TRUE(decoded) << c.path;
        EXPECT_EQ(decoded->width, c.width) << c.path;
        EXPECT_EQ(decoded->height, c.height) << c.path;
    }
    // A picture written anew under the same name is not answered from the cache.
    write_bytes(images / "wide.png", *util::encode_jpeg(filled(2000, 500, false), 90));
    auto again = serve_page("/thumbs/wide.png", "/x", images);
    auto decoded =
        util::decode_image({reinterpret_cast<const std::uint8_t*>(again.body.data()), again.body.size()});
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->height, 105u);
    EXPECT_EQ(serve_page("/thumbs/wide.png", "/x").status, 404);  // no folder given
    fs::remove_all(images);
}

}  // namespace
}  // namespace orvane::platform::linux_gtk
