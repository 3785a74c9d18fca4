#pragma once
// Her chat history as the benchmarks seed it, below the Store (the program
// under ORVANE_RAW_CONNECTION): messages in sessions of 40, user and her in
// turns, in one transaction, so that a bench measures reads, not the filling.

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/raw_connection.h"

namespace orvane::bench {

inline constexpr int kSessionLength = 40;

// `messages` messages of the persona; the pictures (stored bare names) are
// shown by one message of each session while they last. Gives the sessions'
// ids in order; a failure ends the program.
inline std::vector<std::int64_t> seed_history(storage::sql::Connection& c, std::string_view persona,
                                              std::int64_t messages,
                                              std::span<const std::string> pictures = {}) {
    namespace sql = storage::sql;
    auto fail = [](const std::string& what) {
        std::fprintf(stderr, "seeding the history: %s\n", what.c_str());
        std::exit(1);
    };
    auto tx = sql::Transaction::begin(c);
    if (!tx) {
        fail(tx.error().message);
    }
    std::vector<std::int64_t> sessions;
    std::int64_t at = 1'600'000'000;
    std::size_t picture = 0;
    for (std::int64_t written = 0; written < messages;) {
        if (auto session =
                sql::execute(c, "INSERT INTO sessions (persona_id, started_at, ended_at) VALUES (?1, ?2, ?2)",
                             persona, at);
            !session) {
            fail(session.error().message);
        }
        sessions.push_back(c.last_insert_rowid());
        for (int i = 0; i < kSessionLength && written < messages; ++i, ++written) {
            const bool shows_picture = i == 7 && picture < pictures.size();
            auto row = sql::execute(
                c,
                "INSERT INTO messages (session_id, role, content, created_at, image, channel, kind) "
                "VALUES (?1, ?2, ?3, ?4, ?5, 'wechat', ?6)",
                sessions.back(), i % 2 == 0 ? "user" : "assistant",
                fmt::format("第 {} 条消息：今天天气不错，我们出去走走吧。", written), at++,
                shows_picture ? pictures[picture] : std::string(), shows_picture ? "image" : "text");
            if (!row) {
                fail(row.error().message);
            }
            picture += shows_picture ? 1 : 0;
        }
    }
    if (auto done = tx->commit(); !done) {
        fail(done.error().message);
    }
    return sessions;
}

}  // namespace orvane::bench
