#pragma once
// Shared by the body, illness, economy and thoughts tests: a real store, a
// pinned clock and UTC, and local times written as UTC wall clocks.

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "character/persona.h"
#include "storage/records/events.h"
#include "storage/store.h"
#include "storage/store_events.h"
#include "storage/store_meta.h"
#include "support/scoped_tz.h"
#include "support/temp_store.h"
#include "util/clock.h"

namespace orvane::character::testing {

using orvane::test::utc;

inline constexpr std::int64_t kHour = 3600;
inline constexpr std::int64_t kDay = 86'400;

class CharacterStoreTest : public ::testing::Test {
protected:
    CharacterStoreTest() : tz_("UTC"), clock_(utc(2026, 3, 10, 14)) {}

    storage::Store& store() { return temp_.store(); }
    const std::shared_ptr<storage::Store>& shared_store() const { return temp_.shared(); }
    void set_now(std::int64_t t) { clock_.set(t); }

    static Persona persona_named(const std::string& id, bool with_money) {
        Persona persona;
        persona.id = id;
        persona.name = id;
        if (with_money) {
            persona.economic_profile = EconomicProfile{};
        }
        return persona;
    }

    // The persona's newest events first (a copy: never iterate the temporary result).
    std::vector<storage::EventRecord> events(const std::string& persona_id, std::size_t limit = 100) {
        auto rows = store().events().recent_events(persona_id, limit);
        EXPECT_TRUE(rows.has_value());
        return rows ? std::move(*rows) : std::vector<storage::EventRecord>{};
    }

    // Meta keys that must land for the test to mean anything.
    void put_meta(const std::string& key, const std::string& value) {
        ASSERT_TRUE(store().meta().set_meta(key, value).has_value());
    }

private:
    test::ScopedTz tz_;
    util::ScopedNow clock_;
    test::TempStore temp_;
};

}  // namespace orvane::character::testing
