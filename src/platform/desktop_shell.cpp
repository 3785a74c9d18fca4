#include "platform/desktop_shell.h"

#include <atomic>
#include <exception>
#include <future>

#include <fmt/format.h>

namespace orvane::platform {

namespace {

CommandResult failure_of(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("命令执行出错: {}", e.what()));
    } catch (...) {
        return std::unexpected(std::string("命令执行出错"));
    }
}

}  // namespace

void CommandRegistry::add(std::string name, CommandHandler handler) {
    auto shared = std::make_shared<const Entry>(Entry{std::move(handler), {}});
    std::lock_guard lock(mutex_);
    handlers_[std::move(name)] = std::move(shared);
}

void CommandRegistry::add_async(std::string name, AsyncCommandHandler handler) {
    auto shared = std::make_shared<const Entry>(Entry{{}, std::move(handler)});
    std::lock_guard lock(mutex_);
    handlers_[std::move(name)] = std::move(shared);
}

bool CommandRegistry::contains(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return handlers_.find(name) != handlers_.end();
}

void CommandRegistry::dispatch(std::string_view name, nlohmann::json args, const std::string& window_label,
                               CommandReply reply) const {
    std::shared_ptr<const Entry> entry;
    {
        std::lock_guard lock(mutex_);
        auto it = handlers_.find(name);
        if (it != handlers_.end()) {
            entry = it->second;
        }
    }
    // Once only, whoever calls it and however often.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    CommandReply once = [answered, reply = std::move(reply)](CommandResult result) {
        if (!answered->exchange(true)) {
            reply(std::move(result));
        }
    };
    if (!entry) {
        once(std::unexpected(fmt::format("Command {} not found", name)));
        return;
    }
    if (!args.is_object()) {
        args = nlohmann::json::object();
    }
    try {
        if (entry->sync) {
            once(entry->sync(std::move(args), window_label));
        } else {
            entry->async(std::move(args), window_label, once);
        }
    } catch (...) {
        once(failure_of(std::current_exception()));
    }
}

CommandResult CommandRegistry::dispatch(std::string_view name, nlohmann::json args,
                                        const std::string& window_label) const {
    auto answer = std::make_shared<std::promise<CommandResult>>();
    auto future = answer->get_future();
    dispatch(name, std::move(args), window_label,
             [answer](CommandResult result) { answer->set_value(std::move(result)); });
    return future.get();
}

}  // namespace orvane::platform
