// orvane-page-view: the browser WebKitWebDriver drives for the page tests. A
// window holds nothing but one WebKitGTK web view, so the page's viewport is
// the window and the engine is the one the program shows its pages in.
//
//   WebKitWebDriver starts it as: orvane-page-view --automation
//
// Without --automation it opens the addresses given on the command line, for
// looking at a page by hand.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/prctl.h>

#include <csignal>
#include <cstring>

namespace {

GtkWidget* show_in_window(WebKitWebView* view) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // A page's window.close() and WebDriver's Close Window both end here.
    g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
    gtk_widget_show_all(window);
    return window;
}

WebKitWebView* new_view(WebKitWebContext* context, bool automated) {
    return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "is-controlled-by-automation", automated, nullptr));
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer context) {
    WebKitWebView* view = new_view(WEBKIT_WEB_CONTEXT(context), true);
    show_in_window(view);
    return view;
}

void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "orvane-page-view");
    webkit_application_info_set_version(info, WEBKIT_MAJOR_VERSION, WEBKIT_MINOR_VERSION,
                                        WEBKIT_MICRO_VERSION);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), context);
}

}  // namespace

int main(int argc, char** argv) {
    // A driver that dies leaves no browser behind.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The program itself runs on X11 only.
    gdk_set_allowed_backends("x11");
    gtk_init(&argc, &argv);
    bool automation = false;
    for (int i = 1; i < argc; ++i) {
        automation = automation || std::strcmp(argv[i], "--automation") == 0;
    }
    // Nothing a test stores outlives the browser.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    if (automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    } else {
        for (int i = 1; i < argc; ++i) {
            WebKitWebView* view = new_view(context, false);
            g_signal_connect(show_in_window(view), "destroy", G_CALLBACK(gtk_main_quit), nullptr);
            webkit_web_view_load_uri(view, argv[i]);
        }
        if (argc < 2) {
            g_printerr("usage: orvane-page-view --automation | URL...\n");
            return 2;
        }
    }
    gtk_main();
    g_object_unref(context);
    return 0;
}
