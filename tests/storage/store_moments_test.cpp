#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "storage/records/moments.h"
#include "storage/store.h"
#include "storage/store_meta.h"
#include "storage/store_moments.h"
#include "storage/vector_blob.h"
#include "storage_test_util.h"
#include "support/scoped_tz.h"
#include "support/temp_store.h"
#include "util/clock.h"
#include "util/local_dates.h"

namespace orvane::storage {
namespace {

using namespace testing;

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86400;
constexpr std::string_view kBadGenerated = "朋友圈生成结果缺少有效正文、图片、时间或幂等标识";

// Local wall-clock time in 2026; the zone must be set.
std::int64_t shanghai(unsigned month, unsigned day, int hour, int minute = 0) {
    return util::unique_local_time({2026, month, day}, hour, minute, 0).value_or(0);
}

void expect_refused(const DbError& error, std::string_view message) {
    EXPECT_EQ(error.kind, DbError::Kind::InvalidQuery);
    EXPECT_EQ(error.message, message);
}

class StoreMoments : public ::testing::Test {
protected:
    test::ScopedTz tz_{"Asia/Shanghai"};
    util::ScopedNow now_{shanghai(3, 5, 12)};
    test::TempStore temp_;
    Store& store_ = temp_.store();

    std::int64_t post(std::string_view persona, std::string_view visibility = "public",
                      std::string_view content = "今天去看海") {
        auto id = store_.moments().add_moment(persona, "breath", content, "", "", visibility, "");
        EXPECT_TRUE(id) << id.error().message;
        return id.value_or(0);
    }

    // A valid generated moment of persona "p1" with the given content and time.
    DbResult<std::optional<std::int64_t>> generate(std::string_view key, std::string_view content,
                                                   std::int64_t created_at,
                                                   std::vector<float> embedding = {}) {
        return store_.moments().add_generated_moment("p1", "echo", content, "intent", "a.png", created_at,
                                                     key, embedding);
    }

    std::int64_t count(const std::string& query) { return count_of(store_, query); }
};

TEST_F(StoreMoments, PublicMomentsOfAPersonaAreCappedPerLocalDay) {
    // 07:00 in Shanghai is the previous day in UTC: both posts share one local day.
    now_.set(shanghai(3, 5, 7));
    post("p1");
    now_.set(shanghai(3, 5, 23, 59));
    post("p1");
    auto third = store_.moments().add_moment("p1", "breath", "第三条", "", "", "public", "");
    ASSERT_FALSE(third);
    expect_refused(third.error(), "今天朋友圈已满两条");
    EXPECT_EQ(count("SELECT COUNT(*) FROM moments WHERE persona_id = 'p1'"), 2);

    // Restricted posts, other personas and the user are not counted against p1.
    post("p1", "selected");
    post("p1", "to_user");
    post("p2");
    for (int i = 0; i < 4; ++i) {
        post("user");
    }
    now_.set(shanghai(3, 6, 0));
    post("p1");
    EXPECT_EQ(count("SELECT COUNT(*) FROM moments"), 10);
}

TEST_F(StoreMoments, AddedMomentReadsBackAsWritten) {
    auto id = store_.moments().add_moment("user", "", "周末爬山", "分享", "a.png,b.png", "selected", "p1,p2");
    ASSERT_TRUE(id);
    auto moment = store_.moments().get_moment(*id);
    ASSERT_TRUE(moment && *moment);
    EXPECT_EQ(**moment, (Moment{*id, "user", "", "周末爬山", "分享", shanghai(3, 5, 12), 0, "a.png,b.png",
                                "selected", "p1,p2"}));
    EXPECT_FALSE(*store_.moments().get_moment(*id + 1));
}

TEST(LocalDayBounds, RepeatedAndMissingMidnights) {
    {
        test::ScopedTz tz("Asia/Shanghai");
        EXPECT_EQ(local_day_bounds(shanghai(3, 5, 7)), std::pair(shanghai(3, 5, 0), shanghai(3, 6, 0)));
        EXPECT_EQ(local_day_bounds(shanghai(3, 5, 0)), std::pair(shanghai(3, 5, 0), shanghai(3, 6, 0)));
    }
    test::ScopedTz tz("America/Havana");
    // 1 November 2026: clocks go from 01:00 back to 00:00, so midnight comes
    // twice (04:00 and 05:00 UTC); the day runs from the first one.
    const auto fall = local_day_bounds(1'793'552'400);  // 12:00 local
    ASSERT_TRUE(fall);
    EXPECT_EQ(*fall, (std::pair<std::int64_t, std::int64_t>(1'793'505'600, 1'793'595'600)));
    EXPECT_EQ(fall->second - fall->first, 25 * kHour);
    // 8 March 2026: clocks jump from 00:00 to 01:00, so that day has no
    // midnight, and the day before has no end.
    for (std::int64_t noon : {1'772'985'600, 1'772'902'800}) {
        auto bounds = local_day_bounds(noon);
        ASSERT_FALSE(bounds);
        expect_refused(bounds.error(), "朋友圈日期无效");
    }
}

TEST_F(StoreMoments, GeneratedMomentInputIsChecked) {
    const std::int64_t now = shanghai(3, 5, 12);
    struct Case {
        const char* persona;
        const char* kind;
        const char* content;
        const char* image;
        std::int64_t created_at;
        const char* key;
    };
    const Case cases[] = {
        {"p1", "activity", "看海", "a.png", now, "k"},  {"p1", "Echo", "看海", "a.png", now, "k"},
        {"", "echo", "看海", "a.png", now, "k"},        {"user", "echo", "看海", "a.png", now, "k"},
        {"p1", "echo", " \t\u3000", "a.png", now, "k"}, {"p1", "echo", "  SKIP \n", "a.png", now, "k"},
        {"p1", "echo", "sKiP", "a.png", now, "k"},      {"p1", "echo", "看海", "  ", now, "k"},
        {"p1", "echo", "看海", "a.png", now + 1, "k"},  {"p1", "echo", "看海", "a.png", 0, "k"},
        {"p1", "echo", "看海", "a.png", now, " "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + "/" + c.content + "/" + std::to_string(c.created_at - now));
        auto result = store_.moments().add_generated_moment(c.persona, c.kind, c.content, "", c.image,
                                                            c.created_at, c.key, {});
        ASSERT_FALSE(result);
        expect_refused(result.error(), kBadGenerated);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM moments"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM meta"), 0);
    // "skip" inside a longer text is content.
    EXPECT_TRUE(*generate("k", "skip the rain", now));
}

TEST_F(StoreMoments, GeneratedMomentIsStoredOncePerKey) {
    const std::int64_t created_at = shanghai(3, 5, 9);
    EXPECT_FALSE(*store_.moments().moment_generated_exists("slot-1"));
    auto first = generate("slot-1", "  海边的风很大  ", created_at, {1.0f, 0.0f});
    ASSERT_TRUE(first && *first);
    auto again = generate("slot-1", "完全不同的一条", created_at + 60);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_TRUE(*store_.moments().moment_generated_exists("slot-1"));
    EXPECT_EQ(store_.meta().get_meta("moment_generated:slot-1"), std::to_string(**first));
    EXPECT_EQ(count("SELECT COUNT(*) FROM moments"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM meta WHERE key LIKE 'moment_generated:%'"), 1);

    auto moment = store_.moments().get_moment(**first);
    ASSERT_TRUE(moment && *moment);
    EXPECT_EQ(**moment, (Moment{**first, "p1", "echo", "海边的风很大", "intent", created_at, 0, "a.png",
                                "public", ""}));
    auto blob = store_.with_connection([&](sql::Connection& c) {
        return sql::query_optional(
            c, "SELECT embedding FROM moments WHERE id = ?1",
            [](const sql::Statement& row) { return row.get_blob(0); }, **first);
    });
    ASSERT_TRUE(blob && *blob);
    EXPECT_EQ(**blob, f32s_to_blob(std::vector<float>{1.0f, 0.0f}));
}

TEST_F(StoreMoments, GeneratedMomentRespectsTheCapOfItsOwnDay) {
    // Two public moments on a past day fill that day, not today.
    now_.set(shanghai(3, 2, 10));
    post("p1", "public", "早上跑步");
    post("p1", "public", "中午吃面");
    now_.set(shanghai(3, 5, 12));
    auto full = generate("k1", "晚上看书", shanghai(3, 2, 21));
    ASSERT_TRUE(full);
    EXPECT_FALSE(*full);
    auto other_day = generate("k2", "晚上看书", shanghai(3, 3, 21));
    ASSERT_TRUE(other_day);
    EXPECT_TRUE(*other_day);
    EXPECT_FALSE(*store_.moments().moment_generated_exists("k1"));
}

TEST_F(StoreMoments, GeneratedMomentThatRepeatsRecentTextIsDropped) {
    now_.set(shanghai(3, 5, 12) - 6 * kDay);
    post("p1", "selected", "Hello, 世界！今天 Sunny 😀");
    now_.set(shanghai(3, 5, 12));
    auto repeat = generate("k1", "hello世界。。今天sunny", shanghai(3, 5, 11));
    ASSERT_TRUE(repeat);
    EXPECT_FALSE(*repeat);
    // Another persona's moment is no repeat.
    ASSERT_TRUE(*store_.moments().add_generated_moment("p2", "echo", "hello世界。。今天sunny", "", "a.png",
                                                       shanghai(3, 5, 11), "k2", {}));

    // Eight days back is outside the window.
    now_.set(shanghai(3, 5, 12) - 8 * kDay);
    post("p1", "selected", "雨天 读书");
    now_.set(shanghai(3, 5, 12));
    EXPECT_TRUE(*generate("k3", "雨天，读书！", shanghai(3, 5, 11)));

    // Later moments count as well, and texts without letters or digits are
    // all the same text.
    EXPECT_TRUE(*generate("k4", "！！😀", shanghai(3, 5, 11, 30)));
    auto symbols = generate("k5", "……🌊", shanghai(3, 4, 11));
    ASSERT_TRUE(symbols);
    EXPECT_FALSE(*symbols);
}

TEST_F(StoreMoments, GeneratedMomentNearAnEarlierEmbeddingIsDropped) {
    const std::int64_t t = shanghai(2, 27, 9);
    ASSERT_TRUE(*generate("k1", "第一条", t, {1.0f, 0.0f, 0.0f}));
    auto near = generate("k2", "第二条", t + 1 * kDay, {0.95f, 0.3f, 0.0f});
    ASSERT_TRUE(near);
    EXPECT_FALSE(*near);
    EXPECT_TRUE(*generate("k3", "第三条", t + 2 * kDay, {0.9f, 0.43f, 0.0f}));  // cosine 0.902
    EXPECT_TRUE(*generate("k4", "第四条", t + 3 * kDay, {1.0f, 0.0f}));         // another length
    // Without an embedding only the text counts, and NULL is stored.
    auto plain = generate("k5", "第五条", t + 4 * kDay);
    ASSERT_TRUE(plain && *plain);
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM moments WHERE embedding IS NULL AND id = " + std::to_string(**plain)), 1);
    // A stored blob that does not decode is skipped.
    store_.with_connection([](sql::Connection& c) {
        ASSERT_TRUE(
            sql::execute(c, "UPDATE moments SET embedding = x'0000803f0000' WHERE content = '第三条'"));
    });
    EXPECT_TRUE(*generate("k6", "第六条", t + 5 * kDay, {0.9f, 0.43f, 0.0f}));
}

TEST(NearDuplicate, Cosine) {
    const float nan = std::nanf("");
    const float inf = INFINITY;
    struct Case {
        std::vector<float> a;
        std::vector<float> b;
        bool near;
    };
    const Case cases[] = {
        {{1, 0}, {1, 0}, true},
        {{1, 0}, {2, 0}, true},  // length of the vectors does not matter
        {{1, 0}, {0.93f, std::sqrt(1 - 0.93f * 0.93f)}, true},
        {{1, 0}, {0.91f, std::sqrt(1 - 0.91f * 0.91f)}, false},
        {{1, 0}, {-1, 0}, false},
        {{}, {}, false},
        {{1, 0}, {1, 0, 0}, false},
        {{0, 0}, {1, 0}, false},
        {{1, nan}, {1, 0}, false},
        {{1, 0}, {inf, 0}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_near_duplicate(c.a, c.b), c.near)
            << ::testing::PrintToString(c.a) << " " << ::testing::PrintToString(c.b);
    }
}

TEST(NormalizeMomentText, KeepsLettersAndDigitsInLowerCase) {
    EXPECT_EQ(normalize_moment_text("Hello, World! 😀"), "helloworld");
    EXPECT_EQ(normalize_moment_text("你好，世界。\n"), "你好世界");
    EXPECT_EQ(normalize_moment_text("ÀÉ Ω 2026年"), "àéω2026年");
    EXPECT_EQ(normalize_moment_text("١٢٣ ½"), "١٢٣½");
    EXPECT_EQ(normalize_moment_text("\u0130"), "i\u0307");
    EXPECT_EQ(normalize_moment_text("！？…… ~~ 🌊"), "");
}

TEST_F(StoreMoments, ListsPagesNewestFirst) {
    // Three moments in the same second: ids break the tie.
    const std::int64_t t = shanghai(3, 5, 10);
    std::vector<std::int64_t> ids;
    for (auto [persona, offset] : std::vector<std::pair<const char*, std::int64_t>>{
             {"p1", 0}, {"p2", 0}, {"p1", 0}, {"p1", -kHour}, {"p2", kHour}}) {
        now_.set(t + offset);
        ids.push_back(post(persona, "to_user"));
    }
    auto ids_of = [](const DbResult<std::vector<Moment>>& moments) {
        std::vector<std::int64_t> found;
        EXPECT_TRUE(moments) << moments.error().message;
        for (const Moment& m : moments.value_or(std::vector<Moment>())) {
            found.push_back(m.id);
        }
        return found;
    };
    using Ids = std::vector<std::int64_t>;
    EXPECT_EQ(ids_of(store_.moments().list_moments(10, std::nullopt, std::nullopt)),
              (Ids{ids[4], ids[2], ids[1], ids[0], ids[3]}));
    EXPECT_EQ(ids_of(store_.moments().list_moments(2, std::nullopt, std::nullopt)), (Ids{ids[4], ids[2]}));
    EXPECT_EQ(ids_of(store_.moments().list_moments(10, ids[2], std::nullopt)), (Ids{ids[1], ids[0], ids[3]}));
    EXPECT_EQ(ids_of(store_.moments().list_moments(10, std::nullopt, "p1")), (Ids{ids[2], ids[0], ids[3]}));
    EXPECT_EQ(ids_of(store_.moments().list_moments(1, ids[2], "p1")), (Ids{ids[0]}));
    EXPECT_EQ(ids_of(store_.moments().list_moments(10, ids[4], "p1")), (Ids{ids[2], ids[0], ids[3]}));
    EXPECT_EQ(ids_of(store_.moments().list_moments(10, 999, std::nullopt)), Ids{});
    EXPECT_EQ(ids_of(store_.moments().list_moments(10, 999, "p1")), Ids{});
}

TEST_F(StoreMoments, OldRowsReadWithDefaultsAndABadRowFailsTheList) {
    store_.with_connection([](sql::Connection& c) {
        ASSERT_TRUE(sql::execute(c,
                                 "INSERT INTO moments (persona_id, kind, content, source_intent, created_at) "
                                 "VALUES ('p1', NULL, '旧的', NULL, 5)"));
    });
    auto listed = store_.moments().list_moments(10, std::nullopt, std::nullopt);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front(), (Moment{listed->front().id, "p1", "", "旧的", "", 5, 0, "", "public", ""}));

    store_.with_connection([](sql::Connection& c) {
        ASSERT_TRUE(
            sql::execute(c, "INSERT INTO moments (persona_id, content, created_at) VALUES ('p1', x'00', 6)"));
    });
    EXPECT_FALSE(store_.moments().list_moments(10, std::nullopt, std::nullopt));
}

TEST_F(StoreMoments, LikesCountOncePerAuthor) {
    const std::int64_t id = post("p1");
    EXPECT_EQ(store_.moments().like_moment(id, "user"), true);
    now_.set(shanghai(3, 5, 12, 1));
    EXPECT_EQ(store_.moments().like_moment(id, "p2"), true);
    EXPECT_EQ(store_.moments().like_moment(id, "user"), false);
    EXPECT_EQ((*store_.moments().get_moment(id))->likes, 2);
    EXPECT_EQ(store_.moments().moment_likers(id), (std::vector<std::string>{"user", "p2"}));
    EXPECT_EQ(store_.moments().moment_likers(id + 1), std::vector<std::string>{});
}

TEST_F(StoreMoments, LikeAndCommentOnAMissingMomentAreRefused) {
    auto like = store_.moments().like_moment(42, "user");
    ASSERT_FALSE(like);
    EXPECT_EQ(like.error().kind, DbError::Kind::InvalidQuery);
    auto comment = store_.moments().add_moment_comment(42, "user", "好看", "");
    ASSERT_FALSE(comment);
    EXPECT_EQ(comment.error().kind, DbError::Kind::InvalidQuery);
    EXPECT_EQ(count("SELECT COUNT(*) FROM moment_likes"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM moment_comments"), 0);
}

TEST_F(StoreMoments, LikeRowAndCounterChangeTogether) {
    const std::int64_t id = post("p1");
    store_.with_connection([](sql::Connection& c) {
        ASSERT_TRUE(
            c.exec("CREATE TRIGGER no_counter BEFORE UPDATE OF likes ON moments BEGIN "
                   "SELECT RAISE(ABORT, 'counter locked'); END"));
    });
    EXPECT_FALSE(store_.moments().like_moment(id, "user"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM moment_likes"), 0);
    store_.with_connection([](sql::Connection& c) { ASSERT_TRUE(c.exec("DROP TRIGGER no_counter")); });
    EXPECT_EQ(store_.moments().like_moment(id, "user"), true);
    EXPECT_EQ((*store_.moments().get_moment(id))->likes, 1);
}

TEST_F(StoreMoments, CommentsListEarliestFirst) {
    const std::int64_t id = post("p1");
    const std::int64_t other = post("p2");
    auto first = store_.moments().add_moment_comment(id, "user", "真好", "");
    ASSERT_TRUE(first);
    auto reply = store_.moments().add_moment_comment(id, "p1", "谢谢", "user");
    ASSERT_TRUE(reply);
    ASSERT_TRUE(store_.moments().add_moment_comment(other, "user", "别处", ""));
    const std::int64_t t = shanghai(3, 5, 12);
    EXPECT_EQ(store_.moments().list_moment_comments(id),
              (std::vector<MomentComment>{{*first, id, "user", "真好", t, ""},
                                          {*reply, id, "p1", "谢谢", t, "user"}}));
}

TEST_F(StoreMoments, OrphanMomentsAreClaimed) {
    EXPECT_EQ(store_.moments().claim_orphan_moments("p1"), 0);
    post("");
    post("", "to_user");
    post("p2");
    EXPECT_EQ(store_.moments().claim_orphan_moments("p1"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM moments WHERE persona_id = 'p1'"), 2);
    EXPECT_EQ(store_.moments().claim_orphan_moments("p3"), 0);
}

}  // namespace
}  // namespace orvane::storage
