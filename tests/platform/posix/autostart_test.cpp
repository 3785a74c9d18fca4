#include "platform/posix/autostart.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "support/temp_dir.h"
#include "util/app_icon.h"
#include "util/image.h"
#include "util/resources.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

class AutostartTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1); }
    void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }
    fs::path entry() const { return root_ / "config" / "autostart" / "com.orvane.app.desktop"; }
    std::string content() const {
        std::ifstream file(entry());
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    test::TempDir temp_{"orvane-autostart"};
    const fs::path root_ = temp_.path();
};

TEST_F(AutostartTest, EnableWritesTheEntryAndDisableRemovesIt) {
    Autostart autostart("/opt/orvane/bin/orvane");
    EXPECT_EQ(Autostart::entry_path(), entry());
    EXPECT_EQ(autostart.is_enabled(), false);

    ASSERT_TRUE(autostart.enable().has_value());
    EXPECT_EQ(autostart.is_enabled(), true);
    std::string text = content();
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nName=Orvane\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExec=/opt/orvane/bin/orvane\n"), std::string::npos) << "no arguments: " << text;
    EXPECT_FALSE(fs::exists(entry().string() + ".tmp"));

    ASSERT_TRUE(autostart.enable().has_value()) << "enabling twice is fine";
    ASSERT_TRUE(autostart.disable().has_value());
    EXPECT_EQ(autostart.is_enabled(), false);
    EXPECT_TRUE(autostart.disable().has_value()) << "disabling twice is fine";
}

TEST_F(AutostartTest, BothEntriesOfferTheTraysItemsAsActions) {
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    Autostart autostart("/opt/orvane/bin/orvane");
    ASSERT_TRUE(autostart.enable().has_value());
    ASSERT_TRUE(autostart.install_menu_entry().has_value());
    EXPECT_EQ(Autostart::menu_entry_path(), root_ / "data" / "applications" / "com.orvane.app.desktop");
    std::ifstream file(Autostart::menu_entry_path());
    std::ostringstream menu;
    menu << file.rdbuf();
    unsetenv("XDG_DATA_HOME");
    const std::string actions =
        "Actions=open_chat;show_companion;quit;\n"
        "\n[Desktop Action open_chat]\nName=打开聊天\nExec=/opt/orvane/bin/orvane --action=open_chat\n"
        "\n[Desktop Action show_companion]\nName=显示搭子\nExec=/opt/orvane/bin/orvane "
        "--action=show_companion\n"
        "\n[Desktop Action quit]\nName=退出\nExec=/opt/orvane/bin/orvane --action=quit\n";
    EXPECT_TRUE(content().ends_with(actions)) << content();
    EXPECT_TRUE(menu.str().ends_with(actions)) << menu.str();
    EXPECT_EQ(menu.str().find("X-GNOME-Autostart"), std::string::npos);
    EXPECT_EQ(autostart.is_enabled(), true) << "the actions' groups do not hide the entry";
}

TEST_F(AutostartTest, TheMenuEntryHasCategoriesAndAnIconInTheHicolorThemeAtEachSize) {
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    Autostart autostart("/opt/orvane/bin/orvane");
    ASSERT_TRUE(autostart.install_menu_entry().has_value());
    std::ifstream file(Autostart::menu_entry_path());
    std::ostringstream menu;
    menu << file.rdbuf();
    EXPECT_NE(menu.str().find("\nIcon=com.orvane.app\n"), std::string::npos) << menu.str();
    EXPECT_NE(menu.str().find("\nCategories=Utility;\n"), std::string::npos) << menu.str();
    // A dock matches her windows' WM_CLASS class to it.
    EXPECT_NE(menu.str().find("\nStartupWMClass=Orvane\n"), std::string::npos) << menu.str();
    const auto icon = [&](int size) {
        return root_ / "data/icons/hicolor" / (std::to_string(size) + "x" + std::to_string(size)) /
               "apps/com.orvane.app.png";
    };
    const auto read = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    };
    for (int size : {512, 256, 128, 64, 48}) {
        const std::string png = read(icon(size));
        auto picture =
            util::decode_image(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
        ASSERT_TRUE(picture) << icon(size) << ": " << (png.empty() ? "missing" : picture.error().message);
        EXPECT_EQ(picture->width, static_cast<std::uint32_t>(size));
        EXPECT_EQ(picture->height, static_cast<std::uint32_t>(size));
        EXPECT_TRUE(picture->has_alpha) << size;
    }
    EXPECT_EQ(read(icon(512)), std::string(*util::embedded_resource(kAppIconResource)));

    // A size gone missing, or a picture that is no longer hers, is put back at the next start.
    fs::remove(icon(64));
    std::ofstream(icon(512), std::ios::trunc) << "not a picture";
    ASSERT_TRUE(autostart.install_menu_entry().has_value());
    EXPECT_TRUE(fs::exists(icon(64)));
    EXPECT_EQ(read(icon(512)), std::string(*util::embedded_resource(kAppIconResource)));
    unsetenv("XDG_DATA_HOME");
}

TEST_F(AutostartTest, HiddenOrSwitchedOffEntryCountsAsDisabled) {
    Autostart autostart("/usr/bin/orvane");
    for (const char* line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        fs::create_directories(entry().parent_path());
        std::ofstream(entry()) << "[Desktop Entry]\nType=Application\nExec=/usr/bin/orvane\n" << line << "\n";
        EXPECT_EQ(autostart.is_enabled(), false) << line;
    }
    std::ofstream(entry()) << "[Desktop Entry]\nExec=/usr/bin/orvane\n[Desktop Action x]\nHidden=true\n";
    EXPECT_EQ(autostart.is_enabled(), true) << "only the main group counts";
}

TEST_F(AutostartTest, AnUnwritableConfigHomeIsAnErrorValue) {
    std::ofstream(root_ / "config") << "a file, not a directory";
    Autostart autostart("/usr/bin/orvane");
    auto enabled = autostart.enable();
    ASSERT_FALSE(enabled.has_value());
    EXPECT_FALSE(enabled.error().message.empty());
    EXPECT_FALSE(Autostart("").enable().has_value()) << "an unknown program path";
    EXPECT_FALSE(Autostart("/opt/bad\nname").enable().has_value());
}

TEST(DesktopExec, QuotesAndEscapesAsDesktopEntriesRequire) {
    struct Case {
        const char* program;
        const char* exec;
    };
    const std::vector<Case> cases = {
        {"/usr/bin/orvane", "/usr/bin/orvane"},           {"/opt/My Apps/orvane", "\"/opt/My Apps/orvane\""},
        {"/opt/100%/orvane", "/opt/100%%/orvane"},        {"/opt/$HOME/orvane", "\"/opt/\\\\$HOME/orvane\""},
        {"/opt/a\"b/orvane", "\"/opt/a\\\\\"b/orvane\""}, {"/opt/a\\b/orvane", "\"/opt/a\\\\\\\\b/orvane\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(desktop_exec_value(c.program), c.exec) << c.program;
    }
}

}  // namespace
}  // namespace orvane::platform
