#include <gtest/gtest.h>

#include "storage/store.h"
#include "storage_test_util.h"
#include "support/temp_store.h"

namespace orvane::storage {
namespace {

using namespace testing;

TEST(HistoryCleanup, RewritesOnlyTheCharactersTexts) {
    test::TempStore temp;
    Store& store = temp.store();
    auto s = *store.current_session_id("p1");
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
        ids.push_back(*store.insert_message(s, row.role, row.content, "", "wechat", row.kind, "", 1));
    }
    LogCapture logs;
    EXPECT_EQ(store.clean_history_labels(), 3U);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(store.get_message(ids[i])->content, rows[i].after) << rows[i].content;
    }
    auto line = logs.matching("[clean]");
    ASSERT_EQ(line.size(), 1U);
    EXPECT_EQ(line[0].text, "[clean] 历史消息注记前缀清洗 3 条（旧版本模型模仿残留）");
    EXPECT_EQ(line[0].level, spdlog::level::info);

    // Idempotent: a second pass finds nothing and logs nothing.
    LogCapture second;
    EXPECT_EQ(store.clean_history_labels(), 0U);
    EXPECT_TRUE(second.lines().empty());
}

}  // namespace
}  // namespace orvane::storage
