// The tray: an Ayatana AppIndicator where a StatusNotifier host exists, else a
// GtkStatusIcon.

#include "platform/linux/gtk/gtk_shell_impl.h"

namespace orvane::platform::linux_gtk {
namespace fs = std::filesystem;

namespace {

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

        // The status-notifier host draws the icon from a file, written only
        // into a folder of the program's own; without one the icon is the
        // older tray's, drawn from the pixels.
        if (status_notifier_host_present() && make_private_dir(impl_->options.tray_icon_dir)) {
            // The menu opens on every click.
            fs::path file = impl_->options.tray_icon_dir / "orvane-tray.png";
            // Renamed into place: never written through a link or another name.
            if (auto written = util::write_private_file_atomic(
                    file, std::span(reinterpret_cast<const std::uint8_t*>(declared.icon_png.data()),
                                    declared.icon_png.size()));
                !written) {
                spdlog::warn("[tray] 托盘图标 {} 没写上: {}", file.string(), written.error().message());
            }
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

}  // namespace orvane::platform::linux_gtk
