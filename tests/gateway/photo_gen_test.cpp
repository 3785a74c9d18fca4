#include "gateway/photo_gen.h"

#include <gtest/gtest.h>

#include <fstream>

#include "storage/image_files.h"
#include "storage/store_assets.h"
#include "storage/store_meta.h"
#include "support/captured_log.h"
#include "support/tool_harness.h"
#include "util/base64.h"

namespace orvane::gateway {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPicture = "\x89PNG generated";

class PhotoGenTest : public ::testing::Test {
protected:
    PhotoGenTest() {
        h.fake.on("/v1/imgen", test::FakeReply::json({{"image_b64", util::base64_encode(kPicture)}}));
    }

    void write(const fs::path& path, std::string_view text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    void write_portrait() { write(resources / "docs/images/personas" / (h.persona.id + ".png"), "portrait"); }

    // The last request's reference pictures, decoded (they are not pictures,
    // so they travel unchanged).
    std::vector<std::string> sent_references() {
        auto sent = h.fake.requests_to("/v1/imgen");
        EXPECT_FALSE(sent.empty());
        std::vector<std::string> out;
        for (const auto& b64 : sent.back().json.value("ref_images_b64", nlohmann::json::array())) {
            auto bytes = *util::base64_decode(b64.get<std::string>());
            out.emplace_back(bytes.begin(), bytes.end());
        }
        return out;
    }
    nlohmann::json last_body() { return h.fake.requests_to("/v1/imgen").back().json; }

    test::ToolHarness h;
    fs::path resources = h.resources();
    fs::path data_dir = h.temp.home().data_dir();
};

TEST_F(PhotoGenTest, APersonaPhotoPutsThePortraitFirstAndOnlyAListedCornerSecond) {
    write(resources / "docs/images/home_refs/kitchen.png", "kitchen");
    write(resources / "docs/images/home_refs/Kitchen.png", "capital");
    write(resources / "docs/images/home_refs/garden.png", "garden");
    write(resources / "docs/images/personas/x.png", "escape");
    struct Case {
        bool want_ref;
        bool portrait;
        std::optional<std::string_view> home;
        std::vector<std::string> references;
    };
    const std::vector<Case> cases = {
        {false, true, "kitchen", {}},
        {true, false, "kitchen", {}},
        {true, true, std::nullopt, {"portrait"}},
        {true, true, " kitchen ", {"portrait", "kitchen"}},
        {true, true, "Kitchen", {"portrait"}},
        {true, true, "garden", {"portrait"}},
        {true, true, "../personas/x", {"portrait"}},
        {true, true, "  ", {"portrait"}},
    };
    for (const Case& c : cases) {
        fs::remove_all(resources / "docs/images/personas" / (h.persona.id + ".png"));
        if (c.portrait) {
            write_portrait();
        }
        auto photo = generate_persona_photo(h.gateway, resources, h.persona.id, "在窗边", c.want_ref, c.home);
        const std::string label = c.home ? std::string(*c.home) : "none";
        ASSERT_TRUE(photo) << label;
        EXPECT_EQ(std::string(photo->begin(), photo->end()), kPicture);
        EXPECT_EQ(sent_references(), c.references) << label;
        EXPECT_EQ(last_body()["use_ref"], c.want_ref) << label;
        EXPECT_EQ(last_body()["prompt_params"]["ratio"], "3:4");
        EXPECT_EQ(last_body()["prompt_params"]["size"], "1K");
    }
}

TEST_F(PhotoGenTest, AReferenceAskedForButMissingIsLoggedAndAFailureGivesNone) {
    test::CapturedLog log(spdlog::level::warn);
    ASSERT_TRUE(generate_photo(h.gateway, "p", std::nullopt, true));
    EXPECT_EQ(sent_references(), std::vector<std::string>{});
    EXPECT_EQ(last_body()["use_ref"], true);
    EXPECT_EQ(log.lines_with("[imgen] 请求参考图但未拿到参考字节，退回纯文生图").size(), 1u);

    // Without the flag a given picture is not sent.
    const std::vector<std::uint8_t> ref = {'r'};
    ASSERT_TRUE(generate_photo(h.gateway, "p", ref, false));
    EXPECT_EQ(sent_references(), std::vector<std::string>{});

    h.fake.on("/v1/imgen", test::FakeReply::json({{"error", "坏了"}}, 500));
    EXPECT_EQ(generate_photo(h.gateway, "p", ref, true), std::nullopt);
    EXPECT_EQ(log.lines_with("[imgen] 生成失败→纯文字动态: 坏了").size(), 1u) << log.text();
}

TEST_F(PhotoGenTest, AnAvatarStartsFromTheCurrentOneElseThePortrait) {
    write_portrait();
    storage::Store& store = h.store();
    const std::string key = avatar_meta_key(h.persona.id);

    auto first = generate_persona_avatar(h.gateway, data_dir, resources, store, h.persona.id, "  扎起头发 ");
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->starts_with("pa_"));
    EXPECT_EQ(sent_references(), std::vector<std::string>{"portrait"});
    EXPECT_EQ(last_body()["prompt_params"]["prompt"], std::string(kAvatarPromptLead) + "扎起头发");
    EXPECT_EQ(last_body()["prompt_params"]["ratio"], "1:1");
    EXPECT_EQ(last_body()["use_ref"], true);
    EXPECT_EQ(store.meta().get_meta(key), *first);
    auto asset = *store.assets().get_asset("asset_avatar_0");
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->file_name, *first);
    EXPECT_EQ(asset->caption, "当前头像");

    // The current avatar is the next reference.
    auto second = generate_persona_avatar(h.gateway, data_dir, resources, store, h.persona.id, "短发");
    ASSERT_TRUE(second);
    EXPECT_EQ(sent_references(), std::vector<std::string>{std::string(kPicture)});

    // A stored value without a usable file name falls back to the portrait.
    ASSERT_TRUE(store.meta().set_meta(key, "images/"));
    ASSERT_TRUE(generate_persona_avatar(h.gateway, data_dir, resources, store, h.persona.id, "x"));
    EXPECT_EQ(sent_references(), std::vector<std::string>{"portrait"});
}

TEST_F(PhotoGenTest, AFailedAvatarKeepsTheCurrentOne) {
    storage::Store& store = h.store();
    const std::string key = avatar_meta_key(h.persona.id);
    ASSERT_TRUE(store.meta().set_meta(key, "pa_old.png"));
    h.fake.on("/v1/imgen", test::FakeReply::json({{"error", "额度没了"}}, 500));

    auto failed = generate_persona_avatar(h.gateway, data_dir, resources, store, h.persona.id, "x");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "额度没了");
    EXPECT_EQ(store.meta().get_meta(key), "pa_old.png");
    // No portrait and no file: no reference at all.
    EXPECT_EQ(sent_references(), std::vector<std::string>{});

    h.fake.on("/v1/imgen", test::FakeReply::json({{"image_b64", util::base64_encode(kPicture)}}));
    std::ofstream(data_dir / "images") << "a file where the folder belongs";
    failed = generate_persona_avatar(h.gateway, data_dir, resources, store, h.persona.id, "x");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "头像保存失败");
    EXPECT_EQ(store.meta().get_meta(key), "pa_old.png");
}

}  // namespace
}  // namespace orvane::gateway
