#include <gtest/gtest.h>

#include "family_test_util.h"
#include "storage/records/messages.h"
#include "storage/store.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "storage/store_profile.h"
#include "support/temp_store.h"
#include "util/clock.h"

namespace orvane::storage {
namespace {

using namespace testing;
using nlohmann::json;

constexpr std::int64_t kT0 = 1'780'000'000;

std::vector<std::int64_t> ids_of(const std::vector<StoredMessage>& messages) {
    std::vector<std::int64_t> ids;
    for (const auto& m : messages) {
        ids.push_back(m.id);
    }
    return ids;
}

TEST(StoreSessions, OpenReuseAndClose) {
    test::TempStore temp;
    Store& store = temp.store();
    util::ScopedNow now(kT0);
    EXPECT_EQ(*store.messages().open_session_id("p1"), std::nullopt);
    auto first = store.messages().current_session_id("p1");
    ASSERT_TRUE(first);
    EXPECT_EQ(*store.messages().current_session_id("p1"), *first);
    EXPECT_EQ(*store.messages().open_session_id("p1"), *first);
    EXPECT_NE(*store.messages().current_session_id("p2"), *first);

    ASSERT_TRUE(store.messages().end_session(*first));
    EXPECT_EQ(*store.messages().open_session_id("p1"), std::nullopt);
    now.set(kT0 + 50);
    ASSERT_TRUE(store.messages().end_session(*first));  // already closed: keeps its first ended_at
    EXPECT_EQ(count_of(store, fmt::format("SELECT ended_at FROM sessions WHERE id = {}", *first)), kT0);
    ASSERT_TRUE(store.messages().end_session(9999));  // unknown: no failure

    auto second = store.messages().current_session_id("p1");
    ASSERT_TRUE(second);
    EXPECT_GT(*second, *first);
    EXPECT_EQ(count_of(store, fmt::format("SELECT started_at FROM sessions WHERE id = {}", *second)),
              kT0 + 50);
}

TEST(StoreSessions, TwoOpenSessionsUseTheHigherId) {
    test::TempStore temp;
    Store& store = temp.store();
    exec(store,
         "INSERT INTO sessions (id, persona_id, started_at) VALUES (3, 'p1', 1), (7, 'p1', 2), (9, 'p2', 3);"
         "INSERT INTO sessions (id, persona_id, started_at, ended_at) VALUES (8, 'p1', 2, 5);");
    EXPECT_EQ(*store.messages().open_session_id("p1"), 7);
    EXPECT_EQ(*store.messages().current_session_id("p1"), 7);
}

TEST(StoreMessages, WritersFillTheirFields) {
    test::TempStore temp;
    Store& store = temp.store();
    util::ScopedNow now(kT0);
    auto s = *store.messages().current_session_id("p1");
    struct Case {
        DbResult<std::int64_t> id;
        StoredMessage want;
    };
    std::vector<Case> cases;
    cases.push_back({store.messages().insert_assistant_inperson(s, "在呢"),
                     {0, s, "assistant", "在呢", kT0, "", "inperson", "text", ""}});
    cases.push_back({store.messages().insert_assistant_wechat(s, "好"),
                     {0, s, "assistant", "好", kT0, "", "wechat", "text", ""}});
    cases.push_back(
        {store.messages().insert_wechat_message(s, "user", "[红包]", "redpacket", R"({"amount":100})"),
         {0, s, "user", "[红包]", kT0, "", "wechat", "redpacket", R"({"amount":100})"}});
    cases.push_back({store.messages().insert_wechat_image(s, "assistant", "看", "a.png"),
                     {0, s, "assistant", "看", kT0, "a.png", "wechat", "image", ""}});
    cases.push_back({store.messages().insert_user_wechat_image(s, "图", "", R"({"quote":{}})"),
                     {0, s, "user", "图", kT0, "", "wechat", "image", R"({"quote":{}})"}});
    cases.push_back({store.messages().insert_assistant_note(s, "便签", "notereply", "{}"),
                     {0, s, "assistant", "便签", kT0, "", "note", "notereply", "{}"}});
    cases.push_back({store.messages().insert_message(s, "system", "x", "b.jpg", "odd", "whatever", "e", 42),
                     {0, s, "system", "x", 42, "b.jpg", "odd", "whatever", "e"}});
    for (auto& c : cases) {
        ASSERT_TRUE(c.id) << c.id.error().message;
        auto got = store.messages().get_message(*c.id);
        ASSERT_TRUE(got);
        c.want.id = *c.id;
        EXPECT_EQ(got->session_id, c.want.session_id);
        EXPECT_EQ(got->role, c.want.role);
        EXPECT_EQ(got->content, c.want.content);
        EXPECT_EQ(got->created_at, c.want.created_at);
        EXPECT_EQ(got->image, c.want.image);
        EXPECT_EQ(got->channel, c.want.channel);
        EXPECT_EQ(got->kind, c.want.kind);
        EXPECT_EQ(got->extra, c.want.extra);
    }

    auto id = *cases[1].id;
    ASSERT_TRUE(store.messages().set_message_extra(id, R"({"opened":true})"));
    EXPECT_EQ(store.messages().get_message(id)->extra, R"({"opened":true})");
    ASSERT_TRUE(store.messages().set_message_extra(9999, "x"));
    ASSERT_TRUE(store.messages().delete_message(id));
    ASSERT_TRUE(store.messages().delete_message(id));
    auto gone = store.messages().get_message(id);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, SQLITE_DONE);
}

TEST(StoreMessages, ListsAreOrderedByTimeThenId) {
    test::TempStore temp;
    Store& store = temp.store();
    auto s1 = *store.messages().current_session_id("p1");
    ASSERT_TRUE(store.messages().end_session(s1));
    auto s2 = *store.messages().current_session_id("p1");
    auto other = *store.messages().current_session_id("p2");
    auto a = *store.messages().insert_message(s1, "user", "a", "", "wechat", "text", "", 200);
    auto b = *store.messages().insert_message(s1, "assistant", "b", "", "note", "text", "", 100);
    auto c = *store.messages().insert_message(s2, "assistant", "c", "", "inperson", "text", "", 200);
    auto d = *store.messages().insert_message(s2, "user", "d", "", "wechat", "text", "", 99);
    ASSERT_TRUE(store.messages().insert_message(other, "assistant", "x", "", "wechat", "text", "", 300));

    EXPECT_EQ(ids_of(*store.messages().session_messages(s1)), (std::vector<std::int64_t>{b, a}));
    EXPECT_EQ(ids_of(*store.messages().messages_since("p1", 100)), (std::vector<std::int64_t>{b, a, c}));
    EXPECT_EQ(ids_of(*store.messages().messages_since("p1", 0)), (std::vector<std::int64_t>{d, b, a, c}));
    auto texts = *store.messages().assistant_texts_since("p1", 100);
    ASSERT_EQ(texts.size(), 2U);
    EXPECT_EQ(texts.back(), "b");  // the older one last; a and c tie in no defined order
    EXPECT_EQ(texts.front(), "c");
}

TEST(StoreMessages, ChatHistoryPageIsThePersonasNewestChatMessagesOldestFirst) {
    test::TempStore temp;
    Store& store = temp.store();
    auto s1 = *store.messages().current_session_id("p1");
    ASSERT_TRUE(store.messages().end_session(s1));
    auto s2 = *store.messages().current_session_id("p1");
    auto other = *store.messages().current_session_id("p2");
    std::vector<std::int64_t> chat;
    for (int i = 0; i < 3; ++i) {
        chat.push_back(*store.messages().insert_message(s1, "user", "old", "", "wechat", "text", "", 10 + i));
    }
    ASSERT_TRUE(store.messages().insert_message(s2, "assistant", "note", "", "note", "note", "", 20));
    ASSERT_TRUE(store.messages().insert_message(s2, "assistant", "say", "", "inperson", "say", "", 21));
    ASSERT_TRUE(store.messages().insert_message(other, "user", "theirs", "", "wechat", "text", "", 22));
    for (int i = 0; i < 2; ++i) {
        chat.push_back(*store.messages().insert_message(s2, "user", "new", "", "wechat", "text", "", 5));
    }

    struct Case {
        std::optional<std::int64_t> before_id;
        std::size_t limit;
        std::vector<std::int64_t> ids;
    };
    const Case cases[] = {
        {std::nullopt, 3, {chat[2], chat[3], chat[4]}},  // across sessions, by id, not by time
        {chat[3], 2, {chat[1], chat[2]}},
        {chat[0], 5, {}},
        {std::nullopt, 100, chat},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ids_of(*store.messages().chat_history_page("p1", c.before_id, c.limit)), c.ids)
            << "before " << c.before_id.value_or(-1) << " limit " << c.limit;
    }
    EXPECT_TRUE(store.messages().chat_history_page("nobody", std::nullopt, 20)->empty());
}

TEST(StoreMessages, CountsAndTimes) {
    test::TempStore temp;
    Store& store = temp.store();
    auto s = *store.messages().current_session_id("p1");
    auto empty = *store.messages().current_session_id("p3");
    EXPECT_EQ(*store.messages().max_message_id(empty), 0);
    EXPECT_EQ(*store.messages().last_message_at(s, "user"), std::nullopt);

    ASSERT_TRUE(store.messages().insert_message(s, "assistant", "in", "", "inperson", "text", "", 50));
    EXPECT_EQ(*store.messages().first_chat_message_at("p1"), std::nullopt);  // in-person lines only
    ASSERT_TRUE(store.messages().insert_message(s, "user", "u1", "", "wechat", "text", "", 100));
    ASSERT_TRUE(store.messages().insert_message(s, "user", "u2", "", "note", "note", "", 150));
    auto last = *store.messages().insert_message(s, "assistant", "a1", "", "wechat", "text", "", 120);
    ASSERT_TRUE(store.messages().insert_message(s, "user", "u3", "", "wechat", "text", "", 200));

    EXPECT_EQ(*store.messages().first_chat_message_at("p1"), 100);
    EXPECT_EQ(*store.messages().last_message_at(s, "assistant"), 120);
    EXPECT_EQ(*store.messages().last_message_at(s, "user"), 200);
    EXPECT_EQ(*store.messages().max_message_id(s), last + 1);
    EXPECT_EQ(store.messages().count_user_wechat_since("p1", 100), 2);
    EXPECT_EQ(store.messages().count_user_wechat_since("p1", 101), 1);
    EXPECT_EQ(*store.messages().count_wechat_messages("p1"), 3);
    EXPECT_EQ(*store.messages().count_wechat_messages("p2"), 0);
}

TEST(StoreMessages, LatestMessagePerPersonaSkipsInPerson) {
    test::TempStore temp;
    Store& store = temp.store();
    auto s1 = *store.messages().current_session_id("p1");
    auto s2 = *store.messages().current_session_id("p2");
    auto s3 = *store.messages().current_session_id("p3");
    ASSERT_TRUE(store.messages().insert_message(s1, "user", "old", "", "wechat", "text", "", 10));
    ASSERT_TRUE(store.messages().insert_message(s1, "assistant", "pic", "a.png", "note", "image", "", 5));
    ASSERT_TRUE(store.messages().insert_message(s1, "assistant", "said", "", "inperson", "text", "", 30));
    ASSERT_TRUE(store.messages().insert_message(s2, "user", "hi", "", "wechat", "text", "", 20));
    ASSERT_TRUE(
        store.messages().insert_message(s3, "assistant", "only aloud", "", "inperson", "text", "", 20));

    auto latest = store.messages().latest_message_per_persona();
    ASSERT_TRUE(latest);
    std::map<std::string, PersonaLastMessage> by_persona;
    for (auto& entry : *latest) {
        by_persona[entry.persona_id] = entry;
    }
    ASSERT_EQ(by_persona.size(), 2U);
    EXPECT_EQ(by_persona["p1"].content, "pic");  // highest id, not latest created_at
    EXPECT_EQ(by_persona["p1"].created_at, 5);
    EXPECT_TRUE(by_persona["p1"].has_image);
    EXPECT_EQ(by_persona["p2"].content, "hi");
    EXPECT_FALSE(by_persona["p2"].has_image);
}

TEST(StoreMessages, ANullColumnFailsTheList) {
    test::TempStore temp;
    Store& store = temp.store();
    auto s = *store.messages().current_session_id("p1");
    ASSERT_TRUE(store.messages().insert_assistant_wechat(s, "fine"));
    exec(store,
         fmt::format(
             "INSERT INTO messages (session_id, role, content, created_at) VALUES (NULL, 'user', 'x', 1)"));
    EXPECT_TRUE(store.messages().session_messages(s));
    auto all = store.with_connection([](sql::Connection& c) {
        return sql::query_rows(c, fmt::format("SELECT {} FROM messages m", kMessageColumns),
                               message_from_row);
    });
    EXPECT_FALSE(all);
}

TEST(StoreMessages, ReadRule) {
    test::TempStore temp;
    Store& store = temp.store();
    auto msg = [](std::int64_t id, std::string role, std::string channel, std::string kind) {
        return StoredMessage{id, 1, std::move(role), "x", 0, "", std::move(channel), std::move(kind), ""};
    };
    // No watermarks yet: every user chat message and note is unread.
    EXPECT_FALSE(is_message_read(store, "p1", msg(1, "user", "wechat", "text")));
    EXPECT_FALSE(is_message_read(store, "p1", msg(1, "user", "note", "note")));

    ASSERT_TRUE(store.meta().set_meta("chat_read_p1", "10"));
    ASSERT_TRUE(store.meta().set_meta("note_read_p1", "+4"));
    ASSERT_TRUE(store.meta().set_meta("chat_read_p2", "abc"));
    ASSERT_TRUE(store.meta().set_meta("note_read_p2", "-3"));
    struct Case {
        std::string persona;
        StoredMessage message;
        bool read;
    };
    const Case cases[] = {
        {"p1", msg(10, "user", "wechat", "text"), true},  // at the watermark
        {"p1", msg(11, "user", "wechat", "text"), false},
        {"p1", msg(4, "user", "note", "note"), true},        // "+4" parses
        {"p1", msg(5, "user", "note", "note"), false},       // notes use their own watermark
        {"p1", msg(99, "assistant", "note", "note"), true},  // hers are read
        {"p1", msg(99, "user", "note", "say"), true},
        {"p1", msg(99, "user", "inperson", "text"), true},
        {"p1", msg(1, "user", "other", "text"), false},   // unknown channel: never read
        {"p2", msg(1, "user", "wechat", "text"), false},  // "abc" counts as 0
        {"p2", msg(0, "user", "wechat", "text"), true},
        {"p2", msg(-3, "user", "note", "note"), true},
        {"p2", msg(-2, "user", "note", "note"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_message_read(store, c.persona, c.message), c.read)
            << c.persona << " id=" << c.message.id << " " << c.message.channel << "/" << c.message.kind;
    }
    ASSERT_TRUE(store.meta().set_meta("chat_read_p1", "99999999999999999999"));  // overflow: 0
    EXPECT_FALSE(is_message_read(store, "p1", msg(1, "user", "wechat", "text")));
}

TEST(StoreTranscriptImport, StoresTheUsableEntriesOnce) {
    test::TempStore temp;
    Store& store = temp.store();
    util::ScopedNow now(kT0);
    std::vector<json> history = {
        json{{"role", "system"}, {"content", "x"}},
        json{{"content", "hi"}},
        json{{"role", 5}, {"content", "hi again"}},
        json{{"role", "assistant"}, {"content", "你好"}},
        json{{"role", "user"}, {"content", ""}},
        json{{"role", "user"}, {"content", 3}},
        json("not an object"),
    };
    ASSERT_TRUE(store.with_connection([](sql::Connection& c) {
        return sql::execute(c,
                            "INSERT INTO impressions (persona_id, text, strength, mentions, created_at, "
                            "last_reinforced) VALUES ('p1', '喜欢猫', 0.9, 4, 1, 1)");
    }));
    std::vector<std::string> facts = {"  ", " 喜欢猫\n", "住在杭州"};
    auto imported = store.messages().import_transcript("p1", history, facts, "10:aa");
    ASSERT_TRUE(imported) << imported.error().message;
    EXPECT_EQ(*imported, TranscriptImport::Imported);

    auto session = *store.messages().open_session_id("p1");
    ASSERT_TRUE(session);
    auto messages = *store.messages().session_messages(*session);
    ASSERT_EQ(messages.size(), 3U);
    EXPECT_EQ(messages[0].role, "user");
    EXPECT_EQ(messages[0].content, "hi");
    EXPECT_EQ(messages[1].role, "user");
    EXPECT_EQ(messages[1].content, "hi again");
    EXPECT_EQ(messages[2].role, "assistant");
    for (const auto& m : messages) {
        EXPECT_EQ(m.channel, "wechat");
        EXPECT_EQ(m.kind, "text");
        EXPECT_EQ(m.created_at, kT0);
    }
    auto impressions = *store.profile().list_impressions("p1");
    ASSERT_EQ(impressions.size(), 2U);
    EXPECT_EQ(impressions[0].strength, 0.9);  // already there: not stored twice
    EXPECT_EQ(impressions[1].text, "住在杭州");
    EXPECT_DOUBLE_EQ(impressions[1].strength, 0.3);
    EXPECT_EQ(impressions[1].mentions, 1);
    EXPECT_EQ(impressions[1].last_reinforced, kT0);
    EXPECT_EQ(store.meta().get_meta(kLegacyImportMetaKey), "10:aa");

    // A later start with the same file finds the marker and writes nothing.
    auto again = store.messages().import_transcript("p1", history, facts, "10:aa");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, TranscriptImport::AlreadyImported);
    EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM messages"), 3);

    // Another file is imported and takes the marker.
    EXPECT_EQ(*store.messages().import_transcript("p1", history, facts, "11:cc"), TranscriptImport::Imported);
    EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM messages"), 6);
    EXPECT_EQ(store.meta().get_meta(kLegacyImportMetaKey), "11:cc");
}

TEST(StoreTranscriptImport, EmptyListsCreateNothing) {
    test::TempStore temp;
    Store& store = temp.store();
    EXPECT_EQ(*store.messages().import_transcript("p1", {}, {}, "2:bb"), TranscriptImport::NothingToImport);
    EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM sessions"), 0);
    EXPECT_FALSE(store.meta().get_meta(kLegacyImportMetaKey));
}

TEST(StoreTranscriptImport, AFailurePartWayLeavesNothing) {
    test::TempStore temp;
    Store& store = temp.store();
    exec(store,
         "CREATE TRIGGER refuse_fact BEFORE INSERT ON impressions WHEN NEW.text = 'bad' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    std::vector<json> history = {json{{"role", "user"}, {"content", "hi"}}};
    std::vector<std::string> facts = {"good", "bad"};
    auto failed = store.messages().import_transcript("p1", history, facts, "10:aa");
    ASSERT_FALSE(failed);
    EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM sessions"), 0);
    EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM messages"), 0);
    EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM impressions"), 0);
    EXPECT_FALSE(store.meta().get_meta(kLegacyImportMetaKey));
    EXPECT_FALSE(in_transaction(store));

    exec(store, "DROP TRIGGER refuse_fact;");
    EXPECT_EQ(*store.messages().import_transcript("p1", history, facts, "10:aa"), TranscriptImport::Imported);
    EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM messages"), 1);
    EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM impressions"), 2);
}

}  // namespace
}  // namespace orvane::storage
