#include "app/start_failure.h"

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>

#include "app/logging.h"

namespace orvane::app {
namespace fs = std::filesystem;

namespace {

// The log's file where it can take the line, and standard error in any case:
// the one place left when the log lies on the disk that is full.
void log_start_failure(const std::string& line) {
    spdlog::details::log_msg message(spdlog::string_view_t{}, spdlog::level::err, line);
    for (const spdlog::sink_ptr& sink : spdlog::default_logger()->sinks()) {
        if (std::dynamic_pointer_cast<spdlog::sinks::rotating_file_sink_mt>(sink) == nullptr) {
            continue;
        }
        try {
            sink->log(message);
            sink->flush();
        } catch (const std::exception&) {
            // Not written: standard error has it.
        }
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

}  // namespace

StartFailure single_instance_failure(const platform::SingleInstanceError& error, const fs::path& log_dir) {
    const std::string what = "single-instance";
    if (error.kind == platform::SingleInstanceError::Kind::handover_failed) {
        return {what, error.message,
                "Orvane 好像已经开着了，可它没有回应，这次就不再开第二个。"
                "等一会儿再打开试试；还是不行的话，注销后重新登录一次桌面。"};
    }
    const std::string folder = error.folder.string();
    switch (error.error_number) {
        case ENOSPC:
        case EDQUOT:
            return {what, error.message,
                    fmt::format("磁盘满了，Orvane 这次没能启动：{} 所在的磁盘上已经没有空间。"
                                "在这块磁盘上腾出一些空间，再打开 Orvane 就好，记忆都还在。",
                                folder)};
        case EACCES:
        case EPERM:
        case EROFS:
            return {what, error.message,
                    fmt::format("{} 现在写不进去（只读，或权限不够），Orvane 这次没能启动。"
                                "恢复写入权限后再打开就好，记忆都还在。",
                                folder)};
        default:
            return {
                what, error.message,
                fmt::format("Orvane 用不了 {}，没法确保只开着一个，为了不把记忆弄乱，这次没有启动。"
                            "原因记在日志 {} 里；把这个文件夹改成只有你自己能读写后再打开试试，记忆都还在。",
                            folder, (log_dir / kLogFileName).string())};
    }
}

StartFailure no_display_failure(std::string detail) {
    return {"display", std::move(detail),
            "Orvane 连不上桌面的显示，这次没能启动。请在图形桌面里打开它"
            "（Wayland 桌面上要有 XWayland）。"};
}

StartFailure restart_failure(std::string detail) {
    return {"restart", std::move(detail), "Orvane 关掉后没能重新打开自己。从应用菜单再打开一次就好。"};
}

StartFailure recovery_failure(std::string detail, std::string_view user_text) {
    return {"recovery-window", std::move(detail), std::string(user_text)};
}

int stop_start(const StartFailure& failure, const StartFailureOutlets& outlets) {
    log_start_failure(
        fmt::format("[app] 启动失败（{}）: {}｜{}", failure.what, failure.detail, failure.user_text));
    if (outlets.notifier != nullptr) {
        auto sent = outlets.notifier->notify(kStartFailedTitle, failure.user_text);
        if (sent) {
            return 1;
        }
        log_start_failure(fmt::format("[notify] start failure not shown: {}", sent.error().message));
    }
    if (!outlets.message_window || !outlets.message_window(kStartFailedTitle, failure.user_text)) {
        log_start_failure("[app] 启动失败的原因没处可显示（没有通知服务，也没有显示）");
    }
    return 1;
}

}  // namespace orvane::app
