#include "platform/posix/autostart.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <span>
#include <sstream>
#include <string_view>
#include <system_error>

#include "platform/posix/paths.h"
#include "util/app_icon.h"
#include "util/app_identity.h"
#include "util/image.h"
#include "util/private_files.h"
#include "util/regular_file.h"
#include "util/resources.h"
#include "util/result.h"

namespace orvane::platform {
namespace fs = std::filesystem;

namespace {

std::string trim(std::string_view text) {
    std::size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) {
        return {};
    }
    std::size_t end = text.find_last_not_of(" \t\r");
    return std::string(text.substr(begin, end - begin + 1));
}

AutostartError error_at(const fs::path& path, std::string_view what) {
    return AutostartError{path, std::string(what) + ": " + std::strerror(errno)};
}

// A temp file renamed over the entry, so a login never reads half of one.
util::Result<void, AutostartError> write_entry(const fs::path& path, const std::string& content) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
        return std::unexpected(AutostartError{path.parent_path(), ec.message()});
    }
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    if (auto written = util::write_private_file_atomic(path, bytes); !written) {
        return std::unexpected(AutostartError{path, written.error().message()});
    }
    return {};
}

// The launcher's entry: the program, and the tray's items as actions, which
// the running program takes from a second launch (for desktops without a tray).
std::string desktop_entry(const fs::path& program, bool at_login) {
    const std::string exec = desktop_exec_value(program);
    std::ostringstream entry;
    entry << "[Desktop Entry]\n"
          << "Type=Application\n"
          << "Version=1.0\n"
          << "Name=" << kAppName << "\n"
          << "Exec=" << exec << "\n"
          << "Icon=" << kAppIdentifier << "\n"
          << "Categories=Utility;\n"
          << "StartupWMClass=" << kWindowClass << "\n"
          << "Terminal=false\n";
    if (at_login) {
        entry << "X-GNOME-Autostart-enabled=true\n";
    }
    entry << "Actions=open_chat;show_companion;quit;\n";
    for (const auto& [id, name] : {std::pair{"open_chat", "打开聊天"},
                                   std::pair{"show_companion", "显示搭子"}, std::pair{"quit", "退出"}}) {
        entry << "\n[Desktop Action " << id << "]\nName=" << name << "\nExec=" << exec << " --action=" << id
              << "\n";
    }
    return entry.str();
}

util::Result<void, AutostartError> checked_program(const fs::path& program, const fs::path& entry) {
    if (program.empty()) {
        return std::unexpected(AutostartError{entry, "the program path is unknown"});
    }
    if (program.native().find_first_of("\n\r") != std::string::npos) {
        return std::unexpected(AutostartError{entry, "the program path holds a line break"});
    }
    return {};
}

// The sizes menus, launchers and task switchers ask of the icon theme.
constexpr std::array<std::uint32_t, 5> kIconSizes{512, 256, 128, 64, 48};

fs::path icon_path(std::uint32_t size) {
    return data_home() / "icons" / "hicolor" / (std::to_string(size) + "x" + std::to_string(size)) / "apps" /
           (std::string(kAppIdentifier) + ".png");
}

// Empty for anything but a readable regular file: a FIFO at the name must
// not hold the start.
std::string file_content(const fs::path& path) {
    constexpr std::size_t kIconLimit = 16 * 1024 * 1024;
    auto read = util::read_regular_file(path, kIconLimit);
    return read && *read ? std::move((*read)->bytes) : std::string();
}

// Her picture in the user's hicolor theme, where the entry's Icon= name finds it.
util::Result<void, AutostartError> install_icons() {
    const auto png = util::embedded_resource(kAppIconResource);
    if (!png) {
        return std::unexpected(AutostartError{icon_path(kIconSizes[0]), "the program has no icon built in"});
    }
    // Drawn once: a later start finds them as the last one left them.
    bool current = file_content(icon_path(kIconSizes[0])) == *png;
    for (std::uint32_t size : kIconSizes) {
        current = current && fs::exists(icon_path(size));
    }
    if (current) {
        return {};
    }
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(png->data()), png->size());
    auto picture = util::decode_image(bytes);
    if (!picture) {
        return std::unexpected(AutostartError{icon_path(kIconSizes[0]), picture.error().message});
    }
    for (std::uint32_t size : kIconSizes) {
        if (size == picture->width && size == picture->height) {
            ORVANE_TRY(written, write_entry(icon_path(size), std::string(*png)));
            continue;
        }
        auto scaled = util::resize_lanczos3(*picture, size, size);
        if (!scaled) {
            return std::unexpected(AutostartError{icon_path(size), scaled.error().message});
        }
        auto encoded = util::encode_png(*scaled);
        if (!encoded) {
            return std::unexpected(AutostartError{icon_path(size), encoded.error().message});
        }
        ORVANE_TRY(written, write_entry(icon_path(size), std::string(encoded->begin(), encoded->end())));
    }
    return {};
}

}  // namespace

std::string desktop_exec_value(const fs::path& program) {
    const std::string& text = program.native();
    bool needs_quotes = text.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos;
    std::string value;
    if (needs_quotes) {
        // Inside quotes ", `, $ and \ are escaped with a backslash; the
        // string value itself then escapes every backslash once more.
        value += '"';
        for (char c : text) {
            if (c == '\\') {
                value += "\\\\\\\\";
                continue;
            }
            if (c == '"' || c == '`' || c == '$') {
                value += "\\\\";
            }
            value += c;
        }
        value += '"';
    } else {
        value = text;
    }
    std::string escaped;
    for (char c : value) {
        escaped += c;
        if (c == '%') {
            escaped += '%';
        }
    }
    return escaped;
}

Autostart::Autostart(fs::path program) : program_(std::move(program)) {}

fs::path Autostart::entry_path() {
    return config_home() / "autostart" / (std::string(kAppIdentifier) + ".desktop");
}

fs::path Autostart::menu_entry_path() {
    return data_home() / "applications" / (std::string(kAppIdentifier) + ".desktop");
}

util::Result<void, AutostartError> Autostart::install_menu_entry() const {
    ORVANE_TRY(checked, checked_program(program_, menu_entry_path()));
    ORVANE_TRY(written, write_entry(menu_entry_path(), desktop_entry(program_, false)));
    return install_icons();
}

fs::path Autostart::current_program() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
}

util::Result<void, AutostartError> Autostart::enable() const {
    ORVANE_TRY(checked, checked_program(program_, entry_path()));
    return write_entry(entry_path(), desktop_entry(program_, true));
}

util::Result<void, AutostartError> Autostart::disable() const {
    fs::path path = entry_path();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(error_at(path, "unlink"));
    }
    return {};
}

util::Result<bool, AutostartError> Autostart::is_enabled() const {
    fs::path path = entry_path();
    // A login entry is a few lines; a FIFO there must not hold the caller.
    constexpr std::size_t kEntryLimit = 64 * 1024;
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) {
        return false;  // also when a folder on the way is a file
    }
    auto read = util::read_regular_file(path, kEntryLimit);
    if (!read) {
        return std::unexpected(AutostartError{path, read.error()});
    }
    if (!*read) {
        return false;
    }
    std::istringstream file(std::move((*read)->bytes));
    bool in_main_group = false;
    std::string line;
    while (std::getline(file, line)) {
        std::string text = trim(line);
        if (text.empty() || text[0] == '#') {
            continue;
        }
        if (text[0] == '[') {
            in_main_group = text == "[Desktop Entry]";
            continue;
        }
        if (!in_main_group) {
            continue;
        }
        std::size_t equals = text.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        std::string key = trim(std::string_view(text).substr(0, equals));
        std::string value = trim(std::string_view(text).substr(equals + 1));
        if ((key == "Hidden" && value == "true") ||
            (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            return false;
        }
    }
    return true;
}

}  // namespace orvane::platform
