// The yardstick of idle_soak: bare WebKitGTK with the program's two windows
// and nothing else. The companion-sized window shows one of her clips from
// a pack, a picture swapped at the clip's rate as her stage does; the chat-
// sized one a still page. What this costs idle is what any WebKit window
// showing her frames costs on this machine, before any code of ours runs.
//
//   webkit_floor <pack.zip> [clip] [frames per second]
//
// Prints "[floor] ready" once both pages have loaded.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <map>
#include <string>

#include <fmt/format.h>

#include "sprites/zip_reader.h"

namespace {

std::map<std::string, std::string> g_files;  // path below floor:// → bytes
int g_loaded = 0;

void serve(WebKitURISchemeRequest* request, gpointer) {
    const std::string path = webkit_uri_scheme_request_get_path(request);
    auto found = g_files.find(path);
    if (found == g_files.end()) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const std::string& body = found->second;
    GInputStream* stream =
        g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
    const char* type = path.ends_with(".webp") ? "image/webp" : "text/html";
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), type);
    g_object_unref(stream);
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED && ++g_loaded == 2) {
        std::printf("[floor] ready\n");
        std::fflush(stdout);
    }
}

GtkWidget* window(WebKitWebContext* context, WebKitWebView* related, int width, int height, bool companion,
                  const char* uri) {
    GtkWidget* top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    WebKitSettings* settings = webkit_settings_new();
    // As the program sets them where there is no hardware GL.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    auto* view = related != nullptr ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view",
                                                                   related, "settings", settings, nullptr))
                                    : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                                                   context, "settings", settings, nullptr));
    g_object_unref(settings);
    gtk_window_set_default_size(GTK_WINDOW(top), width, height);
    if (companion) {
        gtk_window_set_decorated(GTK_WINDOW(top), FALSE);
        gtk_window_set_keep_above(GTK_WINDOW(top), TRUE);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(top))) {
            gtk_widget_set_visual(top, visual);
        }
        gtk_widget_set_app_paintable(top, TRUE);
        GdkRGBA clear = {0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(top), GTK_WIDGET(view));
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
    webkit_web_view_load_uri(view, uri);
    gtk_widget_show_all(top);
    return GTK_WIDGET(view);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <pack.zip> [clip] [frames per second]\n", argv[0]);
        return 2;
    }
    const std::string clip = argc > 2 ? argv[2] : "sofa_idle";
    const int fps = argc > 3 ? std::atoi(argv[3]) : 24;
    auto zip = orvane::sprites::ZipReader::open(argv[1]);
    if (!zip) {
        std::fprintf(stderr, "%s: %s\n", argv[1], zip.error().c_str());
        return 1;
    }
    std::string frames;
    int count = 0;
    for (const auto& entry : zip->entries()) {
        if (!entry.name.starts_with(clip + "/") || !entry.name.ends_with(".webp")) {
            continue;
        }
        std::string bytes;
        auto read =
            zip->read(entry, [&](std::span<const char> piece) -> orvane::util::Result<void, std::string> {
                bytes.append(piece.data(), piece.size());
                return {};
            });
        if (!read) {
            std::fprintf(stderr, "%s: %s\n", entry.name.c_str(), read.error().c_str());
            return 1;
        }
        const std::string path = fmt::format("/frame/{}.webp", count++);
        g_files[path] = std::move(bytes);
        frames += fmt::format("'floor://page{}',", path);
    }
    if (count == 0) {
        std::fprintf(stderr, "no frames of %s in %s\n", clip.c_str(), argv[1]);
        return 1;
    }
    // Decoded once and kept, then swapped on the display's frames at the
    // clip's rate, only when the frame changes: as her stage does.
    g_files["/companion.html"] =
        fmt::format(R"(<!doctype html><html><body style="margin:0;background:transparent">
<img id="f" style="display:block;width:100%;height:100vh;object-fit:contain">
<script>
const urls = [{}];
const kept = urls.map((u) => {{ const i = new Image(); i.src = u; return i; }});
const img = document.getElementById('f');
const start = performance.now();
let last = -1;
function tick(now) {{
  const n = Math.floor((now - start) / (1000 / {})) % urls.length;
  if (n !== last) {{ img.src = urls[n]; last = n; }}
  requestAnimationFrame(tick);
}}
Promise.all(kept.map((i) => i.decode())).then(() => requestAnimationFrame(tick));
</script></body></html>)",
                    frames, fps);
    g_files["/chat.html"] =
        "<!doctype html><html><body style=\"font:14px sans-serif\"><p>聊天</p></body></html>";

    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "floor", serve, nullptr, nullptr);
    GtkWidget* companion = window(context, nullptr, 300, 520, true, "floor://page/companion.html");
    window(context, WEBKIT_WEB_VIEW(companion), 720, 620, false, "floor://page/chat.html");
    gtk_main();
    return 0;
}
