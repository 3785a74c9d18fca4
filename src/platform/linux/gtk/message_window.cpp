#include "platform/linux/gtk/message_window.h"

#include <gtk/gtk.h>

#include <string>

namespace orvane::platform::linux_gtk {

bool show_message_window(std::string_view title, std::string_view body) {
    if (!gtk_init_check(nullptr, nullptr)) {
        return false;
    }
    const std::string title_text(title);
    const std::string body_text(body);
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_CLOSE, "%s", title_text.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", body_text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title_text.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // The window leaves the screen before the process goes on to exit.
    while (gtk_events_pending()) {
        gtk_main_iteration();
    }
    return true;
}

}  // namespace orvane::platform::linux_gtk
