#include <gtest/gtest.h>

#include "life/desktop_context.h"
#include "life/life_fixture.h"
#include "storage/store_trips.h"
#include "support/captured_log.h"

namespace orvane::life {
namespace {

using Kind = expression::ExpressionEventKind;
using platform::DesktopRect;

TEST(DesktopClassOf, FollowsTheTableInOrder) {
    struct Case {
        std::string_view bundle;
        std::string_view name;
        DesktopClass expected;
    };
    const Case cases[] = {
        {"com.tencent.xinWeChat", "", DesktopClass::Comm},                // equal
        {"com.tencent.meeting", "", DesktopClass::Entertainment},         // "com.tencent" and a dot
        {"com.tencentx.app", "", DesktopClass::Unknown},                  // no bundle rule, no name
        {"COM.APPLE.NOTES", "", DesktopClass::Office},                    // without case
        {"  com.microsoft.VSCode.helper ", "", DesktopClass::Office},     // trimmed, a dot after
        {"", "QQ音乐", DesktopClass::Comm},                               // "qq" comes before "qq音乐"
        {"", "Mail", DesktopClass::Office},                               // through "ai"
        {"org.example.unknown", "Spotify", DesktopClass::Entertainment},  // bundle misses, name decides
        {"", "  ", DesktopClass::Unknown},
        {"", "firefox", DesktopClass::Unknown},
        // What X11 reports for common programs: WM_CLASS and application ids.
        {"", "Code", DesktopClass::Office},
        {"org.gnome.Terminal", "Gnome-terminal", DesktopClass::Office},
        {"", "konsole", DesktopClass::Office},
        {"", "XTerm", DesktopClass::Office},
        {"", "libreoffice-writer", DesktopClass::Office},
        {"", "Soffice", DesktopClass::Office},
        {"org.gnome.Evince", "Evince", DesktopClass::Study},
        {"", "okular", DesktopClass::Study},
        {"com.spotify.Client", "Spotify", DesktopClass::Entertainment},  // the Flatpak id
        {"org.telegram.desktop", "TelegramDesktop", DesktopClass::Comm},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(desktop_class_of(c.bundle, c.name), c.expected) << c.bundle << " / " << c.name;
    }
}

TEST(CoversDesktop, IsTheFullScreenInequality) {
    const DesktopRect desktop{0, 0, 1920, 1080};
    EXPECT_TRUE(covers_desktop(DesktopRect{0, 25, 1920, 1055}, desktop));
    EXPECT_TRUE(covers_desktop(DesktopRect{5, 30, 1910, 1000}, desktop));
    EXPECT_FALSE(covers_desktop(DesktopRect{6, 25, 1920, 1055}, desktop));
    EXPECT_FALSE(covers_desktop(DesktopRect{0, 31, 1920, 1055}, desktop));
    EXPECT_FALSE(covers_desktop(DesktopRect{0, 0, 1909, 1080}, desktop));
    EXPECT_FALSE(covers_desktop(DesktopRect{0, 0, 1920, 999}, desktop));
    EXPECT_FALSE(covers_desktop(std::nullopt, desktop));
    EXPECT_FALSE(covers_desktop(DesktopRect{0, 0, 1920, 1080}, std::nullopt));
}

TEST(RedactWindowTitle, KeepsTheAppAndRedactsTheTitle) {
    EXPECT_EQ(redact_window_title("Code"), "Code");
    const std::string redacted = redact_window_title("Code | 给小满的信.txt");
    EXPECT_TRUE(redacted.starts_with("Code | "));
    EXPECT_EQ(redacted.find("小满"), std::string::npos);
}

TEST(DesktopStretch, ClosesOnAClassChangeOrAGap) {
    DesktopContext context(nullptr);
    std::vector<std::pair<std::int64_t, std::int64_t>> recorded;
    auto record = [&](const ClosedStretch& s) { recorded.emplace_back(s.since, s.end); };

    EXPECT_FALSE(context.sample(DesktopClass::Office, 1000, record));
    // 59 s in the old class: closed, not recorded.
    EXPECT_TRUE(context.sample(DesktopClass::Comm, 1059, record));
    EXPECT_TRUE(recorded.empty());
    // 60 s: one row.
    EXPECT_TRUE(context.sample(DesktopClass::Office, 1119, record));
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0], (std::pair<std::int64_t, std::int64_t>{1059, 1119}));

    // Office at 1119, the next sample 200 s later: the stretch ends at its
    // last sample (0 s long, not recorded) and a new one starts.
    recorded.clear();
    EXPECT_TRUE(context.sample(DesktopClass::Office, 1319, record));
    EXPECT_TRUE(recorded.empty());
    EXPECT_EQ(context.frontmost_state(1319), (StretchReading{0, 0}));
    // Same class within 120 s refreshes it.
    EXPECT_FALSE(context.sample(DesktopClass::Office, 1439, record));
    EXPECT_EQ(context.frontmost_state(1559), (StretchReading{0, 4}));
    EXPECT_EQ(context.frontmost_state(1560), (StretchReading{kNoStretch, 0}));
}

TEST(DesktopStretch, NoneBeforeTheFirstSample) {
    DesktopContext context(nullptr);
    EXPECT_EQ(context.frontmost_state(5), (StretchReading{kNoStretch, 0}));
    EXPECT_FALSE(context.frontmost_app());
}

TEST(IsLateNight, DependsOnBedtime) {
    struct Case {
        std::int64_t secs;
        std::uint32_t bed;
        bool late;
    };
    const Case cases[] = {
        {1 * 3600 + 1800, 23, true},   {4 * 3600 + 3599, 23, true}, {5 * 3600, 23, false},
        {22 * 3600 + 3599, 23, false}, {23 * 3600, 23, true},       {2 * 3600, 3, false},
        {3 * 3600, 3, true},           {23 * 3600, 3, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_late_night(c.secs, c.bed), c.late) << c.secs << " bed " << c.bed;
    }
}

class DesktopSteps : public test::LifeFixture {};

TEST_F(DesktopSteps, FirstObservationLogsStartAndPublishesOnlyFullScreen) {
    orvane::test::CapturedLog log;
    probe->show("Code", "main.cpp – x", true);
    auto pass = pass_at(at(2026, 3, 10, 10));
    update_desktop_context(pass);
    EXPECT_EQ(published(), (std::vector<Kind>{Kind::EnterFullscreen}));
    auto lines = log.lines_with("[env] 桌面感知: (启动) → Code | ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text.find("main.cpp"), std::string::npos);
    EXPECT_EQ(state.last_desktop_key, "Code | main.cpp – x");
    EXPECT_TRUE(state.last_fullscreen);
}

TEST_F(DesktopSteps, ChangesPublishAndAFinishedStretchIsRecorded) {
    const std::int64_t start = at(2026, 3, 10, 10);
    probe->show("Code", "a.cpp");
    auto first = pass_at(start);
    update_desktop_context(first);
    EXPECT_TRUE(published().empty());

    // Half a minute later the probe cache still answers the old window.
    probe->show("Code", "b.cpp");
    auto cached = pass_at(start + 29);
    update_desktop_context(cached);
    EXPECT_TRUE(published().empty());

    // Over the cache's age the title changed: a new key; and a comm program
    // closes the 90 s office stretch.
    orvane::test::CapturedLog log;
    probe->show("WeChat", "", false);
    // The cache is monotonic: make the next probe a fresh one.
    services.desktop = std::make_shared<DesktopContext>(probe);
    ASSERT_FALSE(services.desktop->sample(DesktopClass::Office, start, {}));
    auto later = pass_at(start + 90);
    update_desktop_context(later);
    EXPECT_EQ(published(), (std::vector<Kind>{Kind::FrontmostApp}));
    EXPECT_EQ(state.last_desktop_key, "WeChat");
    EXPECT_EQ(later.now, start + 90);
    auto minutes = store().trips().activity_minutes_by_class("p1", start - 1);
    ASSERT_TRUE(minutes);
    ASSERT_EQ(minutes->size(), 1u);
    EXPECT_EQ((*minutes)[0].activity_class, "office");
    EXPECT_EQ((*minutes)[0].minutes, 2);  // 90 s rounds to 2
    EXPECT_EQ(log.lines_with("[ctx] 今日语境分布：office:2m｜unknown 0%").size(), 1u);
    EXPECT_EQ(log.lines_with("[ctx] 专注段闭合落账（前台类别切换）").size(), 1u);
    EXPECT_EQ(services.desktop->frontmost_state(start + 90), (StretchReading{2, 0}));
}

TEST_F(DesktopSteps, NoDesktopKeepsTheStateAndStillReadsNow) {
    state.last_desktop_key = "Code";
    auto pass = pass_at(at(2026, 3, 10, 10));
    pass.now = 0;
    update_desktop_context(pass);
    EXPECT_EQ(pass.now, at(2026, 3, 10, 10));
    EXPECT_EQ(state.last_desktop_key, "Code");
    EXPECT_TRUE(published().empty());
}

TEST_F(DesktopSteps, NightStateIsPublishedOnChange) {
    orvane::test::CapturedLog log;
    const std::int64_t night = at(2026, 3, 11, 1, 30);
    // 45 minutes of entertainment by 01:30.
    for (std::int64_t t = night - 45 * 60; t < night; t += 60) {
        ASSERT_FALSE(services.desktop->sample(DesktopClass::Entertainment, t, {}));
    }
    auto pass = pass_at(night);
    update_night_state(pass);
    EXPECT_TRUE(state.recreational_late);
    EXPECT_FALSE(state.working_late);
    auto queued = services.expression->bus.queued();
    ASSERT_EQ(queued.size(), 1u);
    const auto& event = std::get<expression::events::NightState>(queued[0].event.payload);
    EXPECT_TRUE(event.recreational_late);
    EXPECT_EQ(event.minutes, 0u);
    EXPECT_EQ(
        log.lines_with("[ctx] 夜间双态 → working_late=false recreational_late=true（entertainment，45 分钟）")
            .size(),
        1u);

    // Unchanged: nothing more.
    update_night_state(pass);
    EXPECT_EQ(services.expression->bus.queued().size(), 1u);

    // Office late at night carries its minutes.
    ASSERT_TRUE(services.desktop->sample(DesktopClass::Office, night - 600, {}));
    for (std::int64_t t = night - 540; t <= night; t += 60) {
        ASSERT_FALSE(services.desktop->sample(DesktopClass::Office, t, {}));
    }
    auto work = pass_at(night);
    update_night_state(work);
    EXPECT_TRUE(state.working_late);
    const auto last = services.expression->bus.queued();
    EXPECT_EQ(std::get<expression::events::NightState>(last.back().event.payload).minutes, 10u);
}

}  // namespace
}  // namespace orvane::life
