#include "app/program_services.h"

#include <spdlog/spdlog.h>

#include <utility>

#include "platform/posix/paths.h"
#include "reply/round_effects.h"

namespace orvane::app {

void InterruptibleSleep::sleep(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, duration, [this] { return interrupted_; });
}

void InterruptibleSleep::interrupt() {
    {
        std::lock_guard lock(mutex_);
        interrupted_ = true;
    }
    wake_.notify_all();
}

ProgramServices::ProgramServices(storage::SettingsFile& settings, platform::KeyStore& keys,
                                 platform::EventSink& events)
    : credential(settings, keys),
      gateway(credential, events),
      runtime(std::make_shared<util::AsyncRuntime>(kRuntimeThreads)) {}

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
