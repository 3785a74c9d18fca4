#include "platform/linux/gtk/gtk_shell.h"

#include <glib-unix.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "platform/linux/gtk/gl_probe.h"
#include "platform/linux/gtk/gtk_shell_impl.h"
#include "util/app_icon.h"
#include "util/app_identity.h"

// After every other header: Xlib's macros would break them.
#include <X11/extensions/XInput2.h>

namespace orvane::platform::linux_gtk {
namespace fs = std::filesystem;

namespace {

gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    PhysicalPosition position = w->impl->position_of(*w);
    PhysicalSize size = w->impl->size_of(*w);
    if (w->last_position != position) {
        w->last_position = position;
        w->impl->deliver(*w, {WindowEventKind::Moved, position, size});
    }
    if (w->last_size != size) {
        w->last_size = size;
        w->impl->deliver(*w, {WindowEventKind::Resized, position, size});
    }
    w->impl->note_watched(*w);
    return FALSE;
}

void on_visibility(GtkWidget*, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    w->impl->note_watched(*w);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    w->impl->deliver(*w, {WindowEventKind::CloseRequested, {}, {}});
    return FALSE;  // the window closes
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    gtk_window_set_urgency_hint(GTK_WINDOW(w->window), FALSE);
    w->impl->deliver(*w, {WindowEventKind::Focused, {}, {}});
    return FALSE;
}

// Shown once its page has loaded: a window shown while its page still loads
// would take the first keys typed into it and drop them.
void on_load_changed_show(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) {
        return;
    }
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_load_changed_show), data);
    auto* w = static_cast<ShellWindow*>(data);
    gtk_widget_show(w->window);
    gtk_window_present(GTK_WINDOW(w->window));
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    w->impl->deliver(*w, {WindowEventKind::Unfocused, {}, {}});
    return FALSE;
}

// A page never leaves the app's own pages: a file or link dropped where the
// page takes no drop, or a script, would replace it with something that has
// no bridge. Pictures saved as data:, blob: or stored-picture links become
// downloads, and no page opens windows of its own.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view uri = raw != nullptr ? raw : "";
    if (uri.starts_with(fmt::format("{}/images/", kPageOrigin)) ||
        uri.starts_with(fmt::format("{}/thumbs/", kPageOrigin)) || uri.starts_with("data:") ||
        uri.starts_with("blob:")) {
        // A stored picture is never a page to go to: a link to one saves it.
        webkit_policy_decision_download(decision);
    } else if (uri.starts_with(fmt::format("{}/", kPageOrigin))) {
        webkit_policy_decision_use(decision);
    } else {
        // The scheme only: the rest may be a private path or address.
        spdlog::warn("[window] 页面想离开应用自己的页面，已拦下（{}:）",
                     uri.substr(0, std::min(uri.find(':'), std::size_t{16})));
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

// The pages' own menus come from their contextmenu handlers; the web view's
// (Back, Forward, Stop, Reload) would only offer to lose the page's state.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;
}

// The web process serves a few windows of our own pages; left to its
// defaults it measures itself against all of the machine's memory and keeps
// what it has freed for later.
constexpr guint kWebMemoryLimitMb = 320;
constexpr double kWebConservativeShare = 0.4;
// Past half the limit it lets go of everything it can: at 0.6 it settled
// some 30 MB higher after a long talk with pictures.
constexpr double kWebStrictShare = 0.5;
constexpr double kWebPressurePollSeconds = 20;

WebKitMemoryPressureSettings* small_app_memory_pressure() {
    WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(settings, kWebMemoryLimitMb);
    webkit_memory_pressure_settings_set_conservative_threshold(settings, kWebConservativeShare);
    webkit_memory_pressure_settings_set_strict_threshold(settings, kWebStrictShare);
    webkit_memory_pressure_settings_set_poll_interval(settings, kWebPressurePollSeconds);
    return settings;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    GtkShell::Impl* impl = w->impl;
    auto it = impl->windows.find(w->label);
    if (it != impl->windows.end() && it->second.get() == w) {
        std::unique_ptr<ShellWindow> owned = std::move(it->second);
        impl->windows.erase(it);
        impl->forget_watched(owned->label);
        g_signal_handlers_disconnect_by_data(owned->content, owned.get());
        g_object_unref(owned->content);
    }
}

// WebKit writes its storage wherever its folders' names lead. When either is
// not a folder of the program's own (a link to elsewhere, a file), nothing
// of the pages is stored this start rather than written there.
WebKitWebsiteDataManager* website_data_manager(const GtkShellOptions& options) {
    const bool data_own = make_private_dir(options.web_data_dir);
    const bool cache_own = make_private_dir(options.web_cache_dir);
    if (!data_own || !cache_own) {
        spdlog::warn("[window] 这次启动网页数据只放在内存里，不写进任何文件夹（页面存的东西关掉就没了）");
        return webkit_website_data_manager_new_ephemeral();
    }
    const std::string data = options.web_data_dir.string();
    const std::string cache = options.web_cache_dir.string();
    return webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
}

}  // namespace

GtkShellOptions default_gtk_shell_options() {
    GtkShellOptions options;
    options.web_data_dir = data_dir() / "webview";
    options.web_cache_dir = cache_dir() / "webview";
    options.sprites_dir = data_dir() / "sprites";
    options.images_dir = data_dir() / "images";
    options.tray_icon_dir = cache_dir() / "tray";
    return options;
}

util::Result<std::unique_ptr<GtkShell>, ShellError> create_gtk_shell(const GtkShellOptions& options) {
    // Click-through and placement need the global pointer and positions: X11 only.
    gdk_set_allowed_backends("x11");
    // Her windows' WM_CLASS would follow the name the program was started
    // under; the menu entry names a fixed one.
    g_set_prgname(std::string(kWindowInstance).c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected(ShellError{"cannot open the X11 display (gtk_init_check failed)"});
    }
    gdk_set_program_class(std::string(kWindowClass).c_str());
    auto impl = std::make_unique<GtkShell::Impl>();
    impl->main_thread = std::this_thread::get_id();
    impl->options = options;
    const GlRenderer gl = probe_gl_renderer(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()));
    impl->paint_on_cpu = gl.software;
    if (gl.software) {
        spdlog::info("[window] 没有硬件 OpenGL（{}），网页改在 CPU 上绘制", gl.name.empty() ? "无" : gl.name);
    }
    const WebKitVersion webkit{webkit_get_major_version(), webkit_get_minor_version(),
                               webkit_get_micro_version()};
    impl->composite_transparent = gl.software && cpu_paint_blends_updates(webkit);
    if (impl->composite_transparent) {
        // Her window and her notes alone go through the software GL (see
        // create_window). Their layers are drawn on the CPU, a fifth cheaper
        // than Skia's GL through llvmpipe, and llvmpipe draws her small frame
        // in the compositor's own thread: a pool of a thread a core only woke
        // them all for each frame. Set before the web process starts, which
        // takes them from us; a user's own choice stands.
        setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
        setenv("LP_NUM_THREADS", "0", 0);
        spdlog::info(
            "[window] WebKitGTK {}.{}.{} 在 CPU 上绘制透明窗口会留下旧像素，伴侣窗口和便签改用合成绘制",
            webkit.major, webkit.minor, webkit.micro);
    }
    WebKitWebsiteDataManager* manager = website_data_manager(options);
    WebKitMemoryPressureSettings* pressure = small_app_memory_pressure();
    impl->context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                    "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    g_object_unref(manager);
    // The memory cache also keeps her decoded frames: with the smallest
    // model they were thrown away and decoded again as she moved, which
    // cost her idling day clips 2.5 times the CPU for 20 MB saved.
    webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme.data());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme.data());
    impl->loop = g_main_loop_new(nullptr, FALSE);
    if (auto png = util::embedded_resource(kAppIconResource)) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (loader != nullptr) {
            if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(),
                                        nullptr) &&
                gdk_pixbuf_loader_close(loader, nullptr)) {
                gtk_window_set_default_icon(gdk_pixbuf_loader_get_pixbuf(loader));
            }
            g_object_unref(loader);
        }
    }
    auto shell = std::make_unique<GtkShell>(std::move(impl));
    return shell;
}

int run_main_loop(GtkShell& shell) {
    return shell.run();
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    impl_->owner = this;
    webkit_web_context_register_uri_scheme(impl_->context, kPageScheme.data(), on_scheme_request, impl_.get(),
                                           nullptr);
    start_pointer_feed(*impl_);
}

GtkShell::~GtkShell() {
    stop_pointer_feed(*impl_);
    while (!impl_->windows.empty()) {
        gtk_widget_destroy(impl_->windows.begin()->second->window);
    }
    if (impl_->indicator != nullptr) {
        g_object_unref(impl_->indicator);
    }
    if (impl_->status_icon != nullptr) {
        g_object_unref(impl_->status_icon);
    }
    if (impl_->tray_menu != nullptr) {
        gtk_widget_destroy(impl_->tray_menu);
    }
    g_object_unref(impl_->context);
    g_main_loop_unref(impl_->loop);
}

CommandRegistry& GtkShell::commands() {
    return impl_->commands;
}

bool GtkShell::on_main_thread() const {
    return std::this_thread::get_id() == impl_->main_thread;
}

void GtkShell::run_on_main(std::function<void()> task) {
    auto* posted = new std::function<void()>(std::move(task));
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, posted, delete_posted);
}

int GtkShell::run() {
    if (!impl_->exit_requested.load()) {
        g_main_loop_run(impl_->loop);
    }
    return impl_->exit_code.load();
}

void GtkShell::exit(int code) {
    impl_->exit_code.store(code);
    impl_->exit_requested.store(true);
    g_main_loop_quit(impl_->loop);
}

ShellResult<void> GtkShell::create_window(const WindowSpec& declared) {
    return query_on_main([&]() -> ShellResult<void> {
        if (impl_->find(declared.label) != nullptr) {
            return std::unexpected(
                ShellError{fmt::format("a window labelled {} already exists", declared.label)});
        }
        auto w = std::make_unique<ShellWindow>();
        w->impl = impl_.get();
        w->label = declared.label;
        w->kind = declared.kind;
        w->content = webkit_user_content_manager_new();
        for (std::string_view injected : {bridge_script(), sound_policy_script()}) {
            const std::string source(injected);
            WebKitUserScript* script =
                webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(w->content, script);
            webkit_user_script_unref(script);
        }
        webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kMessageHandler,
                                                                               nullptr);
        g_signal_connect(w->content, "script-message-with-reply-received::orvane",
                         G_CALLBACK(on_script_message), w.get());

        w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        // Every window after the first is related to an open one, so that all
        // pages share one web process instead of one renderer per window.
        WebKitWebView* related = impl_->windows.empty() ? nullptr : impl_->windows.begin()->second->view;
        WebKitSettings* settings = webkit_settings_new();
        // No page is ever gone back to: a kept one would only hold its memory.
        webkit_settings_set_enable_page_cache(settings, FALSE);
        // Through a software GL every frame goes through a CPU-bound shader
        // pipeline. Given at construction: set on a live view, the pages never
        // got going. The transparent kinds are the exception where WebKit's
        // CPU path lays each update over the last: on a transparent view
        // every shadow would darken at each repaint (a note's at each focus
        // change), a fade could not lower alpha and all that moves would
        // leave a trail; composited, each frame starts clear.
        if (impl_->paint_on_cpu) {
            const bool composited = is_transparent_kind(declared.kind) && impl_->composite_transparent;
            webkit_settings_set_hardware_acceleration_policy(
                settings, composited ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                     : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
            if (composited && webkit_settings_get_hardware_acceleration_policy(settings) !=
                                  WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS) {
                spdlog::warn("[window] WebKit 不肯合成绘制透明窗口 {}，动过的地方可能留下旧像素",
                             declared.label);
            }
        }
        w->view =
            related != nullptr
                ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                                               settings, "user-content-manager", w->content, nullptr))
                : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                               "settings", settings, "user-content-manager", w->content,
                                               nullptr));
        g_object_unref(settings);
        g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
        g_signal_connect(w->view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
        GtkWindow* window = GTK_WINDOW(w->window);
        gtk_window_set_title(window, declared.title.c_str());
        gtk_window_set_default_size(window, declared.width, declared.height);
        if (declared.min_width > 0 || declared.min_height > 0) {
            GdkGeometry hints{};
            hints.min_width = declared.min_width;
            hints.min_height = declared.min_height;
            gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        if (declared.background) {
            GdkRGBA color = {declared.background->r / 255.0, declared.background->g / 255.0,
                             declared.background->b / 255.0, 1};
            webkit_web_view_set_background_color(w->view, &color);
        }
        gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
        if (is_transparent_kind(declared.kind)) {
            impl_->apply_transparent_flags(*w);
        }
        if (!declared.take_focus) {
            gtk_window_set_focus_on_map(window, FALSE);
        }
        if (declared.position) {
            gtk_window_move(window, static_cast<int>(std::lround(declared.position->x)),
                            static_cast<int>(std::lround(declared.position->y)));
        }
        g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w.get());
        g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
        g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_in), w.get());
        g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus_out), w.get());
        g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());
        g_signal_connect_after(w->window, "show", G_CALLBACK(on_visibility), w.get());
        g_signal_connect_after(w->window, "hide", G_CALLBACK(on_visibility), w.get());
        gtk_widget_show(GTK_WIDGET(w->view));
        gtk_widget_realize(w->window);
        std::string uri = fmt::format("{}/{}", kPageOrigin, declared.page);
        webkit_web_view_load_uri(w->view, uri.c_str());
        ShellWindow* raw = w.get();
        impl_->windows.emplace(declared.label, std::move(w));
        impl_->note_watched(*raw);
        if (declared.visible) {
            gtk_widget_show(raw->window);
        } else if (declared.show_once_loaded) {
            g_signal_connect(raw->view, "load-changed", G_CALLBACK(on_load_changed_show), raw);
        }
        return {};
    });
}

bool GtkShell::window_exists(std::string_view label) {
    return query_on_main([&] { return impl_->find(label) != nullptr; });
}

namespace {
template <class Impl, class F>
ShellResult<void> change(GtkShell& shell, Impl& impl, std::string_view label, F&& f) {
    return shell.query_on_main([&]() -> ShellResult<void> {
        ShellWindow* w = impl.find(label);
        if (w == nullptr) {
            return std::unexpected(missing_window(label));
        }
        f(*w);
        return {};
    });
}
}  // namespace

ShellResult<void> GtkShell::show(std::string_view label) {
    return change(*this, *impl_, label, [](ShellWindow& w) { gtk_widget_show(w.window); });
}

ShellResult<void> GtkShell::hide(std::string_view label) {
    return change(*this, *impl_, label, [](ShellWindow& w) { gtk_widget_hide(w.window); });
}

ShellResult<void> GtkShell::focus(std::string_view label) {
    return change(*this, *impl_, label, [](ShellWindow& w) { gtk_window_present(GTK_WINDOW(w.window)); });
}

ShellResult<void> GtkShell::unminimize(std::string_view label) {
    return change(*this, *impl_, label, [](ShellWindow& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}

ShellResult<void> GtkShell::close(std::string_view label) {
    return change(*this, *impl_, label, [](ShellWindow& w) { gtk_widget_destroy(w.window); });
}

ShellResult<void> GtkShell::set_always_on_top(std::string_view label, bool on_top) {
    return change(*this, *impl_, label,
                  [on_top](ShellWindow& w) { gtk_window_set_keep_above(GTK_WINDOW(w.window), on_top); });
}

ShellResult<void> GtkShell::set_position(std::string_view label, PhysicalPosition position) {
    return change(*this, *impl_, label, [this, position](ShellWindow& w) {
        int scale = impl_->scale_of(w);
        gtk_window_move(GTK_WINDOW(w.window), position.x / scale, position.y / scale);
    });
}

ShellResult<void> GtkShell::set_ignore_cursor_events(std::string_view label, bool ignore) {
    return change(*this, *impl_, label, [ignore](ShellWindow& w) {
        if (ignore) {
            cairo_region_t* empty = cairo_region_create();
            gtk_widget_input_shape_combine_region(w.window, empty);
            cairo_region_destroy(empty);
        } else {
            gtk_widget_input_shape_combine_region(w.window, nullptr);
        }
    });
}

ShellResult<void> GtkShell::make_window_transparent(std::string_view label) {
    return change(*this, *impl_, label, [this](ShellWindow& w) { impl_->apply_transparent_flags(w); });
}

namespace {
template <class T, class Impl, class F>
ShellResult<T> ask(GtkShell& shell, Impl& impl, std::string_view label, F&& f) {
    return shell.query_on_main([&]() -> ShellResult<T> {
        ShellWindow* w = impl.find(label);
        if (w == nullptr) {
            return std::unexpected(missing_window(label));
        }
        return f(*w);
    });
}
}  // namespace

ShellResult<bool> GtkShell::is_visible(std::string_view label) {
    return ask<bool>(*this, *impl_, label,
                     [](ShellWindow& w) { return gtk_widget_get_visible(w.window) != FALSE; });
}

ShellResult<PhysicalPosition> GtkShell::outer_position(std::string_view label) {
    return ask<PhysicalPosition>(*this, *impl_, label,
                                 [this](ShellWindow& w) { return impl_->position_of(w); });
}

ShellResult<PhysicalSize> GtkShell::outer_size(std::string_view label) {
    return ask<PhysicalSize>(*this, *impl_, label, [this](ShellWindow& w) { return impl_->size_of(w); });
}

ShellResult<double> GtkShell::scale_factor(std::string_view label) {
    return ask<double>(*this, *impl_, label,
                       [this](ShellWindow& w) { return static_cast<double>(impl_->scale_of(w)); });
}

void GtkShell::on_window_event(std::string_view label, std::function<void(const WindowEvent&)> handler) {
    query_on_main([&] {
        if (ShellWindow* w = impl_->find(label)) {
            w->handler = std::move(handler);
        }
    });
}

namespace {
// On the main thread. A round trip to the X server.
ShellResult<PointerPoint> read_pointer() {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) {
        return std::unexpected(ShellError{"no pointer device"});
    }
    double x = 0;
    double y = 0;
    gdk_device_get_position_double(pointer, nullptr, &x, &y);
    return PointerPoint{x, y};
}
}  // namespace

ShellResult<PointerPoint> GtkShell::pointer_position() {
    return query_on_main([] { return read_pointer(); });
}

ShellResult<PointerWatch> GtkShell::watch_pointer(std::string_view label) {
    std::optional<PointerPoint> pointer;
    if (!impl_->pointer_fed.load()) {
        // No motion feed: the pointer is asked for on each watch.
        if (auto read = pointer_position()) {
            pointer = *read;
        }
    }
    std::lock_guard lock(impl_->watch_mutex);
    auto it = impl_->watched.find(label);
    if (it == impl_->watched.end()) {
        return std::unexpected(missing_window(label));
    }
    const WatchedWindow& seen = it->second;
    PointerWatch watch{seen.visible, {}, {}, {}};
    if (watch.visible) {
        watch.pointer = impl_->pointer_fed.load() ? impl_->pointer_seen : pointer;
        watch.position = seen.position;
        watch.scale = seen.scale;
    }
    return watch;
}

namespace {

// Long enough to take a burst of moves as one, short enough that her
// rectangle answers the pointer before a click lands.
constexpr guint kPointerReadDelayMs = 20;

void read_fed_pointer(GtkShell::Impl& impl) {
    PointerFeed& feed = impl.pointer_feed;
    Window root = DefaultRootWindow(feed.display);
    Window root_back = 0;
    Window child = 0;
    int root_x = 0;
    int root_y = 0;
    int window_x = 0;
    int window_y = 0;
    unsigned int buttons = 0;
    std::optional<PointerPoint> point;
    // False: on another screen, nowhere near her.
    if (XQueryPointer(feed.display, root, &root_back, &child, &root_x, &root_y, &window_x, &window_y,
                      &buttons) != False) {
        point =
            PointerPoint{static_cast<double>(root_x) / feed.scale, static_cast<double>(root_y) / feed.scale};
    }
    std::lock_guard lock(impl.watch_mutex);
    impl.pointer_seen = point;
}

gboolean on_pointer_read_due(gpointer data) {
    auto* impl = static_cast<GtkShell::Impl*>(data);
    impl->pointer_feed.read_source = 0;
    read_fed_pointer(*impl);
    return G_SOURCE_REMOVE;
}

gboolean on_pointer_feed(gint, GIOCondition condition, gpointer data) {
    auto* impl = static_cast<GtkShell::Impl*>(data);
    PointerFeed& feed = impl->pointer_feed;
    bool moved = false;
    while (XPending(feed.display) > 0) {
        XEvent event;
        XNextEvent(feed.display, &event);
        moved = moved || (event.type == GenericEvent && event.xcookie.extension == feed.xi_opcode &&
                          event.xcookie.evtype == XI_RawMotion);
    }
    if (moved && feed.read_source == 0) {
        feed.read_source = g_timeout_add(kPointerReadDelayMs, on_pointer_read_due, impl);
    }
    if ((condition & (G_IO_HUP | G_IO_ERR)) != 0) {
        // The server went away; GDK's own connection ends the program.
        feed.fd_source = 0;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

void start_pointer_feed(GtkShell::Impl& impl) {
    GdkDisplay* gdk_display = gdk_display_get_default();
    if (gdk_display == nullptr || !GDK_IS_X11_DISPLAY(gdk_display)) {
        return;
    }
    PointerFeed& feed = impl.pointer_feed;
    feed.display = XOpenDisplay(gdk_display_get_name(gdk_display));
    if (feed.display == nullptr) {
        spdlog::warn("[window] 无法另开 X 连接读鼠标移动，改为每次询问鼠标位置");
        return;
    }
    int event_base = 0;
    int error_base = 0;
    // Raw motion reaches the root whatever window is under the pointer from 2.1 on.
    int major = 2;
    int minor = 2;
    if (!XQueryExtension(feed.display, "XInputExtension", &feed.xi_opcode, &event_base, &error_base) ||
        XIQueryVersion(feed.display, &major, &minor) != Success || (major == 2 && minor < 1)) {
        spdlog::warn("[window] X 服务器没有 XInput 2.1，改为每次询问鼠标位置");
        XCloseDisplay(feed.display);
        feed.display = nullptr;
        return;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(feed.display, DefaultRootWindow(feed.display), &mask, 1);
    feed.scale = std::max(1, gdk_window_get_scale_factor(gdk_get_default_root_window()));
    read_fed_pointer(impl);
    feed.fd_source =
        g_unix_fd_add(ConnectionNumber(feed.display),
                      static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_pointer_feed, &impl);
    impl.pointer_fed.store(true);
}

void stop_pointer_feed(GtkShell::Impl& impl) {
    PointerFeed& feed = impl.pointer_feed;
    if (feed.read_source != 0) {
        g_source_remove(feed.read_source);
    }
    if (feed.fd_source != 0) {
        g_source_remove(feed.fd_source);
    }
    if (feed.display != nullptr) {
        XCloseDisplay(feed.display);
    }
    feed = {};
    impl.pointer_fed.store(false);
}

namespace {
PhysicalRect work_area_of(GdkMonitor* monitor) {
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    return {area.x * scale, area.y * scale, area.width * scale, area.height * scale};
}
}  // namespace

ShellResult<PhysicalRect> GtkShell::primary_work_area() {
    return query_on_main([&]() -> ShellResult<PhysicalRect> {
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
        if (monitor == nullptr && display != nullptr && gdk_display_get_n_monitors(display) > 0) {
            monitor = gdk_display_get_monitor(display, 0);
        }
        if (monitor == nullptr) {
            return std::unexpected(ShellError{"no monitor"});
        }
        return work_area_of(monitor);
    });
}

ShellResult<std::vector<PhysicalRect>> GtkShell::work_areas() {
    // A plain vector crosses to the main thread (GCC 12 misreads an expected of one there).
    std::vector<PhysicalRect> areas = query_on_main([] {
        std::vector<PhysicalRect> found;
        if (GdkDisplay* display = gdk_display_get_default()) {
            for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
                found.push_back(work_area_of(gdk_display_get_monitor(display, i)));
            }
        }
        return found;
    });
    if (areas.empty()) {
        return std::unexpected(ShellError{"no monitor"});
    }
    return areas;
}

ShellResult<std::vector<Monitor>> GtkShell::monitors() {
    std::vector<Monitor> found = query_on_main([] {
        std::vector<Monitor> all;
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr) {
            return all;
        }
        GdkMonitor* primary = gdk_display_get_primary_monitor(display);
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            GdkMonitor* monitor = gdk_display_get_monitor(display, i);
            GdkRectangle geometry;
            gdk_monitor_get_geometry(monitor, &geometry);
            int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
            all.push_back(
                {{geometry.x * scale, geometry.y * scale, geometry.width * scale, geometry.height * scale},
                 work_area_of(monitor),
                 static_cast<double>(scale),
                 monitor == primary});
        }
        return all;
    });
    if (found.empty()) {
        return std::unexpected(ShellError{"no monitor"});
    }
    return found;
}

void GtkShell::play_note_chime() {
    // Posted, so the caller never waits; libcanberra plays asynchronously. The
    // sound context lives for the process, so a chime posted just before the
    // shell goes away touches nothing of it.
    run_on_main([] {
        static ca_context* sounds = [] {
            ca_context* made = nullptr;
            return ca_context_create(&made) == CA_SUCCESS ? made : nullptr;
        }();
        if (sounds == nullptr) {
            return;
        }
        int played = ca_context_play(sounds, 0, CA_PROP_EVENT_ID, "message-new-instant",
                                     CA_PROP_EVENT_DESCRIPTION, "便签", nullptr);
        if (played != CA_SUCCESS) {
            spdlog::debug("[note] chime not played: {}", ca_strerror(played));
        }
    });
}

std::optional<unsigned long> GtkShell::x11_window(std::string_view label) {
    return query_on_main([&]() -> std::optional<unsigned long> {
        ShellWindow* w = impl_->find(label);
        GdkWindow* gdk_window = w != nullptr ? gtk_widget_get_window(w->window) : nullptr;
        if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) {
            return std::nullopt;
        }
        return gdk_x11_window_get_xid(gdk_window);
    });
}

void GtkShell::bring_app_to_front() {
    query_on_main([&] {
        for (auto& [label, w] : impl_->windows) {
            if (w->kind == WindowKind::Regular && gtk_widget_get_visible(w->window)) {
                gtk_window_present(GTK_WINDOW(w->window));
            }
        }
    });
}

}  // namespace orvane::platform::linux_gtk
