#include "app/logging.h"

#include <fcntl.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/posix/paths.h"
#include "util/own_files.h"
#include "util/result.h"
#include "util/utf8.h"

namespace orvane::app {
namespace fs = std::filesystem;

namespace {

bool contains_debug_ignoring_ascii_case(std::string_view text) {
    constexpr std::string_view needle = "debug";
    if (text.size() < needle.size()) {
        return false;
    }
    for (std::size_t start = 0; start + needle.size() <= text.size(); ++start) {
        bool match = true;
        for (std::size_t i = 0; i < needle.size() && match; ++i) {
            char c = text[start + i];
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
            match = c == needle[i];
        }
        if (match) {
            return true;
        }
    }
    return false;
}

std::mutex g_page_hook_mutex;
std::shared_ptr<const PageLogHook> g_page_hook;

std::shared_ptr<const PageLogHook> current_page_hook() {
    std::lock_guard lock(g_page_hook_mutex);
    return g_page_hook;
}

// Forwards to the pages through the hook. The hook runs outside any lock of
// this sink; a record logged from inside the hook would come straight back
// here and is dropped instead.
class PageSink final : public spdlog::sinks::sink {
public:
    void log(const spdlog::details::log_msg& msg) override {
        thread_local bool inside_hook = false;
        if (inside_hook) {
            return;
        }
        auto hook = current_page_hook();
        if (!hook || !*hook) {
            return;
        }
        spdlog::memory_buf_t formatted;
        {
            std::lock_guard lock(formatter_mutex_);
            formatter_->format(msg, formatted);
        }
        std::string_view line(formatted.data(), formatted.size());
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        inside_hook = true;
        try {
            (*hook)(msg.level, line);
        } catch (...) {
            // A failing page forward must not take the log down with it.
        }
        inside_hook = false;
    }
    void flush() override {}
    void set_pattern(const std::string& pattern) override {
        set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
    }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        std::lock_guard lock(formatter_mutex_);
        formatter_ = std::move(formatter);
    }

private:
    std::mutex formatter_mutex_;
    std::unique_ptr<spdlog::formatter> formatter_ = std::make_unique<spdlog::pattern_formatter>();
};

// Creates the file 0600 before the sink opens it (fopen would use 0666 &
// umask), and tightens it after every open, rotations included.
spdlog::file_event_handlers private_file_handlers() {
    spdlog::file_event_handlers handlers;
    // The sink's fopen follows links, waits on a FIFO and writes through a
    // hard link: what it opens is made a plain file of ours first. Anything
    // else at the log's name goes (the name is the program's); a folder
    // there fails the sink's open. Nothing here may log through the logger:
    // at a rotation its sink is what is being opened, under its lock.
    handlers.before_open = [](const spdlog::filename_t& name) {
        struct stat found {};
        const bool present = ::lstat(name.c_str(), &found) == 0;
        if (present && !S_ISDIR(found.st_mode) && (!S_ISREG(found.st_mode) || found.st_nlink > 1)) {
            if (::unlink(name.c_str()) == 0) {
                std::fprintf(stderr,
                             "[app] 日志文件 %s 不是自己的普通文件（链接、FIFO 或另有名字），已换成新文件\n",
                             name.c_str());
            }
        }
        // Creates it 0600; a failure shows at the sink's own open.
        (void)util::open_own_file_for_writing(name, util::OwnWrite::Append);
    };
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
        if (file != nullptr) {
            ::fchmod(::fileno(file), 0600);
        }
    };
    return handlers;
}

}  // namespace

spdlog::level::level_enum log_level_for(const char* orvane_debug, const char* log_filter) {
    if (orvane_debug != nullptr && std::string_view(orvane_debug) == "1") {
        return spdlog::level::debug;
    }
    if (log_filter != nullptr) {
        std::string_view filter(log_filter);
        if (util::is_valid_utf8(filter) && contains_debug_ignoring_ascii_case(filter)) {
            return spdlog::level::debug;
        }
    }
    return spdlog::level::info;
}

spdlog::level::level_enum log_level_from_environment() {
    return log_level_for(std::getenv("ORVANE_DEBUG"), std::getenv("ORVANE_LOG"));
}

void set_page_log_hook(PageLogHook hook) {
    auto shared = hook ? std::make_shared<const PageLogHook>(std::move(hook)) : nullptr;
    std::lock_guard lock(g_page_hook_mutex);
    g_page_hook = std::move(shared);
}

BuiltLogger build_logger(const fs::path& log_dir, spdlog::level::level_enum level) {
    std::vector<spdlog::sink_ptr> sinks;
    sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());

    util::Result<void, LogFileError> file{};
    fs::path file_path = log_dir / kLogFileName;
    // A link in the folder's place leads somewhere not the program's: no log
    // file is written there, nor is its mode changed.
    if (auto made = util::ensure_own_folder(log_dir); !made) {
        file = std::unexpected(LogFileError{log_dir, made.error().message()});
    } else {
        try {
            sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                file_path.string(), kLogFileSizeLimit, kLogFilesKept - 1, false, private_file_handlers()));
        } catch (const spdlog::spdlog_ex& error) {
            file = std::unexpected(LogFileError{file_path, error.what()});
        }
    }
    sinks.push_back(std::make_shared<PageSink>());

    auto logger = std::make_shared<spdlog::logger>("orvane", sinks.begin(), sinks.end());
    logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] %v", spdlog::pattern_time_type::local);
    logger->set_level(level);
    logger->flush_on(spdlog::level::warn);
    return BuiltLogger{std::move(logger), std::move(file)};
}

void configure_logging() {
    auto built = build_logger(platform::log_dir(), log_level_from_environment());
    spdlog::set_default_logger(built.logger);
    if (!built.file) {
        spdlog::warn("[log] log file cannot be opened {}: {}", built.file.error().path.string(),
                     built.file.error().message);
    }
}

}  // namespace orvane::app
