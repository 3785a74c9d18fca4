// Keeps the support library non-empty before any fixture exists.
namespace orvane::test {
void support_anchor() {}
}  // namespace orvane::test
