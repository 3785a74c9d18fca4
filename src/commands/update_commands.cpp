// The settings view's update controls.
#include <fmt/format.h>

#include "commands/command_support.h"

namespace orvane::commands {

namespace {

// The command's body with the updater, or the state failure.
Body with_updater(std::function<CommandResult(update::Updater&, Call&)> body) {
    return [body = std::move(body)](Call& call) -> CommandResult {
        auto updater = call.services().updater ? call.services().updater() : nullptr;
        if (!updater) {
            return std::unexpected(
                fmt::format("state updater not managed for command {}", call.definition().name));
        }
        return body(*updater, call);
    };
}

}  // namespace

void bind_update_commands(Bodies& bodies) {
    bodies["update_state_get"] = with_updater(
        [](update::Updater& updater, Call&) -> CommandResult { return nlohmann::json(updater.status()); });
    bodies["update_enabled_set"] = with_updater([](update::Updater& updater, Call& call) -> CommandResult {
        return nlohmann::json(updater.set_enabled(call.boolean("on")));
    });
    bodies["update_skip_version"] = with_updater([](update::Updater& updater, Call& call) -> CommandResult {
        ORVANE_TRY(status, updater.skip_version(call.text("version")));
        return nlohmann::json(*status);
    });
    bodies["update_check_now"] = with_updater([](update::Updater& updater, Call&) -> CommandResult {
        ORVANE_TRY(status, updater.check_and_download(updater.timing().command_timeout));
        return nlohmann::json(*status);
    });
    bodies["update_install_now"] = with_updater([](update::Updater& updater, Call&) -> CommandResult {
        ORVANE_TRY(installed, updater.install_pending());
        (void)installed;
        return nullptr;  // the program is restarting
    });
}

}  // namespace orvane::commands
