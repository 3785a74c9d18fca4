#include "platform/posix/paths.h"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "util/app_identity.h"

namespace orvane::platform {
namespace fs = std::filesystem;

namespace {

// An XDG variable counts only when it holds an absolute path.
fs::path xdg_or(const char* variable, const fs::path& fallback) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/') {
        return fs::path(value);
    }
    return fallback;
}

fs::path app_dir_in(const fs::path& base) {
    return base / std::string(kAppIdentifier);
}

}  // namespace

fs::path home_dir() {
    const char* home = std::getenv("HOME");
    return (home != nullptr && home[0] != '\0') ? fs::path(home) : fs::path("/tmp");
}

fs::path data_home() {
    return xdg_or("XDG_DATA_HOME", home_dir() / ".local/share");
}

fs::path data_dir() {
    return app_dir_in(data_home());
}

fs::path log_dir() {
    return app_dir_in(xdg_or("XDG_STATE_HOME", home_dir() / ".local/state")) / "logs";
}

fs::path cache_dir() {
    return app_dir_in(xdg_or("XDG_CACHE_HOME", home_dir() / ".cache"));
}

fs::path config_home() {
    return xdg_or("XDG_CONFIG_HOME", home_dir() / ".config");
}

fs::path config_dir() {
    return app_dir_in(config_home());
}

fs::path runtime_dir() {
    // A folder of its own: the data directory is walked and re-moded at start.
    return xdg_or("XDG_RUNTIME_DIR", data_dir() / "instance");
}

fs::path resource_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        fs::path installed = exe.parent_path().parent_path() / "share" / "orvane";
        if (fs::is_directory(installed, ec)) {
            return installed;
        }
    }
    // A build-tree run: what the build drew, else the sources.
    fs::path built(ORVANE_BUILD_RESOURCE_DIR);
    if (fs::is_directory(built, ec)) {
        return built;
    }
    return fs::path(ORVANE_SOURCE_DIR) / "src" / "ui";
}

}  // namespace orvane::platform
