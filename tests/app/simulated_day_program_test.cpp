// A Sunday of her life in simulated time, through the program's own wiring
// of her life loop and her jobs, against a fake gateway that knows nothing
// but docs/gateway.md: it answers every request with the document's example
// and fails the test for any request the document does not describe. A
// gateway written from the document alone makes her plan, act, speak first,
// post and remember.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <thread>

#include "app/headless_window_system.h"
#include "app/setup.h"
#include "character/persona_catalogue.h"
#include "expression/event_bus.h"
#include "life/activity_run.h"
#include "moments/moment_records.h"
#include "moments/scheduler.h"
#include "platform/headless/recording_shell.h"
#include "platform/posix/autostart.h"
#include "storage/records/day_plans.h"
#include "storage/records/moments.h"
#include "storage/records/profile.h"
#include "storage/store_meta.h"
#include "storage/store_moments.h"
#include "storage/store_plans.h"
#include "storage/store_profile.h"
#include "support/fake_desktop_probe.h"
#include "support/gateway_document.h"
#include "support/recording_notifier.h"
#include "support/scoped_tz.h"
#include "support/store_seed.h"
#include "support/tool_harness.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/random.h"

namespace orvane::app {
namespace {

using test::utc;

class SimulatedDay : public ::testing::Test {
protected:
    SimulatedDay() {
        h.fake.answer_from_document();
        h.fake.require_documented_requests();
        states.persona->persona = persona;
        states.store_ready->value = true;
        context.store = h.temp.shared();
        context.key_store = std::make_unique<platform::MemoryKeyStore>();
        context.settings = &h.settings;
        context.runtime = std::make_shared<util::AsyncRuntime>(4);
        context.expression_hub = std::make_shared<expression::ExpressionHub>(expression::kDefaultEventMaxAge);
        probe->set_idle(120);  // at the desk, but not typing: she may speak, memory may work
        context.desktop_probe = probe;
        create_program_services(context, shell);
        // Her bubbles and reply delays pass at once in simulated time.
        context.services->sleeps->interrupt();
        jobs = std::make_unique<storage::jobs::JobsThread>(program_jobs_context(context, shell));
        life = program_life_services(context, shell);
        state = life::initial_loop_state(store());
    }
    ~SimulatedDay() override {
        jobs.reset();
        context.runtime->stop();
    }

    storage::Store& store() { return *context.store; }

    // One minute of the program at `t`: a life-loop pass and a jobs round,
    // each with the tasks they started.
    void minute(std::int64_t t) {
        clock.set(t);
        life::run_life_pass(life, state, steps);
        settle();
        jobs->run_round(t);
        jobs->wait_idle();
        settle();
    }
    // Gives the tasks of the minute their turn; what they lead to is waited
    // for at the end, since a task may outlast its simulated minute.
    void settle() {
        for (int i = 0; i < 4; ++i) {
            context.runtime->run_on([] {});
        }
    }
    // Polls (in real time) until `reached` holds; false after the deadline.
    template <class Fn>
    static bool wait_until(Fn reached) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!reached()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    std::set<std::string> sent() const {
        std::set<std::string> names;
        for (const auto& request : h.fake.requests()) {
            names.insert(test::request_name(request));
        }
        return names;
    }

    test::ScopedTz tz{"Asia/Shanghai"};
    // Sunday 8 March 2026, 07:30 in Shanghai.
    util::ScopedNow clock{utc(2026, 3, 7, 23, 30)};
    std::mt19937_64 engine{11};
    std::mutex draw_mutex;
    util::ScopedRandom seeded{[this] {
        std::lock_guard lock(draw_mutex);
        return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
    }};
    test::ToolHarness h;
    character::Persona persona = character::default_persona();
    SharedStates states;
    ManagedState managed;
    HeadlessWindowSystem windows;
    platform::Autostart autostart{"/usr/bin/orvane"};
    test::RecordingNotifier notifier;
    platform::headless::RecordingShell shell;
    std::shared_ptr<test::FakeDesktopProbe> probe = std::make_shared<test::FakeDesktopProbe>();
    SetupContext context{states, managed, "0.1.0", windows, &notifier, {}, &autostart};
    std::unique_ptr<storage::jobs::JobsThread> jobs;
    life::LifeServices life;
    life::LifeLoopState state;
    life::LifeSteps steps = life::default_life_steps();
};

TEST_F(SimulatedDay, AGatewayWrittenFromTheDocumentMakesHerPlanActSpeakPostAndRemember) {
    const std::string& pid = persona.id;
    const std::int64_t start = util::now_secs();
    // Her feed is set up, and yesterday she and the user talked.
    ASSERT_TRUE(store().meta().set_meta(moments::kInitialHistoryKey,
                                        moments::initial_history_state_json({pid, start - 86'400, true, 0})));
    test::add_message(store(), pid, "user", "下周三我要考驾照科目二", start - 14 * 3600);
    const std::int64_t last = test::add_message(store(), pid, "assistant", "加油！", start - 14 * 3600 + 60);
    ASSERT_TRUE(store().meta().set_meta("chat_read_" + pid, std::to_string(last)));

    {
        // The user last touched her an hour ago: her memory may work.
        std::lock_guard lock(states.companions->mutex);
        states.companions->state_for(pid).last_interaction = character::Clock::now() - std::chrono::hours(1);
    }
    for (std::int64_t t = start; t <= start + 15 * 3600; t += 300) {
        minute(t);
    }

    const auto& answers = test::gateway_document().answers;
    auto plan_made = [&] {
        auto plan = store().plans().get_schedule_day(pid, "2026-03-08");
        return plan.has_value();
    };
    auto spoke_first = [&] {
        for (const auto& message : test::assistant_messages(store(), pid)) {
            // Her words from the example, in the bubbles they are split into.
            if (message.content.starts_with("图画完啦")) {
                return true;
            }
        }
        return false;
    };
    auto posted = [&] {
        auto moments = store().moments().list_moments(20, std::nullopt, std::nullopt);
        for (const auto& moment : moments.value_or(std::vector<storage::Moment>{})) {
            if (moment.persona_id == pid && moment.content == "下午的光正好，画里也是" &&
                !moment.image.empty()) {
                return true;
            }
        }
        return false;
    };
    auto remembered = [&] {
        auto profile = store().profile().list_user_profile(pid);
        for (const auto& item : profile.value_or(std::vector<storage::UserProfileItem>{})) {
            if (item.content == "在学车，下周三考科目二") {
                return true;
            }
        }
        return false;
    };
    auto seen = [&] {
        std::string lines;
        for (const auto& name : sent()) {
            lines += name + "\n";
        }
        return lines;
    };
    // The plan, exactly as the document's example gives it.
    ASSERT_TRUE(wait_until(plan_made)) << seen();
    auto hours_and_texts = [](const std::vector<storage::Intent>& items) {
        std::vector<std::pair<std::uint32_t, std::string>> out;
        for (const auto& item : items) {
            out.emplace_back(item.start_hour, item.text);
        }
        return out;
    };
    EXPECT_EQ(hours_and_texts(*store().plans().get_schedule_day(pid, "2026-03-08")),
              hours_and_texts(storage::parse_intent(answers.at("POST /v1/replan mode=plan")["intents"])));
    // An activity round: the drawing began and went on or ended.
    EXPECT_TRUE(sent().contains("POST /v1/misc kind=activity_start")) << seen();
    EXPECT_TRUE(sent().contains("POST /v1/misc kind=activity_mid") ||
                sent().contains("POST /v1/misc kind=activity_end"))
        << seen();
    // She spoke first: her message from the express answer is in the chat.
    EXPECT_TRUE(wait_until(spoke_first)) << seen();
    // Her 14:00 post, with its picture.
    EXPECT_TRUE(wait_until(posted)) << seen();
    // She remembers what the user told her.
    EXPECT_TRUE(wait_until(remembered)) << seen();
    RecordProperty("requests", seen());
    EXPECT_TRUE(test::undocumented_requests(h.fake.requests()).empty());
}

}  // namespace
}  // namespace orvane::app
