#pragma once
// The persona context on a real encrypted store: Shanghai time, a pinned
// clock, a persona with a money profile, and helpers that seed her records
// and read the 【】 headers that start the blocks of a text.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "character/persona.h"
#include "reply/context_records.h"
#include "storage/store.h"
#include "storage/store_meta.h"
#include "storage/store_promises.h"
#include "support/scoped_tz.h"
#include "support/store_seed.h"
#include "support/temp_store.h"
#include "util/clock.h"

namespace orvane::reply::testing {

using test::utc;

inline constexpr std::int64_t kHour = 3'600;
inline constexpr std::int64_t kDay = 86'400;
inline constexpr std::string_view kPersonaId = "human_xiaoya";

// The header of each block that starts after a blank line ("\n\n【…】"), in order.
inline std::vector<std::string> block_headers(std::string_view text) {
    std::vector<std::string> headers;
    constexpr std::string_view kOpen = "\n\n【";
    constexpr std::string_view kClose = "】";
    for (std::size_t at = text.find(kOpen); at != std::string_view::npos; at = text.find(kOpen, at + 1)) {
        const std::size_t start = at + 2;
        const std::size_t end = text.find(kClose, start);
        if (end == std::string_view::npos) {
            break;
        }
        headers.emplace_back(text.substr(start, end + kClose.size() - start));
    }
    return headers;
}

inline bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

class ContextTest : public ::testing::Test {
protected:
    // 14:00 on Tuesday 2026-03-10 in Shanghai.
    static constexpr std::int64_t kNow = 1'773'122'400;

    ContextTest() : tz_("Asia/Shanghai"), clock_(kNow) {
        persona_->id = std::string(kPersonaId);
        persona_->name = "小雅";
        persona_->economic_profile = character::EconomicProfile{};
    }

    storage::Store& store() { return temp_.store(); }
    const std::shared_ptr<storage::Store>& shared_store() const { return temp_.shared(); }
    void set_now(std::int64_t t) { clock_.set(t); }

    PersonaContextInput input(ContextScene scene, std::int64_t now = kNow) {
        PersonaContextInput in(persona_, temp_.shared(), now);
        in.scene = scene;
        return in;
    }

    void put_meta(const std::string& key, const std::string& value) {
        ASSERT_TRUE(store().meta().set_meta(key, value).has_value());
    }
    std::int64_t add_message(std::string_view role, std::string_view content, std::int64_t created_at,
                             std::string_view kind = "text", std::string_view channel = "wechat") {
        return test::add_message(store(), kPersonaId, role, content, created_at, kind, channel);
    }
    // Chat messages up to this id count as read.
    void read_up_to(std::int64_t id) { put_meta("chat_read_" + std::string(kPersonaId), std::to_string(id)); }

    std::int64_t add_promise(std::int64_t trigger_at, std::string_view text) {
        auto id = store().promises().add_promise(kPersonaId, trigger_at, text, "wechat", "", "");
        EXPECT_TRUE(id) << text;
        return id ? *id : 0;
    }
    // A promise made and kept at `fired_at`.
    void keep_promise(std::int64_t fired_at, std::string_view text) {
        util::ScopedNow at(fired_at - 60);
        const std::int64_t id = add_promise(fired_at - 30, text);
        util::ScopedNow fired(fired_at);
        EXPECT_TRUE(store().promises().fire_promise(id));
    }

    std::shared_ptr<character::Persona> persona_ = std::make_shared<character::Persona>();

private:
    test::ScopedTz tz_;
    util::ScopedNow clock_;
    test::TempStore temp_;
};

}  // namespace orvane::reply::testing
