#pragma once
// The services of the running program that the reply rounds and the jobs
// use: the async runtime, the gateway client's context, the reading lock,
// the waits of the rounds, and the jobs thread once the queue is recovered.
//
// Ownership: set-up creates one after the Store has opened and keeps it
// until the event loop has ended. Destroying it stops the jobs thread,
// cuts the rounds' waits short and joins the runtime (a gateway request in
// flight is waited for), before the Store and the key store go.

#include <chrono>
#include <memory>

#include "app/job_executor.h"
#include "character/companion.h"
#include "expression/event_bus.h"
#include "gateway/gateway.h"
#include "platform/desktop_shell.h"
#include "platform/key_store.h"
#include "platform/notifier.h"
#include "reply/chat_round.h"
#include "storage/jobs/jobs_thread.h"
#include "storage/secretstore.h"
#include "storage/settings_store.h"
#include "tools/tool.h"
#include "util/async_runtime.h"
#include "util/interruptible_sleep.h"

namespace orvane::app {

using InterruptibleSleep = util::InterruptibleSleep;

struct ProgramServices {
    // `runtime` is the program's one runtime, shared with the commands.
    ProgramServices(storage::SettingsFile& settings, platform::KeyStore& keys, platform::EventSink& events,
                    std::shared_ptr<util::AsyncRuntime> runtime);
    ~ProgramServices();
    ProgramServices(const ProgramServices&) = delete;
    ProgramServices& operator=(const ProgramServices&) = delete;

    storage::DeviceTokenLoader credential;
    gateway::GatewayContext gateway;
    std::shared_ptr<util::AsyncRuntime> runtime;
    // Held by the shell from start-up on; the chat round and the proactive
    // path only try it.
    std::shared_ptr<reply::ReadingLock> reading_lock = std::make_shared<reply::ReadingLock>();
    std::shared_ptr<InterruptibleSleep> sleeps = std::make_shared<InterruptibleSleep>();
    std::unique_ptr<storage::jobs::JobsThread> jobs_thread;
};

// The tools' view of the running program: its gateway, the pages, the
// windows, notifications, the runtime, its folders, and the finished-work
// hook publishing on the expression bus (none: the hook stays empty).
tools::ToolApp program_tool_app(ProgramServices& services, platform::DesktopShell& shell,
                                character::CompanionStates& companions, platform::Notifier* notifier,
                                std::shared_ptr<expression::ExpressionHub> hub);

}  // namespace orvane::app
