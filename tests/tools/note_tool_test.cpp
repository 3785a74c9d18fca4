#include <gtest/gtest.h>

#include <future>
#include <string>

#include "reply/notes.h"
#include "storage/store.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "storage/store_notes.h"
#include "support/captured_log.h"
#include "support/scoped_tz.h"
#include "support/store_seed.h"
#include "support/tool_harness.h"
#include "util/clock.h"
#include "util/textutil.h"

namespace orvane::tools {
namespace {

using nlohmann::json;

class WriteNote : public ::testing::Test {
protected:
    WriteNote() { context.app.shell = &harness.shell; }

    std::string write(const json& arguments) {
        return test::run_registry_tool("write_note", arguments, context, effects);
    }
    std::vector<storage::StoredMessage> notes() {
        auto messages = harness.store().messages().session_messages(context.session_id);
        EXPECT_TRUE(messages);
        std::vector<storage::StoredMessage> found;
        for (const auto& m : *messages) {
            if (m.channel == "note") {
                found.push_back(m);
            }
        }
        return found;
    }
    std::optional<std::string> week_count() {
        return harness.store().meta().get_meta(reply::note_week_key(context.persona.id, util::now_secs()));
    }

    test::ScopedTz tz{"UTC"};
    util::ScopedNow now{1798675200};  // Thursday 2026-12-31, ISO week 2026-W53
    test::ToolHarness harness;
    ToolContext context = harness.context();
    RoundEffects effects;
};

TEST_F(WriteNote, ShowsStoresAndAnnouncesTheNote) {
    const std::string name = context.persona.name;
    context.message_time = 1798675200 - 300;  // a chat batch read before a mood delay
    EXPECT_EQ(write({{"text", "  今天的云很好看\n"}}),
              "已写了一张纸条留在 TA 桌上（" + reply::sticky_note_file_name(name) + "）。");
    auto stored = notes();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].role, "assistant");
    EXPECT_EQ(stored[0].kind, "note");
    EXPECT_EQ(stored[0].content, "今天的云很好看");
    EXPECT_EQ(stored[0].extra,
              json({{"file_name", reply::sticky_note_file_name(name)}, {"surface", "sticky_window"}}).dump());
    EXPECT_EQ(stored[0].created_at, 1798675200);  // when she wrote it
    auto events = harness.pages.events_named("companion-note-init");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload.dump(), nlohmann::ordered_json({{"persona_id", context.persona.id},
                                                                {"text", "今天的云很好看"},
                                                                {"msg_id", stored[0].id},
                                                                {"kind", "note"}})
                                            .dump());
    EXPECT_EQ(harness.shell.chime_count(), 1);
    EXPECT_EQ(week_count(), "1");
}

TEST_F(WriteNote, ALongNoteIsCutToTwoThousandCharacters) {
    write({{"text", test::repeat_text("长", 2500)}});
    auto stored = notes();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].content, test::repeat_text("长", 2000));
    EXPECT_EQ(harness.pages.events_named("companion-note-init")[0].payload["text"],
              test::repeat_text("长", 2000));
    bool window_has_cut = false;
    for (const auto& line : harness.shell.log()) {
        window_has_cut |=
            line.find(util::percent_encode(test::repeat_text("长", 2000)) + "&bg=") != std::string::npos;
    }
    EXPECT_TRUE(window_has_cut);
}

TEST_F(WriteNote, AnEmptyTextIsRefusedWithoutUsingTheWeek) {
    for (const json& arguments : {json{{"text", " \n "}}, json{{"text", 42}}, json::object()}) {
        EXPECT_EQ(write(arguments), "failure: 纸条写入失败，没能留下。") << arguments.dump();
    }
    EXPECT_TRUE(notes().empty());
    EXPECT_EQ(week_count(), std::nullopt);
    EXPECT_EQ(harness.shell.chime_count(), 0);
}

TEST_F(WriteNote, TwoNotesAWeekAndAFreshCountInTheNextIsoWeek) {
    test::CapturedLog log;
    EXPECT_TRUE(write({{"text", "一"}}).starts_with("已写了"));
    now.set(1798934400);  // Sunday 2027-01-03: still 2026-W53
    EXPECT_TRUE(write({{"text", "二"}}).starts_with("已写了"));
    EXPECT_EQ(write({{"text", "三"}}),
              "failure: 本周的纸条额度用完了（每周两张），下周再写吧。这条没有留下。");
    EXPECT_EQ(log.lines_with("[note] 周额度拦截（chat 侧）：本周纸条已写满 2 张").size(), 1u);
    EXPECT_EQ(notes().size(), 2u);
    EXPECT_EQ(week_count(), "2");
    EXPECT_EQ(harness.shell.chime_count(), 2);

    now.set(1799020800);  // Monday 2027-01-04: 2027-W01
    EXPECT_EQ(week_count(), std::nullopt);
    EXPECT_TRUE(write({{"text", "新的一周"}}).starts_with("已写了"));
    EXPECT_EQ(week_count(), "1");
    EXPECT_EQ(harness.store().meta().get_meta("expr_note_week_" + context.persona.id + "_2026-W53"), "2");
}

TEST_F(WriteNote, TwoWritersAtOnceGetNoThirdNote) {
    ASSERT_TRUE(
        harness.store().meta().set_meta(reply::note_week_key(context.persona.id, util::now_secs()), "1"));
    std::vector<std::future<bool>> writers;
    for (int i = 0; i < 4; ++i) {
        writers.push_back(std::async(std::launch::async, [&] {
            auto took = harness.store().notes().take_meta_quota(
                reply::note_week_key(context.persona.id, 1798675200), reply::kWeeklyNoteQuota);
            return took && took->taken;
        }));
    }
    int taken = 0;
    for (auto& writer : writers) {
        taken += writer.get() ? 1 : 0;
    }
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(week_count(), "2");
}

TEST_F(WriteNote, AnUnreadableCounterCountsAsZero) {
    ASSERT_TRUE(
        harness.store().meta().set_meta(reply::note_week_key(context.persona.id, util::now_secs()), "-1"));
    EXPECT_TRUE(write({{"text", "一"}}).starts_with("已写了"));
    EXPECT_EQ(week_count(), "1");
}

}  // namespace
}  // namespace orvane::tools
