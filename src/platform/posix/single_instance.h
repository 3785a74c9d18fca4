#pragma once
// One running program per database: a lock file (flock) beside the
// database, and a lock file and a UNIX socket in the runtime directory. The
// first launch holds both locks, listens, and writes its socket's path into
// the database's lock file; a later launch finds that lock taken, whatever
// its own environment, hands over with its request (a word: "show" for a
// plain launch, or an action such as "quit") at the path it reads there and
// is told to exit, before it opens anything else.
//
// Ownership: the guard of the first instance owns the locks, the socket and
// the listener thread until it is destroyed. The callback runs on the
// listener thread (post to the main loop from it); it is never called after
// the destructor returns.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "util/result.h"

namespace orvane::platform {

struct SingleInstanceError {
    enum class Kind {
        // The runtime directory, the lock file or the socket could not be set up.
        setup_failed,
        // Another instance holds the lock but could not be reached.
        handover_failed,
    };
    Kind kind;
    std::string message;
    // The system's error number where a call failed (ENOSPC: that folder's
    // disk is full), 0 where none did.
    int error_number = 0;
    // The folder the failure concerns: the data directory or the runtime
    // directory; empty for a hand-over.
    std::filesystem::path folder;
};

class SingleInstance {
public:
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Takes the lock in `data_dir` (the database's folder), then the one in
    // `dir` (the runtime directory), both created 0700 when missing, and
    // starts listening in `dir` (the guard of the first instance); or hands
    // over to the instance that holds either lock (a null guard: this launch
    // must exit now). Connections from another user id are refused; the first
    // instance's callback gets each later launch's request word.
    static util::Result<std::unique_ptr<SingleInstance>, SingleInstanceError> acquire(
        const std::filesystem::path& data_dir, const std::filesystem::path& dir,
        std::function<void(const std::string&)> on_second_launch, std::string_view request = "show");

private:
    SingleInstance(int data_lock_fd, int lock_fd, int listen_fd, int wake_fd,
                   std::filesystem::path socket_path,
                   std::function<void(const std::string&)> on_second_launch);
    void listen_loop();

    int data_lock_fd_;
    int lock_fd_;
    int listen_fd_;
    int wake_fd_;
    std::filesystem::path socket_path_;
    std::function<void(const std::string&)> on_second_launch_;
    std::thread listener_;
};

}  // namespace orvane::platform
