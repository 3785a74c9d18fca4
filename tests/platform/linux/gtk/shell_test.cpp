// The GTK shell on a real (virtual) X display with a window manager: windows,
// the page scheme and its policy, the bridge, and click-through.
#include "platform/linux/gtk/gtk_shell.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "app/shell_windows.h"
#include "platform/linux/gtk/page_server.h"
#include "reply/notes.h"
#include "support/fake_gateway.h"
#include "support/pointer_lock.h"
#include "util/image.h"
#include "util/resources.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "support/x11_probe.h"

namespace orvane::platform::linux_gtk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::kEraseNotAvailable;
using app::kTrayIconResource;
using app::Region;
using app::ShellHooks;
using app::ShellWindows;

class TempHome {
public:
    TempHome() {
        char pattern[] = "/tmp/orvane-shell-XXXXXX";
        root_ = mkdtemp(pattern);
        setenv("HOME", root_.c_str(), 1);
        setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        for (const char* dir : {"data", "cache", "config"}) {
            fs::create_directories(root_ / dir);
        }
    }
    ~TempHome() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

void pump_for(std::chrono::milliseconds duration) {
    auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(5ms);
    }
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr)
            << "the shell tests need an X display (tests/support/in-test-session)";
        auto created = create_gtk_shell(default_gtk_shell_options());
        ASSERT_TRUE(created) << created.error().text;
        shell = std::move(*created);
        x = XOpenDisplay(nullptr);
        ASSERT_NE(x, nullptr);
    }
    void TearDown() override {
        for (auto& windows : behaviours) {
            windows->stop_threads();
        }
        for (auto& windows : behaviours) {
            pump_until([&] { return windows->running_threads() == 0; }, 5s);
        }
        behaviours.clear();
        shell.reset();
        if (x != nullptr) {
            XCloseDisplay(x);
        }
    }

    // Waits for the page to have loaded with its bridge.
    void wait_for_page(std::string_view label) {
        ASSERT_TRUE(pump_until([&] {
            auto state = shell->evaluate_in_page(
                label, "return document.readyState === 'complete' && !!window.__ORVANE__;");
            return state && *state == "true";
        })) << label;
    }

    std::string eval(std::string_view label, const std::string& body) {
        auto result = shell->evaluate_in_page(label, body);
        EXPECT_TRUE(result) << (result ? "" : result.error().text);
        return result ? *result : std::string();
    }

    std::vector<std::string> net_wm_state(Window window) { return test::net_wm_state(x, window); }

    long desktop_of(Window window) {
        Atom type;
        int format;
        unsigned long count = 0;
        unsigned long after;
        unsigned char* data = nullptr;
        long desktop = -2;
        if (XGetWindowProperty(x, window, XInternAtom(x, "_NET_WM_DESKTOP", False), 0, 1, False, XA_CARDINAL,
                               &type, &format, &count, &after, &data) == Success &&
            data != nullptr) {
            if (count == 1)
                desktop = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
            XFree(data);
        }
        return desktop;
    }

    int input_rectangles(Window window) { return test::input_rectangles(x, window); }

    void warp(int to_x, int to_y) { test::move_pointer(x, to_x, to_y); }

    std::shared_ptr<ShellWindows> make_windows(ShellHooks hooks) {
        behaviours.push_back(ShellWindows::create(*shell, std::move(hooks)));
        return behaviours.back();
    }

    TempHome home;
    std::unique_ptr<GtkShell> shell;
    std::vector<std::shared_ptr<ShellWindows>> behaviours;
    Display* x = nullptr;
};

TEST_F(ShellTest, CompanionWindowFloatsOnEveryWorkspaceAndLetsClicksPassAroundItsRectangle) {
    test::PointerLock pointer;
    std::map<std::string, std::string, std::less<>> meta;
    ShellHooks hooks;
    hooks.get_meta = [&](std::string_view key) -> std::optional<std::string> {
        auto it = meta.find(key);
        return it == meta.end() ? std::nullopt : std::optional(it->second);
    };
    hooks.set_meta = [&](std::string_view key, std::string_view value) { meta[std::string(key)] = value; };
    auto windows = make_windows(hooks);
    windows->register_commands();
    ASSERT_TRUE(windows->create_companion_window());
    ASSERT_TRUE(shell->show("main"));
    windows->restore_window_position();
    ASSERT_TRUE(shell->make_window_transparent("main"));

    // The work area's bottom-right corner, 24 in.
    auto area = shell->primary_work_area();
    ASSERT_TRUE(area);
    const int want_x = area->x + area->width - 300 - 24;
    const int want_y = area->y + area->height - 520 - 24;
    EXPECT_EQ(meta["win_pos"], fmt::format("{},{}", want_x, want_y));

    auto xid = shell->x11_window("main");
    ASSERT_TRUE(xid);
    ASSERT_TRUE(pump_until([&] {
        auto state = net_wm_state(*xid);
        auto has = [&](const char* name) {
            return std::find(state.begin(), state.end(), name) != state.end();
        };
        return has("_NET_WM_STATE_ABOVE") && has("_NET_WM_STATE_STICKY") && has("_NET_WM_STATE_SKIP_TASKBAR");
    })) << "the window manager did not set above, sticky and skip-taskbar: "
        << fmt::format("{}", fmt::join(net_wm_state(*xid), " ")) << " desktop " << desktop_of(*xid);
    ASSERT_TRUE(pump_until([&] {
        int root_x = 0;
        int root_y = 0;
        Window child;
        XTranslateCoordinates(x, *xid, DefaultRootWindow(x), 0, 0, &root_x, &root_y, &child);
        return root_x == want_x && root_y == want_y;
    })) << "the window is not where the position says";

    // The page reports the card that stands in for her as the interactive
    // rectangle (an empty one until the card is drawn).
    wait_for_page("main");
    ASSERT_TRUE(pump_until([&] {
        auto drawn = windows->region().get();
        return drawn && drawn->width > 0 && drawn->height > 0;
    }));
    Region region = *windows->region().get();
    // Settled: the same rectangle for 300 ms (the style sheet can move it after the first report).
    for (int still = 0; still < 6;) {
        pump_for(50ms);
        Region now = *windows->region().get();
        bool same = now.x == region.x && now.y == region.y && now.width == region.width &&
                    now.height == region.height;
        still = same ? still + 1 : 0;
        region = now;
    }
    EXPECT_GT(region.width, 0);
    EXPECT_GT(region.height, 0);

    windows->start_click_through_watcher();
    auto pos = shell->outer_position("main");
    ASSERT_TRUE(pos);
    EXPECT_EQ(pos->x, want_x);
    EXPECT_EQ(pos->y, want_y);
    SCOPED_TRACE(fmt::format("region {},{} {}x{}", region.x, region.y, region.width, region.height));
    const double left = want_x + region.x;
    const double top = want_y + region.y;
    const int inside_y = static_cast<int>(top + region.height / 2);
    auto through = [&] { return input_rectangles(*xid) == 0; };

    warp(static_cast<int>(left + region.width / 2), inside_y);
    pump_for(200ms);
    EXPECT_FALSE(through()) << "takes clicks over the rectangle";
    warp(static_cast<int>(left) - 10, inside_y);  // within the 14-point margin: still takes clicks
    pump_for(200ms);
    EXPECT_FALSE(through());
    warp(static_cast<int>(left) - 20, inside_y);
    EXPECT_TRUE(pump_until(through, 2s)) << "lets clicks pass beyond 14 points";
    warp(static_cast<int>(left) - 10, inside_y);  // outside the 2-point margin: clicks still pass
    pump_for(200ms);
    EXPECT_TRUE(through());
    warp(static_cast<int>(left) - 1, inside_y);
    EXPECT_TRUE(pump_until([&] { return !through(); }, 2s)) << "takes clicks again within 2 points";

    ASSERT_TRUE(shell->hide("main"));  // away: clicks pass even over her rectangle
    EXPECT_TRUE(pump_until(through, 2s));
}

TEST_F(ShellTest, ChatWindowOpensAboutOnePointTwoSecondsAfterStart) {
    ShellHooks hooks;
    hooks.current_persona_name = [] { return std::string("小满"); };
    auto windows = make_windows(hooks);
    auto start = std::chrono::steady_clock::now();
    windows->start_chat_opener();
    ASSERT_TRUE(pump_until([&] { return shell->window_exists("chat"); }, 5s));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 1150ms);
    EXPECT_LT(waited, 3000ms);
    wait_for_page("chat");
    EXPECT_EQ(eval("chat", "return document.title;"), "\"聊天\"");
    EXPECT_TRUE(
        pump_until([&] { return eval("chat", "return !!document.querySelector('.wx-app');") == "true"; }));
}

TEST_F(ShellTest, PagesCarryThePolicyAndSpritesStayInTheirFolder) {
    fs::path sprites = default_gtk_shell_options().sprites_dir;
    fs::create_directories(sprites / "p");
    std::ofstream(sprites / "p" / "frame_0001.webp") << "RIFFwebp";
    std::ofstream(sprites.parent_path() / "secret.txt") << "secret";
    fs::create_symlink(sprites.parent_path() / "secret.txt", sprites / "link.webp");

    WindowSpec declared{.label = "chat", .page = "chat.html", .title = "t", .width = 300, .height = 200};
    ASSERT_TRUE(shell->create_window(declared));
    wait_for_page("chat");
    EXPECT_EQ(eval("chat", "return (await fetch('/index.html')).headers.get('Content-Security-Policy');"),
              nlohmann::json(std::string(kContentSecurityPolicy)).dump());
    EXPECT_EQ(eval("chat", "try { eval('1'); return 'ran'; } catch (e) { return 'blocked'; }"),
              "\"blocked\"");
    EXPECT_EQ(eval("chat",
                   "const r = await fetch('/sprites/p/frame_0001.webp');"
                   "return [r.status, r.headers.get('content-type'), await r.text()];"),
              R"([200,"image/webp","RIFFwebp"])");
    for (const char* escape : {"/sprites/%2e%2e/secret.txt", "/sprites/%2E%2E%2Fsecret.txt",
                               "/sprites/link.webp", "/sprites/p/%2e%2e/%2e%2e/secret.txt"}) {
        // WebKit resolves "%2e%2e" itself; whatever path results, the file outside never comes back.
        EXPECT_EQ(eval("chat",
                       fmt::format(
                           "try {{ const r = await fetch('{}'); return (await r.text()).includes('secret') ? "
                           "'leaked' : 'kept'; }} catch (e) {{ return 'kept'; }}",
                           escape)),
                  "\"kept\"")
            << escape;
    }
}

// Stored pictures are answered from a worker thread: what arrives must still
// be the picture, full size or narrowed (for a bubble or the viewer's box), typed by its content, and a
// refusal must still reach the page as one.
TEST_F(ShellTest, StoredPicturesArriveFullSizeAndNarrowed) {
    fs::path images = default_gtk_shell_options().images_dir;
    fs::create_directories(images);
    util::Image wide{1000, 400, false, std::vector<std::uint8_t>(1000 * 400 * 4, 200)};
    auto jpeg = util::encode_jpeg(wide, 80);
    ASSERT_TRUE(jpeg);
    std::ofstream(images / "wide.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg->data()), static_cast<std::streamsize>(jpeg->size()));

    WindowSpec declared{.label = "chat", .page = "chat.html", .title = "t", .width = 300, .height = 200};
    ASSERT_TRUE(shell->create_window(declared));
    wait_for_page("chat");
    const char* measure =
        "const r = await fetch('{}'); const b = await createImageBitmap(await r.blob());"
        "return [r.status, r.headers.get('content-type'), b.width, b.height];";
    EXPECT_EQ(eval("chat", fmt::format(fmt::runtime(measure), "/images/wide.png")),
              R"([200,"image/jpeg",1000,400])");
    EXPECT_EQ(eval("chat", fmt::format(fmt::runtime(measure), "/thumbs/wide.png")),
              R"([200,"image/jpeg",420,168])");
    EXPECT_EQ(eval("chat", fmt::format(fmt::runtime(measure), "/fitted/512x512/wide.png")),
              R"([200,"image/jpeg",512,205])");
    EXPECT_EQ(eval("chat",
                   "try { const r = await fetch('/images/missing.png'); return r.ok ? 'served' : 'refused'; }"
                   " catch (e) { return 'refused'; }"),
              "\"refused\"");
}

// A link or file dropped where the page takes no drop arrives as a navigation
// like these; the page must stay, with its bridge.
TEST_F(ShellTest, APageCannotBeNavigatedAwayFromTheAppsPages) {
    shell->commands().add("ping", [](const nlohmann::json&, const std::string&) -> CommandResult {
        return nlohmann::json("pong");
    });
    test::FakeGateway site;  // a page that would load, on loopback
    site.on("/dropped.html", test::FakeReply::text("<p>dropped</p>"));
    ASSERT_TRUE(shell->create_window(
        {.label = "chat", .page = "chat.html", .title = "c", .width = 300, .height = 200}));
    wait_for_page("chat");
    for (const std::string& target :
         {site.base_url() + "/dropped.html", std::string("file:///etc/hostname")}) {
        SCOPED_TRACE(target);
        eval("chat", fmt::format("window.stayed = true; location.href = '{}'; return 1;", target));
        pump_for(500ms);
        EXPECT_TRUE(site.requests_to("/dropped.html").empty());
        EXPECT_EQ(eval("chat", "return [location.href, window.stayed === true];"),
                  R"(["orvane://app/chat.html",true])");
        EXPECT_EQ(eval("chat", "return await window.__ORVANE__.invoke('ping');"), "\"pong\"");
    }
    // Saving a picture (a link to its data: URL with a download name) leaves the page in place.
    eval("chat",
         "window.stayed = true; const a = document.createElement('a'); a.href = "
         "'data:image/png;base64,iVBORw0KGgo=';"
         "a.download = 'p.png'; document.body.appendChild(a); a.click(); a.remove(); return 1;");
    pump_for(500ms);
    EXPECT_EQ(eval("chat", "return [location.href, window.stayed === true];"),
              R"(["orvane://app/chat.html",true])");
    // Within the app's pages a page still goes where it is sent.
    eval("chat", "location.href = 'orvane://app/index.html'; return 1;");
    EXPECT_TRUE(pump_until([&] {
        auto where = shell->evaluate_in_page("chat", "return location.href;");
        return where && *where == R"("orvane://app/index.html")";
    }));
}

// A right click the page leaves alone shows no menu of the web view's own
// (Back, Forward, Stop, Reload): the page still hears it.
TEST_F(ShellTest, ARightClickOnAPageOpensNoMenuOfTheWebViews) {
    test::PointerLock pointer;
    ASSERT_TRUE(shell->create_window({.label = "chat",
                                      .page = "chat.html",
                                      .title = "c",
                                      .width = 400,
                                      .height = 300,
                                      .position = LogicalPosition{100, 100}}));
    wait_for_page("chat");
    // Over whatever the page draws, an element that takes the click and keeps no menu of its own.
    eval("chat",
         "const cover = document.createElement('div');"
         "cover.style.cssText = 'position:fixed;inset:0;z-index:2147483647';"
         "document.body.appendChild(cover); window.heard = 0;"
         "document.addEventListener('contextmenu', () => { window.heard += 1; }); return 1;");
    auto xid = shell->x11_window("chat");
    ASSERT_TRUE(xid);
    int root_x = 0;
    int root_y = 0;
    ASSERT_TRUE(pump_until([&] {
        Window child;
        XTranslateCoordinates(x, *xid, DefaultRootWindow(x), 200, 150, &root_x, &root_y, &child);
        return root_x > 0 && root_y > 0;
    }));
    auto menu_shown = [] {
        bool shown = false;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item != nullptr; item = item->next) {
            auto* window = GTK_WIDGET(item->data);
            GtkWidget* child = GTK_IS_BIN(window) ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
            shown = shown || (gtk_widget_get_visible(window) && child != nullptr && GTK_IS_MENU(child));
        }
        g_list_free(toplevels);
        return shown;
    };

    warp(root_x, root_y);
    pump_for(100ms);
    test::click_pointer(x, 3);
    // The web process asks for its menu before it answers a later script.
    ASSERT_TRUE(pump_until([&] { return eval("chat", "return window.heard;") == "1"; }));
    EXPECT_EQ(eval("chat", "return window.heard;"), "1");
    EXPECT_FALSE(menu_shown());
    EXPECT_EQ(eval("chat", "return location.href;"), R"("orvane://app/chat.html")");
}

// Without a CJK font every Chinese character is drawn as the same empty box.
TEST_F(ShellTest, ChatWindowDrawsChineseTextAsGlyphs) {
    ASSERT_TRUE(shell->create_window(
        {.label = "chat", .page = "chat.html", .title = "聊天", .width = 700, .height = 500}));
    wait_for_page("chat");
    // No command answers here: the greeting fails and its notice shows.
    ASSERT_TRUE(
        pump_until([&] { return eval("chat", "return !!document.querySelector('.wx-notice');") == "true"; }));
    // The notice's first characters, each in a cell of its own at whole pixels,
    // in the window's own font stack.
    const std::string cells = eval("chat", R"(
        const text = document.querySelector('.wx-notice').textContent;
        const strip = document.createElement('div');
        strip.style.cssText = 'position:fixed;left:0;top:0;z-index:9999;background:#fff;display:flex';
        const chars = Array.from(text).slice(0, 6);
        for (const c of chars) {
          const cell = document.createElement('span');
          cell.textContent = c;
          cell.style.cssText = 'width:40px;height:40px;font-size:32px;line-height:40px;color:#000;text-align:center';
          strip.appendChild(cell);
        }
        document.querySelector('.wx-app').appendChild(strip);
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        return chars.join('');)");
    EXPECT_EQ(cells, "\"网络不太顺，\"");
    auto shot = shell->snapshot("chat");
    ASSERT_TRUE(shot) << shot.error().text;
    ASSERT_GE(shot->width, 240);
    auto cell = [&](int index) {
        std::vector<bool> ink;
        for (int y = 0; y < 40; ++y) {
            for (int x = index * 40; x < index * 40 + 40; ++x) {
                std::uint32_t p = shot->pixels[static_cast<std::size_t>(y) * shot->width + x];
                int luminance = (((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff)) / 3;
                ink.push_back(luminance < 128);
            }
        }
        return ink;
    };
    std::vector<std::vector<bool>> glyphs;
    for (int i = 0; i < 5; ++i) {
        glyphs.push_back(cell(i));
        EXPECT_GT(std::count(glyphs.back().begin(), glyphs.back().end(), true), 20)
            << "cell " << i << " is blank";
    }
    for (int i = 0; i < 5; ++i) {
        for (int j = i + 1; j < 5; ++j) {
            int differing = 0;
            for (std::size_t k = 0; k < glyphs[i].size(); ++k) {
                differing += glyphs[i][k] != glyphs[j][k] ? 1 : 0;
            }
            EXPECT_GT(differing, 30) << "cells " << i << " and " << j << " look alike: empty boxes";
        }
    }
}

TEST_F(ShellTest, BridgeCarriesCommandsEventsAndTheGrantedWindowOperations) {
    shell->commands().add("echo", [](const nlohmann::json& args, const std::string& label) -> CommandResult {
        if (args.contains("fail")) {
            return std::unexpected(std::string("出错了"));
        }
        return nlohmann::json{{"args", args}, {"label", label}};
    });
    ASSERT_TRUE(shell->create_window(
        {.label = "chat", .page = "chat.html", .title = "c", .width = 300, .height = 200}));
    ASSERT_TRUE(shell->create_window(
        {.label = "other", .page = "chat.html", .title = "o", .width = 300, .height = 200}));
    wait_for_page("chat");
    wait_for_page("other");

    EXPECT_EQ(nlohmann::json::parse(
                  eval("chat", "return await window.__ORVANE__.invoke('echo', {personaId: 'p'});")),
              (nlohmann::json{{"args", {{"personaId", "p"}}}, {"label", "chat"}}));
    EXPECT_EQ(eval("chat",
                   "try { await window.__ORVANE__.invoke('echo', {fail: 1}); return 'ok'; }"
                   " catch (e) { return e; }"),
              "\"出错了\"");
    EXPECT_EQ(
        eval("chat", "try { await window.__ORVANE__.invoke('nope'); return 'ok'; } catch (e) { return e; }"),
        "\"Command nope not found\"");

    // A command that answers later, from another thread, resolves or rejects the page's call then.
    shell->commands().add_async(
        "later", [](const nlohmann::json& args, const std::string&, platform::CommandReply reply) {
            std::thread([args, reply] {
                std::this_thread::sleep_for(50ms);
                if (args.contains("fail")) {
                    reply(std::unexpected(std::string("晚了")));
                } else {
                    reply(nlohmann::json{{"n", args.value("n", 0) + 1}});
                }
            }).detach();
        });
    EXPECT_EQ(eval("chat", "return await window.__ORVANE__.invoke('later', {n: 1});"), R"({"n":2})");
    EXPECT_EQ(eval("chat",
                   "try { await window.__ORVANE__.invoke('later', {fail: 1}); return 'ok'; }"
                   " catch (e) { return e; }"),
              "\"晚了\"");

    // Native events reach every page; a page's emit reaches the others.
    const std::string listen =
        "window.got = []; await window.__ORVANE__.listen('ping', (e) => window.got.push(e.payload)); return "
        "true;";
    eval("chat", listen);
    eval("other", listen);
    ASSERT_TRUE(shell->emit("ping", {{"n", 1}}));
    eval("other", "await window.__ORVANE__.emit('ping', {n: 2}); return true;");
    ASSERT_TRUE(pump_until([&] { return eval("chat", "return window.got.length;") == "2"; }));
    EXPECT_EQ(eval("chat", "return window.got;"), R"([{"n":1},{"n":2}])");
    EXPECT_EQ(
        eval("chat", "const un = await window.__ORVANE__.listen('ping', () => {}); un(); return typeof un;"),
        "\"function\"");

    EXPECT_EQ(eval("chat", "return await window.__ORVANE__.window.scaleFactor();"), "1");
    EXPECT_EQ(eval("chat", "const p = await window.__ORVANE__.window.outerPosition(); return typeof p.x;"),
              "\"number\"");
    EXPECT_EQ(
        eval("chat",
             "try { await window.__ORVANE__.window.setTitle('x'); return 'ok'; } catch (e) { return e; }"),
        "\"window.set_title not allowed\"");
    EXPECT_EQ(
        eval("other",
             "try { await window.__ORVANE__.window.outerPosition(); return 'ok'; } catch (e) { return e; }"),
        "\"window.outer_position not allowed on window other\"");

    // The page may be gone before its answer comes back: only the outcome counts.
    (void)shell->evaluate_in_page("chat", "await window.__ORVANE__.window.close(); return true;");
    EXPECT_TRUE(pump_until([&] { return !shell->window_exists("chat"); }));
}

TEST_F(ShellTest, TrayNeedsADecodableIconButNoHost) {
    auto windows = make_windows({});
    auto png = util::embedded_resource(kTrayIconResource);
    ASSERT_TRUE(png);
    EXPECT_FALSE(shell->create_tray(windows->tray_spec("not a png")));
    EXPECT_TRUE(
        shell->create_tray(windows->tray_spec(std::string(*png))));  // no tray host here: a warning only
    EXPECT_FALSE(shell->create_tray(windows->tray_spec(std::string(*png))));  // one tray per process
}

TEST_F(ShellTest, RecoveryWindowShowsTheErrorTextAndClosingItExits) {
    auto windows = make_windows({});
    windows->register_commands();
    ASSERT_TRUE(windows->open_memory_recovery_window("记忆库打不开了 & 100%"));
    wait_for_page("memory-recovery");
    auto text = eval("memory-recovery", "return document.body.innerText;");
    EXPECT_NE(text.find("记忆库打不开了 & 100%"), std::string::npos) << text;
    EXPECT_NE(text.find("清空记忆，重新开始"), std::string::npos) << text;
    EXPECT_EQ(eval("memory-recovery",
                   "try { await window.__ORVANE__.invoke('memory_recovery_erase'); return 'ok'; } catch (e) "
                   "{ return e; }"),
              nlohmann::json(std::string(kEraseNotAvailable)).dump());

    std::thread([this] {
        std::this_thread::sleep_for(100ms);
        (void)shell->evaluate_in_page("memory-recovery", "await window.__ORVANE__.window.close(); return 1;");
    }).detach();
    EXPECT_EQ(run_main_loop(*shell), 0);
}

TEST_F(ShellTest, HerNoteOpensAStickyWindowWithItsTextThatClosesOnItsButton) {
    const std::string text = "晚安\n早点睡 & 别熬夜 100%";
    auto shown = reply::show_sticky_note(shell.get(), "小满", text);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->extra, R"({"file_name":"小满-便签","surface":"sticky_window"})");
    ASSERT_TRUE(shown->window);
    const std::string label = *shown->window;
    ASSERT_TRUE(shell->window_exists(label));
    wait_for_page(label);
    ASSERT_TRUE(
        pump_until([&] { return eval(label, "return !!document.querySelector('.sn-body');") == "true"; }));
    EXPECT_EQ(eval(label, "return document.querySelector('.sn-body').textContent;"),
              nlohmann::json(text).dump());
    EXPECT_EQ(eval(label, "return document.querySelector('.sn-footer').textContent.startsWith('— 小满 · ');"),
              "true");
    EXPECT_EQ(eval(label, "return getComputedStyle(document.querySelector('.sn-card')).backgroundColor;"),
              nlohmann::json("rgb(233, 217, 247)").dump());  // the colour of 小满

    // Above the others, out of the taskbar, in the work area's bottom-left corner (no companion window).
    auto xid = shell->x11_window(label);
    ASSERT_TRUE(xid);
    ASSERT_TRUE(pump_until([&] {
        auto state = net_wm_state(*xid);
        auto has = [&](const char* name) {
            return std::find(state.begin(), state.end(), name) != state.end();
        };
        return has("_NET_WM_STATE_ABOVE") && has("_NET_WM_STATE_SKIP_TASKBAR");
    })) << fmt::format("{}", fmt::join(net_wm_state(*xid), " "));
    auto area = shell->primary_work_area();
    ASSERT_TRUE(area);
    EXPECT_TRUE(pump_until([&] {
        auto at = shell->outer_position(label);
        return at && at->x == area->x + 16 && at->y == area->y + area->height - 280 - 16;
    }));

    eval(label, "document.querySelector('.sn-close').click(); return true;");
    EXPECT_TRUE(pump_until([&] { return !shell->window_exists(label); }, 5s)) << "the close button closes it";
}

}  // namespace
}  // namespace orvane::platform::linux_gtk
