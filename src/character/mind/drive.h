#pragma once
// Her four drives - social contact, fun, connection with the user, hunger -
// each a level in [0, 1] that rises pass by pass, fires when it reaches its
// threshold (then rests for its refractory time) and is relieved by what she
// does. The levels live only in memory and start at 0 with every process.
//
// Threading: a DriveState guards its entries with one mutex; the life loop
// steps it, async tasks relieve and read it. The body-simulation switch is one
// process-wide atomic flag written by the life loop.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "character/persona.h"

namespace orvane::storage {
class Store;
}

namespace orvane::character {

enum class DriveId : std::uint8_t { Social, Fun, Connection, Hunger };

inline constexpr std::array<DriveId, 4> kDriveIds{DriveId::Social, DriveId::Fun, DriveId::Connection,
                                                  DriveId::Hunger};

// "social" ... "hunger" (logs and events); "Social" ... "Hunger" (debug).
std::string_view drive_name(DriveId id);
std::string_view drive_debug_name(DriveId id);

struct Drive {
    DriveId id = DriveId::Social;
    double level = 0;
    double threshold = 0;
    double gain = 0;            // per hour
    double decay_per_hour = 1;  // multiplier of every relief
    std::uint64_t refractory_secs = 0;
};

struct FiredDrive {
    double level = 0;
    DriveId id = DriveId::Social;

    bool operator==(const FiredDrive&) const = default;
};

class DriveState {
public:
    // Level 0, never fired, the default tunings.
    DriveState();

    // One 30-second pass: applies the persona's overrides (clamped), copies
    // body hunger (0..100) into the hunger drive, adds gain / 120 to every
    // level and fires the drives at or over their threshold outside their
    // refractory time. A hunger firing while asleep is dropped from the
    // result but still starts its refractory time.
    std::vector<FiredDrive> step(const DriveTunings& tunings, double body_hunger, bool asleep,
                                 std::int64_t now);

    // level -= amount × decay_per_hour, not below 0; nothing while the body
    // simulation switch is off.
    void relieve(DriveId id, double amount);

    // (level >= threshold, level), whatever the switch and refractory time.
    std::pair<bool, double> snapshot(DriveId id);

    // A copy of one entry, for logs and tests.
    Drive entry(DriveId id);

private:
    std::mutex mutex_;
    std::array<Drive, 4> drives_;
    std::array<std::optional<std::int64_t>, 4> last_fired_;
};

// The process-wide state, created on first use.
DriveState& default_drive_tunings();

// The body simulation switch (false at process start).
bool drive_system_switch();
void set_drive_system_switch(bool on);
// What the meta value "drive_system_enabled" means: on unless "0" or "false"
// in any letter case.
bool drive_system_enabled_value(const std::optional<std::string>& stored);
// Reads the meta key, sets the switch and returns it.
bool refresh_drive_system_switch(storage::Store& store);

// On the process-wide state; relief before the state exists is lost and a
// snapshot then answers (false, 0).
std::vector<FiredDrive> step_drives(const DriveTunings& tunings, double body_hunger, bool asleep,
                                    std::int64_t now);
void relieve_drive(DriveId id, double amount);
std::pair<bool, double> drive_snapshot(DriveId id);

// Meta "salience_routing_enabled" is "true" in any letter case or exactly "1".
bool salience_routing_on(storage::Store& store);

}  // namespace orvane::character
