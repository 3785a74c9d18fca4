#include "update/updater.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "update/minisign.h"
#include "util/clock.h"
#include "util/http_client.h"
#include "util/own_files.h"
#include "util/private_files.h"
#include "util/random.h"
#include "util/regular_file.h"
#include "util/textutil.h"
#include "util/unique_fd.h"

namespace orvane::update {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPendingVersion = "update_pending_version";
constexpr std::string_view kPendingSignature = "update_pending_signature";
constexpr std::string_view kSkippedVersion = "update_skipped_version";
constexpr std::string_view kEnabled = "auto_update_enabled";
constexpr std::size_t kStallBytesPerSecond = 1024;
// A package is the program: far below this.
constexpr std::size_t kPackageReadLimit = std::size_t{1} << 31;
constexpr std::size_t kMiB = 1024 * 1024;
// A download stops past this: the program is some tens of megabytes.
constexpr std::size_t kMaxPackageBytes = 100 * kMiB;
constexpr std::string_view kPartialName = "download.part";
// A minisign signature file is a few hundred bytes.
constexpr std::size_t kMaxSignatureBytes = 16 * 1024;
// The announcement is a few lines of JSON with the release notes.
constexpr std::size_t kMaxAnnouncementBytes = kMiB;

std::int64_t now_or_zero() {
    return std::max<std::int64_t>(util::now_secs(), 0);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string machine_arch() {
    utsname names{};
    if (::uname(&names) != 0) {
        return "unknown";
    }
    return names.machine;
}

std::string errno_text() {
    return std::error_code(errno, std::generic_category()).message();
}

// The bytes of a file; the reader's text on failure.
util::Result<std::vector<std::uint8_t>, std::string> read_package(const fs::path& path) {
    auto read = util::read_regular_file(path, kPackageReadLimit, util::Links::Refuse);
    if (!read) {
        return std::unexpected(read.error());
    }
    if (!*read) {
        return std::unexpected(fmt::format("{} 不存在", path.string()));
    }
    return std::vector<std::uint8_t>((*read)->bytes.begin(), (*read)->bytes.end());
}

bool file_present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// The name of the new program while it is written beside the target,
// before mkstemp's six characters.
std::string install_temp_prefix(const fs::path& target) {
    return "." + target.filename().string() + ".update-";
}

// An install killed half-way leaves its temporary file; only one program
// runs, so at its start none of them is being written.
void remove_stale_install_files(const fs::path& target) {
    if (target.empty()) {
        return;
    }
    const std::string prefix = install_temp_prefix(target);
    auto is_mkstemp_tail = [](std::string_view tail) {
        return tail.size() == 6 && std::all_of(tail.begin(), tail.end(), [](char c) {
                   return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
               });
    };
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(target.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix) || !is_mkstemp_tail(std::string_view(name).substr(prefix.size()))) {
            continue;
        }
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
            continue;
        }
        if (::unlink(entry.path().c_str()) == 0) {
            spdlog::info("[update] 清理上次安装中断留下的临时文件 {}", entry.path().string());
        } else {
            spdlog::warn("[update] 上次安装中断留下的临时文件删不掉 {}: {}", entry.path().string(),
                         errno_text());
        }
    }
}

// Writes the program beside the target, syncs it and renames it over the
// target, so the target is always either the old or the new program.
util::Result<void, std::string> replace_program(const fs::path& target,
                                                const std::vector<std::uint8_t>& bytes) {
    if (target.empty()) {
        return std::unexpected(std::string("不知道正在运行的程序在哪里"));
    }
    const fs::path dir = target.parent_path();
    std::string temp = (dir / (install_temp_prefix(target) + "XXXXXX")).string();
    util::UniqueFd fd(::mkstemp(temp.data()));
    if (fd.get() < 0) {
        return std::unexpected(fmt::format("{}: {}", dir.string(), errno_text()));
    }
    auto discard = [&](std::string why) -> util::Result<void, std::string> {
        ::unlink(temp.c_str());
        return std::unexpected(std::move(why));
    };
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return discard(errno_text());
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd.get(), 0755) != 0 || ::fsync(fd.get()) != 0) {
        return discard(errno_text());
    }
    fd.reset();
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        return discard(errno_text());
    }
    // The rename is done; a directory that cannot be synced only risks it after a crash.
    util::warn_if_failed(util::sync_directory(dir), "[update] 程序目录没同步");
    return {};
}

}  // namespace

std::string_view phase_name(UpdatePhase phase) {
    switch (phase) {
        case UpdatePhase::Idle:
            return "idle";
        case UpdatePhase::Checking:
            return "checking";
        case UpdatePhase::Downloading:
            return "downloading";
        case UpdatePhase::Ready:
            return "ready";
        case UpdatePhase::Error:
            return "error";
    }
    return "idle";
}

nlohmann::ordered_json update_status_json(const UpdateState& state) {
    nlohmann::ordered_json json;
    json["enabled"] = state.enabled;
    json["phase"] = phase_name(state.phase);
    json["version"] = state.version;
    json["progress"] = state.progress;
    json["error"] = state.error;
    json["last_check_at"] = state.last_check_at;
    json["skipped_version"] = state.skipped_version;
    return json;
}

nlohmann::ordered_json Updater::status() const {
    nlohmann::ordered_json json = update_status_json(snapshot());
    json["self_update"] = !config_.endpoint.empty() && !config_.public_key.empty();
    return json;
}

std::vector<std::uint64_t> version_numbers(std::string_view version) {
    std::vector<std::uint64_t> numbers;
    std::size_t i = 0;
    while (i < version.size()) {
        if (version[i] < '0' || version[i] > '9') {
            ++i;
            continue;
        }
        std::uint64_t value = 0;
        bool overflow = false;
        for (; i < version.size() && version[i] >= '0' && version[i] <= '9'; ++i) {
            const auto digit = static_cast<std::uint64_t>(version[i] - '0');
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                overflow = true;
            } else {
                value = value * 10 + digit;
            }
        }
        if (!overflow) {
            numbers.push_back(value);
        }
    }
    return numbers;
}

bool version_is_newer(std::string_view candidate, std::string_view current) {
    const std::vector<std::uint64_t> a = version_numbers(candidate);
    const std::vector<std::uint64_t> b = version_numbers(current);
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::uint64_t x = i < a.size() ? a[i] : 0;
        const std::uint64_t y = i < b.size() ? b[i] : 0;
        if (x != y) {
            return x > y;
        }
    }
    return false;
}

std::string package_file_name(std::string_view version) {
    std::string name;
    for (char c : version) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.';
        name.push_back(kept ? c : '_');
    }
    return fmt::format("pending-{}.bin", name);
}

std::shared_ptr<Updater> Updater::create(UpdaterConfig config, storage::SettingsFile& settings,
                                         util::AsyncRuntime& runtime, std::function<void()> restart,
                                         UpdaterTiming timing) {
    return std::shared_ptr<Updater>(
        new Updater(std::move(config), settings, runtime, std::move(restart), timing));
}

Updater::Updater(UpdaterConfig config, storage::SettingsFile& settings, util::AsyncRuntime& runtime,
                 std::function<void()> restart, UpdaterTiming timing)
    : config_(std::move(config)),
      settings_(settings),
      runtime_(runtime),
      restart_(std::move(restart)),
      timing_(timing) {}

UpdateState Updater::snapshot() const {
    std::lock_guard lock(state_mutex_);
    return state_;
}

void Updater::remove_setting(std::string_view key) {
    if (auto removed = storage::settings_remove(settings_, key); !removed) {
        spdlog::warn("[update] 清除设置键 {} 失败: {}", key, removed.error());
    }
    storage::harden_settings_file(settings_);
}

util::Result<fs::path, std::string> Updater::update_cache_dir(std::string_view version) const {
    if (config_.cache_base.empty()) {
        return std::unexpected(std::string("拿不到应用缓存目录: 没有缓存目录"));
    }
    const fs::path dir = config_.cache_base / "updates";
    if (auto made = util::ensure_own_folder(dir); !made) {
        return std::unexpected(
            fmt::format("创建更新缓存目录失败: {} {}", dir.string(), made.error().message()));
    }
    return dir / package_file_name(version);
}

util::Result<void, std::string> Updater::clear_pending_update() {
    bool failed = false;
    if (auto pending = storage::settings_string(settings_, kPendingVersion)) {
        if (auto path = update_cache_dir(*pending); path && file_present(*path)) {
            std::error_code ec;
            fs::remove(*path, ec);
            if (ec) {
                spdlog::warn("[update] 删除更新包 {} 失败: {}", path->string(), ec.message());
                failed = true;
            }
        }
    }
    remove_setting(kPendingVersion);
    remove_setting(kPendingSignature);
    {
        std::lock_guard lock(cached_mutex_);
        cached_.reset();
    }
    {
        std::lock_guard lock(state_mutex_);
        if (state_.phase == UpdatePhase::Ready) {
            state_.phase = UpdatePhase::Idle;
            state_.progress = 0;
            state_.version.clear();
        }
    }
    if (failed) {
        return std::unexpected(std::string("更新包文件清理失败"));
    }
    return {};
}

void Updater::init_state() {
    auto enabled_value = storage::settings_value(settings_, kEnabled);
    const bool enabled = !(enabled_value && enabled_value->is_boolean() && !enabled_value->get<bool>());
    const std::string skipped = storage::settings_string(settings_, kSkippedVersion).value_or("");
    const std::string& current = config_.current_version;
    std::optional<std::string> present;
    if (auto pending = storage::settings_string(settings_, kPendingVersion)) {
        if (version_is_newer(*pending, current)) {
            auto path = update_cache_dir(*pending);
            if (path && file_present(*path)) {
                present = *pending;
            }
        } else {
            spdlog::info("[update] 清理陈旧待应用记账 {}（当前运行 {}，已不再更新）", *pending, current);
            (void)clear_pending_update();  // the keys go regardless; a file left is overwritten later
        }
    }
    {
        std::lock_guard lock(state_mutex_);
        state_.enabled = enabled;
        state_.skipped_version = skipped;
        if (present) {
            state_.version = *present;
            state_.phase = UpdatePhase::Ready;
            state_.progress = 100;
        }
    }
    if (present) {
        spdlog::info("[update] 本机已有待应用的更新 {}，等待重启", *present);
    }
}

nlohmann::ordered_json Updater::set_enabled(bool on) {
    if (auto stored = storage::settings_put(settings_, kEnabled, on); !stored) {
        spdlog::warn("[update] 开关写入失败（本次仍生效）: {}", stored.error());
    }
    {
        std::lock_guard lock(state_mutex_);
        state_.enabled = on;
    }
    spdlog::info("[update] 自动更新已{}", on ? "开启" : "关闭");
    return status();
}

util::Result<nlohmann::ordered_json, std::string> Updater::skip_version(std::string_view version) {
    const std::string v(util::trim_white_space(version));
    if (v.empty()) {
        return status();
    }
    if (v.size() > kMaxVersionBytes) {
        return std::unexpected(fmt::format("版本号太长了（{} 字节以内）", kMaxVersionBytes));
    }
    if (auto stored = storage::settings_put(settings_, kSkippedVersion, v); !stored) {
        spdlog::warn("[update] 跳过版本写入失败（本次仍生效）: {}", stored.error());
    }
    bool drop = false;
    {
        std::lock_guard lock(state_mutex_);
        state_.skipped_version = v;
        if (state_.version == v &&
            (state_.phase == UpdatePhase::Downloading || state_.phase == UpdatePhase::Ready)) {
            state_.phase = UpdatePhase::Idle;
            state_.progress = 0;
            state_.version.clear();
            drop = true;
        }
    }
    if (drop) {
        if (auto cleared = clear_pending_update(); !cleared) {
            spdlog::warn("[update] 放弃已下载版本时清理失败: {}", cleared.error());
        }
    }
    spdlog::info("[update] 已跳过版本 {}", v);
    return status();
}

util::Result<CheckAnswer, CheckError> Updater::check_for_update(std::chrono::seconds timeout) const {
    if (config_.endpoint.empty()) {
        return std::unexpected(CheckError{false, "更新器初始化失败: 这个版本没有配置更新地址"});
    }
    if (config_.public_key.empty()) {
        return std::unexpected(CheckError{false, "更新器初始化失败: 这个版本没有配置更新公钥"});
    }
    util::HttpRequest request;
    request.url = replace_all(config_.endpoint, "{{target}}", "linux");
    request.url = replace_all(request.url, "{{arch}}", machine_arch());
    request.url = replace_all(request.url, "{{current_version}}", config_.current_version);
    request.timeouts.total = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    request.timeouts.connect = std::min(*request.timeouts.total, std::chrono::milliseconds(10'000));
    request.max_body_bytes = kMaxAnnouncementBytes;
    auto answer = util::shared_http_client().send(request);
    if (!answer) {
        if (answer.error().timed_out()) {
            return std::unexpected(CheckError{true, {}});
        }
        return std::unexpected(CheckError{false, fmt::format("检查更新失败: {}", answer.error().detail)});
    }
    if (answer->status == 204) {
        return NoUpdate{};
    }
    if (answer->status != 200) {
        return std::unexpected(CheckError{false, fmt::format("检查更新失败: HTTP {}", answer->status)});
    }
    auto body = nlohmann::json::parse(answer->body, nullptr, false);
    auto text_member = [&](const char* key) -> std::optional<std::string> {
        if (!body.is_object() || !body.contains(key) || !body[key].is_string()) {
            return std::nullopt;
        }
        return body[key].get<std::string>();
    };
    auto version = text_member("version");
    auto url = text_member("url");
    auto signature = text_member("signature");
    if (!version || !url || !signature) {
        return std::unexpected(CheckError{false, "检查更新失败: 更新公告读不懂"});
    }
    // Both go into settings.json, which its reader refuses past 4 MiB.
    if (version->size() > kMaxVersionBytes) {
        return std::unexpected(
            CheckError{false, fmt::format("检查更新失败: 公告的版本号超过 {} 字节", kMaxVersionBytes)});
    }
    if (signature->size() > kMaxSignatureBytes) {
        return std::unexpected(
            CheckError{false, fmt::format("检查更新失败: 公告的签名超过 {} 字节", kMaxSignatureBytes)});
    }
    if (!version_is_newer(*version, config_.current_version)) {
        return NoUpdate{};
    }
    return UpdateAnnouncement{*version, config_.current_version, *signature, *url};
}

void Updater::fail_state(const std::string& text) {
    std::lock_guard lock(state_mutex_);
    state_.error = text;
    if (state_.phase != UpdatePhase::Ready) {
        state_.phase = UpdatePhase::Error;
        state_.progress = 0;
    }
}

util::Result<Updater::DownloadedPackage, std::string> Updater::download(
    const UpdateAnnouncement& announcement) {
    ORVANE_TRY(package, update_cache_dir(announcement.version));
    // Downloads never overlap (check_mutex_), so one name serves; a file a
    // killed run left is emptied by the next download.
    const fs::path partial = package->parent_path() / kPartialName;
    auto opened = util::open_own_file_for_writing(partial, util::OwnWrite::Truncate);
    if (!opened) {
        return std::unexpected(fmt::format("{} {}", partial.string(), opened.error().message()));
    }
    util::UniqueFd fd = std::move(*opened);
    auto discard = [&](std::string why) -> util::Result<DownloadedPackage, std::string> {
        fd.reset();
        ::unlink(partial.c_str());
        return std::unexpected(std::move(why));
    };
    util::HttpRequest request;
    request.url = announcement.url;
    request.timeouts.total = std::chrono::milliseconds(0);  // no limit: the stall limit guards it
    request.low_speed = util::HttpLowSpeedLimit{kStallBytesPerSecond, timing_.stall_time};
    request.body_file = fd.get();
    request.max_body_bytes = kMaxPackageBytes;
    std::uint64_t received = 0;
    request.on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
        received += length;
        if (!total || *total == 0) {
            return;
        }
        const std::uint64_t percent = std::min<std::uint64_t>(std::min(received, *total) * 100 / *total, 100);
        std::lock_guard lock(state_mutex_);
        state_.progress = static_cast<std::uint8_t>(percent);
    };
    auto answer = util::shared_http_client().send(request);
    if (!answer) {
        if (answer.error().timed_out()) {
            return discard(fmt::format("下载停滞（{} 秒内低于 1 KiB/s）", timing_.stall_time.count()));
        }
        if (answer.error().kind == util::HttpError::Kind::TooLarge) {
            return discard(fmt::format("更新包超过 {} MB，已停止下载", kMaxPackageBytes / kMiB));
        }
        return discard(answer.error().detail);
    }
    if (answer->status != 200) {
        return discard(fmt::format("HTTP {}", answer->status));
    }
    if (::fsync(fd.get()) != 0) {
        return discard(errno_text());
    }
    fd.reset();
    // The package's one copy in memory, for the signature.
    auto read = util::read_regular_file(partial, kMaxPackageBytes, util::Links::Refuse);
    if (!read || !*read) {
        return discard(read ? fmt::format("{} 不存在", partial.string()) : read.error());
    }
    const std::string& bytes = (*read)->bytes;
    auto verified =
        verify_minisign(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                        announcement.signature, config_.public_key);
    if (!verified) {
        return discard(verified.error());
    }
    return DownloadedPackage{partial, bytes.size()};
}

util::Result<void, std::string> Updater::store_package(const UpdateAnnouncement& announcement,
                                                       const DownloadedPackage& package) {
    (void)clear_pending_update();  // a file that stays is overwritten or harmless
    auto path = update_cache_dir(announcement.version);
    if (!path) {
        ::unlink(package.file.c_str());
        return std::unexpected(path.error());
    }
    if (::rename(package.file.c_str(), path->c_str()) != 0) {
        const std::string why = errno_text();
        ::unlink(package.file.c_str());
        return std::unexpected(fmt::format("写入更新包失败: {}", why));
    }
    ORVANE_TRY(version_put, storage::settings_put(settings_, kPendingVersion, announcement.version));
    (void)version_put;
    ORVANE_TRY(signature_put, storage::settings_put(settings_, kPendingSignature, announcement.signature));
    (void)signature_put;
    return {};
}

util::Result<nlohmann::ordered_json, std::string> Updater::check_and_download(std::chrono::seconds timeout) {
    // A background pass and a command never write the pending keys from two downloads.
    std::lock_guard run(check_mutex_);
    {
        std::lock_guard lock(state_mutex_);
        state_.last_check_at = now_or_zero();
        state_.error.clear();
        if (state_.phase != UpdatePhase::Ready) {
            state_.phase = UpdatePhase::Checking;
        }
    }
    auto checked = check_for_update(timeout);
    if (!checked) {
        const bool timed_out = checked.error().timed_out;
        const std::string text =
            timed_out ? fmt::format("检查更新超时（{}s）", timeout.count()) : checked.error().text;
        fail_state(text);
        if (timed_out) {
            spdlog::warn("[update] {}", text);
        } else {
            spdlog::warn("[update] 检查失败（静默，等下轮）: {}", text);
        }
        return std::unexpected(text);
    }
    if (std::holds_alternative<NoUpdate>(*checked)) {
        {
            std::lock_guard lock(state_mutex_);
            if (state_.phase != UpdatePhase::Ready) {
                state_.phase = UpdatePhase::Idle;
                state_.progress = 0;
            }
        }
        spdlog::info("[update] 已是最新版本");
        return status();
    }
    const UpdateAnnouncement announcement = std::get<UpdateAnnouncement>(*checked);
    const std::string_view announced = util::trim_white_space(announcement.version);
    enum class Next { Skip, AlreadyReady, Download } next = Next::Download;
    {
        std::lock_guard lock(state_mutex_);
        if (!announced.empty() && announced == util::trim_white_space(state_.skipped_version)) {
            next = Next::Skip;
            if (state_.phase != UpdatePhase::Ready) {
                state_.version = announcement.version;
                state_.phase = UpdatePhase::Idle;
                state_.progress = 0;
            }
        } else if (state_.phase == UpdatePhase::Ready && state_.version == announcement.version) {
            next = Next::AlreadyReady;
        } else {
            state_.phase = UpdatePhase::Downloading;
            state_.version = announcement.version;
            state_.progress = 0;
            state_.error.clear();
        }
    }
    if (next == Next::Skip) {
        spdlog::info("[update] 版本 {} 已被用户跳过，不下载", announcement.version);
        return status();
    }
    if (next == Next::AlreadyReady) {
        spdlog::info("[update] 版本 {} 已下载待应用，跳过重复下载", announcement.version);
        return status();
    }
    spdlog::info("[update] 发现新版本 {}（当前 {}），开始静默后台下载", announcement.version,
                 announcement.current_version);
    auto downloaded = download(announcement);
    if (!downloaded) {
        const std::string text = fmt::format("下载更新包失败: {}", downloaded.error());
        fail_state(text);
        spdlog::warn("[update] {}", text);
        return std::unexpected(text);
    }
    if (auto stored = store_package(announcement, *downloaded); !stored) {
        fail_state(stored.error());
        spdlog::warn("[update] 更新包落盘失败: {}", stored.error());
        return std::unexpected(stored.error());
    }
    spdlog::info("[update] 新版本 {} 已下载（{} 字节），待重启应用", announcement.version, downloaded->size);
    {
        std::lock_guard lock(cached_mutex_);
        cached_ = announcement;
    }
    {
        std::lock_guard lock(state_mutex_);
        state_.phase = UpdatePhase::Ready;
        state_.progress = 100;
        state_.error.clear();
    }
    return status();
}

util::Result<void, std::string> Updater::install_bytes(const UpdateAnnouncement& announcement,
                                                       const std::vector<std::uint8_t>& bytes) const {
    // The cached file is checked again: a file replaced or damaged since the
    // download is never installed.
    ORVANE_TRY(verified, verify_minisign(bytes, announcement.signature, config_.public_key));
    (void)verified;
    return replace_program(config_.install_target, bytes);
}

util::Result<void, std::string> Updater::install_pending() {
    auto pending = storage::settings_string(settings_, kPendingVersion);
    if (!pending) {
        return std::unexpected(std::string("还没有已下载的更新"));
    }
    ORVANE_TRY(path, update_cache_dir(*pending));
    if (!file_present(*path)) {
        if (auto cleared = clear_pending_update(); !cleared) {
            spdlog::warn("[update] 清理丢失更新包的记账失败: {}", cleared.error());
        }
        return std::unexpected(std::string("更新包已丢失，请重新检查更新"));
    }
    const std::string signature = storage::settings_string(settings_, kPendingSignature).value_or("");
    std::optional<UpdateAnnouncement> announcement;
    {
        std::lock_guard lock(cached_mutex_);
        if (cached_ && cached_->version == *pending) {
            announcement = cached_;
        }
    }
    if (!announcement) {
        auto abandon = [&](const std::string& message) -> util::Result<void, std::string> {
            if (auto cleared = clear_pending_update(); !cleared) {
                spdlog::warn("[update] 清理过期更新包记账失败: {}", cleared.error());
            }
            return std::unexpected(fmt::format("{}；已放弃这份过期的更新包，请重新点「检查更新」", message));
        };
        auto checked = check_for_update(timing_.command_timeout);
        if (!checked) {
            if (checked.error().timed_out) {
                return std::unexpected(fmt::format("检查更新超时（{}s）", timing_.command_timeout.count()));
            }
            return std::unexpected(checked.error().text);
        }
        if (std::holds_alternative<NoUpdate>(*checked)) {
            return abandon("服务端已不再提供该版本");
        }
        const auto& announced = std::get<UpdateAnnouncement>(*checked);
        if (announced.version != *pending) {
            return abandon(fmt::format("服务端公告版本已变为 {}，请重新检查更新", announced.version));
        }
        if (!signature.empty() && signature != announced.signature) {
            return abandon("更新包签名与公告不一致，已放弃本次安装");
        }
        announcement = announced;
    }
    auto bytes = read_package(*path);
    if (!bytes) {
        return std::unexpected(fmt::format("读更新包失败: {}", bytes.error()));
    }
    spdlog::info("[update] 安装版本 {}（{} 字节）…", *pending, bytes->size());
    if (auto installed = install_bytes(*announcement, *bytes); !installed) {
        return std::unexpected(fmt::format("安装更新失败: {}", installed.error()));
    }
    if (auto cleared = clear_pending_update(); !cleared) {
        spdlog::warn("[update] 安装后清理记账失败: {}", cleared.error());
    }
    spdlog::info("[update] 重启应用以应用更新");
    if (restart_) {
        restart_();
    }
    return {};
}

void Updater::apply_pending_at_start() {
    remove_stale_install_files(config_.install_target);
    auto pending = storage::settings_string(settings_, kPendingVersion);
    if (!pending) {
        return;
    }
    auto path = update_cache_dir(*pending);
    if (!path) {
        spdlog::warn("[update] 启动应用更新：{}", path.error());
        return;
    }
    if (!file_present(*path)) {
        spdlog::warn("[update] 启动应用更新：更新包 {} 不存在，清理记账", path->string());
        (void)clear_pending_update();  // the keys go regardless
        return;
    }
    const std::string signature = storage::settings_string(settings_, kPendingSignature).value_or("");
    auto checked = check_for_update(timing_.startup_timeout);
    if (!checked && checked.error().timed_out) {
        spdlog::warn("[update] 启动应用更新超时（{}s，静默放弃）", timing_.startup_timeout.count());
        return;
    }
    std::optional<std::string> stale;
    std::optional<std::string> failure;
    if (!checked) {
        failure = checked.error().text;
    } else if (std::holds_alternative<NoUpdate>(*checked)) {
        stale = "服务端已不再公告该版本";
    } else {
        const auto& announced = std::get<UpdateAnnouncement>(*checked);
        if (announced.version != *pending) {
            stale = fmt::format("服务端公告版本已变为 {}", announced.version);
        } else if (!signature.empty() && signature != announced.signature) {
            stale = "更新包签名与公告不一致";
        } else if (auto bytes = read_package(*path); !bytes) {
            failure = fmt::format("读更新包失败: {}", bytes.error());
        } else if (auto installed = install_bytes(announced, *bytes); !installed) {
            failure = fmt::format("安装更新失败: {}", installed.error());
        }
    }
    if (stale) {
        spdlog::warn("[update] 启动应用更新：本地更新包已过期（{}），清理记账以便重新获取", *stale);
        if (auto cleared = clear_pending_update(); !cleared) {
            spdlog::warn("[update] 清理过期更新包记账失败: {}", cleared.error());
        }
        return;
    }
    if (failure) {
        spdlog::warn("[update] 启动应用更新失败（保留待重试）: {}", *failure);
        return;
    }
    if (auto cleared = clear_pending_update(); !cleared) {
        spdlog::warn("[update] 启动应用更新：{}，本次不重启", cleared.error());
        return;
    }
    spdlog::info("[update] 启动时已应用版本 {}，重启生效", *pending);
    spdlog::info("[update] 重启应用以应用更新");
    if (restart_) {
        restart_();
    }
}

bool Updater::switch_on() const {
    auto value = storage::settings_value(settings_, kEnabled);
    return !(value && value->is_boolean() && !value->get<bool>());
}

void Updater::schedule(std::chrono::milliseconds wait, bool after_wait) {
    std::lock_guard lock(timer_mutex_);
    if (stopped_) {
        return;
    }
    std::weak_ptr<Updater> weak = weak_from_this();
    timer_ = runtime_.after(wait, [weak, after_wait] {
        if (auto self = weak.lock()) {
            self->loop_step(after_wait);
        }
    });
}

void Updater::loop_step(bool after_wait) {
    if (after_wait && switch_on()) {
        auto answer = check_and_download(timing_.background_timeout);
        if (answer) {
            spdlog::info("[update] 本轮结束，phase={}", (*answer)["phase"].get<std::string>());
        } else {
            spdlog::warn("[update] 本轮失败（静默重试）: {}", answer.error());
        }
    }
    if (!switch_on()) {
        schedule(timing_.off_poll, false);
        return;
    }
    std::chrono::milliseconds wait = timing_.later_wait;
    {
        std::lock_guard lock(timer_mutex_);
        if (first_) {
            const auto spread = static_cast<double>(timing_.first_wait_spread.count() / 1000);
            wait = timing_.first_wait_base +
                   std::chrono::seconds(static_cast<std::int64_t>(std::floor(spread * util::random_unit())));
            first_ = false;
        }
    }
    schedule(wait, true);
}

void Updater::start() {
    init_state();
    schedule(std::chrono::milliseconds(0), false);
    spdlog::info("[update] 后台更新任务已启动（首次 {}~{}s 随机延迟，之后每 {}h，当前{}）", 30, 90, 6,
                 snapshot().enabled ? "开启" : "关闭");
    std::weak_ptr<Updater> weak = weak_from_this();
    runtime_.post([weak] {
        if (auto self = weak.lock()) {
            self->apply_pending_at_start();
        }
    });
}

void Updater::stop() {
    std::lock_guard lock(timer_mutex_);
    stopped_ = true;
    if (timer_) {
        timer_->cancel();
    }
}

}  // namespace orvane::update
