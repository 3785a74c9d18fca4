#pragma once
// The process's async runtime: one Asio io_context run by a small pool of
// threads. Background work of every subsystem is posted here as tasks; a
// strand runs its tasks one at a time in posting order; a timer runs a task
// after a delay unless it is cancelled first.
//
// Threading: every member may be called from any thread. Tasks run on the
// pool threads. A task that throws is logged and ends alone; the pool goes
// on. Tasks may block (they wait for the gateway), so a blocked pool thread
// delays the tasks queued behind it; size the pool for that.
//
// Ownership: the runtime owns its threads. Destroying it (or stop()) stops
// the context, drops the tasks not yet started and joins the threads; it must
// not be destroyed from one of its own tasks.

// A standard header first: Asio's configuration reads the library's feature
// macros, and a translation unit that includes it first would otherwise pair
// its allocations with another unit's frees differently.
#include <cstddef>

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvane::util {

class AsyncRuntime {
public:
    using Task = std::function<void()>;
    using Strand = asio::strand<asio::io_context::executor_type>;

    // A pending delayed task; cancel(), or dropping the last handle, stops it
    // when it has not started yet.
    class Timer {
    public:
        explicit Timer(asio::io_context& context) : timer_(context) {}
        void cancel();

    private:
        friend class AsyncRuntime;
        std::mutex mutex_;  // guards timer_ against a cancel from another thread
        asio::steady_timer timer_;
    };

    explicit AsyncRuntime(std::size_t threads);
    ~AsyncRuntime();
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    void post(Task task);
    Strand make_strand();
    void post(const Strand& strand, Task task);
    std::shared_ptr<Timer> after(std::chrono::milliseconds delay, Task task);

    // Runs `fn` on the pool and waits for its result (an exception it throws
    // comes back to the caller). On a pool thread it runs inline, so a task
    // never waits for a queue it is itself blocking.
    template <class Fn>
    std::invoke_result_t<Fn> run_on(Fn&& fn) {
        if (on_runtime_thread()) {
            return std::forward<Fn>(fn)();
        }
        using Result = std::invoke_result_t<Fn>;
        auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<Fn>(fn));
        auto result = task->get_future();
        asio::post(context_, [task] { (*task)(); });
        return result.get();
    }

    bool on_runtime_thread() const;
    // Stops the context and joins the threads; idempotent.
    void stop();

    asio::io_context& context() { return context_; }

private:
    // Runs one task, logging what it throws.
    static void run_guarded(const Task& task);

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::mutex threads_mutex_;  // guards threads_
    std::vector<std::thread> threads_;
};

}  // namespace orvane::util
