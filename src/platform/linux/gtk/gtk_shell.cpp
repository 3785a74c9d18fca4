#include "platform/linux/gtk/gtk_shell.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <spdlog/spdlog.h>
#include <webkit2/webkit2.h>

#include <X11/Xlib.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/linux/gtk/page_assets.h"
#include "platform/linux/gtk/page_server.h"
#include "platform/paths.h"
#include "platform/shell_windows.h"
#include "util/app_identity.h"
#include "util/resources.h"

namespace orvane::platform::linux {
namespace fs = std::filesystem;

namespace {

constexpr const char* kMessageHandler = "orvane";

ShellError missing_window(std::string_view label) {
    return ShellError{fmt::format("window not found: {}", label)};
}

void make_private_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
}

// Window operations a page may call on its own window, by the window's label.
bool page_may_control(std::string_view label) {
    return label == "main" || label == "chat" || label == "memory-recovery" || label.starts_with("sticky-");
}

void on_evaluate_done(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value != nullptr) {
        g_object_unref(value);
    }
    if (error != nullptr) {
        g_error_free(error);
    }
}

gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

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
    TraySpec tray;
    GtkWidget* tray_menu = nullptr;
    AppIndicator* indicator = nullptr;
    GtkStatusIcon* status_icon = nullptr;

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

    void apply_companion_flags(ShellWindow& w) {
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
        gtk_window_stick(window);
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

    void emit_to_pages(const std::string& script) {
        for (auto& [label, w] : windows) {
            webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, on_evaluate_done, nullptr);
        }
    }

    nlohmann::json answer_ok(nlohmann::json value) { return {{"ok", true}, {"value", std::move(value)}}; }
    nlohmann::json answer_error(std::string text) { return {{"ok", false}, {"error", std::move(text)}}; }

    nlohmann::json handle_window_op(ShellWindow& w, const std::string& op, const nlohmann::json& args) {
        if (!page_may_control(w.label)) {
            return answer_error(fmt::format("window.{} not allowed on window {}", op, w.label));
        }
        GtkWindow* window = GTK_WINDOW(w.window);
        if (op == "start_dragging") {
            GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.window));
            int x = 0;
            int y = 0;
            gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
            gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
            return answer_ok(nullptr);
        }
        if (op == "close") {
            // Later: the web view must outlive the reply to this very call.
            std::string label = w.label;
            owner->run_on_main([this, label] {
                if (ShellWindow* target = find(label)) {
                    gtk_window_close(GTK_WINDOW(target->window));
                }
            });
            return answer_ok(nullptr);
        }
        if (op == "set_position") {
            if (!args.contains("x") || !args.contains("y") || !args["x"].is_number() ||
                !args["y"].is_number()) {
                return answer_error("window.set_position needs numbers x and y");
            }
            int scale = scale_of(w);
            gtk_window_move(window, static_cast<int>(args["x"].get<double>()) / scale,
                            static_cast<int>(args["y"].get<double>()) / scale);
            return answer_ok(nullptr);
        }
        if (op == "outer_position") {
            PhysicalPosition p = position_of(w);
            return answer_ok({{"x", p.x}, {"y", p.y}});
        }
        if (op == "scale_factor") {
            return answer_ok(scale_of(w));
        }
        if (op == "request_attention") {
            gtk_window_set_urgency_hint(window, TRUE);
            return answer_ok(nullptr);
        }
        return answer_error(fmt::format("window.{} not allowed", op));
    }

    nlohmann::json handle_message(ShellWindow& w, const std::string& text) {
        const char* uri = webkit_web_view_get_uri(w.view);
        if (uri == nullptr || !std::string_view(uri).starts_with(fmt::format("{}/", kPageOrigin))) {
            return answer_error("not allowed from this origin");
        }
        nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
        if (!message.is_object() || !message.contains("kind") || !message["kind"].is_string()) {
            return answer_error("bad bridge message");
        }
        const std::string kind = message["kind"];
        if (kind == "invoke") {
            if (!message.contains("cmd") || !message["cmd"].is_string()) {
                return answer_error("bad bridge message");
            }
            nlohmann::json args = message.value("args", nlohmann::json::object());
            auto result = commands.dispatch(message["cmd"].get<std::string>(), args, w.label);
            return result ? answer_ok(std::move(*result)) : answer_error(std::move(result.error()));
        }
        if (kind == "emit") {
            if (!message.contains("event") || !message["event"].is_string()) {
                return answer_error("bad bridge message");
            }
            // Pages may rely on the member order of what they send each other.
            auto ordered = nlohmann::ordered_json::parse(text, nullptr, false);
            (void)owner->emit(message["event"].get<std::string>(),
                              ordered.contains("payload") ? ordered["payload"] : nlohmann::ordered_json());
            return answer_ok(nullptr);
        }
        if (kind == "window" && message.contains("op") && message["op"].is_string()) {
            return handle_window_op(w, message["op"], message.value("args", nlohmann::json::object()));
        }
        return answer_error("bad bridge message");
    }
};

namespace {

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    std::string text;
    if (jsc_value_is_string(value)) {
        char* raw = jsc_value_to_string(value);
        text = raw;
        g_free(raw);
    }
    std::string answer = w->impl->handle_message(*w, text).dump();
    JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
    return TRUE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<GtkShell::Impl*>(data);
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    PageResponse response;
    if (!uri.starts_with(fmt::format("{}/", kPageOrigin))) {
        response.status = 403;
        response.body = "forbidden";
    } else {
        response = serve_page(page_path_of(uri), impl->options.sprites_dir);
    }
    if (response.status != 200) {
        GError* error = g_error_new_literal(
            G_IO_ERROR, response.status == 403 ? G_IO_ERROR_PERMISSION_DENIED : G_IO_ERROR_NOT_FOUND,
            response.body.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
    webkit_uri_scheme_response_set_status(answer, 200, "OK");
    webkit_uri_scheme_response_set_content_type(answer, response.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    soup_message_headers_set_content_type(headers, response.content_type.c_str(), nullptr);
    webkit_uri_scheme_response_set_http_headers(answer, headers);
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
    g_object_unref(stream);
    g_bytes_unref(bytes);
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
    return FALSE;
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

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    w->impl->deliver(*w, {WindowEventKind::Unfocused, {}, {}});
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    GtkShell::Impl* impl = w->impl;
    auto it = impl->windows.find(w->label);
    if (it != impl->windows.end() && it->second.get() == w) {
        std::unique_ptr<ShellWindow> owned = std::move(it->second);
        impl->windows.erase(it);
        g_signal_handlers_disconnect_by_data(owned->content, owned.get());
        g_object_unref(owned->content);
    }
}

void on_tray_item(GtkMenuItem*, gpointer data) {
    auto* impl = static_cast<GtkShell::Impl*>(g_object_get_data(G_OBJECT(data), "orvane-shell"));
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(data), "orvane-id"));
    if (impl != nullptr && id != nullptr && impl->tray.on_menu_item) {
        impl->tray.on_menu_item(id);
    }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void on_status_icon_activate(GtkStatusIcon*, gpointer data) {
    auto* impl = static_cast<GtkShell::Impl*>(data);
    if (impl->tray.on_left_click) {
        impl->tray.on_left_click();
    }
}

void on_status_icon_popup(GtkStatusIcon*, guint, guint, gpointer data) {
    auto* impl = static_cast<GtkShell::Impl*>(data);
    gtk_menu_popup_at_pointer(GTK_MENU(impl->tray_menu), nullptr);
}
#pragma GCC diagnostic pop

bool status_notifier_host_present() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        1000, nullptr, &error);
    bool present = false;
    if (reply != nullptr) {
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        present = owned;
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    g_object_unref(bus);
    return present;
}

bool xembed_tray_present(GdkDisplay* display) {
    if (!GDK_IS_X11_DISPLAY(display)) {
        return false;
    }
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    std::string name = fmt::format("_NET_SYSTEM_TRAY_S{}", DefaultScreen(x));
    Atom selection = XInternAtom(x, name.c_str(), False);
    return XGetSelectionOwner(x, selection) != None;
}

}  // namespace

GtkShellOptions default_gtk_shell_options() {
    GtkShellOptions options;
    options.web_data_dir = data_dir() / "webview";
    options.web_cache_dir = cache_dir() / "webview";
    options.sprites_dir = data_dir() / "sprites";
    options.tray_icon_dir = cache_dir() / "tray";
    return options;
}

std::expected<std::unique_ptr<GtkShell>, ShellError> create_gtk_shell(const GtkShellOptions& options) {
    // Click-through and placement need the global pointer and positions: X11 only.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected(ShellError{"cannot open the X11 display (gtk_init_check failed)"});
    }
    auto impl = std::make_unique<GtkShell::Impl>();
    impl->main_thread = std::this_thread::get_id();
    impl->options = options;
    make_private_dir(options.web_data_dir);
    make_private_dir(options.web_cache_dir);
    std::string data = options.web_data_dir.string();
    std::string cache = options.web_cache_dir.string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    impl->context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme.data());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme.data());
    impl->loop = g_main_loop_new(nullptr, FALSE);
    if (auto png = util::embedded_resource(kWindowIconResource)) {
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
}

GtkShell::~GtkShell() {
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
        std::string_view bridge = bridge_script();
        std::string bridge_source(bridge);
        WebKitUserScript* script =
            webkit_user_script_new(bridge_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(w->content, script);
        webkit_user_script_unref(script);
        webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kMessageHandler,
                                                                               nullptr);
        g_signal_connect(w->content, "script-message-with-reply-received::orvane",
                         G_CALLBACK(on_script_message), w.get());

        w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                               "user-content-manager", w->content, nullptr));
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
        if (declared.kind == WindowKind::Companion) {
            impl_->apply_companion_flags(*w);
        }
        g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w.get());
        g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
        g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_in), w.get());
        g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus_out), w.get());
        g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());
        gtk_widget_show(GTK_WIDGET(w->view));
        gtk_widget_realize(w->window);
        std::string uri = fmt::format("{}/{}", kPageOrigin, declared.page);
        webkit_web_view_load_uri(w->view, uri.c_str());
        ShellWindow* raw = w.get();
        impl_->windows.emplace(declared.label, std::move(w));
        if (declared.visible) {
            gtk_widget_show(raw->window);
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
    return change(*this, *impl_, label, [this](ShellWindow& w) { impl_->apply_companion_flags(w); });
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

std::expected<void, std::string> GtkShell::emit(std::string_view event,
                                                const nlohmann::ordered_json& payload) {
    std::string script = fmt::format("window.__ORVANE__&&window.__ORVANE__._dispatch({},{});",
                                     nlohmann::json(std::string(event)).dump(), payload.dump());
    if (on_main_thread()) {
        if (impl_->windows.empty()) {
            return std::unexpected(std::string("no window to hear the event"));
        }
        impl_->emit_to_pages(script);
        return {};
    }
    // Posted, so a busy main thread never holds the caller up.
    run_on_main([this, script = std::move(script)] { impl_->emit_to_pages(script); });
    return {};
}

namespace {
// On the main thread.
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
    return ask<PointerWatch>(*this, *impl_, label, [this](ShellWindow& w) {
        PointerWatch watch{gtk_widget_get_visible(w.window) != FALSE, {}, {}, {}};
        if (watch.visible) {
            if (auto pointer = read_pointer()) {
                watch.pointer = *pointer;
            }
            watch.position = impl_->position_of(w);
            watch.scale = static_cast<double>(impl_->scale_of(w));
        }
        return watch;
    });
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

ShellResult<void> GtkShell::create_tray(const TraySpec& declared) {
    return query_on_main([&]() -> ShellResult<void> {
        if (impl_->tray_menu != nullptr) {
            return std::unexpected(ShellError{"the tray exists already"});
        }
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        GError* error = nullptr;
        bool decoded =
            loader != nullptr &&
            gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(declared.icon_png.data()),
                                    declared.icon_png.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
        GdkPixbuf* icon = decoded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
        if (icon == nullptr) {
            std::string detail = error != nullptr ? error->message : "not a PNG";
            g_clear_error(&error);
            if (loader != nullptr) {
                g_object_unref(loader);
            }
            return std::unexpected(ShellError{fmt::format("tray icon does not decode: {}", detail)});
        }
        g_object_ref(icon);
        g_object_unref(loader);

        impl_->tray = declared;
        GtkWidget* menu = gtk_menu_new();
        g_object_ref_sink(menu);
        for (const TrayMenuItem& item : declared.items) {
            GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
            g_object_set_data(G_OBJECT(entry), "orvane-shell", impl_.get());
            g_object_set_data_full(G_OBJECT(entry), "orvane-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(entry, "activate", G_CALLBACK(on_tray_item), entry);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        }
        gtk_widget_show_all(menu);
        impl_->tray_menu = menu;

        if (status_notifier_host_present()) {
            // The host draws the icon from a file; the menu opens on every click.
            make_private_dir(impl_->options.tray_icon_dir);
            fs::path file = impl_->options.tray_icon_dir / "orvane-tray.png";
            std::ofstream(file, std::ios::binary | std::ios::trunc) << declared.icon_png;
            std::string dir = impl_->options.tray_icon_dir.string();
            impl_->indicator =
                app_indicator_new_with_path(std::string(kAppIdentifier).c_str(), "orvane-tray",
                                            APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
            app_indicator_set_title(impl_->indicator, declared.tooltip.c_str());
            app_indicator_set_menu(impl_->indicator, GTK_MENU(menu));
            app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
        } else {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
            impl_->status_icon = gtk_status_icon_new_from_pixbuf(icon);
            gtk_status_icon_set_tooltip_text(impl_->status_icon, declared.tooltip.c_str());
            gtk_status_icon_set_title(impl_->status_icon, declared.tooltip.c_str());
            g_signal_connect(impl_->status_icon, "activate", G_CALLBACK(on_status_icon_activate),
                             impl_.get());
            g_signal_connect(impl_->status_icon, "popup-menu", G_CALLBACK(on_status_icon_popup), impl_.get());
#pragma GCC diagnostic pop
            if (!xembed_tray_present(gdk_display_get_default())) {
                spdlog::warn("[tray] 没有找到托盘宿主，状态栏图标暂时不会出现");
            }
        }
        g_object_unref(icon);
        return {};
    });
}

namespace {
struct Evaluation {
    bool done = false;
    ShellResult<std::string> result = std::unexpected(ShellError{"not run"});
};

void on_function_done(GObject* source, GAsyncResult* result, gpointer data) {
    auto* evaluation = static_cast<Evaluation*>(data);
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value == nullptr) {
        evaluation->result = std::unexpected(ShellError{error != nullptr ? error->message : "script failed"});
        g_clear_error(&error);
    } else {
        char* json = jsc_value_to_json(value, 0);
        evaluation->result = std::string(json != nullptr ? json : "null");
        g_free(json);
        g_object_unref(value);
    }
    evaluation->done = true;
}
}  // namespace

ShellResult<std::string> GtkShell::evaluate_in_page(std::string_view label, const std::string& body) {
    auto evaluation = std::make_shared<Evaluation>();
    std::string owned_label(label);
    auto start = [this, evaluation, owned_label, body]() -> bool {
        ShellWindow* w = impl_->find(owned_label);
        if (w == nullptr) {
            evaluation->result = std::unexpected(missing_window(owned_label));
            evaluation->done = true;
            return false;
        }
        // The shared state lives until the callback: it holds a reference of its own.
        auto* held = new std::shared_ptr<Evaluation>(evaluation);
        webkit_web_view_call_async_javascript_function(
            w->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* shared = static_cast<std::shared_ptr<Evaluation>*>(data);
                on_function_done(source, result, shared->get());
                delete shared;
            },
            held);
        return true;
    };
    if (on_main_thread()) {
        if (start()) {
            while (!evaluation->done) {
                g_main_context_iteration(nullptr, TRUE);
            }
        }
        return evaluation->result;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    run_on_main([start, evaluation, done] {
        if (!start()) {
            done->set_value();
            return;
        }
        // Poll for the callback without blocking the loop.
        g_timeout_add(
            5,
            [](gpointer data) -> gboolean {
                auto* pair =
                    static_cast<std::pair<std::shared_ptr<Evaluation>, std::shared_ptr<std::promise<void>>>*>(
                        data);
                if (!pair->first->done) {
                    return G_SOURCE_CONTINUE;
                }
                pair->second->set_value();
                delete pair;
                return G_SOURCE_REMOVE;
            },
            new std::pair<std::shared_ptr<Evaluation>, std::shared_ptr<std::promise<void>>>(evaluation,
                                                                                            done));
    });
    finished.wait();
    return evaluation->result;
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

}  // namespace orvane::platform::linux
