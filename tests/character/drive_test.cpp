#include "character/mind/drive.h"

#include <gtest/gtest.h>

#include "storage/store_meta.h"
#include "support/temp_store.h"

namespace orvane::character {
namespace {

constexpr std::int64_t kT0 = 1'770'000'000;

// The switch is process-wide; each test sets it and puts it back off.
class DriveTest : public ::testing::Test {
protected:
    ~DriveTest() override { set_drive_system_switch(false); }

    // Raises Social by n passes of gain 1 per hour.
    void raise_social(DriveState& state, int passes) {
        DriveTunings tunings;
        tunings.social.gain = 1.0;
        tunings.social.threshold = 1.0;
        for (int i = 0; i < passes; ++i) {
            (void)state.step(tunings, 0, false, kT0);
        }
    }
};

TEST_F(DriveTest, DefaultsAndClampedOverrides) {
    DriveState state;
    const Drive social = state.entry(DriveId::Social);
    EXPECT_EQ(social.threshold, 0.7);
    EXPECT_EQ(social.gain, 0.04);
    EXPECT_EQ(social.refractory_secs, 14'400U);
    EXPECT_EQ(state.entry(DriveId::Connection).refractory_secs, 43'200U);
    EXPECT_EQ(state.entry(DriveId::Hunger).gain, 0.0);

    DriveTunings low;
    low.social = {0.05, 3.0, 20.0, 0};
    low.fun.refractory_secs = 100'000;
    low.connection.threshold = std::numeric_limits<double>::quiet_NaN();
    (void)state.step(low, 0, false, kT0);
    const Drive clamped = state.entry(DriveId::Social);
    EXPECT_EQ(clamped.threshold, 0.1);
    EXPECT_EQ(clamped.gain, 1.0);
    EXPECT_EQ(clamped.decay_per_hour, 10.0);
    EXPECT_EQ(clamped.refractory_secs, 60U);
    EXPECT_EQ(state.entry(DriveId::Fun).refractory_secs, 86'400U);
    EXPECT_EQ(state.entry(DriveId::Connection).threshold, 0.8);

    // Absent fields keep the override in force.
    (void)state.step(DriveTunings{}, 0, false, kT0);
    EXPECT_EQ(state.entry(DriveId::Social).gain, 1.0);
}

TEST_F(DriveTest, EachPassAddsOneShareOfTheHourlyGain) {
    DriveState state;
    (void)state.step({}, 0, false, kT0);
    EXPECT_DOUBLE_EQ(state.entry(DriveId::Social).level, 0.04 / 120);
    EXPECT_DOUBLE_EQ(state.entry(DriveId::Fun).level, 0.03 / 120);
    EXPECT_DOUBLE_EQ(state.entry(DriveId::Connection).level, 0.02 / 120);
    // However much time passed since.
    (void)state.step({}, 0, false, kT0 + 86'400);
    EXPECT_DOUBLE_EQ(state.entry(DriveId::Social).level, 2 * 0.04 / 120);

    // 17.5 hours of passes bring social to its threshold, not one pass earlier.
    DriveState fresh;
    int first_fire = 0;
    for (int pass = 1; pass <= 2'200 && first_fire == 0; ++pass) {
        for (const FiredDrive& fired : fresh.step({}, 0, false, kT0 + pass * 30)) {
            if (fired.id == DriveId::Social) {
                first_fire = pass;
                EXPECT_GE(fired.level, 0.7);
            }
        }
    }
    EXPECT_NEAR(first_fire, 2'100, 1);
}

TEST_F(DriveTest, HungerFollowsTheBodyAndRestsForItsRefractoryTime) {
    DriveState state;
    EXPECT_TRUE(state.step({}, 74, false, kT0).empty());
    EXPECT_DOUBLE_EQ(state.entry(DriveId::Hunger).level, 0.74);
    EXPECT_EQ(state.step({}, 80, false, kT0), (std::vector<FiredDrive>{{0.8, DriveId::Hunger}}));
    EXPECT_TRUE(state.step({}, 95, false, kT0 + 14'399).empty());
    EXPECT_EQ(state.step({}, 95, false, kT0 + 14'400), (std::vector<FiredDrive>{{0.95, DriveId::Hunger}}));
    EXPECT_DOUBLE_EQ(state.entry(DriveId::Hunger).level, 0.95);
    (void)state.step({}, 250, false, kT0);
    EXPECT_DOUBLE_EQ(state.entry(DriveId::Hunger).level, 1.0);
}

TEST_F(DriveTest, HungerFiringWhileAsleepUsesUpItsWindow) {
    DriveState state;
    EXPECT_TRUE(state.step({}, 90, true, kT0).empty());
    EXPECT_TRUE(state.step({}, 90, false, kT0 + 60).empty());
    EXPECT_EQ(state.step({}, 90, false, kT0 + 14'400).size(), 1U);
}

TEST_F(DriveTest, ReliefScalesByDecayAndStopsAtZero) {
    set_drive_system_switch(true);
    DriveState state;
    raise_social(state, 60);  // 0.5
    DriveTunings tunings;
    tunings.social.decay_per_hour = 2.0;
    tunings.social.gain = 0.0;
    (void)state.step(tunings, 0, false, kT0);
    state.relieve(DriveId::Social, 0.1);
    EXPECT_NEAR(state.entry(DriveId::Social).level, 0.3, 1e-9);
    state.relieve(DriveId::Social, 0.35);
    EXPECT_EQ(state.entry(DriveId::Social).level, 0.0);
}

TEST_F(DriveTest, ReliefDoesNothingWhileTheBodySimulationIsOff) {
    DriveState state;
    raise_social(state, 60);
    set_drive_system_switch(false);
    state.relieve(DriveId::Social, 0.35);
    EXPECT_NEAR(state.snapshot(DriveId::Social).second, 0.5, 1e-9);
    EXPECT_FALSE(state.snapshot(DriveId::Social).first);
    set_drive_system_switch(true);
    state.relieve(DriveId::Social, 0.35);
    EXPECT_NEAR(state.snapshot(DriveId::Social).second, 0.15, 1e-9);
}

TEST_F(DriveTest, SnapshotComparesWithTheThreshold) {
    DriveState state;
    (void)state.step({}, 75, false, kT0);
    EXPECT_EQ(state.snapshot(DriveId::Hunger), std::make_pair(true, 0.75));
    (void)state.step({}, 10, false, kT0);
    EXPECT_EQ(state.snapshot(DriveId::Hunger), std::make_pair(false, 0.1));
}

TEST_F(DriveTest, SwitchAndRoutingValues) {
    struct Row {
        std::optional<std::string> stored;
        bool on;
    };
    for (const Row& row : std::vector<Row>{{std::nullopt, true},
                                           {"1", true},
                                           {"", true},
                                           {"off", true},
                                           {"0", false},
                                           {"false", false},
                                           {"FaLsE", false}}) {
        EXPECT_EQ(drive_system_enabled_value(row.stored), row.on) << row.stored.value_or("(none)");
    }

    test::TempStore temp;
    EXPECT_FALSE(salience_routing_on(temp.store()));
    for (const auto& [value, on] : std::vector<std::pair<std::string, bool>>{
             {"TRUE", true}, {"1", true}, {"yes", false}, {" true", false}, {"01", false}}) {
        ASSERT_TRUE(temp.store().meta().set_meta("salience_routing_enabled", value).has_value());
        EXPECT_EQ(salience_routing_on(temp.store()), on) << value;
    }
    ASSERT_TRUE(temp.store().meta().set_meta("drive_system_enabled", "False").has_value());
    set_drive_system_switch(true);
    EXPECT_FALSE(refresh_drive_system_switch(temp.store()));
    EXPECT_FALSE(drive_system_switch());
}

}  // namespace
}  // namespace orvane::character
