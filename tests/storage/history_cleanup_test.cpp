#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "storage/store.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "storage_test_util.h"
#include "support/temp_store.h"

namespace orvane::storage {
namespace {

using namespace testing;

TEST(HistoryCleanup, RewritesOnlyTheCharactersTexts) {
    test::TempStore temp;
    Store& store = temp.store();
    auto s = *store.messages().current_session_id("p1");
    struct Row {
        std::string role, kind, content, after;
    };
    const Row rows[] = {
        {"assistant", "text", "【3月5日 07:05 · 你】好呀（笑）", "好呀"},
        {"assistant", "text", "嗯嗯〔刚刚 · TA〕你在干嘛", "嗯嗯"},
        {"assistant", "note", "[备注]记得吃饭", "记得吃饭"},
        {"assistant", "say", "没有标签", "没有标签"},
        {"assistant", "sticker", "挥手(打招呼)", "挥手(打招呼)"},  // catalogue text stays
        {"user", "text", "【今天 07:05】我写的（真的）", "【今天 07:05】我写的（真的）"},
        {"user", "note", "[x]user note", "[x]user note"},
    };
    std::vector<std::int64_t> ids;
    for (const auto& row : rows) {
        ids.push_back(
            *store.messages().insert_message(s, row.role, row.content, "", "wechat", row.kind, "", 1));
    }
    LogCapture logs;
    EXPECT_EQ(store.messages().clean_history_labels(), 3U);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(store.messages().get_message(ids[i])->content, rows[i].after) << rows[i].content;
    }
    auto line = logs.matching("[clean]");
    ASSERT_EQ(line.size(), 1U);
    EXPECT_EQ(line[0].text, "[clean] 历史消息注记前缀清洗 3 条（旧版本模型模仿残留）");
    EXPECT_EQ(line[0].level, spdlog::level::info);

    // Idempotent: a second pass finds nothing and logs nothing.
    LogCapture second;
    EXPECT_EQ(store.messages().clean_history_labels(), 0U);
    EXPECT_TRUE(second.lines().empty());
}

// Rows of two personas as the chat and older versions wrote them: texts the
// clean-up rewrites or keeps, and notes on the chat channel that the repairs
// move (and seed read watermarks from).
void write_history(Store& store, int from, int to) {
    store.with_connection([&](sql::Connection& c) {
        run_sql(
            c,
            "INSERT OR IGNORE INTO sessions (id, persona_id, started_at) VALUES (1, 'p1', 1), (2, 'p2', 1)");
        for (int i = from; i < to; ++i) {
            const char* shapes[][3] = {
                {"assistant", "text", "【今天 07:05 · 你】好的（笑）"},
                {"assistant", "note", "纸条"},
                {"user", "text", "【今天 07:05】原话（真的）"},
                {"assistant", "say", "干净的话"},
                {"user", "notereply", "回纸条"},
            };
            const auto& shape = shapes[i % 5];
            ASSERT_TRUE(sql::execute(
                c,
                "INSERT INTO messages (id, session_id, role, content, created_at, channel, kind) "
                "VALUES (?1, ?2, ?3, ?4, ?1, 'wechat', ?5)",
                i, 1 + (i / 5) % 2, shape[0], fmt::format("{}{}", shape[2], i), shape[1]));
        }
    });
}

std::vector<std::string> dump(Store& store) {
    return store.with_connection([](sql::Connection& c) {
        return *sql::query_rows(
            c,
            "SELECT id || '|' || role || '|' || channel || '|' || kind || '|' || content FROM messages "
            "UNION ALL SELECT key || '=' || value FROM meta WHERE key LIKE 'note\\_read\\_%' ESCAPE '\\' "
            "ORDER BY 1",
            [](const sql::Statement& row) { return row.get_text(0); });
    });
}

TEST(StartupPasses, IncrementalRepairsAndCleanUpLeaveTheRowsOfFullPasses) {
    struct Run {
        bool full;
        std::vector<std::string> rows;
    };
    Run runs[] = {{true, {}}, {false, {}}};
    for (Run& run : runs) {
        test::TempHome home;
        platform::MemoryKeyStore keys;
        auto start = [&]() -> std::shared_ptr<Store> {
            if (run.full) {
                // What every start did before the passes kept their place.
                auto store = Store::open(home.db_path(), keys);
                EXPECT_TRUE(store);
                EXPECT_TRUE((*store)->meta().delete_meta("repaired_message_id"));
                EXPECT_TRUE((*store)->meta().delete_meta("history_cleaned_message_id"));
            }
            auto store = Store::open(home.db_path(), keys);
            EXPECT_TRUE(store) << store.error().display();
            (void)(*store)->messages().clean_history_labels();  // the count is checked by the other test
            return *store;
        };
        // Old history, a start, new history, another start.
        write_history(*start(), 1, 41);
        auto store = start();
        write_history(*store, 41, 83);
        store = start();
        run.rows = dump(*store);
        if (!run.full) {
            EXPECT_EQ(store->meta().get_meta("repaired_message_id"), "82");
            EXPECT_EQ(store->meta().get_meta("history_cleaned_message_id"), "82");
        }
    }
    ASSERT_EQ(runs[0].rows.size(), 82u + 2u);
    EXPECT_EQ(runs[1].rows, runs[0].rows);
    // The passes did their work on both halves of the history.
    EXPECT_NE(std::find(runs[1].rows.begin(), runs[1].rows.end(), "80|assistant|wechat|text|好的80"),
              runs[1].rows.end());
    EXPECT_NE(std::find(runs[1].rows.begin(), runs[1].rows.end(), "81|assistant|note|note|纸条81"),
              runs[1].rows.end());
}

}  // namespace
}  // namespace orvane::storage
