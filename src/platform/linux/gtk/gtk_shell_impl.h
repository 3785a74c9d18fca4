#pragma once
// The GTK shell's state shared by its parts (gtk_shell.cpp: windows;
// gtk_web_bridge.cpp: pages and commands; gtk_tray.cpp: the tray). Internal to
// platform/linux/gtk; main thread only unless a member says otherwise.

#include <canberra.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <spdlog/spdlog.h>
#include <webkit2/webkit2.h>

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/linux/gtk/gtk_shell.h"
#include "platform/linux/gtk/page_assets.h"
#include "platform/linux/gtk/page_server.h"
#include "platform/posix/paths.h"
#include "util/app_identity.h"
#include "util/own_files.h"
#include "util/private_files.h"
#include "util/resources.h"
#include "util/result.h"

namespace orvane::platform::linux_gtk {

// A 0700 folder of the program's own (and its parents), never a link; a
// failure is logged and shows again when the folder is used.
// Whether `dir` is a folder of the program's own, made 0700 when missing; a
// refusal (a link to elsewhere, a file) is logged, and nothing may be written
// through it.
[[nodiscard]] inline bool make_private_dir(const std::filesystem::path& dir) {
    auto made = util::ensure_own_folder(dir);
    if (!made) {
        spdlog::warn("[window] 目录 {} 用不了: {}", dir.string(), made.error().message());
    }
    return made.has_value();
}

inline ShellError missing_window(std::string_view label) {
    return ShellError{fmt::format("window not found: {}", label), ShellError::Kind::NoWindow};
}

// What a wait given up for a quit reports.
inline ShellError stopping() {
    return ShellError{"the program is stopping"};
}

// Her window and her notes: drawn with a clear background over the desktop,
// and repainted as they live (frames, fades, focus changes, hover).
inline bool is_transparent_kind(WindowKind kind) {
    return kind == WindowKind::Companion || kind == WindowKind::Note;
}

struct ShellWindow {
    GtkShell::Impl* impl = nullptr;
    std::string label;
    WindowKind kind = WindowKind::Regular;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::function<void(const WindowEvent&)> handler;
    std::optional<PhysicalPosition> last_position;
    std::optional<PhysicalSize> last_size;
};

// What the click-through watcher asks of a window, kept as the window system
// reports it so that reading it costs no trip to the main thread.
struct WatchedWindow {
    bool visible = false;
    std::optional<PhysicalPosition> position;
    double scale = 1;
};

// The pointer as the X server reports its motion, on a connection of our own
// (GDK's own selections on the root would replace ours). The server only says
// that the pointer moved; one read a little later, however many moves came
// in between, tells where it is. Nothing moves: nothing is asked.
struct PointerFeed {
    Display* display = nullptr;
    int xi_opcode = -1;
    guint fd_source = 0;
    guint read_source = 0;
    int scale = 1;  // GDK's window scale: the pointer is kept in points
};

struct GtkShell::Impl {
    GtkShell* owner = nullptr;
    std::thread::id main_thread;
    GtkShellOptions options;
    WebKitWebContext* context = nullptr;
    CommandRegistry commands;
    std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows;  // main thread only
    GMainLoop* loop = nullptr;
    std::atomic<bool> exit_requested{false};
    std::atomic<int> exit_code{0};
    bool compositing_warned = false;
    bool paint_on_cpu = false;           // the display's GL is software: pages skip GL compositing
    bool composite_transparent = false;  // but the transparent kinds, where WebKit's CPU path blends updates
    TraySpec tray;
    GtkWidget* tray_menu = nullptr;
    AppIndicator* indicator = nullptr;
    GtkStatusIcon* status_icon = nullptr;
    PointerFeed pointer_feed;  // main thread

    // Any thread, under watch_mutex.
    std::mutex watch_mutex;
    std::map<std::string, WatchedWindow, std::less<>> watched;
    std::optional<PointerPoint> pointer_seen;
    std::atomic<bool> pointer_fed{false};  // false: the pointer is read on each watch

    void note_watched(const ShellWindow& w) {
        WatchedWindow seen{gtk_widget_get_visible(w.window) != FALSE, w.last_position,
                           static_cast<double>(scale_of(w))};
        std::lock_guard lock(watch_mutex);
        watched[w.label] = seen;
    }
    void forget_watched(std::string_view label) {
        std::lock_guard lock(watch_mutex);
        if (auto it = watched.find(label); it != watched.end()) {
            watched.erase(it);
        }
    }

    // Main thread: turns the main loop until `done` holds, or until the
    // program is asked to stop (exit() wakes the loop from any thread); a
    // page that never answers must not hold a quit. False when stopped first.
    bool turn_loop_until(const std::function<bool()>& done) {
        while (!done()) {
            if (exit_requested.load()) {
                return false;
            }
            g_main_context_iteration(nullptr, TRUE);
        }
        return true;
    }
    // Any other thread: waits for what the main thread is to finish, unless
    // the program is asked to stop first (the loop may never run it then).
    bool wait_unless_stopping(const std::future<void>& finished) const {
        while (finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            if (exit_requested.load()) {
                return false;
            }
        }
        return true;
    }

    ShellWindow* find(std::string_view label) {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }

    int scale_of(const ShellWindow& w) const { return std::max(1, gtk_widget_get_scale_factor(w.window)); }

    PhysicalPosition position_of(const ShellWindow& w) const {
        int x = 0;
        int y = 0;
        gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
        int scale = scale_of(w);
        return {x * scale, y * scale};
    }

    // The client size plus what the window manager's frame adds. The GDK
    // window's own extents lag behind until the first configure after mapping.
    PhysicalSize size_of(const ShellWindow& w) const {
        int scale = scale_of(w);
        int width = 0;
        int height = 0;
        gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
        GdkWindow* gdk_window = gtk_widget_get_window(w.window);
        if (gdk_window != nullptr && gtk_widget_get_mapped(w.window)) {
            GdkRectangle frame;
            gdk_window_get_frame_extents(gdk_window, &frame);
            width += std::max(0, frame.width - gdk_window_get_width(gdk_window));
            height += std::max(0, frame.height - gdk_window_get_height(gdk_window));
        }
        return {width * scale, height * scale};
    }

    void apply_transparent_flags(ShellWindow& w) {
        GtkWindow* window = GTK_WINDOW(w.window);
        GdkScreen* screen = gtk_widget_get_screen(w.window);
        if (!gtk_widget_get_realized(w.window)) {
            if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
                gtk_widget_set_visual(w.window, visual);
            }
        }
        gtk_widget_set_app_paintable(w.window, TRUE);
        gtk_window_set_decorated(window, FALSE);
        gtk_window_set_keep_above(window, TRUE);
        // A sticky note stays on the workspace it was left on.
        if (w.kind != WindowKind::Note) {
            gtk_window_stick(window);
        }
        gtk_window_set_skip_taskbar_hint(window, TRUE);
        gtk_window_set_skip_pager_hint(window, TRUE);
        GdkRGBA clear = {0, 0, 0, 0};
        webkit_web_view_set_background_color(w.view, &clear);
        if (!gdk_screen_is_composited(screen) && !compositing_warned) {
            compositing_warned = true;
            spdlog::warn("[window] 没有合成管理器在运行：伴侣窗口无法透明，背景会显示成实色");
        }
    }

    void deliver(ShellWindow& w, const WindowEvent& event) {
        if (auto handler = w.handler) {
            handler(event);
        }
    }

    // The web bridge (gtk_web_bridge.cpp).
    void emit_to_pages(const std::string& script);
    nlohmann::json answer_ok(nlohmann::json value) { return {{"ok", true}, {"value", std::move(value)}}; }
    nlohmann::json answer_error(std::string text) { return {{"ok", false}, {"error", std::move(text)}}; }
    nlohmann::json handle_window_op(ShellWindow& w, const std::string& op, const nlohmann::json& args);
    // Answers at once (a value) or later through `answer` (none), on the main thread.
    using PageAnswer = std::function<void(const nlohmann::json&)>;
    std::optional<nlohmann::json> handle_message(ShellWindow& w, const std::string& text,
                                                 const PageAnswer& answer);
};

// The pointer feed's life (gtk_shell.cpp); without one the pointer is read on each watch.
void start_pointer_feed(GtkShell::Impl& impl);
void stop_pointer_feed(GtkShell::Impl& impl);

// Signal handlers the windows connect to (gtk_web_bridge.cpp).
inline constexpr const char* kMessageHandler = "orvane";
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data);
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);

}  // namespace orvane::platform::linux_gtk
