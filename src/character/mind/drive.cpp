#include "character/mind/drive.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>

#include <spdlog/spdlog.h>

#include "storage/store.h"
#include "storage/store_meta.h"
#include "util/dotenv.h"

namespace orvane::character {

namespace {

std::atomic<bool> g_switch{false};
std::atomic<DriveState*> g_state{nullptr};

bool equals_ignore_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

// An id outside the four is a programming error.
std::size_t index_of(DriveId id) {
    const auto index = static_cast<std::size_t>(id);
    if (index >= kDriveIds.size()) {
        spdlog::critical("unknown DriveId {}", index);
        std::abort();
    }
    return index;
}

const DriveTuning& tuning_of(const DriveTunings& tunings, DriveId id) {
    switch (id) {
        case DriveId::Social:
            return tunings.social;
        case DriveId::Fun:
            return tunings.fun;
        case DriveId::Connection:
            return tunings.connection;
        case DriveId::Hunger:
            return tunings.hunger;
    }
    return tunings.hunger;
}

void apply_override(Drive& drive, const DriveTuning& tuning) {
    if (tuning.threshold && std::isfinite(*tuning.threshold)) {
        drive.threshold = std::clamp(*tuning.threshold, 0.1, 1.0);
    }
    if (tuning.gain && std::isfinite(*tuning.gain)) {
        drive.gain = std::clamp(*tuning.gain, 0.0, 1.0);
    }
    if (tuning.decay_per_hour && std::isfinite(*tuning.decay_per_hour)) {
        drive.decay_per_hour = std::clamp(*tuning.decay_per_hour, 0.0, 10.0);
    }
    if (tuning.refractory_secs) {
        drive.refractory_secs = std::clamp<std::uint64_t>(*tuning.refractory_secs, 60, 86'400);
    }
}

}  // namespace

std::string_view drive_name(DriveId id) {
    switch (id) {
        case DriveId::Social:
            return "social";
        case DriveId::Fun:
            return "fun";
        case DriveId::Connection:
            return "connection";
        case DriveId::Hunger:
            return "hunger";
    }
    return "unknown";
}

std::string_view drive_debug_name(DriveId id) {
    switch (id) {
        case DriveId::Social:
            return "Social";
        case DriveId::Fun:
            return "Fun";
        case DriveId::Connection:
            return "Connection";
        case DriveId::Hunger:
            return "Hunger";
    }
    return "Unknown";
}

DriveState::DriveState()
    : drives_{{{DriveId::Social, 0, 0.7, 0.04, 1.0, 14'400},
               {DriveId::Fun, 0, 0.75, 0.03, 1.0, 21'600},
               {DriveId::Connection, 0, 0.8, 0.02, 1.0, 43'200},
               {DriveId::Hunger, 0, 0.75, 0.0, 1.0, 14'400}}} {}

std::vector<FiredDrive> DriveState::step(const DriveTunings& tunings, double body_hunger, bool asleep,
                                         std::int64_t now) {
    std::vector<FiredDrive> fired;
    {
        std::lock_guard lock(mutex_);
        for (DriveId id : kDriveIds) {
            apply_override(drives_[index_of(id)], tuning_of(tunings, id));
        }
        auto& hunger = drives_[index_of(DriveId::Hunger)];
        hunger.level = std::isnan(body_hunger) ? 0.0 : std::clamp(body_hunger / 100.0, 0.0, 1.0);
        for (auto& drive : drives_) {
            drive.level = std::min(drive.level + drive.gain / 120.0, 1.0);
        }
        for (std::size_t i = 0; i < drives_.size(); ++i) {
            const Drive& drive = drives_[i];
            if (drive.level < drive.threshold) {
                continue;
            }
            const auto& last = last_fired_[i];
            if (last && now - *last < static_cast<std::int64_t>(drive.refractory_secs)) {
                continue;
            }
            last_fired_[i] = now;
            fired.push_back({drive.level, drive.id});
        }
    }
    if (asleep) {
        std::erase_if(fired, [](const FiredDrive& f) { return f.id == DriveId::Hunger; });
    }
    return fired;
}

void DriveState::relieve(DriveId id, double amount) {
    if (!drive_system_switch()) {
        return;
    }
    std::lock_guard lock(mutex_);
    Drive& drive = drives_[index_of(id)];
    drive.level = std::max(drive.level - amount * drive.decay_per_hour, 0.0);
}

std::pair<bool, double> DriveState::snapshot(DriveId id) {
    std::lock_guard lock(mutex_);
    const Drive& drive = drives_[index_of(id)];
    return {drive.level >= drive.threshold, drive.level};
}

Drive DriveState::entry(DriveId id) {
    std::lock_guard lock(mutex_);
    return drives_[index_of(id)];
}

DriveState& default_drive_tunings() {
    // Leaked on purpose: tasks may still relieve a drive while statics are destroyed at exit.
    static DriveState* state = [] {
        auto* created = new DriveState;
        g_state.store(created);
        return created;
    }();
    return *state;
}

bool drive_system_switch() {
    return g_switch.load(std::memory_order_relaxed);
}

void set_drive_system_switch(bool on) {
    g_switch.store(on, std::memory_order_relaxed);
}

bool drive_system_enabled_value(const std::optional<std::string>& stored) {
    if (!stored) {
        return true;
    }
    return !(*stored == "0" || equals_ignore_case(*stored, "false"));
}

bool refresh_drive_system_switch(storage::Store& store) {
    const bool on = drive_system_enabled_value(store.meta().get_meta("drive_system_enabled"));
    set_drive_system_switch(on);
    return on;
}

std::vector<FiredDrive> step_drives(const DriveTunings& tunings, double body_hunger, bool asleep,
                                    std::int64_t now) {
    return default_drive_tunings().step(tunings, body_hunger, asleep, now);
}

void relieve_drive(DriveId id, double amount) {
    if (DriveState* state = g_state.load()) {
        state->relieve(id, amount);
    }
}

std::pair<bool, double> drive_snapshot(DriveId id) {
    if (DriveState* state = g_state.load()) {
        return state->snapshot(id);
    }
    return {false, 0.0};
}

bool salience_routing_on(storage::Store& store) {
    const auto stored = store.meta().get_meta("salience_routing_enabled");
    return stored && util::parse_flag_text(*stored);
}

}  // namespace orvane::character
