#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "commands/command_fixture.h"
#include "storage/image_files.h"
#include "storage/records/moments.h"
#include "storage/store_assets.h"
#include "storage/store_moments.h"
#include "support/store_seed.h"
#include "util/clock.h"
#include "util/random.h"

namespace orvane::commands {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1'780'000'000;

std::vector<std::uint8_t> png() {
    return {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 1, 2, 3};
}

class MomentCommands : public ::testing::Test {
protected:
    std::int64_t user_post(json args) {
        return f.ok("post_user_moment", std::move(args)).get<std::int64_t>();
    }
    std::int64_t her_post(std::string_view visibility = "to_user", std::string_view image = "") {
        auto id =
            f.store().moments().add_moment(f.persona_id(), "activity", "她的动态", "", image, visibility, "");
        EXPECT_TRUE(id);
        return id ? *id : 0;
    }
    storage::Moment moment(std::int64_t id) {
        auto found = f.store().moments().get_moment(id);
        EXPECT_TRUE(found && *found);
        return found && *found ? **found : storage::Moment{};
    }
    std::size_t image_files() {
        const fs::path dir = f.temp.home().data_dir() / "images";
        return fs::exists(dir) ? static_cast<std::size_t>(
                                     std::distance(fs::directory_iterator(dir), fs::directory_iterator()))
                               : 0;
    }

    util::ScopedNow now{kNow};
    // Nobody reacts (every draw above 0.4), and picture names still differ.
    std::atomic<int> draws{0};
    util::ScopedRandom random{[this] { return 0.5 + (draws++ % 400) / 1000.0; }};
    test::CommandFixture f;
};

TEST_F(MomentCommands, UserPostsTakeTheirVisibilityOnlyWhenSpelledExactly) {
    EXPECT_EQ(moment(user_post({{"content", "  今天好冷  "}, {"visibility", "Selected"}})).visibility,
              "public");
    EXPECT_EQ(
        f.fails("post_user_moment", {{"content", "x"}, {"visibility", "selected"}, {"visibleTo", {"", ""}}}),
        "指定人可见需要至少选一个人");
    EXPECT_EQ(f.fails("post_user_moment", {{"content", "x"}, {"visibility", "selected"}}),
              "指定人可见需要至少选一个人");
    const storage::Moment selected =
        moment(user_post({{"content", "x"}, {"visibility", "selected"}, {"visibleTo", {"p2", "", "p2"}}}));
    EXPECT_EQ(selected.visibility, "selected");
    EXPECT_EQ(selected.visible_to, R"(["p2","p2"])");
    const storage::Moment whisper =
        moment(user_post({{"content", "悄悄话"}, {"visibility", "to_user"}, {"visibleTo", {"p2"}}}));
    EXPECT_EQ(whisper.visible_to, "");
    EXPECT_EQ(f.fails("post_user_moment", {{"content", " \n "}}), "内容不能为空");
    EXPECT_EQ(moment(user_post({{"content", "  今天好冷  "}})).content, "今天好冷");
}

TEST_F(MomentCommands, UserPicturesAreCheckedLikeChatPicturesAndCappedAtNine) {
    EXPECT_EQ(f.fails("post_user_moment", {{"content", "x"}, {"images", {png(), {'a', 'b'}}}}),
              "只支持 PNG / JPG / WebP / GIF 格式的图片");
    json ten = json::array();
    for (int i = 0; i < 10; ++i) {
        ten.push_back(png());
    }
    EXPECT_EQ(f.fails("post_user_moment", {{"content", "x"}, {"images", ten}}), "一条动态最多 9 张图");
    EXPECT_EQ(image_files(), 0u);

    const std::int64_t id = user_post({{"content", "两张"}, {"images", {png(), png()}}});
    const storage::Moment stored = moment(id);
    EXPECT_EQ(std::count(stored.image.begin(), stored.image.end(), ','), 1);
    EXPECT_EQ(image_files(), 2u);
    auto asset = f.store().assets().get_asset(storage::asset_id_for("moment", id));
    ASSERT_TRUE(asset && *asset);
    EXPECT_EQ((*asset)->persona_id, "user");
    EXPECT_EQ(f.ok("moment_images", {{"id", id}}).size(), 2u);
}

TEST_F(MomentCommands, TheFeedShowsTheUserAndTheActivePersonaPageByPage) {
    const std::int64_t mine = user_post({{"content", "我的"}});
    const std::int64_t hers = her_post("public", "a.png,");
    ASSERT_TRUE(f.store().moments().add_moment("dazi_other", "activity", "别人的", "", "", "public", ""));
    const json feed = f.ok("get_moments");
    ASSERT_EQ(feed.size(), 2u);
    EXPECT_EQ(feed[0]["id"], hers);
    EXPECT_EQ(feed[0]["author"], f.persona_name());
    EXPECT_EQ(feed[0]["has_image"], true);
    EXPECT_EQ(feed[0]["image_count"], 2);
    EXPECT_EQ(feed[1]["author"], "我");
    EXPECT_EQ(feed[1]["image_count"], 0);

    EXPECT_EQ(f.ok("get_moments", {{"limit", 0}}), json::array());
    EXPECT_EQ(f.ok("get_moments", {{"author", "user"}}).size(), 1u);
    EXPECT_EQ(f.ok("get_moments", {{"author", "dazi_other"}}), json::array());
    EXPECT_EQ(f.ok("get_moments", {{"beforeId", hers}})[0]["id"], mine);
    f.ok("delete_moment", {{"id", mine}});
    EXPECT_EQ(f.ok("get_moments", {{"beforeId", mine}}), json::array());
    EXPECT_FALSE(f.call("get_moments", {{"limit", -1}}));
}

TEST_F(MomentCommands, LikesAreOnePerUserAndTheCountNeverGoesNegative) {
    const std::int64_t id = her_post();
    EXPECT_EQ(f.ok("unlike_moment", {{"id", id}}), json(nullptr));
    EXPECT_EQ(moment(id).likes, 0);
    f.ok("like_moment", {{"id", id}});
    f.ok("like_moment", {{"id", id}});
    EXPECT_EQ(moment(id).likes, 1);
    const json feed = f.ok("get_moments");
    EXPECT_EQ(feed[0]["likers"], json::parse(R"([{"name":"我","pid":"user"}])"));
    f.ok("unlike_moment", {{"id", id}});
    f.ok("unlike_moment", {{"id", id}});
    EXPECT_EQ(moment(id).likes, 0);
    // A counter already out of step with the rows stays at 0.
    ASSERT_TRUE(f.store().moments().like_moment(id, "user"));
    ASSERT_TRUE(f.store().with_connection([&](storage::sql::Connection& c) {
        return storage::sql::execute(c, "UPDATE moments SET likes = 0 WHERE id = ?1", id);
    }));
    f.ok("unlike_moment", {{"id", id}});
    EXPECT_EQ(moment(id).likes, 0);
    EXPECT_EQ(f.ok("like_moment", {{"id", 999}}), json(nullptr));
}

TEST_F(MomentCommands, OnlyTheUsersOwnPostIsDeletedWithItsLikesCommentsAndFiles) {
    EXPECT_EQ(f.fails("delete_moment", {{"id", her_post()}}), "只能删除自己发的动态");
    EXPECT_EQ(f.fails("delete_moment", {{"id", 12345}}), "动态不存在");

    const std::int64_t id = user_post({{"content", "有图"}, {"images", {png(), png()}}});
    ASSERT_TRUE(f.store().moments().like_moment(id, "user"));
    ASSERT_TRUE(f.store().moments().add_moment_comment(id, f.persona_id(), "好看", ""));
    ASSERT_EQ(image_files(), 2u);
    EXPECT_EQ(f.ok("delete_moment", {{"id", id}}), json(nullptr));
    EXPECT_FALSE(*f.store().moments().get_moment(id));
    EXPECT_TRUE(f.store().moments().moment_likers(id)->empty());
    EXPECT_TRUE(f.store().moments().list_moment_comments(id)->empty());
    EXPECT_EQ(image_files(), 0u);
    EXPECT_EQ(f.ok("moment_images", {{"id", id}}), json::array());
}

TEST_F(MomentCommands, MomentImagesLeaveOutWhatCannotBeRead) {
    const std::int64_t id = user_post({{"content", "有图"}, {"images", {png()}}});
    const std::string image = moment(id).image;
    const std::int64_t mixed = her_post("to_user", "missing.png," + image);
    const json urls = f.ok("moment_images", {{"id", mixed}});
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_EQ(urls[0], "/images/" + image);
    EXPECT_EQ(f.ok("moment_images", {{"id", her_post()}}), json::array());
}

TEST_F(MomentCommands, ACommentIsStoredAndItsAnswerQueuedForTheAddressedPersona) {
    const std::int64_t id = her_post();
    EXPECT_EQ(f.fails("comment_on_moment", {{"id", id}, {"text", "  "}}), "评论不能为空");
    EXPECT_EQ(f.fails("comment_on_moment", {{"id", 999}, {"text", "hi"}}), "动态不存在");
    EXPECT_TRUE(test::pending_jobs(f.store()).empty());

    const json comments = f.ok("comment_on_moment", {{"id", id}, {"text", " 真好 "}});
    ASSERT_EQ(comments.size(), 1u);
    EXPECT_EQ(comments[0]["author"], "user");
    EXPECT_EQ(comments[0]["author_pid"], "user");
    EXPECT_EQ(comments[0]["content"], "真好");
    EXPECT_EQ(comments[0]["reply_to"], "");

    const auto jobs = test::pending_jobs(f.store());
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].job_type, "comment_reply");
    EXPECT_EQ(jobs[0].persona_id, f.persona_id());
    EXPECT_GE(jobs[0].trigger_at, kNow + 15);
    EXPECT_LE(jobs[0].trigger_at, kNow + 45);
    EXPECT_EQ(
        json::parse(jobs[0].payload),
        json({{"comment_text", "真好"}, {"commenter_pid", "user"}, {"moment_id", id}, {"reply_to", ""}}));

    // Answering a friend's comment under her post goes to that friend.
    const std::string friend_id = std::string(character::builtin_persona_entries()[1].id);
    ASSERT_TRUE(f.store().moments().add_moment_comment(id, friend_id, "哈哈", ""));
    const json thread = f.ok("comment_on_moment", {{"id", id}, {"text", "你也是"}, {"replyTo", friend_id}});
    EXPECT_EQ(thread.back()["reply_to_pid"], friend_id);
    EXPECT_EQ(test::pending_jobs(f.store()).back().persona_id, friend_id);
}

}  // namespace
}  // namespace orvane::commands
