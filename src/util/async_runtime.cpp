#include "util/async_runtime.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>

namespace orvane::util {

void AsyncRuntime::Timer::cancel() {
    std::lock_guard lock(mutex_);
    timer_.cancel();
}

AsyncRuntime::AsyncRuntime(std::size_t threads) : work_(asio::make_work_guard(context_)) {
    const std::size_t count = std::max<std::size_t>(threads, 1);
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        threads_.emplace_back([this] { context_.run(); });
    }
}

AsyncRuntime::~AsyncRuntime() {
    stop();
}

void AsyncRuntime::run_guarded(const Task& task) {
    try {
        task();
    } catch (const std::exception& error) {
        spdlog::error("[async] 后台任务崩溃（panic）: {}", error.what());
    } catch (...) {
        spdlog::error("[async] 后台任务崩溃（panic）: 未知异常");
    }
}

void AsyncRuntime::post(Task task) {
    asio::post(context_, [task = std::move(task)] { run_guarded(task); });
}

AsyncRuntime::Strand AsyncRuntime::make_strand() {
    return asio::make_strand(context_);
}

void AsyncRuntime::post(const Strand& strand, Task task) {
    asio::post(strand, [task = std::move(task)] { run_guarded(task); });
}

std::shared_ptr<AsyncRuntime::Timer> AsyncRuntime::after(std::chrono::milliseconds delay, Task task) {
    auto timer = std::make_shared<Timer>(context_);
    std::lock_guard lock(timer->mutex_);
    timer->timer_.expires_after(delay);
    // The handler holds no reference: dropping the handle cancels the task.
    timer->timer_.async_wait([task = std::move(task)](const asio::error_code& error) {
        if (!error) {
            run_guarded(task);
        }
    });
    return timer;
}

bool AsyncRuntime::on_runtime_thread() const {
    return work_.get_executor().running_in_this_thread();
}

void AsyncRuntime::stop() {
    std::lock_guard lock(threads_mutex_);
    work_.reset();
    context_.stop();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    threads_.clear();
}

}  // namespace orvane::util
