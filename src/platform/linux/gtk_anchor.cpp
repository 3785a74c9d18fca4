// Keeps the GTK shell library non-empty on its own.
namespace orvane::platform {
void gtk_anchor() {}
}  // namespace orvane::platform
