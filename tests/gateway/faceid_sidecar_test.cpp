#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "gateway/faceid.h"
#include "support/captured_log.h"
#include "support/fake_face_sidecar.h"
#include "support/temp_dir.h"

namespace orvane::gateway {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::face_vector;
using test::FakeFaceSidecar;

const std::string kPngUrl = "data:image/png;base64,iVBORw0KGgo=";

void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

// No child of this test process is left, running or as a zombie.
bool no_children_left() {
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(FaceSidecarLookup, ResourcesFirstThenTheirScriptsFolderThenTheSourceTree) {
    test::TempDir dir("orvane-lookup");
    const fs::path resources = dir / "res";
    const fs::path source = dir / "src";
    set_face_test_settings({std::nullopt, source});
    const FaceAppHandle handle{resources, std::nullopt};

    EXPECT_EQ(sidecar_script_path(handle), std::nullopt);  // nothing anywhere

    touch(source / "scripts/faceid_sidecar.py");
    const std::string script = (source / "scripts/faceid_sidecar.py").string();
    EXPECT_EQ(sidecar_script_path(handle), (SidecarCommand{"python3", {script}}));

    touch(source / "../.asset-venv/bin/python");
    const SidecarCommand venv{(source / "../.asset-venv/bin/python").string(), {script}};
    EXPECT_EQ(sidecar_script_path(handle), venv);
    EXPECT_EQ(sidecar_script_path(FaceAppHandle{}), venv);  // no resource directory
    EXPECT_EQ(sidecar_dev_paths(), venv);

    touch(resources / "scripts/faceid-sidecar");
    EXPECT_EQ(sidecar_script_path(handle),
              (SidecarCommand{(resources / "scripts/faceid-sidecar").string(), {}}));

    touch(resources / "faceid-sidecar");
    EXPECT_EQ(sidecar_script_path(handle), (SidecarCommand{(resources / "faceid-sidecar").string(), {}}));
    set_face_test_settings({});
}

TEST(FaceSidecarLookup, NoProgramYieldsNothingQuietlyAndKeepsTheEngine) {
    FakeFaceSidecar fake;
    fs::remove(fake.resources() / "faceid-sidecar");
    test::CapturedLog log;
    FaceEngine* engine = face_engine();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(embed_faces(*engine, kPngUrl, 20), std::nullopt);
    EXPECT_EQ(embed_faces(*engine, kPngUrl, 20), std::nullopt);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(face_engine(), engine);
    EXPECT_FALSE(sidecar_program_located());
}

TEST(FaceSidecarStart, AFailedStartDisablesTheEngineForGood) {
    FakeFaceSidecar fake;
    fs::remove(fake.resources() / "faceid-sidecar");
    touch(fake.resources() / "faceid-sidecar");  // exists, but cannot be run
    ::chmod((fake.resources() / "faceid-sidecar").c_str(), 0600);
    test::CapturedLog log;
    FaceEngine* engine = face_engine();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(embed_faces(*engine, kPngUrl, 20), std::nullopt);
    EXPECT_EQ(log.lines_with("[faceid] 子进程拉起失败，人脸识别静默降级: Permission denied").size(), 1u)
        << log.text();
    EXPECT_EQ(face_engine(), nullptr);
    EXPECT_EQ(embed_faces(*engine, kPngUrl, 20), std::nullopt);
    EXPECT_EQ(log.lines_with("拉起").size(), 2u);  // the start line and its failure, once
    EXPECT_FALSE(sidecar_program_located());
}

TEST(FaceSidecarEmbed, KeepsOnly512ValueEmbeddingsScaledToUnitLength) {
    json reply =
        FakeFaceSidecar::embed_reply({face_vector({3.0f, 4.0f}), face_vector({}), face_vector({1.0f})});
    reply["faces"][1]["embedding"] = std::vector<float>(512, 0.0f);  // all zeros stay zeros
    reply["faces"][2]["index"] = 7;
    json odd = reply["faces"][0];
    odd["embedding"] = std::vector<float>(511, 1.0f);
    json none = reply["faces"][0];
    none["embedding"] = nullptr;
    json absent = reply["faces"][0];
    absent.erase("embedding");
    reply["faces"].insert(reply["faces"].begin() + 1, {odd, none, absent});
    FakeFaceSidecar fake(json::array({{{"reply", reply}}}));
    test::CapturedLog log;

    auto faces = embed_faces(*face_engine(), kPngUrl, 20);
    ASSERT_TRUE(faces.has_value()) << log.text();
    ASSERT_EQ(faces->size(), 3u);
    EXPECT_FLOAT_EQ((*faces)[0].embedding[0], 0.6f);
    EXPECT_FLOAT_EQ((*faces)[0].embedding[1], 0.8f);
    EXPECT_EQ((*faces)[0].embedding.size(), 512u);
    EXPECT_EQ((*faces)[0].bbox, (std::array<float, 4>{0.0f, 0.0f, 8.0f, 8.0f}));
    EXPECT_FLOAT_EQ((*faces)[0].det_score, 0.9f);
    EXPECT_EQ((*faces)[1].embedding, std::vector<float>(512, 0.0f));
    EXPECT_EQ((*faces)[2].index, 7u);

    std::ifstream raw(fake.dir() / "requests.log");
    std::string line;
    std::getline(raw, line);
    EXPECT_EQ(line, R"({"image":")" + kPngUrl + R"(","max_faces":20,"thumb":0,"type":"embed"})");
    EXPECT_EQ(log.lines_with("[faceid] 拉起 sidecar: " + (fake.resources() / "faceid-sidecar").string() +
                             " (frozen)")
                  .size(),
              1u)
        << log.text();
    EXPECT_EQ(log.lines_with("[faceid] sidecar 冷启动中（解包+模型加载），本次响应等待上限 6s").size(), 1u);
}

TEST(FaceSidecarEmbed, FacesWithoutUsableEmbeddingsGiveAnEmptyListNotNone) {
    json reply = FakeFaceSidecar::embed_reply({face_vector({1.0f})});
    reply["faces"][0]["embedding"] = nullptr;
    FakeFaceSidecar fake(json::array({{{"reply", reply}}, {{"reply", {{"ok", true}}}}}));
    auto faces = embed_faces(*face_engine(), kPngUrl, 5);
    ASSERT_TRUE(faces.has_value());
    EXPECT_TRUE(faces->empty());
    faces = embed_faces(*face_engine(), kPngUrl, 5);
    ASSERT_TRUE(faces.has_value());
    EXPECT_TRUE(faces->empty());
    EXPECT_EQ(fake.requests().at(1)["max_faces"], 5);
}

TEST(FaceSidecarLimits, ColdLimitForTheFirstReplyThenWarmKillsReapsAndRetires) {
    const json late = {{"delay", 2.5}, {"reply", {{"ok", true}}}};
    FakeFaceSidecar fake(json::array({late, late}));
    test::CapturedLog log;
    FaceEngine& engine = *face_engine();

    // 2.5 s is within the cold limit (6 s) ...
    ASSERT_TRUE(embed_faces(engine, kPngUrl, 20).has_value()) << log.text();
    EXPECT_EQ(log.lines_with("冷启动中").size(), 1u);
    // ... but beyond the warm one (1.5 s).
    EXPECT_EQ(embed_faces(engine, kPngUrl, 20), std::nullopt);
    EXPECT_EQ(log.lines_with("[faceid] 调用失败: sidecar 响应超时（1.5s），已杀掉并标记不可用").size(), 1u)
        << log.text();
    EXPECT_EQ(log.lines_with("冷启动中").size(), 1u);
    EXPECT_TRUE(no_children_left());

    EXPECT_EQ(embed_faces(engine, kPngUrl, 20), std::nullopt);
    EXPECT_EQ(log.lines_with("[faceid] 调用失败: face engine unavailable").size(), 1u);
    EXPECT_EQ(log.lines_with("拉起 sidecar").size(), 1u);  // never restarted
    EXPECT_EQ(fake.requests().size(), 2u);
    EXPECT_EQ(face_engine(), &engine);  // unavailable, not disabled
}

TEST(FaceSidecarLimits, ASidecarThatNeverAnswersIsKilledAtTheColdLimit) {
    FakeFaceSidecar fake(json::array({{{"hang", true}}}));
    set_face_test_settings({SidecarLimits{std::chrono::milliseconds(2000), std::chrono::milliseconds(1000)}});
    test::CapturedLog log;
    EXPECT_EQ(embed_faces(*face_engine(), kPngUrl, 20), std::nullopt);
    EXPECT_EQ(log.lines_with("[faceid] 调用失败: sidecar 响应超时（2s），已杀掉并标记不可用").size(), 1u)
        << log.text();
    EXPECT_TRUE(no_children_left());
    EXPECT_EQ(embed_faces(*face_engine(), kPngUrl, 20), std::nullopt);
    EXPECT_EQ(log.lines_with("face engine unavailable").size(), 1u);
}

struct FailureCase {
    const char* name;
    json step;
    std::string text;  // after "[faceid] 调用失败: "
    bool available_after;
};

class FaceSidecarFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FaceSidecarFailure, IsLoggedWithItsTextAndLeavesTheRightState) {
    const FailureCase& c = GetParam();
    FakeFaceSidecar fake(json::array({c.step, {{"reply", {{"ok", true}}}}}));
    test::CapturedLog log;
    FaceEngine& engine = *face_engine();
    EXPECT_EQ(embed_faces(engine, kPngUrl, 20), std::nullopt);
    const auto lines = log.lines_with("[faceid] 调用失败: ");
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_NE(lines[0].text.find("[faceid] 调用失败: " + c.text), std::string::npos) << lines[0].text;
    EXPECT_EQ(embed_faces(engine, kPngUrl, 20).has_value(), c.available_after) << log.text();
    if (!c.available_after) {
        EXPECT_TRUE(no_children_left());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, FaceSidecarFailure,
    ::testing::Values(
        FailureCase{"Garbage", {{"raw", "not json"}}, "sidecar 响应解析失败: syntax error", true},
        FailureCase{"Blanks", {{"raw", "   "}}, "sidecar 响应解析失败: ", true},
        FailureCase{"NoOk",
                    {{"reply", {{"faces", json::array()}}}},
                    "sidecar 响应解析失败: missing field `ok` at line 1 column ",
                    true},
        FailureCase{"Refused",
                    {{"reply", {{"ok", false}, {"error", "模型没加载"}}}},
                    "sidecar 返回错误: 模型没加载",
                    true},
        FailureCase{"Exited", {{"exit", true}}, "sidecar 已退出", false},
        FailureCase{"NotUtf8",
                    {{"raw_hex", "7bff fe7d"}},
                    "sidecar stdout 读取失败: stream did not contain valid UTF-8",
                    false}),
    [](const auto& info) { return info.param.name; });

TEST(FaceSidecarFailureWrite, AChildThatReadsNothingFailsTheWriteWithoutKillingUs) {
    FakeFaceSidecar fake;
    fs::remove(fake.resources() / "faceid-sidecar");
    fs::create_symlink("/bin/true", fake.resources() / "faceid-sidecar");
    test::CapturedLog log;
    // More than a pipe holds, so the write cannot finish before the child is gone.
    const std::string big = "data:image/png;base64," + std::string(1 << 20, 'A');
    EXPECT_EQ(embed_faces(*face_engine(), big, 20), std::nullopt);
    EXPECT_EQ(log.lines_with("[faceid] 调用失败: sidecar stdin 写入失败: Broken pipe").size(), 1u)
        << log.text();
    EXPECT_TRUE(no_children_left());
    EXPECT_EQ(embed_faces(*face_engine(), kPngUrl, 20), std::nullopt);
    EXPECT_EQ(log.lines_with("face engine unavailable").size(), 1u);
}

TEST(FaceSidecarReply, ParsesObjectsAndArraysStrictly) {
    auto only_ok = parse_sidecar_resp(R"({"ok":true})");
    ASSERT_TRUE(only_ok.has_value());
    EXPECT_TRUE(only_ok->faces.empty());
    EXPECT_EQ(only_ok->image_b64, std::nullopt);
    EXPECT_EQ(only_ok->error, "");

    auto full =
        parse_sidecar_resp(R"({"ok":true,"image_b64":null,"width":3,"height":4,"extra":1,)"
                           R"("faces":[{"index":2,"bbox":[1,2,3.5,4],"det_score":0.5,"embedding":null}]})");
    ASSERT_TRUE(full.has_value()) << full.error();
    ASSERT_EQ(full->faces.size(), 1u);
    EXPECT_EQ(full->faces[0].index, 2u);
    EXPECT_EQ(full->faces[0].bbox[2], 3.5f);
    EXPECT_EQ(full->faces[0].embedding, std::nullopt);
    EXPECT_EQ(full->width, 3u);

    auto array = parse_sidecar_resp(R"([true,[[0,[0,0,1,1],0.9,[1,2]]],"QUJD",1,2,"e"])");
    ASSERT_TRUE(array.has_value()) << array.error();
    EXPECT_EQ(array->image_b64, "QUJD");
    EXPECT_EQ(array->faces.at(0).embedding, (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(array->error, "e");

    for (const char* bad : {R"({"faces":[]})", R"({"ok":true,"width":-1})", R"({"ok":true,"error":null})",
                            R"({"ok":true,"faces":null})", R"({"ok":null})", R"({"ok":"true"})",
                            R"({"ok":true,"faces":[{"index":0,"bbox":[0,0,1],"det_score":1}]})",
                            R"({"ok":true,"faces":[{"index":0,"bbox":[0,0,1,1]}]})",
                            R"({"ok":true,"faces":[{"index":-1,"bbox":[0,0,1,1],"det_score":1}]})",
                            R"({"ok":true,"width":1.5})", "", "[]", "{\"ok\":tru"}) {
        auto parsed = parse_sidecar_resp(bad);
        ASSERT_FALSE(parsed.has_value()) << bad;
        EXPECT_NE(parsed.error().find(" at line 1 column "), std::string::npos) << parsed.error();
    }
}

TEST(FaceImage, DataUrlOnlyForKnownPictureKinds) {
    const std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G'};
    EXPECT_EQ(ensure_image_format(png), "data:image/png;base64,iVBORw==");
    const std::vector<std::uint8_t> jpeg{0xFF, 0xD8, 0xFF};
    EXPECT_EQ(ensure_image_format(jpeg), "data:image/jpeg;base64,/9j/");
    const std::string webp("RIFF\0\0\0\0WEBP", 12);
    EXPECT_EQ(ensure_image_format(std::span(reinterpret_cast<const std::uint8_t*>(webp.data()), 12))
                  .value()
                  .substr(0, 22),
              "data:image/webp;base64");
    const std::vector<std::uint8_t> text{'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(ensure_image_format(text), std::unexpected(std::string("不是可识别的图片格式")));
}

}  // namespace
}  // namespace orvane::gateway
