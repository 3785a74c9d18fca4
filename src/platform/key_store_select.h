#pragma once
// Chooses the key store of this installation.
//
// ORVANE_KEYSTORE = "secret-service" or "file" forces that backend (any other
// value is an error). Otherwise the choice recorded in the data directory
// (file "keystore-backend") is used, and only that one: a recorded backend that
// cannot be reached is an error, never a silent switch, since the other backend
// would not hold the keys. With nothing recorded (first start) the Secret
// Service is used when it answers within its time limit, else the file
// backend, and the choice is recorded (0600 file, data directory 0700 created
// when missing). A forced choice is recorded too when nothing is recorded yet,
// so that a later start without the variable keeps to the backend holding the
// keys.
//
// Implemented in the GLib platform library. May block for the Secret Service
// time limit; call it off the UI thread. Thread-safe apart from the environment.

#include <expected>
#include <filesystem>
#include <memory>

#include "platform/key_store.h"
#include "util/result.h"

namespace orvane::platform {

util::Result<std::unique_ptr<KeyStore>, KeyStoreError> open_default_key_store(
    const std::filesystem::path& data_dir);

}  // namespace orvane::platform
