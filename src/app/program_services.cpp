#include "app/program_services.h"

#include <spdlog/spdlog.h>

#include <utility>

#include "platform/posix/paths.h"
#include "reply/round_effects.h"

namespace orvane::app {

ProgramServices::ProgramServices(storage::SettingsFile& settings, platform::KeyStore& keys,
                                 platform::EventSink& events, std::shared_ptr<util::AsyncRuntime> runtime)
    : credential(settings, keys), gateway(credential, events), runtime(std::move(runtime)) {}

ProgramServices::~ProgramServices() {
    // The installed replan names this gateway context.
    reply::install_replan_after_chat({});
    if (jobs_thread) {
        jobs_thread->stop();
    }
    sleeps->interrupt();
    runtime->stop();
}

tools::ToolApp program_tool_app(ProgramServices& services, platform::DesktopShell& shell,
                                character::CompanionStates& companions, platform::Notifier* notifier,
                                std::shared_ptr<expression::ExpressionHub> hub) {
    tools::ToolApp app{services.gateway, shell, companions, platform::data_dir()};
    app.shell = &shell;
    app.notifier = notifier;
    app.runtime = services.runtime.get();
    app.resource_dir = platform::resource_dir();
    if (hub) {
        app.work_finished = [hub = std::move(hub)](std::string text) {
            expression::publish_event(*hub, expression::ExpressionEvent{expression::events::WorkProgress{
                                                std::move(text), expression::WorkProgressKind::Done}});
        };
    }
    return app;
}

}  // namespace orvane::app
