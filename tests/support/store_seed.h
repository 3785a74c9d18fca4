#pragma once
// Seeding helpers for tests on a TempStore: messages in the persona's
// current session, the user's open events, goals and the pending jobs of the
// queue. Each fails the current
// test on a store error.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/raw_connection.h"
#include "storage/records/goals.h"
#include "storage/records/jobs.h"
#include "storage/records/messages.h"
#include "storage/records/promises.h"
#include "storage/store.h"
#include "storage/store_goals.h"
#include "storage/store_messages.h"

namespace orvane::test {

// A message of the persona's current session; its id.
inline std::int64_t add_message(storage::Store& store, std::string_view persona_id, std::string_view role,
                                std::string_view content, std::int64_t created_at,
                                std::string_view kind = "text", std::string_view channel = "wechat",
                                std::string_view extra = "", std::string_view image = "") {
    auto session = store.messages().current_session_id(persona_id);
    EXPECT_TRUE(session);
    auto id = store.messages().insert_message(session ? *session : 0, role, content, image, channel, kind,
                                              extra, created_at);
    EXPECT_TRUE(id);
    return id ? *id : 0;
}

// One of the user's events (the distillation writes them; no Store writer
// exists for tests to call); its id.
inline std::int64_t add_user_event(storage::Store& store, std::string_view persona_id,
                                   std::string_view content, std::optional<std::int64_t> event_at,
                                   std::string_view status = "open", std::string_view importance = "normal",
                                   std::int64_t updated_at = 1) {
    auto id = store.with_connection([&](storage::sql::Connection& c) -> storage::DbResult<std::int64_t> {
        ORVANE_TRY(
            done, storage::sql::execute(c,
                                        "INSERT INTO user_events (persona_id, content, event_at, importance, "
                                        "status, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)",
                                        persona_id, content, event_at, importance, status, updated_at));
        return c.last_insert_rowid();
    });
    EXPECT_TRUE(id);
    return id ? *id : 0;
}

// An active goal; its id.
inline std::int64_t add_goal(storage::Store& store, storage::Goal goal) {
    auto id = store.goals().insert_goal_capped(goal, 100);
    EXPECT_TRUE(id && *id);
    return id && *id ? **id : 0;
}

// The pending rows of the job queue, by id.
inline std::vector<storage::AsyncJob> pending_jobs(storage::Store& store) {
    auto jobs = store.with_connection([](storage::sql::Connection& c) {
        return storage::sql::query_rows(
            c,
            fmt::format("SELECT {} FROM async_jobs WHERE status = 'pending' ORDER BY id",
                        storage::kJobColumns),
            [](const storage::sql::Statement& row) -> storage::DbResult<storage::AsyncJob> {
                return storage::job_from_row(row);
            });
    });
    EXPECT_TRUE(jobs);
    return jobs ? *jobs : std::vector<storage::AsyncJob>{};
}

inline void clear_jobs(storage::Store& store) {
    auto cleared = store.with_connection(
        [](storage::sql::Connection& c) { return storage::sql::execute(c, "DELETE FROM async_jobs"); });
    EXPECT_TRUE(cleared);
}

// The promise row of that id, whatever its status.
inline storage::Promise promise_row(storage::Store& store, std::int64_t id) {
    auto row = store.with_connection([&](storage::sql::Connection& c) {
        return storage::sql::query_optional(
            c, fmt::format("SELECT {} FROM promises WHERE id = ?1", storage::kPromiseColumns),
            [](const storage::sql::Statement& r) -> storage::DbResult<storage::Promise> {
                return storage::promise_from_row(r);
            },
            id);
    });
    EXPECT_TRUE(row && *row) << "no promise #" << id;
    return row && *row ? **row : storage::Promise{};
}

// Her messages of the persona's current session, oldest first.
inline std::vector<storage::StoredMessage> assistant_messages(storage::Store& store,
                                                              std::string_view persona_id) {
    std::vector<storage::StoredMessage> found;
    auto session = store.messages().current_session_id(persona_id);
    EXPECT_TRUE(session);
    auto messages = session ? store.messages().session_messages(*session)
                            : storage::DbResult<std::vector<storage::StoredMessage>>{};
    EXPECT_TRUE(messages);
    for (auto& m : messages ? *messages : std::vector<storage::StoredMessage>{}) {
        if (m.role == "assistant") {
            found.push_back(m);
        }
    }
    return found;
}

// `piece` `n` times over.
inline std::string repeat_text(std::string_view piece, std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        text += piece;
    }
    return text;
}

}  // namespace orvane::test
