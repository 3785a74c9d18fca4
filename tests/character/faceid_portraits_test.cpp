#include "character/portraits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "character/persona_catalogue.h"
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

FaceEmbedding boxed(std::uint64_t index, std::array<float, 4> bbox) {
    return FaceEmbedding{face_vector({1.0f}), index, bbox, 0.9f};
}

std::vector<std::uint64_t> indices(const std::vector<FaceEmbedding>& faces) {
    std::vector<std::uint64_t> out;
    for (const auto& f : faces) {
        out.push_back(f.index);
    }
    return out;
}

TEST(FaceKeys, MaskedForTheLog) {
    EXPECT_EQ(mask_face_key("self:abc"), "self:a**");
    EXPECT_EQ(mask_face_key("self:"), "self:（空名）");
    EXPECT_EQ(mask_face_key("user"), "user");
    EXPECT_EQ(mask_face_key("remembered:dazi_anran:x"), "remembered:d**");
    EXPECT_EQ(mask_face_key("remembered:阿杰"), "remembered:阿**");
    EXPECT_EQ(mask_face_key("self:abc", /*content_logging=*/true), "self:abc");
}

TEST(FaceOrder, LargestBoxFirstAndStable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<FaceEmbedding> faces{boxed(0, {0, 0, 2, 2}), boxed(1, {0, 0, 4, 4}), boxed(2, {5, 0, 1, 9}),
                                     boxed(3, {0, 0, 1, 16}), boxed(4, {0, 0, 2, 2})};
    EXPECT_EQ(indices(sort_faces_by_area(faces)), (std::vector<std::uint64_t>{1, 3, 0, 4, 2}));
    EXPECT_EQ(sort_faces_by_area(faces, {0, 1, 2, 3, 4}), (std::vector<std::size_t>{1, 3, 0, 4, 2}));
    EXPECT_EQ(sort_faces_by_area(faces, {4, 2, 0}), (std::vector<std::size_t>{4, 0, 2}));

    std::vector<FaceEmbedding> with_nan{boxed(0, {0, 0, 1, 1}), boxed(1, {0, 0, nan, 1}),
                                        boxed(2, {0, 0, 3, 3})};
    auto sorted = sort_faces_by_area(with_nan);
    EXPECT_EQ(sorted.size(), 3u);
}

class PortraitTaskTest : public ::testing::Test {
protected:
    PortraitTaskTest() : personas(builtin_persona_list()) {}

    void write_portrait(const BuiltinPersonaInfo& persona, std::string_view bytes = "\x89PNG\r\n\x1a\n") {
        std::string name = persona.id.substr(kBuiltinPersonaIdPrefix.size());
        fs::create_directories(fake.resources() / "portraits");
        std::ofstream(fake.resources() / "portraits" / (name + ".png"), std::ios::binary) << bytes;
    }

    std::vector<BuiltinPersonaInfo> personas;
    test::TempStore db;
    FakeFaceSidecar fake;
};

TEST_F(PortraitTaskTest, RegistersTheLargestFaceUnderHerOwnNameAndAveragesLaterStarts) {
    ASSERT_GE(personas.size(), 3u);
    const auto& first = personas[0];
    const auto& second = personas[1];
    write_portrait(first);
    write_portrait(second);
    json three = FakeFaceSidecar::embed_reply(
        {face_vector({1.0f}), face_vector({0.0f, 1.0f}), face_vector({0.0f, 0.0f, 1.0f})});
    three["faces"][0]["bbox"] = {0, 0, 4, 4};
    three["faces"][1]["bbox"] = {0, 0, 6, 6};  // the largest, equal to the third: listed first wins
    three["faces"][2]["bbox"] = {10, 10, 16, 16};
    json again = FakeFaceSidecar::embed_reply({face_vector({0.0f, 0.0f, 0.0f, 2.0f})});
    fake.set_plan(
        json::array({{{"reply", three}}, {{"reply", again}}, {{"reply", again}}, {{"reply", again}}}));
    // Registered by an earlier start: keeps the name it was created with.
    db.store()
        .faces()
        .insert_face("self:" + second.id, "旧名", "", face_vector({0.0f, 0.0f, 0.0f, 1.0f}))
        .value();
    test::CapturedLog log;

    portrait_face_task(fake.handle(), db.store());
    auto entry = db.store().faces().get_face("self:" + first.id).value();
    ASSERT_TRUE(entry.has_value()) << log.text();
    EXPECT_EQ(entry->display_name, first.name);  // her own name, even for the active persona
    EXPECT_EQ(entry->relation, "角色本人");
    EXPECT_EQ(entry->samples, 1);
    EXPECT_EQ(entry->embedding, face_vector({0.0f, 1.0f}));
    auto earlier = db.store().faces().get_face("self:" + second.id).value();
    EXPECT_EQ(earlier->display_name, "旧名");
    EXPECT_EQ(earlier->relation, "角色本人");
    EXPECT_EQ(earlier->samples, 2);
    EXPECT_EQ(log.lines_with("[faceid] 新建人脸: self:d**").size(), 1u) << log.text();
    EXPECT_EQ(log.lines_with("[faceid] 并入新样本: self:d** (samples+1)").size(), 1u);
    EXPECT_EQ(log.lines_with("[faceid] 已注册角色: " + second.id).size(), 1u);
    EXPECT_EQ(log.lines_with("[faceid] 已注册角色: " + first.id).size(), 1u);
    EXPECT_EQ(log.lines_with("[faceid] 未找到立绘，跳过: " + personas[2].id).size(), 1u);
    for (const auto& request : fake.requests()) {
        EXPECT_EQ(request["max_faces"], 5);
    }

    db.store().faces().set_face_relation("self:" + first.id, "别的").value();
    portrait_face_task(fake.handle(), db.store());
    entry = db.store().faces().get_face("self:" + first.id).value();
    EXPECT_EQ(entry->samples, 2);
    EXPECT_EQ(entry->relation, "角色本人");
    EXPECT_EQ(entry->display_name, first.name);
    EXPECT_FLOAT_EQ(entry->embedding[1], 0.5f);
    EXPECT_FLOAT_EQ(entry->embedding[3], 0.5f);
    EXPECT_EQ(log.lines_with("[faceid] 并入新样本: self:d** (samples+1)").size(), 3u);
    EXPECT_EQ(fake.requests().size(), 4u);
}

TEST_F(PortraitTaskTest, EachPersonaFailsOnItsOwn) {
    write_portrait(personas[0], "not a picture");
    write_portrait(personas[1]);
    write_portrait(personas[2]);
    fake.set_plan(json::array({{{"reply", {{"ok", true}}}}, {{"reply", {{"ok", false}, {"error", "x"}}}}}));
    test::CapturedLog log;
    portrait_face_task(fake.handle(), db.store());
    EXPECT_EQ(log.lines_with("[faceid] 注册角色失败 " + personas[0].id + ": 不是可识别的图片格式").size(), 1u)
        << log.text();
    EXPECT_EQ(log.lines_with("[faceid] 注册角色失败 " + personas[1].id + ": 这张图里没检测到人脸").size(),
              1u);
    EXPECT_EQ(log.lines_with("[faceid] 注册角色失败 " + personas[2].id + ": 人脸检测失败").size(), 1u);
    EXPECT_TRUE(db.store().faces().list_faces().value().empty());
}

TEST_F(PortraitTaskTest, AFailedStartFailsTheFirstAndDisablesTheRest) {
    fs::remove(fake.resources() / "faceid-sidecar");
    std::ofstream(fake.resources() / "faceid-sidecar") << "not a program";
    write_portrait(personas[0]);
    write_portrait(personas[3]);
    test::CapturedLog log;
    portrait_face_task(fake.handle(), db.store());
    EXPECT_EQ(log.lines_with("[faceid] 注册角色失败 " + personas[0].id + ": 人脸检测失败").size(), 1u)
        << log.text();
    EXPECT_EQ(log.lines_with("[faceid] 注册角色失败 " + personas[3].id + ": faceid 不可用").size(), 1u);
}

TEST_F(PortraitTaskTest, PortraitsAreFoundByTheBareName) {
    write_portrait(personas[0], "bytes");
    EXPECT_EQ(load_persona_portrait(fake.handle(), personas[0].id),
              (std::vector<std::uint8_t>{'b', 'y', 't', 'e', 's'}));
    EXPECT_EQ(load_persona_portrait(fake.handle(), personas[1].id), std::nullopt);
    EXPECT_EQ(load_persona_portrait(fake.handle(), "dazi_../x"), std::nullopt);
}

}  // namespace
}  // namespace orvane::character
