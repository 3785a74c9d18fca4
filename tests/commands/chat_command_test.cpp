#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "character/block_state.h"
#include "character/persona_catalogue.h"
#include "commands/command_fixture.h"
#include "storage/records/events.h"
#include "storage/records/messages.h"
#include "storage/store_events.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "support/captured_log.h"
#include "support/store_seed.h"
#include "util/clock.h"

namespace orvane::commands {
namespace {

using nlohmann::json;

constexpr std::int64_t kNow = 1'780'000'000;

class ChatCommand : public ::testing::Test {
protected:
    void block(const std::string& persona_id, const std::string& reason) {
        ASSERT_TRUE(f.store().meta().set_meta(character::block_meta_key(persona_id),
                                              character::block_state_json({true, reason, kNow - 10})));
    }
    std::vector<storage::StoredMessage> messages_of(const std::string& persona_id) {
        auto page = f.store().messages().chat_history_page(persona_id, std::nullopt, 100);
        EXPECT_TRUE(page);
        return page ? *page : std::vector<storage::StoredMessage>{};
    }
    std::vector<storage::EventRecord> events_of(const std::string& persona_id) {
        auto events = f.store().events().recent_events(persona_id, 100);
        EXPECT_TRUE(events);
        return events ? *events : std::vector<storage::EventRecord>{};
    }
    void add_baseline(std::int64_t ts) {
        ASSERT_TRUE(f.store().with_connection([&](storage::sql::Connection& c) {
            return storage::sql::execute(c,
                                         "INSERT INTO expression_baseline (persona_id, ts, channel, intent) "
                                         "VALUES (?1, ?2, 'message', 'chat')",
                                         f.persona_id(), ts);
        }));
    }
    std::vector<std::optional<std::int64_t>> replied_at() {
        auto rows = f.store().with_connection([&](storage::sql::Connection& c) {
            return storage::sql::query_rows(
                c, "SELECT replied_at FROM expression_baseline ORDER BY ts",
                [](const storage::sql::Statement& row) { return row.get_optional_int64(0); });
        });
        EXPECT_TRUE(rows);
        return rows ? *rows : std::vector<std::optional<std::int64_t>>{};
    }

    util::ScopedNow now{kNow};
    test::CommandFixture f;
};

TEST_F(ChatCommand, StoresTheMessageRecordsTheEventAndQueuesTheRead) {
    json answer = f.ok("chat", {{"message", "今天好累啊"}});
    ASSERT_TRUE(answer.contains("user_id"));
    EXPECT_EQ(answer["pending"], true);
    auto stored = messages_of(f.persona_id());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id, answer["user_id"]);
    EXPECT_EQ(stored[0].role, "user");
    EXPECT_EQ(stored[0].content, "今天好累啊");
    EXPECT_EQ(stored[0].kind, "text");
    EXPECT_EQ(stored[0].created_at, kNow);
    EXPECT_EQ(stored[0].extra, "");
    auto events = events_of(f.persona_id());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "chat");
    EXPECT_EQ(events[0].content, "今天好累啊");
    auto jobs = test::pending_jobs(f.store());
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].job_type, "read_reply");
    EXPECT_EQ(jobs[0].dedup_key, "read:" + f.persona_id());
}

// The page sends without waiting for each answer; the pool has more than one
// thread, and still the messages are stored in the order sent.
TEST_F(ChatCommand, MessagesSentInSequenceAreStoredInThatOrder) {
    const std::vector<std::string> sent = {"一", "二", "三", "四", "五", "六", "七", "八"};
    std::mutex mutex;
    std::condition_variable all_done;
    std::size_t answered = 0;
    for (const std::string& text : sent) {
        f.shell.commands().dispatch("chat", json{{"message", text}}, "chat",
                                    [&](platform::CommandResult result) {
                                        EXPECT_TRUE(result) << (result ? "" : result.error());
                                        std::lock_guard lock(mutex);
                                        ++answered;
                                        all_done.notify_all();
                                    });
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(
            all_done.wait_for(lock, std::chrono::seconds(30), [&] { return answered == sent.size(); }));
    }
    auto stored = messages_of(f.persona_id());
    ASSERT_EQ(stored.size(), sent.size());
    std::sort(stored.begin(), stored.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    std::vector<std::string> by_id;
    for (const auto& message : stored) {
        by_id.push_back(message.content);
    }
    EXPECT_EQ(by_id, sent);
}

TEST_F(ChatCommand, ABlockingCharacterTakesNothingIn) {
    block(f.persona_id(), "你太过分了");
    test::CapturedLog log;
    EXPECT_EQ(f.ok("chat", {{"message", "在吗"}}), (json{{"rejected", true}, {"reason", "你太过分了"}}));
    EXPECT_TRUE(messages_of(f.persona_id()).empty());
    EXPECT_TRUE(events_of(f.persona_id()).empty());
    EXPECT_TRUE(test::pending_jobs(f.store()).empty());
    EXPECT_TRUE(f.companions->by_persona.empty());
    EXPECT_EQ(log.lines_with("拒收 TA 的消息（拉黑中）len=2").size(), 1u) << log.text();
}

TEST_F(ChatCommand, ThePersonaIdChoosesWhoseChatAndWhoseBlock) {
    const std::string other(character::builtin_persona_entries()[1].id);
    ASSERT_NE(other, f.persona_id());
    block(f.persona_id(), "拉黑了");
    // Her own id is the active persona: blocked.
    EXPECT_EQ(f.ok("chat", {{"message", "a"}, {"personaId", f.persona_id()}})["rejected"], true);
    // Another built-in persona has her own block, none here.
    json answer = f.ok("chat", {{"message", "b"}, {"personaId", other}});
    EXPECT_EQ(answer["pending"], true);
    ASSERT_EQ(messages_of(other).size(), 1u);
    EXPECT_TRUE(f.companions->by_persona.contains(other));
    EXPECT_EQ(f.fails("chat", {{"message", "c"}, {"personaId", "dazi_nobody"}}),
              "没有人设 dazi_nobody 的内置角色");
    EXPECT_TRUE(messages_of("dazi_nobody").empty());
}

TEST_F(ChatCommand, OnlyAStringContentMakesAQuote) {
    const struct {
        json quote;
        std::string extra;
        bool logged;
    } cases[] = {
        {{{"content", "  hi "}, {"from", "她"}}, R"({"quote":{"content":"hi"}})", true},
        {{{"content", "   "}}, "", true},
        {"hi", "", true},
        {{{"text", "hi"}}, "", true},
        {{{"content", 5}}, "", true},
        {nullptr, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quote.dump());
        test::CapturedLog log;
        json answer = f.ok("chat", {{"message", "看这个"}, {"quote", c.quote}});
        auto stored = f.store().messages().get_message(answer["user_id"].get<std::int64_t>());
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->extra, c.extra);
        EXPECT_EQ(log.lines_with(c.logged ? "quote=true" : "quote=false").size(), 1u) << log.text();
    }
    test::CapturedLog log;
    f.ok("chat", {{"message", "no quote"}});
    EXPECT_EQ(log.lines_with("[chat] 用户消息 len=8 persona=- quote=false").size(), 1u) << log.text();
}

TEST_F(ChatCommand, WarmsHerWithinTheCapsAndKeepsAnEngagementGoing) {
    const struct {
        double energy, affection, boredom;
        std::uint8_t engagement;
        double want_energy, want_affection;
        bool engaged_moves;
    } cases[] = {
        {0.95, 0.97, 0.8, 2, 1.0, 1.0, true},
        {0.5, 0.5, 0.3, 0, 0.6, 0.55, false},
        {0.5, 0.5, 0.0, 1, 0.6, 0.55, false},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(f.companions->mutex);
            character::CompanionState& state = f.companions->state_for(f.persona_id());
            state.energy = c.energy;
            state.affection = c.affection;
            state.boredom = c.boredom;
            state.engagement = c.engagement;
            state.engaged_since.reset();
            state.mood = character::Mood::Sad;
        }
        const auto before = character::Clock::now();
        f.ok("chat", {{"message", "hi"}});
        std::lock_guard lock(f.companions->mutex);
        const character::CompanionState& state = f.companions->state_for(f.persona_id());
        EXPECT_DOUBLE_EQ(state.energy, c.want_energy);
        EXPECT_DOUBLE_EQ(state.affection, c.want_affection);
        EXPECT_EQ(state.boredom, 0.0);
        EXPECT_GE(state.last_interaction, before);
        EXPECT_EQ(state.engaged_since.has_value(), c.engaged_moves);
        EXPECT_EQ(state.mood, character::Mood::Sad);
    }
}

TEST_F(ChatCommand, EachMessageAnswersTheOldestUnansweredExpression) {
    add_baseline(kNow - 300);
    add_baseline(kNow - 100);
    add_baseline(kNow - 200);
    for (const char* key : {"expr_unanswered_streak_", "expr_backoff_until_"}) {
        ASSERT_TRUE(f.store().meta().set_meta(key + f.persona_id(), "3"));
    }
    ASSERT_TRUE(f.store().meta().set_meta("expr_backoff_mode_" + f.persona_id(), "care"));
    ASSERT_TRUE(f.store().meta().set_meta("expr_unanswered_intents_" + f.persona_id(), "chat,care"));

    f.ok("chat", {{"message", "1"}});
    EXPECT_EQ(replied_at(), (std::vector<std::optional<std::int64_t>>{kNow, std::nullopt, std::nullopt}));
    f.ok("chat", {{"message", "2"}});
    EXPECT_EQ(replied_at(), (std::vector<std::optional<std::int64_t>>{kNow, kNow, std::nullopt}));
    EXPECT_EQ(f.store().meta().get_meta("expr_unanswered_streak_" + f.persona_id()), "0");
    EXPECT_EQ(f.store().meta().get_meta("expr_backoff_until_" + f.persona_id()), "0");
    EXPECT_EQ(f.store().meta().get_meta("expr_backoff_mode_" + f.persona_id()), "");
    EXPECT_EQ(f.store().meta().get_meta("expr_unanswered_intents_" + f.persona_id()), "");
}

TEST_F(ChatCommand, AnEmptyMessageIsRefusedAndALongOneStoredWholeWithOnlyTheEventCut) {
    EXPECT_EQ(f.fails("chat", {{"message", ""}}), "消息不能为空");
    EXPECT_TRUE(events_of(f.persona_id()).empty());
    EXPECT_TRUE(test::pending_jobs(f.store()).empty());
    const std::string long_text(81, 'a');
    f.ok("chat", {{"message", long_text}});
    auto stored = messages_of(f.persona_id());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].content, long_text);
    auto events = events_of(f.persona_id());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].content, std::string(80, 'a') + "…");
    EXPECT_EQ(test::pending_jobs(f.store()).size(), 1u);
}

// A disk with no room left: the page shows what happened and what to do, not
// SQLite's "database or disk is full", whichever command wrote.
TEST_F(ChatCommand, AFullDiskIsToldInWordsTheUserCanActOn) {
    // More than a page: storing it needs the database to grow.
    const std::string text = test::repeat_text("字", 5000);
    ASSERT_TRUE(f.store().with_connection([](storage::sql::Connection& c) {
        // Not one page more: SQLite fails the write as a full disk fails it.
        return c.exec("PRAGMA max_page_count = 1;");
    }));
    const std::vector<std::pair<std::string, json>> writes = {
        {"chat", {{"message", text}}},
        {"send_note", {{"fileName", "a.txt"}, {"content", text}}},
    };
    for (const auto& [name, args] : writes) {
        SCOPED_TRACE(name);
        EXPECT_EQ(f.fails(name, args),
                  "磁盘空间满了，刚才的内容没能存下。腾出一些空间后再试一次就好，之前的记忆都还在。");
    }
    EXPECT_TRUE(messages_of(f.persona_id()).empty());
}

}  // namespace
}  // namespace orvane::commands
