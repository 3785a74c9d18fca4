// The chat window, the viewing state and the companion's interactive region.
#include "character/notify_gate.h"
#include "commands/command_support.h"
#include "gateway/gateway.h"

namespace orvane::commands {

namespace {

constexpr std::string_view kChatLabel = "chat";

CommandResult open_chat_window(Call& call) {
    CommandServices& services = call.services();
    if (!services.show_chat_window) {
        return std::unexpected(std::string(kNotBuiltText));
    }
    auto shown = services.show_chat_window(call.active_persona().name);
    if (!shown) {
        return std::unexpected(shown.error().text);
    }
    return nullptr;
}

// The page has rendered: bring the window up. Every request here may fail
// without harm (the window may be closing).
CommandResult chat_window_ready(Call& call) {
    platform::DesktopShell* shell = call.services().shell;
    if (shell != nullptr && shell->window_exists(kChatLabel)) {
        (void)shell->show(kChatLabel);
        (void)shell->focus(kChatLabel);
        shell->run_on_main([shell] { shell->bring_app_to_front(); });
    }
    if (gateway::GatewayContext* gateway = call.services().gateway ? call.services().gateway() : nullptr) {
        gateway::repeat_unreachable_notice(*gateway);
    }
    return nullptr;
}

}  // namespace

void bind_window_commands(Bodies& bodies) {
    bodies["open_chat_window"] = open_chat_window;
    bodies["chat_window_ready"] = chat_window_ready;
    bodies["set_chat_viewing"] = [](Call& call) -> CommandResult {
        character::set_chat_viewing(call.boolean("viewing"));
        return nullptr;
    };
    bodies["set_interactive_region"] = [](Call& call) -> CommandResult {
        call.services().store_region(InteractiveRegion{call.number("x"), call.number("y"),
                                                       call.number("width"), call.number("height")});
        return nullptr;
    };
    bodies["memory_recovery_erase"] = [](Call& call) -> CommandResult {
        if (!call.services().memory_recovery_erase) {
            return std::unexpected(std::string(kNotBuiltText));
        }
        return call.services().memory_recovery_erase(call.window_label());
    };
}

}  // namespace orvane::commands
