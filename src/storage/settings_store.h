#pragma once
// "settings.json": a small JSON key-value file in the data directory for the
// few settings needed before or without the database (the update machinery)
// and the legacy plain copy of the gateway credential ("device_token").
//
// The file is private: it is always written to a temporary file created 0600
// beside it and renamed over it (never briefly world-readable, never torn),
// and every write through the operations below sets 0600 on it once more.
//
// Threading: everything here may be called from any thread. Each
// SettingsStore guards its content with its own mutex; its autosave runs on a
// thread of its own.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace orvane::storage {

// The opened content of one settings file. A change is written back 100 ms
// after the last change of a burst (one write per burst); `save` writes at once.
class SettingsStore {
public:
    // Reads the file; a missing file is an empty object. Error text when the
    // file cannot be read, is not a regular file (a link to one is followed)
    // or is not one JSON object. Never blocks on a FIFO.
    static util::Result<std::shared_ptr<SettingsStore>, std::string> load(std::filesystem::path file);

    // Writes a change still waiting for the autosave, then stops the autosave thread.
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    std::optional<nlohmann::json> get(std::string_view key) const;
    void set(std::string_view key, nlohmann::json value);
    // True when the key was there.
    bool remove(std::string_view key);
    // Writes the whole content now (the data directory is created 0700 when
    // missing). Content larger than the reader takes (4 MiB) is refused and
    // the file left as it was.
    util::Result<void, std::string> save();
    // set, then save; a value that would make the file too large is refused
    // and the key keeps its old value, in memory as on disk.
    util::Result<void, std::string> set_and_save(std::string_view key, nlohmann::json value);

    const std::filesystem::path& path() const { return path_; }

private:
    SettingsStore(std::filesystem::path file, nlohmann::json content);
    void changed();
    void autosave_loop();
    std::string text_locked() const;  // mutex_ held
    util::Result<void, std::string> too_large() const;
    // Writes the text; a failure marks the content for the next save.
    util::Result<void, std::string> write_text(const std::string& text);
    util::Result<void, std::string> write_content(const std::string& text);

    const std::filesystem::path path_;
    mutable std::mutex mutex_;  // guards content_, dirty_, deadline_, stopping_
    nlohmann::json content_;
    bool dirty_ = false;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point deadline_;
    std::condition_variable wake_;
    std::mutex write_mutex_;  // one writer of the file at a time; taken before mutex_, never inside it
    std::thread autosave_;
};

// The application's handle on its settings file, "settings.json" in the data
// directory given at construction. The file is opened on first use and kept
// open; an open that fails is tried again by the next use, and logged once
// (a warning) until an open succeeds.
class SettingsFile {
public:
    explicit SettingsFile(std::filesystem::path data_dir);

    // The shared store, or the reason it does not open.
    util::Result<std::shared_ptr<SettingsStore>, std::string> open();

    const std::filesystem::path& data_dir() const { return data_dir_; }
    std::filesystem::path file_path() const;

private:
    const std::filesystem::path data_dir_;
    std::mutex mutex_;  // guards store_ and warned_
    std::shared_ptr<SettingsStore> store_;
    bool warned_ = false;  // the current failure to open has been logged
};

util::Result<std::shared_ptr<SettingsStore>, std::string> settings_store(SettingsFile& settings);

// The value with white space trimmed when it is a string that is not blank;
// none when absent, not a string, blank, or the store does not open.
std::optional<std::string> settings_get(SettingsFile& settings, std::string_view key);

// Stores the string unchanged, saves at once, then sets 0600. Errors:
// "打开设置存储失败: {}" and "设置保存失败: {}" (the value then stays in memory).
util::Result<void, std::string> settings_set(SettingsFile& settings, std::string_view key,
                                             std::string_view value);

// The JSON value; none when absent or the store does not open.
std::optional<nlohmann::json> settings_value(SettingsFile& settings, std::string_view key);
// As settings_value, none when the value is not a string (the string is not trimmed).
std::optional<std::string> settings_string(SettingsFile& settings, std::string_view key);
// Stores any JSON value; saves and sets 0600 as settings_set, with its errors.
// A value that would make the file larger than its reader takes is refused
// ("设置保存失败: {}") and not kept.
util::Result<void, std::string> settings_put(SettingsFile& settings, std::string_view key,
                                             nlohmann::json value);
// Deletes the key and saves; errors as settings_set.
util::Result<void, std::string> settings_remove(SettingsFile& settings, std::string_view key);

// Deletes "device_token" and saves (a failed save or open is ignored), then
// sets 0600 in every case.
void clear_settings_device_token(SettingsFile& settings);

// Sets 0600 on "settings.json"; every failure is ignored.
void harden_settings_file(SettingsFile& settings);

}  // namespace orvane::storage
