#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "character/persona_catalogue.h"
#include "moments/comments.h"
#include "moments/moment_jobs.h"
#include "moments/publish.h"
#include "moments/reactions.h"
#include "reply/chat_round.h"
#include "storage/image_files.h"
#include "storage/records/moments.h"
#include "storage/store_assets.h"
#include "storage/store_events.h"
#include "storage/store_meta.h"
#include "storage/store_moments.h"
#include "support/captured_log.h"
#include "support/scoped_tz.h"
#include "support/store_seed.h"
#include "support/tool_harness.h"
#include "util/base64.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/random.h"

namespace orvane::moments {
namespace {

using nlohmann::json;
using test::FakeReply;
namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1'900'000'000;  // 2030-03-17 17:46 UTC
constexpr std::string_view kPicture = "\x89PNG\r\n\x1a\nmade";

// The random draws a test scripts, in order; 0.99 (no reaction) once used up.
class ScriptedRandom {
public:
    void push(std::initializer_list<double> values) { values_.insert(values_.end(), values); }
    double next() {
        std::lock_guard lock(mutex_);
        if (values_.empty()) {
            return 0.99;
        }
        const double value = values_.front();
        values_.pop_front();
        return value;
    }

private:
    std::mutex mutex_;
    std::deque<double> values_;
};

class FeedTest : public ::testing::Test {
protected:
    FeedTest() { h.fake.on("/v1/imgen", FakeReply::json({{"image_b64", util::base64_encode(kPicture)}})); }

    MomentsApp app() {
        return MomentsApp{h.app(), h.temp.shared(), [this] { return h.persona; }};
    }
    storage::Store& store() { return h.store(); }
    const std::string& her() const { return h.persona.id; }
    static std::string friend_id(std::size_t index = 1) {
        return std::string(character::builtin_persona_entries()[index].id);
    }
    std::optional<std::int64_t> publish(std::string_view visibility,
                                        std::optional<std::string> picture = {}) {
        tools::MomentPost post{
            her(), "activity", "今天画完了一幅画", "对话触动", std::string(visibility), std::nullopt};
        if (picture) {
            post.picture = std::vector<std::uint8_t>(picture->begin(), picture->end());
        }
        return publish_moment(store(), h.pages, h.temp.home().data_dir(), h.persona, post);
    }
    std::vector<storage::AsyncJob> jobs_of(std::string_view type) {
        std::vector<storage::AsyncJob> found;
        for (auto& job : test::pending_jobs(store())) {
            if (job.job_type == type) {
                found.push_back(std::move(job));
            }
        }
        return found;
    }
    std::size_t image_files() {
        const fs::path dir = h.temp.home().data_dir() / "images";
        return fs::exists(dir) ? static_cast<std::size_t>(
                                     std::distance(fs::directory_iterator(dir), fs::directory_iterator()))
                               : 0;
    }

    test::ScopedTz tz{"UTC"};
    util::ScopedNow now{kNow};
    ScriptedRandom draws;
    util::ScopedRandom random{[this] { return draws.next(); }};
    test::ToolHarness h;
};

// ---- publishing ----

TEST_F(FeedTest, AThirdPublicPostOfTheDayIsRefusedWhileAWhisperIsStored) {
    test::CapturedLog log;
    ASSERT_TRUE(publish("public"));
    ASSERT_TRUE(publish("public"));
    EXPECT_FALSE(publish("public", std::string(kPicture)));
    EXPECT_EQ(log.lines_with("[moment] 发布失败 pid=" + her() + " kind=activity: 今天朋友圈已满两条").size(),
              1u);
    EXPECT_EQ(image_files(), 0u) << "the refused post's picture is not left behind";
    EXPECT_TRUE(publish("to_user"));
    EXPECT_EQ(store().moments().list_moments(10, std::nullopt, std::nullopt)->size(), 3u);
    // A new local day opens the gate again.
    now.set(kNow + 86'400);
    EXPECT_TRUE(publish("public"));
}

TEST_F(FeedTest, APostWithAPictureHasItsFileAssetEventAndPageNotice) {
    const auto id = publish("to_user", std::string(kPicture));
    ASSERT_TRUE(id);
    const storage::Moment moment = **store().moments().get_moment(*id);
    EXPECT_TRUE(moment.image.starts_with("m_"));
    EXPECT_EQ(image_files(), 1u);
    auto asset = store().assets().get_asset(storage::asset_id_for("moment", *id));
    ASSERT_TRUE(asset && *asset);
    EXPECT_EQ((*asset)->file_name, moment.image);
    const auto events = store().events().recent_events(her(), 5);
    ASSERT_TRUE(events && !events->empty());
    EXPECT_EQ(events->front().kind, "moment_post");
    const auto notices = h.pages.events_named("moments-updated");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].payload, nlohmann::ordered_json({{"moment_id", *id}}));
    EXPECT_TRUE(jobs_of("moment_reaction").empty()) << "a whisper gets no reactions";
}

// ---- reactions ----

TEST_F(FeedTest, APublicPostQueuesEachOtherPersonaWithProbabilityPointFour) {
    // Per candidate: the reaction draw, then (when it passes) the delay draw.
    draws.push({0.4, 0.0, 0.41, 0.39, 0.999});
    const auto id = publish("public");
    ASSERT_TRUE(id);
    const auto jobs = jobs_of("moment_reaction");
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].persona_id, friend_id(1));
    EXPECT_EQ(jobs[0].trigger_at, kNow + 20);
    EXPECT_EQ(jobs[1].persona_id, friend_id(3));
    EXPECT_EQ(jobs[1].trigger_at, kNow + 119);
    EXPECT_EQ(json::parse(jobs[0].payload), json({{"author_id", her()},
                                                  {"author_name", h.persona.name},
                                                  {"content", "今天画完了一幅画"},
                                                  {"intent", "对话触动"},
                                                  {"moment_id", *id}}));
}

TEST_F(FeedTest, AUserPostMakesEveryPersonaACandidateWithinItsVisibility) {
    const std::size_t personas = character::builtin_persona_list().size();
    util::ScopedRandom always([] { return 0.0; });
    auto everyone = publish_user_moment(store(), h.temp.home().data_dir(), h.persona, {"晒猫", {}, {}, {}});
    ASSERT_TRUE(everyone);
    auto jobs = jobs_of("moment_reaction");
    ASSERT_EQ(jobs.size(), personas);
    EXPECT_EQ(jobs[0].persona_id, her());
    EXPECT_EQ(json::parse(jobs[0].payload)["author_name"], "TA");

    test::clear_jobs(store());
    ASSERT_TRUE(publish_user_moment(store(), h.temp.home().data_dir(), h.persona,
                                    {"只给你看", "selected", std::vector<std::string>{friend_id(2)}, {}}));
    jobs = jobs_of("moment_reaction");
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].persona_id, friend_id(2));

    test::clear_jobs(store());
    ASSERT_TRUE(
        publish_user_moment(store(), h.temp.home().data_dir(), h.persona, {"悄悄话", "to_user", {}, {}}));
    EXPECT_TRUE(jobs_of("moment_reaction").empty());
    // A list that is not a JSON array restricts nobody.
    schedule_moment_reactions(store(), h.persona, 1, "user", "x", "y", "a,b", kNow);
    EXPECT_EQ(jobs_of("moment_reaction").size(), personas);
}

TEST(CircleFactAge, NamesTheAgeInItsLargestWholeUnit) {
    const struct {
        std::int64_t secs;
        std::string_view text;
    } cases[] = {{-5, "就这两天"},       {20 * 3600, "就这两天"},  {3 * 86'400, "前几天"},
                 {10 * 86'400, "1周前"}, {40 * 86'400, "1个月前"}, {800 * 86'400, "2年前"}};
    for (const auto& c : cases) {
        EXPECT_EQ(circle_fact_age(c.secs), c.text) << c.secs;
    }
}

TEST_F(FeedTest, TheContextBlockListsCircleFactsAndOnlyWhatTheViewerMaySee) {
    EXPECT_EQ(moments_context_block(store(), h.persona, kNow), "");
    ASSERT_TRUE(store().with_connection([](storage::sql::Connection& c) {
        return storage::sql::execute(
            c,
            "INSERT INTO circle_memories (content, importance, created_at, last_reinforced) "
            "VALUES (' 小林搬家了 ', 'mid', ?1, ?1), ('小周订婚了', 'high', ?2, 1)",
            kNow - 10 * 86'400, kNow - 3600);
    }));
    ASSERT_TRUE(store().moments().add_moment("user", "user_post", "给她一个人看", "", "", "to_user", ""));
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(store().moments().add_moment("user", "user_post", "第" + std::to_string(i) + "条", "", "",
                                                 "public", ""));
    }
    const std::string block = moments_context_block(store(), h.persona, kNow);
    EXPECT_TRUE(
        block.starts_with("\n\n【圈内公认的事】这些是整个朋友圈都知道的大事，大家提起时你都接得住：\n"
                          "- 小周订婚了（就这两天）\n- 小林搬家了（1周前）\n\n【最近刷到的动态】"))
        << block;
    EXPECT_EQ(block.find("给她一个人看"), std::string::npos);
    EXPECT_NE(block.find("第8条"), std::string::npos);
    EXPECT_EQ(block.find("第0条"), std::string::npos) << "only the eight newest";
}

// ---- the reaction job ----

TEST_F(FeedTest, AReactionStoresTheLikeAndCommentAndQueuesTheAuthorsAnswer) {
    const auto id = publish("public");
    ASSERT_TRUE(id);
    test::clear_jobs(store());
    h.fake.on("/v1/moments", "moment_reaction",
              FakeReply::json({{"text", "想了想 {\"like\": true, \"comment\": \"  画得真好  \"} 就这样"}}));
    storage::AsyncJob job;
    job.job_type = "moment_reaction";
    job.persona_id = friend_id(1);
    job.payload = json({{"author_id", her()},
                        {"author_name", h.persona.name},
                        {"content", "今天画完了一幅画"},
                        {"intent", "对话触动"},
                        {"moment_id", *id}})
                      .dump();
    ASSERT_TRUE(run_moment_reaction_job(app(), job));

    const auto sent = h.fake.requests_to("/v1/moments");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json["scene"], "decision");
    EXPECT_EQ(sent[0].json["relation_line"], "");
    EXPECT_EQ(sent[0].json["has_image"], false);
    EXPECT_EQ(*store().moments().moment_likers(*id), std::vector<std::string>{friend_id(1)});
    const auto comments = *store().moments().list_moment_comments(*id);
    ASSERT_EQ(comments.size(), 1u);
    EXPECT_EQ(comments[0].content, "画得真好");
    EXPECT_EQ(h.pages.events_named("moments-updated").size(), 3u);
    const auto replies = jobs_of("comment_reply");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].persona_id, her());
    EXPECT_EQ(json::parse(replies[0].payload)["reply_to"], friend_id(1));
    EXPECT_EQ(json::parse(replies[0].payload)["commenter_pid"], friend_id(1));

    // On the user's post: the relation line, and no answer queued.
    test::clear_jobs(store());
    ASSERT_TRUE(store().meta().set_meta("friend_since_" + friend_id(1),
                                        std::to_string(*util::earliest_local_time({2026, 3, 5}, 12, 0, 0))));
    const auto user_post =
        publish_user_moment(store(), h.temp.home().data_dir(), h.persona, {"晒猫", {}, {}, {}});
    ASSERT_TRUE(user_post);
    job.payload = json({{"author_id", "user"}, {"author_name", "TA"}, {"moment_id", *user_post}}).dump();
    ASSERT_TRUE(run_moment_reaction_job(app(), job));
    EXPECT_EQ(h.fake.requests_to("/v1/moments").back().json["relation_line"],
              "TA是屏幕那边把你请进电脑里的人，也是你们共同朋友圈里的朋友。你们是 2026年3月 加上好友的。");
    EXPECT_TRUE(jobs_of("comment_reply").empty());
}

TEST_F(FeedTest, AReactionWithoutAReadableObjectStoresNothing) {
    const auto id = publish("to_user");
    ASSERT_TRUE(id);
    storage::AsyncJob job;
    job.job_type = "moment_reaction";
    job.persona_id = friend_id(1);
    job.payload = json({{"moment_id", *id}}).dump();
    for (std::string_view text : {"没有括号", "} 反了 {", R"({"like": false, "comment": "null"})",
                                  R"({"like": "yes", "comment": "   "})"}) {
        h.fake.once("/v1/moments", FakeReply::json({{"text", text}}));
        EXPECT_TRUE(run_moment_reaction_job(app(), job)) << text;
    }
    EXPECT_TRUE(store().moments().moment_likers(*id)->empty());
    EXPECT_TRUE(store().moments().list_moment_comments(*id)->empty());
    EXPECT_EQ(h.pages.events_named("moments-updated").size(), 1u) << "only the post's own notice";

    job.persona_id = "nobody";
    EXPECT_EQ(run_moment_reaction_job(app(), job).error(), "反应角色不存在: nobody");
    job.persona_id = friend_id(1);
    h.fake.once("/v1/moments", FakeReply::json({{"error", "坏了"}}, 500));
    EXPECT_FALSE(run_moment_reaction_job(app(), job));
}

// ---- comment replies ----

TEST(PairReplyLines, NumberedLinesGoToTheirItemsOtherwisePositionsKeepEmptyLines) {
    EXPECT_EQ(pair_reply_lines("1. a\n2、skip\n\n3：c", 3), (std::vector<std::string>{"a", "skip", "c"}));
    EXPECT_EQ(pair_reply_lines("2. b\r\n1: a", 3), (std::vector<std::string>{"a", "b", ""}));
    EXPECT_EQ(pair_reply_lines("a\n\nc\nd", 3), (std::vector<std::string>{"a", "", "c"}));
    EXPECT_EQ(pair_reply_lines("1. a\n5. e", 2), (std::vector<std::string>{"a", "e"}));
    EXPECT_EQ(pair_reply_lines("", 2), (std::vector<std::string>{"", ""}));
    EXPECT_EQ(pair_reply_lines("12", 1), (std::vector<std::string>{"12"}));
}

TEST_F(FeedTest, AUserCommentIsAnsweredWithTheReplyAndItsPromise) {
    const auto id = publish("to_user");
    ASSERT_TRUE(id);
    const auto other = store().moments().add_moment(her(), "activity", "第二条", "", "", "to_user", "");
    const auto third = store().moments().add_moment(her(), "activity", "第三条", "", "", "to_user", "");
    ASSERT_TRUE(other && third);
    ASSERT_TRUE(comment_on_moment(store(), h.persona, *id, "周末一起画画吗", std::nullopt));
    ASSERT_TRUE(comment_on_moment(store(), h.persona, *other, "这条呢", std::nullopt));
    ASSERT_TRUE(comment_on_moment(store(), h.persona, *third, "还有这条", std::nullopt));
    const auto jobs = jobs_of("comment_reply");
    ASSERT_EQ(jobs.size(), 3u);
    std::vector<storage::jobs::CommentReplyPayload> group;
    for (const auto& job : jobs) {
        EXPECT_GE(job.trigger_at, kNow + 15);
        EXPECT_LE(job.trigger_at, kNow + 45);
        group.push_back(*storage::jobs::parse_comment_reply_payload(job.payload));
    }
    h.fake.on(
        "/v1/moments", "comment_reply",
        FakeReply::json(
            {{"text", "1. 好呀‖PROMISE:2030-03-20 20:00|给你看画\n2、skip\n\n3：没问题‖PROMISE:明天"}}));
    test::CapturedLog log;
    reply_to_moment_comment(app(), her(), group);

    const auto sent = h.fake.requests_to("/v1/moments");
    ASSERT_EQ(sent.size(), 1u);
    const json& body = sent[0].json;
    EXPECT_EQ(body["kind"], "comment_reply");
    ASSERT_EQ(body["items"].size(), 3u);
    EXPECT_EQ(body["items"][0]["commenter_name"], "你的朋友（用户）");
    EXPECT_EQ(body["items"][0]["replying_to_me"], false);
    EXPECT_EQ(body["items"][0]["moment_content"], "今天画完了一幅画");

    const auto first = *store().moments().list_moment_comments(*id);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1].author, her());
    EXPECT_EQ(first[1].content, "好呀");
    EXPECT_EQ(first[1].reply_to, "user");
    EXPECT_EQ(store().moments().list_moment_comments(*other)->size(), 1u);
    EXPECT_EQ(store().moments().list_moment_comments(*third)->back().content, "没问题");
    const auto notices = h.pages.events_named("moments-updated");
    EXPECT_EQ(notices.back().payload, nlohmann::ordered_json({{"moment_id", *third}}));

    auto promises = store().with_connection([](storage::sql::Connection& c) {
        return storage::sql::query_rows(
            c, "SELECT text, trigger_at, source_channel FROM promises",
            [](const storage::sql::Statement& row) -> storage::DbResult<std::string> {
                return fmt::format("{}|{}|{}", *row.get_text(0), *row.get_int64(1), *row.get_text(2));
            });
    });
    ASSERT_TRUE(promises);
    EXPECT_EQ(*promises, std::vector<std::string>{fmt::format(
                             "给你看画|{}|moment", *util::earliest_local_time({2030, 3, 20}, 20, 0, 0))});
    EXPECT_EQ(log.lines_with("[promise] 朋友圈评论里记录承诺").size(), 1u) << log.text();
    EXPECT_TRUE(log.lines_with("没识别出来").empty()) << "a promise without a time part is not one";
}

TEST_F(FeedTest, AFriendAnsweredUnderHerPostRepliesToMe) {
    const auto id = publish("to_user");
    ASSERT_TRUE(id);
    ASSERT_TRUE(store().moments().add_moment_comment(*id, friend_id(1), "好看", ""));
    ASSERT_TRUE(comment_on_moment(store(), h.persona, *id, "是吧", friend_id(1)));
    const auto jobs = jobs_of("comment_reply");
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].persona_id, friend_id(1));
    h.fake.on("/v1/moments", "comment_reply", FakeReply::json({{"text", "嗯嗯"}}));
    reply_to_moment_comment(app(), friend_id(1),
                            {*storage::jobs::parse_comment_reply_payload(jobs[0].payload)});
    EXPECT_EQ(h.fake.requests_to("/v1/moments")[0].json["items"][0]["replying_to_me"], true);
    EXPECT_EQ(store().moments().list_moment_comments(*id)->back().author, friend_id(1));

    // A failed request posts nothing.
    h.fake.on("/v1/moments", "comment_reply", FakeReply::json({{"error", "坏了"}}, 500));
    const std::size_t before = store().moments().list_moment_comments(*id)->size();
    reply_to_moment_comment(app(), friend_id(1),
                            {*storage::jobs::parse_comment_reply_payload(jobs[0].payload)});
    EXPECT_EQ(store().moments().list_moment_comments(*id)->size(), before);
}

// ---- the moment_post job and the post_moment tool ----

TEST_F(FeedTest, TheMomentPostJobReadsItsPayloadLooselyAndKeepsTheCap) {
    storage::AsyncJob job;
    job.job_type = "moment_post";
    job.persona_id = her();
    job.payload = "not json";
    ASSERT_TRUE(run_moment_post_job(app(), job));
    auto listed = *store().moments().list_moments(10, std::nullopt, std::nullopt);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].kind, "activity");
    EXPECT_EQ(listed[0].visibility, "public");

    ASSERT_TRUE(publish("public"));
    job.payload = json({{"content", "第三条"}, {"image_prompt", "晚霞"}}).dump();
    ASSERT_TRUE(run_moment_post_job(app(), job));
    EXPECT_TRUE(h.fake.requests_to("/v1/imgen").empty()) << "no picture is made past the cap";
    EXPECT_EQ(store().moments().list_moments(10, std::nullopt, std::nullopt)->size(), 2u);

    job.payload = json({{"content", "悄悄的"}, {"visibility", "to_user"}, {"image_prompt", "晚霞"}}).dump();
    ASSERT_TRUE(run_moment_post_job(app(), job));
    listed = *store().moments().list_moments(1, std::nullopt, std::nullopt);
    EXPECT_EQ(listed[0].content, "悄悄的");
    EXPECT_FALSE(listed[0].image.empty());
    EXPECT_EQ(h.fake.requests_to("/v1/imgen").size(), 1u);
}

TEST_F(FeedTest, ThePostMomentToolInAChatRoundStoresTheMomentWithItsPicture) {
    test::add_message(store(), her(), "user", "发个朋友圈吧", kNow - 30);
    const json call = {
        {"id", "c1"},
        {"type", "function"},
        {"function",
         {{"name", "post_moment"},
          {"arguments",
           json({{"visibility", "public"}, {"content", "晚霞真好看"}, {"image_prompt", "傍晚天边的粉色晚霞"}})
               .dump()}}}};
    h.fake.once("/v1/chat", FakeReply::json({{"content", "好呀"}, {"tool_calls", json::array({call})}}));
    h.fake.once("/v1/chat", FakeReply::json({{"content", "发好啦"}}));
    tools::ToolApp tool_app = h.app();
    tool_app.publish_moment = moment_publisher(app());
    reply::ReadingLock reading_lock;
    const reply::ChatRoundServices services{.app = tool_app,
                                            .store = h.temp.shared(),
                                            .active_persona = [this] { return h.persona; },
                                            .reading_lock = reading_lock,
                                            .sleep = [](std::chrono::milliseconds) {},
                                            .registry = nullptr,
                                            .queries = nullptr};
    reply::run_chat_reply(services, her());

    const auto listed = *store().moments().list_moments(10, std::nullopt, std::nullopt);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].content, "晚霞真好看");
    EXPECT_EQ(listed[0].source_intent, "对话触动");
    EXPECT_FALSE(listed[0].image.empty());
    auto asset = store().assets().get_asset(storage::asset_id_for("moment", listed[0].id));
    ASSERT_TRUE(asset && *asset);
    EXPECT_EQ((*asset)->file_name, listed[0].image);
    EXPECT_NE(h.fake.requests_to("/v1/imgen")[0].json.dump().find("画面里不要出现清晰的人脸"),
              std::string::npos);
    const auto chats = h.fake.requests_to("/v1/chat");
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_NE(chats[1].json["history"].back()["content"].get<std::string>().find("朋友圈已发出"),
              std::string::npos);
}

TEST_F(FeedTest, ThePostMomentToolSaysSoWhenNothingWasStored) {
    tools::ToolContext context = h.context();
    context.app.publish_moment = moment_publisher(app());
    tools::RoundEffects effects;
    const json args = {{"visibility", "public"}, {"content", "再发一条"}, {"image_prompt", "  "}};
    EXPECT_EQ(test::run_registry_tool("post_moment", args, context, effects),
              "朋友圈已发出，文案是：「再发一条」。");
    ASSERT_TRUE(publish("public"));
    EXPECT_EQ(test::run_registry_tool("post_moment", args, context, effects),
              "failure: 今天朋友圈已经发过两条了，再发就刷屏啦，明天再发吧。这条没有发出去。");
    EXPECT_EQ(test::run_registry_tool("post_moment", {{"visibility", 3}, {"content", "x"}}, context, effects),
              "failure: 今天朋友圈已经发过两条了，再发就刷屏啦，明天再发吧。这条没有发出去。");
    EXPECT_EQ(
        test::run_registry_tool(
            "post_moment", {{"visibility", "to_user"}, {"content", "悄悄话"}, {"ref_asset_id", "asset_none"}},
            context, effects),
        "朋友圈已发出，文案是：「悄悄话」，配图使用指定图片。");
    EXPECT_EQ(test::run_registry_tool("post_moment", {{"content", "  "}}, context, effects),
              "invalid: empty content");
    // A store that refuses the insert: the tool says it was not posted.
    context.app.publish_moment = [](const tools::MomentPost&) { return std::optional<std::int64_t>(); };
    EXPECT_EQ(test::run_registry_tool("post_moment", {{"visibility", "to_user"}, {"content", "x"}}, context,
                                      effects),
              "failure: 朋友圈没能发出去（系统没存上），照实说没发成，别假装发过。");
}

}  // namespace
}  // namespace orvane::moments
