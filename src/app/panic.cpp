#include "app/panic.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "platform/posix/paths.h"

namespace orvane::app {
namespace {

// Everything the signal path reads is fixed at installation.
char g_dir[PATH_MAX];
constexpr const char* kPanicFileName = "panic.log";
std::atomic<bool> g_installed{false};
std::atomic<long> g_utc_offset{0};
// Set once an entry for the panic that is ending the process was written, so
// the abort that follows it is not logged again.
std::atomic<bool> g_process_panic_reported{false};

constexpr std::size_t kTimeTextLength = 19;  // "%Y-%m-%d %H:%M:%S"

// The following helpers are async-signal-safe: no allocation, no locks, only
// system calls that POSIX lists as safe (plus getdents64).

std::size_t bounded_length(const char* text, std::size_t limit) {
    std::size_t n = 0;
    while (n < limit && text[n] != '\0') {
        ++n;
    }
    return n;
}

void put_digits(char* out, long value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// Local time without localtime_r (which takes a lock): UTC plus the offset
// taken at installation. Civil date from days after Howard Hinnant.
void format_time_signal_safe(char* out) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    std::int64_t seconds =
        static_cast<std::int64_t>(now.tv_sec) + g_utc_offset.load(std::memory_order_relaxed);
    std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    std::int64_t of_day = seconds - days * 86400;
    std::int64_t z = days + 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t day_of_year = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * day_of_year + 2) / 153;
    std::int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
    std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    put_digits(out, static_cast<long>(year), 4);
    out[4] = '-';
    put_digits(out + 5, static_cast<long>(month), 2);
    out[7] = '-';
    put_digits(out + 8, static_cast<long>(day), 2);
    out[10] = ' ';
    put_digits(out + 11, static_cast<long>(of_day / 3600), 2);
    out[13] = ':';
    put_digits(out + 14, static_cast<long>(of_day / 60 % 60), 2);
    out[16] = ':';
    put_digits(out + 17, static_cast<long>(of_day % 60), 2);
}

void make_private_dirs(const char* dir) {
    char buffer[PATH_MAX];
    std::size_t length = bounded_length(dir, sizeof buffer - 1);
    std::memcpy(buffer, dir, length);
    buffer[length] = '\0';
    for (std::size_t i = 1; i < length; ++i) {
        if (buffer[i] == '/') {
            buffer[i] = '\0';
            mkdir(buffer, 0700);
            buffer[i] = '/';
        }
    }
    // Its mode is set through the descriptor that refuses a link in its place.
    mkdir(buffer, 0700);
}

// The directory 0700 and each regular file directly in it 0600, its
// descriptor returned (-1 when it cannot be opened). A link in the
// directory's own place is refused: it leads to a folder not ours. Links,
// subdirectories and files with another name are left alone.
int open_and_harden_dir_signal_safe(const char* dir) {
    int dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (dir_fd < 0) {
        return -1;
    }
    fchmod(dir_fd, 0700);
    alignas(8) char entries[4096];
    for (;;) {
        long count = syscall(SYS_getdents64, dir_fd, entries, sizeof entries);
        if (count <= 0) {
            break;
        }
        for (long offset = 0; offset < count;) {
            // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
            unsigned short record_length = 0;
            std::memcpy(&record_length, entries + offset + 16, sizeof record_length);
            const char* name = entries + offset + 19;
            offset += record_length;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
                continue;
            }
            int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
            if (fd < 0) {
                continue;
            }
            struct stat info {};
            if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1) {
                fchmod(fd, 0600);
            }
            close(fd);
        }
    }
    return dir_fd;
}

// One complete entry, written with a single append so concurrent panics do
// not interleave.
void append_entry(const char* dir, const char* entry, std::size_t length) {
    if (dir[0] == '\0') {
        return;
    }
    make_private_dirs(dir);
    int dir_fd = open_and_harden_dir_signal_safe(dir);
    if (dir_fd < 0) {
        return;
    }
    // O_NONBLOCK: a FIFO planted at the name must not hold a dying process.
    int fd = openat(dir_fd, kPanicFileName,
                    O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
    close(dir_fd);
    if (fd < 0) {
        return;
    }
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink != 1) {
        // Not ours to write through: the entry is lost, the other file kept.
        close(fd);
        return;
    }
    fchmod(fd, 0600);
    while (length > 0) {
        ssize_t written = write(fd, entry, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            break;
        }
        entry += written;
        length -= static_cast<std::size_t>(written);
    }
    close(fd);
}

const char* signal_report(int signal_number) {
    switch (signal_number) {
        case SIGSEGV:
            return "fatal signal SIGSEGV (11): invalid memory access";
        case SIGABRT:
            return "fatal signal SIGABRT (6): aborted";
        case SIGBUS:
            return "fatal signal SIGBUS (7): bus error";
        case SIGFPE:
            return "fatal signal SIGFPE (8): arithmetic exception";
        case SIGILL:
            return "fatal signal SIGILL (4): illegal instruction";
        default:
            return "fatal signal";
    }
}

void on_fatal_signal(int signal_number, siginfo_t*, void*) {
    int saved_errno = errno;
    if (!g_process_panic_reported.exchange(true)) {
        char entry[256];
        std::size_t n = 0;
        entry[n++] = '[';
        format_time_signal_safe(entry + n);
        n += kTimeTextLength;
        entry[n++] = ']';
        entry[n++] = ' ';
        const char* report = signal_report(signal_number);
        std::size_t report_length = bounded_length(report, sizeof entry - n - 1);
        std::memcpy(entry + n, report, report_length);
        n += report_length;
        entry[n++] = '\n';
        append_entry(g_dir, entry, n);
    }
    // Die of the same signal, so the exit status and any core dump stay as
    // they would have been.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    errno = saved_errno;
    raise(signal_number);
}

[[noreturn]] void on_terminate() {
    std::exception_ptr error = std::current_exception();
    if (!g_process_panic_reported.exchange(true)) {
        write_panic_log(error ? "terminate called after an uncaught exception: " + describe_exception(error)
                              : std::string("terminate called without an active exception"));
    }
    std::abort();
}

std::string demangle(const char* name) {
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string result = (status == 0 && readable != nullptr) ? readable : name;
    std::free(readable);
    return result;
}

long current_utc_offset() {
    time_t now = time(nullptr);
    struct tm local {};
    return localtime_r(&now, &local) != nullptr ? local.tm_gmtoff : 0;
}

void copy_path(char* out, const std::string& text) {
    if (text.size() >= PATH_MAX) {
        out[0] = '\0';
        return;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
}

}  // namespace

void install_panic_hook() {
    copy_path(g_dir, platform::log_dir().string());
    g_utc_offset.store(current_utc_offset());
    g_installed.store(true);

    std::set_terminate(on_terminate);

    // A stack overflow leaves no stack for the handler on the main thread.
    static std::array<char, 64 * 1024> alternate_stack;
    stack_t stack{};
    stack.ss_sp = alternate_stack.data();
    stack.ss_size = alternate_stack.size();
    sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) {
        sigaction(signal_number, &action, nullptr);
    }
}

void write_panic_log(std::string_view report) {
    const std::string dir = g_installed.load() ? std::string(g_dir) : platform::log_dir().string();
    if (dir.empty()) {
        return;
    }
    time_t now = time(nullptr);
    struct tm local {};
    char time_text[32] = "0000-00-00 00:00:00";
    if (localtime_r(&now, &local) != nullptr) {
        strftime(time_text, sizeof time_text, "%Y-%m-%d %H:%M:%S", &local);
    }
    std::string entry;
    try {
        entry = fmt::format("[{}] {}\n", time_text, report);
    } catch (...) {
        return;
    }
    append_entry(dir.c_str(), entry.data(), entry.size());
}

std::string describe_exception(const std::exception_ptr& error) {
    if (!error) {
        return "no exception";
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return demangle(typeid(exception).name()) + ": " + exception.what();
    } catch (...) {
        std::type_info* type = abi::__cxa_current_exception_type();
        return type != nullptr ? "exception of type " + demangle(type->name())
                               : std::string("unknown exception");
    }
}

void panic(std::string_view message, std::source_location where) {
    if (!g_process_panic_reported.exchange(true)) {
        write_panic_log(fmt::format("panicked at {}:{}:{}:\n{}", where.file_name(), where.line(),
                                    where.column(), message));
    }
    std::abort();
}

}  // namespace orvane::app
