// The web bridge: the pages served under orvane://, the messages pages send
// (commands, events, window operations) and the scripts run in them.

#include "platform/linux/gtk/gtk_shell_impl.h"

#include <malloc.h>

#include <cstring>

namespace orvane::platform::linux_gtk {

namespace {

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

}  // namespace

void GtkShell::Impl::emit_to_pages(const std::string& script) {
    for (auto& [label, w] : windows) {
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, on_evaluate_done, nullptr);
    }
}

nlohmann::json GtkShell::Impl::handle_window_op(ShellWindow& w, const std::string& op,
                                                const nlohmann::json& args) {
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
        if (!args.contains("x") || !args.contains("y") || !args["x"].is_number() || !args["y"].is_number()) {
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

std::optional<nlohmann::json> GtkShell::Impl::handle_message(ShellWindow& w, const std::string& text,
                                                             const PageAnswer& answer) {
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
        // Taken out of the message: a picture's bytes are too large to copy.
        nlohmann::json args = nlohmann::json::object();
        if (auto found = message.find("args"); found != message.end()) {
            args = std::move(*found);
        }
        // The reply may come later, from a task: it is handed to the main
        // thread, which alone may answer the page.
        commands.dispatch(message["cmd"].get<std::string>(), std::move(args), w.label,
                          [this, answer](CommandResult result) {
                              nlohmann::json text = result ? answer_ok(std::move(*result))
                                                           : answer_error(std::move(result.error()));
                              if (owner->on_main_thread()) {
                                  answer(std::move(text));
                              } else {
                                  owner->run_on_main([answer, text = std::move(text)] { answer(text); });
                              }
                          });
        return std::nullopt;
    }
    if (kind == "emit") {
        if (!message.contains("event") || !message["event"].is_string()) {
            return answer_error("bad bridge message");
        }
        // Pages may rely on the member order of what they send each other.
        auto ordered = nlohmann::ordered_json::parse(text, nullptr, false);
        // The sender is answered whether or not any page heard it.
        (void)owner->emit(message["event"].get<std::string>(),
                          ordered.contains("payload") ? ordered["payload"] : nlohmann::ordered_json());
        return answer_ok(nullptr);
    }
    if (kind == "window" && message.contains("op") && message["op"].is_string()) {
        return handle_window_op(w, message["op"], message.value("args", nlohmann::json::object()));
    }
    return answer_error("bad bridge message");
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    std::string text;
    if (jsc_value_is_string(value)) {
        char* raw = jsc_value_to_string(value);
        text = raw;
        g_free(raw);
    }
    // Held until the answer, which may come after this handler returned.
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    // The last holder may be a task's thread: WebKit's objects are let go on the main thread only.
    GtkShell* owner = w->impl->owner;
    auto held =
        std::shared_ptr<WebKitScriptMessageReply>(reply, [context, owner](WebKitScriptMessageReply* r) {
            auto release = [r, context] {
                webkit_script_message_reply_unref(r);
                g_object_unref(context);
            };
            if (owner->on_main_thread()) {
                release();
            } else {
                owner->run_on_main(release);
            }
        });
    GtkShell::Impl::PageAnswer answer = [held, context](const nlohmann::json& message) {
        std::string text = message.dump();
        JSCValue* result = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(held.get(), result);
        g_object_unref(result);
    };
    if (auto now = w->impl->handle_message(*w, text, answer)) {
        answer(*now);
    }
    return TRUE;
}

namespace {

void finish_scheme_request(WebKitURISchemeRequest* request, PageResponse&& response) {
    if (response.status != 200) {
        GError* error = g_error_new_literal(
            G_IO_ERROR, response.status == 403 ? G_IO_ERROR_PERMISSION_DENIED : G_IO_ERROR_NOT_FOUND,
            response.body.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The answer's own bytes go to WebKit: a copy of the notes' font was
    // another 7 MB on the heap at each visit.
    auto* body = new std::string(std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer kept) { delete static_cast<std::string*>(kept); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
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

// What a worker needs to serve one stored picture: copies, so the shell may
// go while it reads.
struct PictureJob {
    std::string path;
    std::filesystem::path sprites_root;
    std::filesystem::path images_root;
};

void serve_picture_in_thread(GTask* task, gpointer, gpointer data, GCancellable*) {
    const auto* job = static_cast<const PictureJob*>(data);
    auto* response = new PageResponse{404, "text/plain", "not found", {}};
    try {
        *response = serve_page(job->path, job->sprites_root, job->images_root);
    } catch (const std::exception&) {
        // The task's boundary: the page gets a refusal; what failed may name a private path.
        spdlog::error("[window] 读取存储的图片失败");
    }
    // The file and its decoded pixels went at once, but the worker thread's
    // arena would keep their pages for good.
    malloc_trim(0);
    g_task_return_pointer(task, response, [](gpointer p) { delete static_cast<PageResponse*>(p); });
}

// Back on the main thread, where WebKit takes the answer.
void on_picture_served(GObject*, GAsyncResult* result, gpointer data) {
    auto* request = static_cast<WebKitURISchemeRequest*>(data);
    std::unique_ptr<PageResponse> response(
        static_cast<PageResponse*>(g_task_propagate_pointer(G_TASK(result), nullptr)));
    finish_scheme_request(request,
                          response ? std::move(*response) : PageResponse{404, "text/plain", "not found", {}});
    g_object_unref(request);
}

}  // namespace

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<GtkShell::Impl*>(data);
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri.starts_with(fmt::format("{}/", kPageOrigin))) {
        finish_scheme_request(request, PageResponse{403, "text/plain", "forbidden", {}});
        return;
    }
    std::string path = page_path_of(uri);
    if (!serves_stored_picture(path)) {
        finish_scheme_request(request, serve_page(path, impl->options.sprites_dir, impl->options.images_dir));
        return;
    }
    // A stored picture is read from disk and may be decoded and narrowed: a
    // large one would hold the windows up for a few hundred milliseconds.
    g_object_ref(request);
    GTask* task = g_task_new(nullptr, nullptr, on_picture_served, request);
    g_task_set_task_data(task,
                         new PictureJob{std::move(path), impl->options.sprites_dir, impl->options.images_dir},
                         [](gpointer p) { delete static_cast<PictureJob*>(p); });
    g_task_run_in_thread(task, serve_picture_in_thread);
    g_object_unref(task);
}

util::Result<void, std::string> GtkShell::emit(std::string_view event,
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
    if (impl_->exit_requested.load()) {
        return std::unexpected(stopping());
    }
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
        if (start() && !impl_->turn_loop_until([&] { return evaluation->done; })) {
            return std::unexpected(stopping());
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
    if (!impl_->wait_unless_stopping(finished)) {
        return std::unexpected(stopping());
    }
    return evaluation->result;
}

ShellResult<GtkShell::Snapshot> GtkShell::snapshot(std::string_view label) {
    ShellWindow* w = impl_->find(label);
    if (w == nullptr) {
        return std::unexpected(missing_window(label));
    }
    // Shared with the callback, which may come after a stop has given up on it.
    struct Pending {
        bool done = false;
        cairo_surface_t* surface = nullptr;
        std::string error;
        ~Pending() {
            if (surface != nullptr) {
                cairo_surface_destroy(surface);
            }
        }
    };
    auto shared = std::make_shared<Pending>();
    webkit_web_view_get_snapshot(
        w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Pending>> held(static_cast<std::shared_ptr<Pending>*>(data));
            Pending& state = **held;
            GError* error = nullptr;
            state.surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (error != nullptr) {
                state.error = error->message;
                g_error_free(error);
            }
            state.done = true;
        },
        new std::shared_ptr<Pending>(shared));
    if (!impl_->turn_loop_until([&] { return shared->done; })) {
        return std::unexpected(stopping());
    }
    Pending& pending = *shared;
    if (pending.surface == nullptr) {
        return std::unexpected(ShellError{pending.error.empty() ? "no snapshot" : pending.error});
    }
    // Drawn into an image surface of known layout, whatever kind the view gave.
    int width = cairo_image_surface_get_width(pending.surface);
    int height = cairo_image_surface_get_height(pending.surface);
    if (cairo_surface_get_type(pending.surface) != CAIRO_SURFACE_TYPE_IMAGE) {
        double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
        cairo_t* probe = cairo_create(pending.surface);
        cairo_clip_extents(probe, &x1, &y1, &x2, &y2);
        cairo_destroy(probe);
        width = static_cast<int>(x2 - x1);
        height = static_cast<int>(y2 - y1);
    }
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(image);
    cairo_set_source_surface(cr, pending.surface, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(image);
    Snapshot shot;
    shot.width = width;
    shot.height = height;
    shot.pixels.resize(static_cast<std::size_t>(width) * height);
    const unsigned char* data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    for (int y = 0; y < height; ++y) {
        std::memcpy(shot.pixels.data() + static_cast<std::size_t>(y) * width,
                    data + static_cast<std::size_t>(y) * stride, static_cast<std::size_t>(width) * 4);
    }
    cairo_surface_destroy(image);
    return shot;
}

}  // namespace orvane::platform::linux_gtk
