#pragma once
// The panic log: "panic.log" beside Orvane.log. Every panic of the process
// (an uncaught exception, std::terminate, a fatal signal, an explicit panic,
// an exception escaping a background task body) appends one entry
// "[%Y-%m-%d %H:%M:%S] <report>\n" in local time. The directory is created
// 0700 first, the directory and the regular files directly in it are set
// 0700/0600, the file is created 0600. Any failure is ignored: the hook never
// turns a panic into a second one.
//
// Threading: install_panic_hook runs once on the main thread before anything
// else; the writers may run on any thread and take no lock (each entry is one
// append-mode write).

#include <exception>
#include <expected>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "util/result.h"

namespace orvane::app {

// Installs std::set_terminate and the handler of SIGSEGV, SIGABRT, SIGBUS,
// SIGFPE and SIGILL (on an alternate stack for the calling thread). The log
// path is fixed from platform::log_dir() now, so the signal path needs no
// allocation; so is the local-time offset used there.
void install_panic_hook();

// Appends one entry with the time now. Usable before installation too (then
// the path is computed on the spot).
void write_panic_log(std::string_view report);

// The report of an exception as this program displays it.
std::string describe_exception(const std::exception_ptr& error);

// Logs the panic entry and ends the process with abort (the abort itself is
// not logged a second time).
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// What a background task reports when its body threw: the text goes into the
// caller's own log line (for example "任务执行崩溃（panic）: {}").
struct TaskPanic {
    std::string description;
};

// Runs a background task body; an exception escaping it is written to the
// panic log and returned as TaskPanic, so it ends only that task.
template <typename Body>
auto run_isolated(Body&& body) -> util::Result<std::invoke_result_t<Body>, TaskPanic> {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Body>>) {
            std::forward<Body>(body)();
            return {};
        } else {
            return std::forward<Body>(body)();
        }
    } catch (...) {
        std::string description = describe_exception(std::current_exception());
        write_panic_log("panicked in a background task: " + description);
        return std::unexpected(TaskPanic{std::move(description)});
    }
}

}  // namespace orvane::app
