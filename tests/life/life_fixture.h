#pragma once
// The life loop's steps on real parts: a temporary encrypted Store, the
// recording shell, a real expression bus and a scripted desktop. Local time
// is Asia/Shanghai (no daylight saving); `at` builds its Unix seconds.

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <vector>

#include "character/event_bus.h"
#include "life/life_loop.h"
#include "platform/headless/recording_shell.h"
#include "support/fake_desktop_probe.h"
#include "support/scoped_tz.h"
#include "support/temp_store.h"
#include "util/async_runtime.h"
#include "util/clock.h"
#include "util/local_dates.h"

namespace orvane::life::test {

class LifeFixture : public ::testing::Test {
protected:
    LifeFixture() {
        services.store = temp.shared();
        services.persona = std::make_shared<character::PersonaState>();
        services.persona->persona.id = "p1";
        services.persona->persona.name = "小满";
        services.companions = std::make_shared<character::CompanionStates>();
        services.expression = std::make_shared<expression::ExpressionHub>(expression::kDefaultEventMaxAge);
        services.shell = &shell;
        services.desktop = std::make_shared<DesktopContext>(probe);
    }

    // Local Unix seconds of a date and time in the fixture's zone.
    static std::int64_t at(int year, int month, int day, int hour, int minute = 0, int second = 0) {
        auto t = util::earliest_local_time(
            util::CalendarDate{year, static_cast<unsigned>(month), static_cast<unsigned>(day)}, hour, minute,
            second);
        EXPECT_TRUE(t);
        return t.value_or(0);
    }

    // A pass at `now` (the clock is pinned there too) with the persona
    // copy and today's date, as the runner gives them to steps 3 on.
    LifePass pass_at(std::int64_t now) {
        clock.set(now);
        LifePass pass{services, state};
        pass.now = now;
        pass.persona = services.persona->persona;
        pass.today = util::local_date_string(now);
        return pass;
    }

    storage::Store& store() { return temp.store(); }

    std::vector<expression::ExpressionEventKind> published() const {
        std::vector<expression::ExpressionEventKind> kinds;
        for (const auto& queued : services.expression->bus.queued()) {
            kinds.push_back(queued.event.kind());
        }
        return kinds;
    }

    std::vector<platform::headless::EmittedEvent> page_events(std::string_view name) const {
        std::vector<platform::headless::EmittedEvent> out;
        for (auto& event : shell.events()) {
            if (event.name == name) {
                out.push_back(event);
            }
        }
        return out;
    }

    orvane::test::ScopedTz tz{"Asia/Shanghai"};
    util::ScopedNow clock{0};
    orvane::test::TempStore temp;
    platform::headless::RecordingShell shell;
    std::shared_ptr<orvane::test::FakeDesktopProbe> probe =
        std::make_shared<orvane::test::FakeDesktopProbe>();
    LifeServices services;
    LifeLoopState state;
};

}  // namespace orvane::life::test
