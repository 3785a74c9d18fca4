// Keeps the GLib platform library non-empty on its own.
namespace orvane::platform {
void glib_anchor() {}
}  // namespace orvane::platform
