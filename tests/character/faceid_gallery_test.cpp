#include "character/faceid_gallery.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "storage/records/faces.h"
#include "storage/store_faces.h"
#include "support/captured_log.h"
#include "support/fake_face_sidecar.h"
#include "support/temp_store.h"

namespace orvane::character {
namespace {

namespace fs = std::filesystem;
using gateway::FaceEmbedding;
using nlohmann::json;
using test::face_vector;
using test::FakeFaceSidecar;

// A unit vector whose cosine with face_vector({1}) is `score`, spending the
// rest of its length on axis `axis`.
std::vector<float> at_score(float score, std::size_t axis) {
    std::vector<float> v = face_vector({score});
    v[axis] = std::sqrt(1.0f - score * score);
    return v;
}

storage::FaceEntry entry(std::string key, std::string name, std::vector<float> embedding) {
    return storage::FaceEntry{std::move(key), std::move(name), "关系", std::move(embedding), 1};
}

FaceEmbedding face(std::vector<float> embedding) {
    return FaceEmbedding{std::move(embedding), 0, {}, 0.9f};
}

struct MatchCase {
    const char* name;
    std::vector<storage::FaceEntry> gallery;
    std::optional<FaceMatch> expected;  // score compared loosely
};

class FaceMatching : public ::testing::TestWithParam<MatchCase> {};

TEST_P(FaceMatching, FollowsTheThresholds) {
    const MatchCase& c = GetParam();
    const std::vector<FaceEmbedding> faces{face(face_vector({1.0f}))};
    auto matches = match_faces(faces, c.gallery, "dazi_anran");
    ASSERT_EQ(matches.size(), 1u);
    if (!c.expected) {
        EXPECT_EQ(matches[0], std::nullopt);
        return;
    }
    ASSERT_TRUE(matches[0].has_value());
    FaceMatch got = *matches[0];
    EXPECT_NEAR(got.score, c.expected->score, 1e-5);
    got.score = c.expected->score;
    EXPECT_EQ(got, *c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaceMatching,
    ::testing::Values(MatchCase{"OneCandidateAboveHigh",
                                {entry("remembered:dazi_anran:a", "阿杰", at_score(0.46f, 1))},
                                FaceMatch{"remembered:dazi_anran:a", "阿杰", "关系", "high", 0.46f}},
                      MatchCase{"NarrowMarginIsMedium",
                                {entry("user", "TA（朋友本人）", at_score(0.47f, 2)),
                                 entry("remembered:dazi_anran:m", "我妈", at_score(0.50f, 1))},
                                FaceMatch{"remembered:dazi_anran:m", "我妈", "关系", "medium", 0.50f}},
                      MatchCase{"WideMarginIsHigh",
                                {entry("user", "", at_score(0.60f, 1)),
                                 entry("remembered:dazi_anran:m", "我妈", at_score(0.50f, 2))},
                                FaceMatch{"user", "TA（朋友本人）", "关系", "high", 0.60f}},
                      MatchCase{"MediumBand",
                                {entry("self:dazi_xiazhi", "", at_score(0.40f, 1))},
                                FaceMatch{"self:dazi_xiazhi", "邻居 xiazhi", "关系", "medium", 0.40f}},
                      MatchCase{"BelowMediumIsNobody", {entry("user", "", at_score(0.30f, 1))}, std::nullopt},
                      MatchCase{"OwnPortraitAlwaysMatches",
                                {entry("self:dazi_anran", "安然", at_score(0.20f, 1))},
                                FaceMatch{"self:dazi_anran", "你", "关系", "high", 0.20f}},
                      MatchCase{"WrongLengthNeverMatches",
                                {entry("user", "", std::vector<float>(511, 1.0f))},
                                std::nullopt},
                      MatchCase{"EmptyGallery", {}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(FaceMatchingEach, FacesAreMatchedOnTheirOwn) {
    const std::vector<FaceEmbedding> faces{face(face_vector({1.0f})), face(face_vector({1.0f}))};
    const std::vector<storage::FaceEntry> gallery{entry("user", "", face_vector({1.0f}))};
    auto matches = match_faces(faces, gallery, "p");
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0], matches[1]);
    EXPECT_EQ(matches[0]->label, "TA（朋友本人）");
}

class FaceRecognitionTest : public ::testing::Test {
protected:
    FaceRecognitionTest() { clear_face_cache_for_testing(); }
    ~FaceRecognitionTest() override { clear_face_cache_for_testing(); }

    void write_photo(const std::string& name) {
        fs::create_directories(fake->data() / "images");
        std::ofstream(fake->data() / "images" / name, std::ios::binary) << "\x89PNG\r\n\x1a\n";
    }
    std::optional<FaceRecognition> recognize(const std::string& name, bool exclude_remembered = false) {
        return recognize_faces(db.store(), "dazi_anran", name, fake->handle(), exclude_remembered);
    }

    test::TempStore db;
    std::unique_ptr<FakeFaceSidecar> fake = std::make_unique<FakeFaceSidecar>();
};

TEST_F(FaceRecognitionTest, EmptyGalleryLeavesEveryFaceUnknownAndTheLabelsEmpty) {
    fake->set_plan(json::array({{{"reply", FakeFaceSidecar::embed_reply({face_vector({1.0f})})}},
                                {{"reply", {{"ok", true}, {"image_b64", "QUJD"}}}}}));
    write_photo("p.png");
    auto result = recognize("p.png");
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->matches.size(), 1u);
    EXPECT_EQ(result->matches[0], std::nullopt);
    EXPECT_EQ(result->annotated_image, "data:image/jpeg;base64,QUJD");
    EXPECT_EQ(describe_faces(*result), "（照片里检测到 1 张人脸：这个人你不认识。编号对应图上画的方框）");

    std::ifstream raw(fake->dir() / "requests.log");
    std::string line;
    std::getline(raw, line);
    std::getline(raw, line);
    EXPECT_EQ(line, R"({"faces":[{"bbox":[0.0,0.0,8.0,8.0],"index":0,"label":""}],"image":")"
                    "data:image/png;base64,iVBORw0KGgo="
                    R"(","type":"annotate"})");
}

TEST_F(FaceRecognitionTest, LabelsTheBoxesAndSparesTheSecondEmbedRequest) {
    db.store().faces().insert_face("user", "TA（朋友本人）", "朋友本人", at_score(0.9f, 3)).value();
    db.store().faces().insert_face("remembered:dazi_anran:a", "阿杰", "死党", at_score(0.99f, 4)).value();
    db.store()
        .faces()
        .insert_face("remembered:dazi_anran:b", "老王", "同事", std::vector<float>(511, 1.0f))
        .value();
    db.store()
        .faces()
        .insert_face("self:dazi_xiazhi", "夏至", "角色本人",
                     [] {
                         auto v = face_vector({0.0f, 0.4f});
                         v[5] = std::sqrt(1.0f - 0.16f);
                         return v;
                     }())
        .value();
    const json two_faces = FakeFaceSidecar::embed_reply({face_vector({1.0f}), face_vector({0.0f, 1.0f})});
    const json annotated = {{"ok", true}};  // no picture
    fake->set_plan(json::array({{{"reply", two_faces}}, {{"reply", annotated}}, {{"reply", annotated}}}));
    write_photo("two.png");

    auto first = recognize("two.png");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->annotated_image, std::nullopt);
    EXPECT_EQ(describe_faces(*first),
              "（照片里检测到 2 张人脸：① 是阿杰；② 可能是夏至（把握不大）。编号对应图上画的方框）");

    auto second = recognize("two.png", /*exclude_remembered=*/true);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(
        describe_faces(*second),
        "（照片里检测到 2 张人脸：① 是TA（朋友本人）；② 可能是夏至（把握不大）。编号对应图上画的方框）");

    const auto requests = fake->requests();
    ASSERT_EQ(requests.size(), 3u);  // embed, annotate, annotate
    EXPECT_EQ(requests[0]["type"], "embed");
    EXPECT_EQ(requests[0]["max_faces"], 20);
    EXPECT_EQ(requests[1]["type"], "annotate");
    EXPECT_EQ(requests[1]["faces"][0]["label"], "阿杰");
    EXPECT_EQ(requests[1]["faces"][1]["label"], "夏至（可能）");
    EXPECT_EQ(requests[1]["faces"][1]["index"], 1);
    EXPECT_EQ(requests[1]["faces"][1]["bbox"], json::array({10.0, 0.0, 18.0, 8.0}));
    EXPECT_EQ(requests[2]["faces"][0]["label"], "TA（朋友本人）");
}

TEST_F(FaceRecognitionTest, TheCacheHoldsTheLatest128Pictures) {
    json plan = json::array();
    for (int i = 0; i < 131; ++i) {
        plan.push_back({{"reply", {{"ok", true}}}});  // no faces: no annotate request
    }
    fake->set_plan(plan);
    for (int i = 0; i <= 128; ++i) {
        write_photo(std::to_string(i) + ".png");
        auto result = recognize(std::to_string(i) + ".png");
        ASSERT_TRUE(result.has_value());
        EXPECT_TRUE(result->faces.empty());
        EXPECT_EQ(result->annotated_image, std::nullopt);
    }
    ASSERT_EQ(fake->requests().size(), 129u);
    ASSERT_TRUE(recognize("128.png").has_value());
    ASSERT_TRUE(recognize("1.png").has_value());
    EXPECT_EQ(fake->requests().size(), 129u);
    ASSERT_TRUE(recognize("0.png").has_value());  // the oldest was dropped
    EXPECT_EQ(fake->requests().size(), 130u);
    EXPECT_EQ(describe_faces(*recognize("0.png")), "（这张照片里没检测到人脸）");
}

TEST_F(FaceRecognitionTest, AFailedAnnotateKeepsTheMatches) {
    db.store().faces().insert_face("user", "TA（朋友本人）", "朋友本人", face_vector({1.0f})).value();
    fake->set_plan(json::array({{{"reply", FakeFaceSidecar::embed_reply({face_vector({1.0f})})}},
                                {{"reply", {{"ok", false}, {"error", "画不了"}}}}}));
    write_photo("p.png");
    test::CapturedLog log;
    auto result = recognize("p.png");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->annotated_image, std::nullopt);
    EXPECT_EQ(describe_faces(*result), "（照片里检测到 1 张人脸：① 是TA（朋友本人）。编号对应图上画的方框）");
    EXPECT_EQ(log.lines_with("[faceid] 调用失败: sidecar 返回错误: 画不了").size(), 1u) << log.text();
}

TEST_F(FaceRecognitionTest, NothingWithoutAPictureOrAnAnswer) {
    fake->set_plan(json::array({{{"reply", {{"ok", false}, {"error", "x"}}}}}));
    write_photo("p.png");
    fs::create_directories(fake->data() / "other");
    std::ofstream(fake->data() / "other" / "q.png") << "\x89PNG";
    std::ofstream(fake->data() / "images" / "text.png") << "hello";
    // Only the last segment of a name is looked up, in the images folder.
    for (const char* name : {"missing.png", "../other/q.png", "..", "p.png/", "text.png", ""}) {
        EXPECT_EQ(recognize(name), std::nullopt) << name;
    }
    EXPECT_TRUE(fake->requests().empty());
    // images/p.png, asked of the sidecar, which answers with an error.
    EXPECT_EQ(recognize("elsewhere/p.png"), std::nullopt);
    EXPECT_EQ(fake->requests().size(), 1u);
    EXPECT_EQ(recognize_faces(db.store(), "p", "p.png", gateway::FaceAppHandle{}, false), std::nullopt);
}

// A one-thread runtime: a recognition awaited from its own task must run
// inline, or it would wait for the thread it occupies.
TEST_F(FaceRecognitionTest, AsyncRunsOnThePoolAndFromInsideItsOwnTask) {
    fake->set_plan(json::array({{{"reply", {{"ok", true}}}}}));
    write_photo("p.png");
    util::AsyncRuntime runtime(1);
    auto outside = recognize_faces_async(&runtime, db.store(), "dazi_anran", "p.png", fake->handle(), false);
    ASSERT_TRUE(outside.has_value());
    EXPECT_TRUE(outside->faces.empty());
    auto inside = runtime.run_on([&] {
        return recognize_faces_async(&runtime, db.store(), "dazi_anran", "p.png", fake->handle(), false);
    });
    ASSERT_TRUE(inside.has_value());
    EXPECT_EQ(recognize_faces_async(&runtime, db.store(), "dazi_anran", "missing.png", fake->handle(), false),
              std::nullopt);
    EXPECT_EQ(fake->requests().size(), 1u);
}

TEST(FaceDescription, NumbersTheFacesAndCountsTheUnknown) {
    auto with = [](std::vector<std::optional<FaceMatch>> matches) {
        FaceRecognition r;
        r.faces.resize(matches.size());
        r.matches = std::move(matches);
        return describe_faces(r);
    };
    const FaceMatch high{"k", "阿杰", "", "high", 0.9f};
    const FaceMatch medium{"k", "我妈", "", "medium", 0.4f};
    EXPECT_EQ(with({}), "（这张照片里没检测到人脸）");
    EXPECT_EQ(with({FaceMatch{"user", "TA（朋友本人）", "", "high", 0.9f}, std::nullopt}),
              "（照片里检测到 2 张人脸：① 是TA（朋友本人）；还有一个你不认识。编号对应图上画的方框）");
    EXPECT_EQ(with({std::nullopt, std::nullopt}),
              "（照片里检测到 2 张人脸：其余的人你不认识。编号对应图上画的方框）");
    EXPECT_EQ(with({medium, std::nullopt, std::nullopt, std::nullopt}),
              "（照片里检测到 4 张人脸：① 可能是我妈（把握不大）；还有3个人你不认识。编号对应图上画的方框）");
    std::vector<std::optional<FaceMatch>> eleven(11, high);
    EXPECT_EQ(
        with(eleven),
        "（照片里检测到 11 张人脸：① 是阿杰；② 是阿杰；③ 是阿杰；④ 是阿杰；⑤ 是阿杰；⑥ 是阿杰；⑦ 是阿杰；"
        "⑧ 是阿杰；⑨ 是阿杰；⑩ 是阿杰；11. 是阿杰。编号对应图上画的方框）");
}

TEST(FaceLabels, FollowTheKeyScheme) {
    EXPECT_EQ(face_label("user", "随便", "p"), "TA（朋友本人）");
    EXPECT_EQ(face_label("self:dazi_anran", "安然", "dazi_anran"), "你");
    EXPECT_EQ(face_label("self:", "", "p"), "你");
    EXPECT_EQ(face_label("self:dazi_xiazhi", "", "dazi_anran"), "邻居 xiazhi");
    EXPECT_EQ(face_label("self:custom", "", "dazi_anran"), "邻居 custom");
    EXPECT_EQ(face_label("self:dazi_xiazhi", "夏至", "dazi_anran"), "夏至");
    EXPECT_EQ(face_label("remembered:p:a", "阿杰", "p"), "阿杰");
    EXPECT_EQ(face_label("remembered:p:a", "", "p"), "认识的人");
}

TEST(FaceNames, SlugAndSelfNameRules) {
    EXPECT_EQ(person_slug("  我的 Boss!!  "), "我的_boss");
    EXPECT_EQ(person_slug("!!!"), "person");
    EXPECT_EQ(person_slug(""), "person");
    EXPECT_EQ(person_slug("ÀB__c"), "àb__c");
    EXPECT_EQ(person_slug(std::string(40, 'x') + "好"), std::string(32, 'x'));
    EXPECT_EQ(person_slug("阿杰阿杰阿杰阿杰阿杰阿杰阿杰阿杰阿杰阿杰阿杰阿杰阿杰阿杰阿杰阿杰阿杰"),
              "阿杰阿杰阿杰阿杰阿杰阿杰阿杰阿杰阿杰阿杰阿杰阿杰阿杰阿杰阿杰阿杰");

    for (const char* yes :
         {"TA", "ta", "我", "他", " 她 ", "本人", "我自己", "你朋友", "朋友本人", "我是朋友本人啊"}) {
        EXPECT_TRUE(is_user_self_name(yes)) << yes;
    }
    for (const char* no : {"TA的妈妈", "Ta", "我妈", "", "自己"}) {
        EXPECT_FALSE(is_user_self_name(no)) << no;
    }
}

TEST(FaceVectors, CosineNeedsEqualLengths) {
    EXPECT_EQ(cosine_similarity(std::vector<float>{1, 0}, std::vector<float>{1, 0, 0}), 0.0f);
    EXPECT_FLOAT_EQ(cosine_similarity(std::vector<float>{3, 4}, std::vector<float>{6, 8}), 1.0f);
    EXPECT_EQ(cosine_similarity(std::vector<float>{0, 0}, std::vector<float>{1, 0}), 0.0f);
}

TEST(FaceUser, RememberingInsertsThenAddsSamples) {
    test::TempStore db;
    remember_user_face(db.store(), face_vector({1.0f}));
    auto user = db.store().faces().get_face("user").value();
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(user->display_name, "TA（朋友本人）");
    EXPECT_EQ(user->relation, "朋友本人");
    EXPECT_EQ(user->samples, 1);
    remember_user_face(db.store(), face_vector({0.0f, 1.0f}));
    user = db.store().faces().get_face("user").value();
    EXPECT_EQ(user->samples, 2);
    EXPECT_FLOAT_EQ(user->embedding[0], 0.5f);
    EXPECT_FLOAT_EQ(user->embedding[1], 0.5f);
}

TEST(FacePrompt, OfferedOnlyWhileASidecarProgramCanBeLocated) {
    {
        FakeFaceSidecar fake;
        auto prompt = face_recognition_prompt();
        ASSERT_TRUE(prompt.has_value());
        EXPECT_TRUE(prompt->starts_with("【认人】你能认出照片里的人："));
        EXPECT_TRUE(prompt->ends_with("你自己有立绘锁脸，不用记你自己。"));
        EXPECT_EQ(std::count(prompt->begin(), prompt->end(), '\n'), 5);
        EXPECT_NE(prompt->find("。\n\n【最高优先级：记住朋友本人】"), std::string::npos);
        EXPECT_NE(prompt->find("name 固定填 \"TA\""), std::string::npos);

        fs::remove(fake.resources() / "faceid-sidecar");
        EXPECT_EQ(face_recognition_prompt(), std::nullopt);
    }
    {
        FakeFaceSidecar fake;
        fs::remove(fake.resources() / "faceid-sidecar");
        std::ofstream(fake.resources() / "faceid-sidecar") << "not a program";
        EXPECT_EQ(gateway::embed_faces(*gateway::face_engine(), "data:image/png;base64,AA==", 20),
                  std::nullopt);
        EXPECT_EQ(gateway::face_engine(), nullptr);
        EXPECT_EQ(face_recognition_prompt(), std::nullopt);  // disabled
    }
}

}  // namespace
}  // namespace orvane::character
