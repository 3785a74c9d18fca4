#pragma once
// Key store in private files, for desktops without a Secret Service: one file
// per item in a 0700 directory, named service + "#" + account, holding the raw
// secret bytes with mode 0600. Writes go to a temporary file that is synced and
// then renamed (store) or hard-linked (add) into place, so a crash leaves the
// old item or the new one, never a torn one, and two concurrent adds cannot
// both win.
//
// Names that could leave the directory ("/" or NUL in either text, "." or ".."
// as either text) are refused as errors, as is a "#" in the service (it would
// make "a#b"/"c" and "a"/"b#c" the same file).
//
// Stateless apart from the directory path: safe to call from any thread and
// from several processes on the same directory.

#include <filesystem>
#include <string>

#include "platform/key_store.h"
#include "util/result.h"

namespace orvane::platform {

class FileKeyStore final : public KeyStore {
public:
    // The directory is created (0700, with missing parents) at the first write.
    explicit FileKeyStore(std::filesystem::path directory);

    // config_dir()/keystore, i.e. $XDG_CONFIG_HOME/com.orvane.app/keystore.
    static std::filesystem::path default_directory();

    util::Result<std::optional<SecretBytes>, KeyStoreError> read(std::string_view service,
                                                                 std::string_view account) override;
    util::Result<AddOutcome, KeyStoreError> add(std::string_view service, std::string_view account,
                                                const SecretBytes& value) override;
    util::Result<void, KeyStoreError> store(std::string_view service, std::string_view account,
                                            const SecretBytes& value) override;
    util::Result<void, KeyStoreError> remove(std::string_view service, std::string_view account) override;
    std::string_view backend_name() const override { return "file"; }

    const std::filesystem::path& directory() const { return directory_; }

private:
    std::filesystem::path directory_;
};

namespace file_io {

// Reads a whole regular file without following a link; std::nullopt only when
// the file does not exist (ENOENT). Every other failure is an error.
util::Result<std::optional<SecretBytes>, KeyStoreError> read_whole_file(const std::filesystem::path& path);

}  // namespace file_io

}  // namespace orvane::platform
