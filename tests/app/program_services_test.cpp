// What the running program hands its rounds: the tools' view of it and the
// waits that the end of the program cuts short.
#include "app/program_services.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/headless/memory_key_store.h"
#include "platform/headless/recording_shell.h"
#include "storage/settings_store.h"
#include "support/temp_dir.h"

namespace orvane::app {
namespace {

using namespace std::chrono_literals;

TEST(ProgramServicesTest, FinishedWorkReachesTheExpressionBus) {
    test::TempDir dir{"orvane-program"};
    storage::SettingsFile settings{dir.path()};
    platform::MemoryKeyStore keys;
    platform::headless::RecordingShell shell;
    character::CompanionStates companions;
    ProgramServices services(settings, keys, shell);
    auto hub = std::make_shared<expression::ExpressionHub>(expression::kDefaultEventMaxAge);

    tools::ToolApp app = program_tool_app(services, shell, companions, nullptr, hub);
    EXPECT_EQ(app.shell, &shell);
    EXPECT_EQ(app.runtime, services.runtime.get());
    ASSERT_TRUE(app.work_finished);
    app.work_finished("《猫》画完交付了");
    auto drained = hub->bus.drain(expression::MonotonicClock::now());
    ASSERT_EQ(drained.size(), 1u);
    const auto* work = std::get_if<expression::events::WorkProgress>(&drained[0].event.payload);
    ASSERT_NE(work, nullptr);
    EXPECT_EQ(work->text, "《猫》画完交付了");
    EXPECT_EQ(work->kind, expression::WorkProgressKind::Done);

    EXPECT_FALSE(program_tool_app(services, shell, companions, nullptr, nullptr).work_finished);
}

TEST(ProgramServicesTest, InterruptEndsEveryWaitNowAndLater) {
    InterruptibleSleep sleeps;
    std::thread waiting([&] { sleeps.sleep(1h); });
    std::this_thread::sleep_for(20ms);
    sleeps.interrupt();
    waiting.join();  // would hang for an hour
    sleeps.sleep(1h);
}

}  // namespace
}  // namespace orvane::app
