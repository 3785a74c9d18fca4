#include "storage/settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "util/private_files.h"
#include "util/regular_file.h"
#include "util/result.h"
#include "util/textutil.h"

namespace orvane::storage {

namespace {

constexpr auto kAutosaveDelay = std::chrono::milliseconds(100);
// A handful of keys; anything this large is not ours.
constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;

}  // namespace

SettingsStore::SettingsStore(std::filesystem::path file, nlohmann::json content)
    : path_(std::move(file)), content_(std::move(content)) {
    autosave_ = std::thread([this] { autosave_loop(); });
}

util::Result<std::shared_ptr<SettingsStore>, std::string> SettingsStore::load(std::filesystem::path file) {
    nlohmann::json content = nlohmann::json::object();
    // Never blocks: a FIFO or a device in its place counts as unreadable.
    auto read = util::read_regular_file(file, kMaxFileBytes);
    if (!read) {
        return std::unexpected(read.error());
    }
    if (*read) {
        if ((*read)->truncated) {
            return std::unexpected(fmt::format("{} is larger than {} bytes", file.string(), kMaxFileBytes));
        }
        content = nlohmann::json::parse((*read)->bytes, nullptr, false);
        if (content.is_discarded() || !content.is_object()) {
            return std::unexpected(fmt::format("{} does not hold one JSON object", file.string()));
        }
    }
    return std::shared_ptr<SettingsStore>(new SettingsStore(std::move(file), std::move(content)));
}

SettingsStore::~SettingsStore() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    autosave_.join();
    bool pending = false;
    {
        std::lock_guard lock(mutex_);
        pending = dirty_;
    }
    if (pending) {
        if (auto saved = save(); !saved) {
            spdlog::warn("[settings] 设置保存失败: {}", saved.error());
        }
    }
}

std::optional<nlohmann::json> SettingsStore::get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = content_.find(key);
    if (it == content_.end()) {
        return std::nullopt;
    }
    return *it;
}

void SettingsStore::set(std::string_view key, nlohmann::json value) {
    {
        std::lock_guard lock(mutex_);
        content_[std::string(key)] = std::move(value);
    }
    changed();
}

bool SettingsStore::remove(std::string_view key) {
    bool removed = false;
    {
        std::lock_guard lock(mutex_);
        auto it = content_.find(key);
        if (it != content_.end()) {
            content_.erase(it);
            removed = true;
        }
    }
    if (removed) {
        changed();
    }
    return removed;
}

void SettingsStore::changed() {
    {
        std::lock_guard lock(mutex_);
        dirty_ = true;
        deadline_ = std::chrono::steady_clock::now() + kAutosaveDelay;
    }
    wake_.notify_all();
}

std::string SettingsStore::text_locked() const {
    return content_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

util::Result<void, std::string> SettingsStore::too_large() const {
    return std::unexpected(fmt::format("{} would be larger than {} bytes", path_.string(), kMaxFileBytes));
}

util::Result<void, std::string> SettingsStore::save() {
    std::lock_guard write_lock(write_mutex_);
    std::string text;
    {
        std::lock_guard lock(mutex_);
        text = text_locked();
        // A file the next start would refuse is never written; the old one stays.
        if (text.size() > kMaxFileBytes) {
            return too_large();
        }
        dirty_ = false;
    }
    return write_text(text);
}

util::Result<void, std::string> SettingsStore::set_and_save(std::string_view key, nlohmann::json value) {
    std::lock_guard write_lock(write_mutex_);
    std::string text;
    {
        std::lock_guard lock(mutex_);
        const std::string name(key);
        std::optional<nlohmann::json> previous;
        if (auto it = content_.find(name); it != content_.end()) {
            previous = std::move(*it);
        }
        content_[name] = std::move(value);
        text = text_locked();
        if (text.size() > kMaxFileBytes) {
            // Kept in memory, the value would make every later save fail too.
            if (previous) {
                content_[name] = std::move(*previous);
            } else {
                content_.erase(name);
            }
            return too_large();
        }
        dirty_ = false;
    }
    return write_text(text);
}

util::Result<void, std::string> SettingsStore::write_text(const std::string& text) {
    auto written = write_content(text);
    if (!written) {
        // Left for the next save, which may be the autosave.
        std::lock_guard lock(mutex_);
        dirty_ = true;
    }
    return written;
}

util::Result<void, std::string> SettingsStore::write_content(const std::string& text) {
    if (auto dir = util::ensure_private_dir(path_.parent_path()); !dir) {
        return std::unexpected(
            fmt::format("create {}: {}", path_.parent_path().string(), dir.error().message()));
    }
    // Created 0600 and renamed into place: never readable by others, never torn.
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (auto written = util::write_private_file_atomic(path_, bytes); !written) {
        return std::unexpected(fmt::format("write {}: {}", path_.string(), written.error().message()));
    }
    return {};
}

void SettingsStore::autosave_loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!dirty_) {
            wake_.wait(lock, [this] { return stopping_ || dirty_; });
            continue;
        }
        // Each change moves the deadline on, so a burst gives one write.
        if (wake_.wait_until(lock, deadline_, [this] { return stopping_ || !dirty_; })) {
            continue;
        }
        if (std::chrono::steady_clock::now() < deadline_) {
            continue;
        }
        lock.unlock();
        if (auto saved = save(); !saved) {
            spdlog::warn("[settings] 设置保存失败: {}", saved.error());
            // Wait for the next change rather than retrying in a loop.
            std::lock_guard relock(mutex_);
            dirty_ = false;
        }
        lock.lock();
    }
}

SettingsFile::SettingsFile(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

std::filesystem::path SettingsFile::file_path() const {
    return data_dir_ / "settings.json";
}

util::Result<std::shared_ptr<SettingsStore>, std::string> SettingsFile::open() {
    std::lock_guard lock(mutex_);
    if (store_) {
        return store_;
    }
    auto loaded = SettingsStore::load(file_path());
    if (loaded) {
        store_ = *loaded;
        warned_ = false;
    } else if (!warned_) {
        // Every reader retries the open; one line tells of the failure.
        spdlog::warn("[settings] settings.json not used, defaults apply: {}", loaded.error());
        warned_ = true;
    }
    return loaded;
}

util::Result<std::shared_ptr<SettingsStore>, std::string> settings_store(SettingsFile& settings) {
    return settings.open();
}

std::optional<std::string> settings_get(SettingsFile& settings, std::string_view key) {
    auto value = settings_value(settings, key);
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    auto trimmed = util::trim_white_space(value->get_ref<const std::string&>());
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return std::string(trimmed);
}

util::Result<void, std::string> settings_set(SettingsFile& settings, std::string_view key,
                                             std::string_view value) {
    return settings_put(settings, key, nlohmann::json(std::string(value)));
}

std::optional<nlohmann::json> settings_value(SettingsFile& settings, std::string_view key) {
    auto store = settings.open();
    if (!store) {
        return std::nullopt;
    }
    return (*store)->get(key);
}

std::optional<std::string> settings_string(SettingsFile& settings, std::string_view key) {
    auto value = settings_value(settings, key);
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

util::Result<void, std::string> settings_put(SettingsFile& settings, std::string_view key,
                                             nlohmann::json value) {
    auto store = settings.open();
    if (!store) {
        return std::unexpected(fmt::format("打开设置存储失败: {}", store.error()));
    }
    if (auto saved = (*store)->set_and_save(key, std::move(value)); !saved) {
        return std::unexpected(fmt::format("设置保存失败: {}", saved.error()));
    }
    harden_settings_file(settings);
    return {};
}

util::Result<void, std::string> settings_remove(SettingsFile& settings, std::string_view key) {
    auto store = settings.open();
    if (!store) {
        return std::unexpected(fmt::format("打开设置存储失败: {}", store.error()));
    }
    (*store)->remove(key);
    if (auto saved = (*store)->save(); !saved) {
        return std::unexpected(fmt::format("设置保存失败: {}", saved.error()));
    }
    harden_settings_file(settings);
    return {};
}

void clear_settings_device_token(SettingsFile& settings) {
    if (auto store = settings.open()) {
        (*store)->remove("device_token");
        util::warn_if_failed((*store)->save(), "[settings] 清除设备令牌后没存上");
    }
    harden_settings_file(settings);
}

void harden_settings_file(SettingsFile& settings) {
    if (settings.data_dir().empty()) {
        return;
    }
    // Never follow a link planted where the file should be, nor wait on a FIFO.
    int fd = ::open(settings.file_path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        (void)::fchmod(fd, 0600);  // best effort, as the operation promises
    }
    ::close(fd);
}

}  // namespace orvane::storage
