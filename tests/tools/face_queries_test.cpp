#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "character/faceid_gallery.h"
#include "storage/image_files.h"
#include "storage/records/assets.h"
#include "storage/records/faces.h"
#include "storage/store.h"
#include "storage/store_assets.h"
#include "storage/store_faces.h"
#include "storage/store_meta.h"
#include "support/captured_log.h"
#include "support/fake_face_sidecar.h"
#include "support/store_seed.h"
#include "support/tool_harness.h"
#include "util/resources.h"
#include "util/textutil.h"

namespace orvane::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::face_vector;
using test::FakeFaceSidecar;

std::vector<std::uint8_t> png_bytes() {
    const auto data = util::embedded_resource("ui/media/user/me.png");
    EXPECT_TRUE(data);
    return data ? std::vector<std::uint8_t>(data->begin(), data->end()) : std::vector<std::uint8_t>{};
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// One face per (embedding, box side); boxes side by side.
json faces_reply(const std::vector<std::pair<std::vector<float>, float>>& faces) {
    json list = json::array();
    for (std::size_t i = 0; i < faces.size(); ++i) {
        const float x = 100.0F * static_cast<float>(i);
        list.push_back({{"index", i},
                        {"bbox", {x, 0.0F, x + faces[i].second, faces[i].second}},
                        {"det_score", 0.9},
                        {"embedding", faces[i].first}});
    }
    return {{"ok", true}, {"faces", list}};
}

fs::path images_of(const fs::path& data_dir) {
    return data_dir / storage::kImagesFolder;
}

class RememberFaceTest : public ::testing::Test {
protected:
    fs::path images() { return harness.app().data_dir / "images"; }
    // A picture in the images folder and a chat message that shows it.
    void picture(const std::string& name) {
        write_file(images() / name, png_bytes());
        test::add_message(harness.store(), harness.persona.id, "user", "看照片", 100, "image", "wechat", "",
                          name);
    }
    // The answers of the sidecar, one per call, in call order.
    void plan(const std::vector<json>& replies) {
        json steps = json::array();
        for (const auto& reply : replies) {
            steps.push_back({{"reply", reply}});
        }
        sidecar.set_plan(steps);
    }
    std::string remember(const json& arguments) { return harness.query_text("remember_face", arguments); }
    void gallery(const std::string& key, const std::string& name, const std::vector<float>& embedding,
                 const std::string& relation = "") {
        ASSERT_TRUE(harness.store().faces().insert_face(key, name, relation, embedding));
    }
    std::optional<storage::FaceEntry> entry(const std::string& key) {
        auto found = harness.store().faces().get_face(key);
        EXPECT_TRUE(found);
        return found ? *found : std::nullopt;
    }
    std::string remembered_key(const std::string& name) {
        return fmt::format("remembered:{}:{}", harness.persona.id, character::person_slug(name));
    }

    test::ToolHarness harness;
    FakeFaceSidecar sidecar;
    const std::vector<float> e0 = face_vector({1.0F});
    const std::vector<float> e1 = face_vector({0.0F, 1.0F});
    const std::vector<float> e2 = face_vector({0.0F, 0.0F, 1.0F});
};

TEST_F(RememberFaceTest, EachRequestByTheCircleRuleAndItsFace) {
    picture("photo.png");
    // Face 1 is the smaller one, face 2 the larger.
    const json two_faces = faces_reply({{e0, 10.0F}, {e1, 40.0F}});
    plan({two_faces, two_faces, two_faces});
    gallery("self:" + harness.persona.id, harness.persona.name, e2);

    test::CapturedLog log;
    EXPECT_EQ(remember({{"faces",
                         {{{"name", " 妈妈 "}, {"relation", "我妈"}, {"face_number", 1}},
                          {{"name", "小王"}, {"relation", "同事"}, {"face_number", 2}},
                          {{"name", "路人甲"}, {"relation", "路人"}},
                          {{"name", "   "}, {"relation", "我爸"}}}}}),
              "记住了：妈妈。 小王：普通同事/同学/朋友属于社交圈，除非 TA 明确说“记住他”，否则不主动建档。；"
              "路人甲：背景路人/陌生人不入库，已经按背景圈忽略。");
    EXPECT_EQ(log.lines_with(fmt::format("[remember_face] {} 一次记 3 个人: 编号=[1, 2, 无] asset=无",
                                         util::clip_text(harness.persona.name, 12)))
                  .size(),
              1u)
        << log.text();
    auto mother = entry(remembered_key("妈妈"));
    ASSERT_TRUE(mother);
    EXPECT_EQ(mother->display_name, "妈妈");
    EXPECT_EQ(mother->relation, "我妈");
    EXPECT_EQ(mother->samples, 1);
    EXPECT_FALSE(entry(remembered_key("小王")));

    EXPECT_EQ(remember({{"faces",
                         {{{"name", "TA"}, {"face_number", 3}},
                          {{"name", "老妈"}, {"relation", "家人"}, {"face_number", 1}},
                          {{"name", "小李"}, {"relation", "同事"}, {"face_number", 1}}}},
                        {"explicit_save", true}}),
              "老妈（和已记过的「妈妈」很像，相似度 100%，并入新样本） TA：这张图只有 2 张脸，没有第 3 号。；"
              "小李：第 1 号脸已经记给别人了，换个编号。");
    mother = entry(remembered_key("妈妈"));
    ASSERT_TRUE(mother);
    EXPECT_EQ(mother->samples, 2);
    EXPECT_EQ(mother->relation, "家人");

    // Without numbers: the largest face, then the next, then none left.
    EXPECT_EQ(remember({{"faces",
                         {{{"name", "姥姥"}, {"relation", "姥姥"}, {"face_number", 1.5}},
                          {{"name", "奶奶"}, {"relation", "奶奶"}, {"face_number", 0}},
                          {{"name", "爷爷"}, {"relation", "爷爷"}, {"face_number", -2}}}}}),
              "记住了：姥姥。 奶奶（和已记过的「妈妈」很像，相似度 100%，并入新样本） "
              "爷爷：这张照片里没有更多没记过的脸了。");
    auto grandmother = entry(remembered_key("姥姥"));
    ASSERT_TRUE(grandmother);
    EXPECT_EQ(grandmother->embedding, e1);

    const auto requests = sidecar.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["type"], "embed");
    EXPECT_EQ(requests[0]["max_faces"], 20);
}

TEST_F(RememberFaceTest, MatchesHerselfTheUserAndTheSameName) {
    picture("photo.png");
    const std::vector<float> e10 = face_vector({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1.0F});
    const std::vector<float> e11 = face_vector({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1.0F});
    plan({faces_reply({{e0, 10.0F}}), faces_reply({{e2, 10.0F}}), faces_reply({{e10, 10.0F}}),
          faces_reply({{e10, 10.0F}}), faces_reply({{e11, 10.0F}})});
    // Cosine 0.5 with e0; exactly 0.45 with e2, since (9, 17, 5, 2, 1) has length 20.
    gallery("self:" + harness.persona.id, harness.persona.name, face_vector({1.0F, 1.7320508F}));
    gallery(remembered_key("老爸"), "老爸", face_vector({0, 0, 9.0F, 17.0F, 5.0F, 2.0F, 1.0F}), "我爸");
    gallery(remembered_key("小美"), "小美", e1, "闺蜜");
    const auto before = harness.store().faces().list_faces()->size();

    EXPECT_EQ(remember({{"name", "小美"}, {"relation", "闺蜜"}}), "小美：那张脸是你自己，没记。");
    EXPECT_EQ(harness.store().faces().list_faces()->size(), before);
    EXPECT_EQ(entry(remembered_key("小美"))->samples, 1);

    EXPECT_EQ(remember({{"name", "爸爸"}, {"relation", "爸爸"}}),
              "爸爸（和已记过的「老爸」很像，相似度 45%，并入新样本）");
    EXPECT_EQ(entry(remembered_key("老爸"))->relation, "爸爸");
    EXPECT_EQ(entry(remembered_key("老爸"))->samples, 2);

    // The user, unknown so far, is stored under "user"; next time recognised.
    EXPECT_EQ(remember({{"name", "本人"}, {"relation", "路人"}}),
              "本人（这是你朋友 TA 本人，把这张照片并进去了）");
    auto user = entry("user");
    ASSERT_TRUE(user);
    EXPECT_EQ(user->relation, "朋友本人");
    EXPECT_EQ(remember({{"name", "TA"}, {"relation", "同事"}}),
              "TA（这就是你朋友 TA 本人，相似度 100%，把这张真人照片并进去了，以后认得更准）");
    EXPECT_EQ(entry("user")->samples, 2);
    EXPECT_EQ(entry("user")->relation, "朋友本人");

    // An unlike face under a name already kept: folded in by the name.
    EXPECT_EQ(remember({{"name", "小美"}, {"relation", "闺蜜"}}), "小美（同名，把这张也并进去了）");
    EXPECT_EQ(entry(remembered_key("小美"))->samples, 2);
    EXPECT_EQ(harness.store().faces().list_faces()->size(), before + 1);
}

TEST_F(RememberFaceTest, EveryFailureBeforeThePeopleIsOneAnswer) {
    std::vector<std::pair<std::vector<float>, float>> many;
    for (int i = 0; i < 20; ++i) {
        std::vector<float> v(gateway::kFaceEmbeddingSize, 0.0F);
        v[static_cast<std::size_t>(i)] = 1.0F;
        many.emplace_back(v, 10.0F);
    }
    plan({{{"ok", false}, {"error", "坏了"}}, {{"ok", true}, {"faces", json::array()}}, faces_reply(many)});
    const json ta = {{"name", "TA"}};

    EXPECT_EQ(remember({{"faces", {{{"name", "  "}}}}}), "得告诉我记谁、怎么称呼，我才好记。");
    EXPECT_EQ(remember(nullptr), "得告诉我记谁、怎么称呼，我才好记。");
    EXPECT_EQ(remember(ta), "最近没有可记的照片，等看到一张有人脸的照片时再记。");
    EXPECT_EQ(remember({{"name", "TA"}, {"asset_id", " asset_msg_999 "}}),
              "没找到资产 asset_msg_999（可能已失效），换张当前能看到的照片再记。");

    // A stored name that climbs out of the folder reads only its last segment there.
    write_file(harness.app().data_dir / "outside.png", png_bytes());
    test::add_message(harness.store(), harness.persona.id, "user", "图", 200, "image", "wechat", "",
                      "../outside.png");
    EXPECT_EQ(remember(ta), "这张图读不出来（可能已失效）。");
    write_file(images() / "notes.txt", {'h', 'i'});
    test::add_message(harness.store(), harness.persona.id, "user", "图", 300, "image", "wechat", "",
                      "notes.txt");
    EXPECT_EQ(remember(ta), "不是可识别的图片格式");
    EXPECT_TRUE(sidecar.requests().empty());

    write_file(images() / "kept.png", png_bytes());
    storage::Asset asset;
    asset.asset_id = "asset_msg_7";
    asset.file_name = "kept.png";
    ASSERT_TRUE(harness.store().assets().upsert_asset(asset));
    const json by_asset = {{"name", "TA"}, {"asset_id", "asset_msg_7"}};
    EXPECT_EQ(remember(by_asset), "人脸检测失败，没记成。");
    EXPECT_EQ(remember(by_asset), "这张图里没检测到人脸，没法记。");

    // At most 20 people per call.
    json people = json::array();
    std::vector<std::string> names;
    for (int i = 0; i < 22; ++i) {
        names.push_back(fmt::format("家人{}", i));
        people.push_back({{"name", names.back()}, {"relation", "家人"}, {"face_number", i + 1}});
    }
    const std::string answer = remember({{"faces", people}, {"asset_id", "asset_msg_7"}});
    EXPECT_TRUE(answer.starts_with("记住了：家人0、家人1、")) << answer;
    EXPECT_NE(
        answer.find(
            "家人19。 家人20：一次最多记 20 个人，这个没记，下次再单独记。；家人21：一次最多记 20 个人"),
        std::string::npos)
        << answer;
    EXPECT_TRUE(entry(remembered_key("家人19")));
    EXPECT_FALSE(entry(remembered_key("家人20")));
}

class ViewUserAvatarTest : public ::testing::Test {
protected:
    fs::path data() { return harness.app().data_dir; }
    std::optional<QueryReply> look() { return harness.query("view_user_avatar", nullptr); }

    test::ToolHarness harness;
};

TEST_F(ViewUserAvatarTest, TheUsersOwnPictureElseTheDefaultOne) {
    const std::string own_text = "这是朋友当前的微信头像，你现在能看到它了，按真实看到的样子自然回应即可。";
    const std::string default_text =
        "这是朋友现在的头像。他自己还没换过，用的就是默认的那张——你看到的就是它。按真实看到的样子自然回应即可"
        "；"
        "别提「系统给的/默认模板」这类说法，也别当成他刚换了头像。";
    const std::string default_url = storage::image_data_url(png_bytes());

    auto reply = look();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->text, default_text);
    EXPECT_EQ(reply->image, default_url);

    // Outside the images folder nothing is opened; a bad or unknown name is the default.
    std::vector<std::uint8_t> secret = png_bytes();
    secret.push_back('!');
    write_file(data().parent_path() / "secret.png", secret);  // where images/../../ leads
    write_file(images_of(data()) / "animated.gif", {'G', 'I', 'F', '8', '9', 'a', 0, 0});
    for (const char* name : {"../../secret.png", "..", "images/", "missing.png", "animated.gif"}) {
        ASSERT_TRUE(harness.store().meta().set_meta("user_avatar", name));
        reply = look();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->text, default_text) << name;
        EXPECT_EQ(reply->image, default_url) << name;
    }

    // The same name's last segment in the images folder is hers.
    write_file(images_of(data()) / "secret.png", secret);
    ASSERT_TRUE(harness.store().meta().set_meta("user_avatar", "../../secret.png"));
    reply = look();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->text, own_text);
    EXPECT_EQ(reply->image, storage::image_data_url(secret));
}

TEST_F(ViewUserAvatarTest, APictureTooLargeForTheModelIsOnlyMentioned) {
    // A PNG signature over 3 MB that does not decode: compression fails, the bytes stay too large.
    std::vector<std::uint8_t> big = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    big.resize(3'000'000, 0x42);
    write_file(images_of(data()) / "big.png", big);
    ASSERT_TRUE(harness.store().meta().set_meta("user_avatar", "big.png"));
    auto reply = look();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->text, "朋友有头像，但图片太大没能加载出来。照实说看不清就行。");
    EXPECT_EQ(reply->image, std::nullopt);
}

}  // namespace
}  // namespace orvane::tools
