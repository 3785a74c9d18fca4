#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "commands/command_fixture.h"
#include "support/raw_http_server.h"
#include "support/zip_builder.h"

namespace orvane::commands {
namespace {

namespace fs = std::filesystem;

// SPRITE_PACK_BASE_URL for the scope of a test.
class ScopedPackUrl {
public:
    explicit ScopedPackUrl(const std::string& url) { ::setenv("SPRITE_PACK_BASE_URL", url.c_str(), 1); }
    ~ScopedPackUrl() { ::unsetenv("SPRITE_PACK_BASE_URL"); }
};

TEST(SpriteCommands, ThePagesFindInstallAndFetchPacksThroughTheThreeCommands) {
    test::CommandFixture f;
    const fs::path sprites = f.temp.home().data_dir() / "sprites";
    EXPECT_EQ(f.ok("sprite_dir", {}, "main"), sprites.string());
    EXPECT_EQ(f.ok("sprite_is_installed", {{"persona", "dazi_anran"}}, "chat"), false);
    for (const char* bad : {"", "a/b", ".."}) {
        EXPECT_TRUE(f.fails("sprite_is_installed", {{"persona", bad}}, "main").starts_with("persona 参数"));
        EXPECT_TRUE(f.fails("sprite_download", {{"persona", bad}}, "main").starts_with("persona 参数"));
    }
    EXPECT_FALSE(fs::exists(sprites / "a"));

    const std::string zip = test::ZipBuilder().add("idle/frame_0001.webp", "frame").bytes();
    test::RawHttpServer server(test::RawHttpServer::response(200, zip, zip.size()));
    ScopedPackUrl url(server.base_url() + "/sprites");
    EXPECT_EQ(f.ok("sprite_download", {{"persona", "dazi_anran"}}, "main"),
              (sprites / "dazi_anran").string());
    EXPECT_EQ(f.ok("sprite_is_installed", {{"persona", "dazi_anran"}}, "main"), true);
    std::size_t progress = 0;
    for (const auto& event : f.shell.events()) {
        progress += event.name == "sprite-download-progress" && event.payload["persona"] == "dazi_anran";
    }
    EXPECT_EQ(progress, 4u);  // download 0, the piece, extract, done

    // An id the host does not know.
    test::RawHttpServer missing(test::RawHttpServer::response(404, "", 0, "Not Found"));
    ScopedPackUrl missing_url(missing.base_url() + "/sprites");
    EXPECT_TRUE(f.fails("sprite_download", {{"persona", "nobody"}}, "main")
                    .starts_with("下载失败：HTTP 404 Not Found（主机=127.0.0.1:"));
}

}  // namespace
}  // namespace orvane::commands
