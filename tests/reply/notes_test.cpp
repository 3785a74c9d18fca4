#include "reply/notes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/headless/recording_shell.h"
#include "storage/store.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "support/captured_log.h"
#include "support/scoped_tz.h"
#include "support/store_seed.h"
#include "support/temp_dir.h"
#include "support/temp_store.h"
#include "util/clock.h"
#include "util/textutil.h"

namespace orvane::reply {
namespace {

using platform::Monitor;
using platform::PhysicalRect;

class UnreadNotes : public ::testing::Test {
protected:
    std::int64_t add(std::string_view role, std::string_view channel, std::string_view kind,
                     std::string_view content, std::string_view extra = "") {
        auto session = store().messages().current_session_id("p");
        EXPECT_TRUE(session);
        auto id = store().messages().insert_message(*session, role, content, "", channel, kind, extra, 100);
        EXPECT_TRUE(id);
        return *id;
    }
    storage::Store& store() { return temp.store(); }

    test::TempStore temp;
};

TEST_F(UnreadNotes, ListsOnlyTheUsersNotesAboveTheWatermarkAndMarksWhenAsked) {
    const std::int64_t old = add("user", "note", "note", "旧的");
    add("assistant", "note", "note", "她的纸条");
    add("user", "wechat", "text", "聊天");
    const std::int64_t first = add("user", "note", "note", "  记得吃早饭 \n", R"({"file_name":"周末.txt"})");
    const std::int64_t second = add("user", "note", "note", "晚安", R"({"file_name":""})");
    add("user", "note", "note", "数字名", R"({"file_name":7})");
    const std::int64_t last = add("user", "note", "note", "坏的", "not json");
    ASSERT_TRUE(store().meta().set_meta("note_read_p", std::to_string(old)));

    const std::string expected =
        "TA 塞给你一张纸条（周末.txt）：\n记得吃早饭\n\nTA 塞给你一张纸条：\n晚安\n\n"
        "TA 塞给你一张纸条：\n数字名\n\nTA 塞给你一张纸条：\n坏的";
    EXPECT_EQ(unread_notes_text(store(), "p", false), expected);
    EXPECT_EQ(store().meta().get_meta("note_read_p"), std::to_string(old));
    EXPECT_EQ(unread_notes_text(store(), "p", true), expected);
    EXPECT_EQ(store().meta().get_meta("note_read_p"), std::to_string(last));
    EXPECT_EQ(unread_notes_text(store(), "p", true), "");
    (void)first;
    (void)second;
}

TEST_F(UnreadNotes, AnUnreadableWatermarkCountsAsZero) {
    add("user", "note", "note", "一");
    for (const char* stored : {"abc", "+", "-", "12x"}) {
        ASSERT_TRUE(store().meta().set_meta("note_read_p", stored));
        EXPECT_EQ(unread_notes_text(store(), "p", false), "TA 塞给你一张纸条：\n一") << stored;
    }
}

TEST_F(UnreadNotes, TheSixThousandCharacterBudgetLeavesLaterNotesForTheNextReading) {
    const std::int64_t first = add("user", "note", "note", test::repeat_text("字", 4000));
    add("user", "note", "note", test::repeat_text("文", 4000));
    EXPECT_EQ(unread_notes_text(store(), "p", true), "TA 塞给你一张纸条：\n" + test::repeat_text("字", 4000));
    EXPECT_EQ(store().meta().get_meta("note_read_p"), std::to_string(first));
    EXPECT_EQ(unread_notes_text(store(), "p", true), "TA 塞给你一张纸条：\n" + test::repeat_text("文", 4000));
}

TEST_F(UnreadNotes, AFirstNoteOverTheBudgetIsReadClippedSoLaterNotesFollow) {
    const std::int64_t first = add("user", "note", "note", test::repeat_text("长", 6001));
    add("user", "note", "note", "短的");
    EXPECT_EQ(unread_notes_text(store(), "p", true), "TA 塞给你一张纸条：\n" + test::repeat_text("长", 6000));
    EXPECT_EQ(store().meta().get_meta("note_read_p"), std::to_string(first));
    EXPECT_EQ(unread_notes_text(store(), "p", true), "TA 塞给你一张纸条：\n短的");
}

TEST(StickyNote, ColourFileNameAndAddress) {
    EXPECT_EQ(sticky_note_color(""), "#FFF7D1");
    EXPECT_EQ(sticky_note_color("a"), "#E0F8D8");  // 97 mod 6 = 1
    EXPECT_EQ(sticky_note_color("小满"), sticky_note_color("小满"));

    struct Case {
        std::string author;
        std::string file_name;
    };
    for (const Case& c : std::vector<Case>{{"a/b:c?", "a_b_c_-便签"},
                                           {"..x..", "x-便签"},
                                           {"", "-便签"},
                                           {" <小满>\t", "_小满__-便签"},
                                           {"a\x01"
                                            "b\xC2\x85"
                                            "c*|\"\\",
                                            "a_b_c____-便签"},
                                           {" . 林 . ", " 林 -便签"}}) {
        EXPECT_EQ(sticky_note_file_name(c.author), c.file_name) << c.author;
    }

    struct Encoding {
        std::string text;
        std::string encoded;
    };
    for (const Encoding& e : std::vector<Encoding>{{"aZ09-._~", "aZ09-._~"},
                                                   {"a b", "a%20b"},
                                                   {"#FFF7D1", "%23FFF7D1"},
                                                   {"x=1&y=2", "x%3D1%26y%3D2"},
                                                   {"晚\n", "%E6%99%9A%0A"},
                                                   {"100%", "100%25"}}) {
        EXPECT_EQ(util::percent_encode(e.text), e.encoded) << e.text;
    }
    EXPECT_EQ(sticky_note_page("晚 安&", "#E0F8D8", "小满"),
              "index.html#/sticky?text=%E6%99%9A%20%E5%AE%89%26&bg=%23E0F8D8&author=%E5%B0%8F%E6%BB%A1");
}

TEST(StickyNote, PlacementBesideTheCompanionAndItsFallbacks) {
    const Monitor screen{{0, 0, 1920, 1080}, {0, 30, 1920, 1050}, 1, true};
    const Monitor hidpi{{1920, 0, 2560, 1440}, {1920, 0, 2560, 1400}, 2, false};
    struct Case {
        const char* what;
        std::optional<PhysicalRect> companion;
        std::vector<Monitor> monitors;
        double u;
        double x;
        double y;
    };
    const std::vector<Case> cases = {
        // Left of the window, 24 px down, the draw moving it by -30..+30.
        {"left", PhysicalRect{1000, 400, 200, 300}, {screen}, 0.5, 1000 - 300 - 16, 424},
        {"left, low draw", PhysicalRect{1000, 400, 200, 300}, {screen}, 0.0, 684, 394},
        // No room on the left: to its right.
        {"right", PhysicalRect{100, 400, 200, 300}, {screen}, 0.5, 316, 424},
        // Room on neither side: centred above, clamped below the work area's top.
        {"above", PhysicalRect{0, 600, 1920, 300}, {screen}, 0.5, 960 - 150, 600 - 296},
        {"above, clamped", PhysicalRect{0, 0, 1920, 300}, {screen}, 0.5, 810, 46},
        // No companion geometry: bottom-left corner of the primary work area.
        {"corner", std::nullopt, {hidpi, screen}, 0.5, 16, 1080 - 280 - 16},
        // The centre on the scaled monitor: its work area and scale.
        {"scaled",
         PhysicalRect{3000, 600, 400, 400},
         {screen, hidpi},
         0.5,
         (3000 - 600 - 32) / 2.0,
         (600 + 48) / 2.0},
        // The centre on no monitor: the primary one.
        {"off screen", PhysicalRect{9000, 9000, 10, 10}, {hidpi, screen}, 0.5, (1920 - 16 - 300), 1080 - 296},
        {"no monitor", PhysicalRect{0, 0, 10, 10}, {}, 0.5, 1000, 540},
    };
    for (const Case& c : cases) {
        auto at = sticky_note_position(c.companion, c.monitors, c.u);
        EXPECT_DOUBLE_EQ(at.x, c.x) << c.what;
        EXPECT_DOUBLE_EQ(at.y, c.y) << c.what;
    }
}

TEST(StickyNote, OpensAnUndecoratedWindowWithTheNoteAndChimes) {
    platform::headless::RecordingShell shell;
    util::ScopedNow now(1'700'000'000);
    auto first = show_sticky_note(&shell, "小满", "  晚安\n");
    auto second = show_sticky_note(&shell, "小满", "早");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->file_name, "小满-便签");
    EXPECT_EQ(first->extra, R"({"file_name":"小满-便签","surface":"sticky_window"})");
    EXPECT_EQ(first->created_at, 1'700'000'000);
    EXPECT_EQ(shell.chime_count(), 2);

    std::vector<std::string> labels;
    for (const auto& line : shell.log()) {
        if (line.starts_with("create_window ")) {
            labels.push_back(line.substr(14, line.find(' ', 14) - 14));
        }
    }
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_NE(labels[0], labels[1]);
    EXPECT_TRUE(labels[0].starts_with("sticky-")) << labels[0];
    auto window = shell.window(labels[0]);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->declared.page, "index.html#/sticky?text=%E6%99%9A%E5%AE%89&bg=" +
                                         util::percent_encode(sticky_note_color("小满")) +
                                         "&author=%E5%B0%8F%E6%BB%A1");
    EXPECT_EQ(window->declared.title, "便签 · 小满");
    EXPECT_EQ(window->declared.kind, platform::WindowKind::Note);
    EXPECT_FALSE(window->declared.take_focus);
    EXPECT_EQ(window->declared.width, 300);
    EXPECT_EQ(window->declared.height, 280);
    // No companion window in this shell: the corner of its 1280 x 800 screen.
    EXPECT_EQ(window->declared.position, (platform::LogicalPosition{16, 800 - 280 - 16}));
}

TEST(StickyNote, EmptyTextFailsAndAFailedWindowIsShownInTheApp) {
    platform::headless::RecordingShell shell;
    auto empty = show_sticky_note(&shell, "小满", " \n\t ");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "便签内容是空的");
    EXPECT_TRUE(shell.log().empty());

    test::CapturedLog log;
    shell.fail("create_window");
    auto shown = show_sticky_note(&shell, "", "晚安");
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->extra, R"({"file_name":"-便签","surface":"in_app"})");
    EXPECT_EQ(shell.chime_count(), 0);
    EXPECT_EQ(
        log.lines_with("[note] 便签窗创建失败，改走应用内展示：显示便签窗失败：create_window failed").size(),
        1u);

    auto headless = show_sticky_note(nullptr, "小满", "晚安");
    ASSERT_TRUE(headless);
    EXPECT_EQ(headless->extra, R"({"file_name":"小满-便签","surface":"in_app"})");
}

TEST(NoteQuota, TheWeekKeyFollowsTheIsoWeekAroundNewYear) {
    test::ScopedTz tz("UTC");
    // 2026-12-31 is a Thursday of week 53; 2027-01-04 starts week 1.
    EXPECT_EQ(note_week_key("p", 1798675200), "expr_note_week_p_2026-W53");  // 2026-12-31
    EXPECT_EQ(note_week_key("p", 1798934400), "expr_note_week_p_2026-W53");  // 2027-01-03, Sunday
    EXPECT_EQ(note_week_key("p", 1799020800), "expr_note_week_p_2027-W01");  // 2027-01-04, Monday
    EXPECT_EQ(note_week_key("p", 1735516800), "expr_note_week_p_2025-W01");  // 2024-12-30, Monday
}

TEST(NoteCopies, OnlyTextFilesInTheNotesFolderAreDestroyed) {
    test::TempDir dir;
    const auto notes = dir.path() / "notes";
    std::filesystem::create_directories(notes / "c.txt");
    for (const char* name : {"a.txt", "b.md", ".txt", "d.TXT"}) {
        std::ofstream(notes / name) << "纸条";
    }
    test::CapturedLog log;
    purge_note_copies(dir.path());
    EXPECT_FALSE(std::filesystem::exists(notes / "a.txt"));
    for (const char* kept : {"b.md", ".txt", "d.TXT", "c.txt"}) {
        EXPECT_TRUE(std::filesystem::exists(notes / kept)) << kept;
    }
    EXPECT_EQ(log.lines_with("[note] 清理历史明文纸条副本 1 个").size(), 1u);
    purge_note_copies(dir.path() / "missing");  // no folder: nothing to do
}

}  // namespace
}  // namespace orvane::reply
