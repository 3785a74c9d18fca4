#pragma once
// Seeding helpers of the memory tests: a real encrypted Store in a temporary
// home, a pinned clock and time zone, and short ways to write the rows the
// memory code reads.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "character/persona.h"
#include "storage/sql.h"
#include "storage/store.h"
#include "storage/store_meta.h"
#include "support/scoped_tz.h"
#include "support/store_seed.h"
#include "support/temp_store.h"
#include "util/clock.h"
#include "util/textutil.h"

namespace orvane::memory::testing {

inline constexpr std::string_view kPersona = "p1";
// 2026-03-05 12:00:00 UTC.
inline const std::int64_t kNow = test::utc(2026, 3, 5, 12);

class MemoryStoreTest : public ::testing::Test {
protected:
    test::ScopedTz tz_{"UTC"};
    test::TempStore temp_;
    util::ScopedNow clock_{kNow};
    storage::Store& store_ = temp_.store();

    character::Persona persona() const {
        character::Persona p;
        p.id = std::string(kPersona);
        p.name = "小鹿";
        return p;
    }

    std::int64_t message(std::string_view role, std::string_view content, std::int64_t created_at,
                         std::string_view channel = "wechat", std::string_view kind = "text",
                         std::string_view extra = "", std::string_view image = "") {
        return test::add_message(store_, kPersona, role, content, created_at, kind, channel, extra, image);
    }

    void meta(std::string_view key, std::string_view value) {
        ASSERT_TRUE(store_.meta().set_meta(key, value));
    }

    template <class... Args>
    void sql(std::string_view statement, const Args&... args) {
        auto done = store_.with_connection(
            [&](storage::sql::Connection& c) { return storage::sql::execute(c, statement, args...); });
        ASSERT_TRUE(done) << done.error().message;
    }
};

}  // namespace orvane::memory::testing
