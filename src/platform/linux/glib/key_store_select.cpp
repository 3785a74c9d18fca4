// Temporary: the key store selection is not in this tree yet. Until it is,
// opening the default key store fails explicitly instead of guessing a backend.
#include "platform/key_store_select.h"

namespace orvane::platform {

std::expected<std::unique_ptr<KeyStore>, KeyStoreError> open_default_key_store(const std::filesystem::path&) {
    return std::unexpected(
        KeyStoreError{KeyStoreError::Kind::Unavailable, "key store selection not available yet"});
}

}  // namespace orvane::platform
