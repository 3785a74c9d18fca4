#include "platform/desktop_shell.h"

#include <exception>

#include <fmt/format.h>

namespace orvane::platform {

void CommandRegistry::add(std::string name, CommandHandler handler) {
    auto shared = std::make_shared<const CommandHandler>(std::move(handler));
    std::lock_guard lock(mutex_);
    handlers_[std::move(name)] = std::move(shared);
}

bool CommandRegistry::contains(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return handlers_.find(name) != handlers_.end();
}

CommandResult CommandRegistry::dispatch(std::string_view name, const nlohmann::json& args,
                                        const std::string& window_label) const {
    std::shared_ptr<const CommandHandler> handler;
    {
        std::lock_guard lock(mutex_);
        auto it = handlers_.find(name);
        if (it != handlers_.end()) {
            handler = it->second;
        }
    }
    if (!handler) {
        return std::unexpected(fmt::format("未知命令: {}", name));
    }
    try {
        return (*handler)(args.is_object() ? args : nlohmann::json::object(), window_label);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("命令执行出错: {}", e.what()));
    } catch (...) {
        return std::unexpected(std::string("命令执行出错"));
    }
}

}  // namespace orvane::platform
