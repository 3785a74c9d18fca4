#include "platform/linux/gtk/page_server.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "platform/linux/gtk/page_assets.h"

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
        {"/images/../memory.db", 403}, {"/images/%2e%2e/memory.db", 403}, {"/images/link.png", 403},
        {"/images/note.png", 404},     {"/images/missing.png", 404},
    };
    for (const auto& c : refused) {
        auto answer = serve_page(c.path, root / "sprites", images);
        EXPECT_EQ(answer.status, c.status) << c.path;
        EXPECT_EQ(answer.body.find("secret"), std::string::npos) << c.path;
    }
    EXPECT_EQ(serve_page("/images/u_1.png", root / "sprites").status, 404);  // no folder given
    fs::remove_all(root);
}

}  // namespace
}  // namespace orvane::platform::linux_gtk
