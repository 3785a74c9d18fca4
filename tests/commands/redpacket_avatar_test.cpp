#include <gtest/gtest.h>

#include <filesystem>

#include "character/block_state.h"
#include "commands/command_fixture.h"
#include "commands/command_support.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "support/store_seed.h"
#include "util/clock.h"

namespace orvane::commands {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1'780'000'000;

class CardCommands : public ::testing::Test {
protected:
    util::ScopedNow now{kNow};
    test::CommandFixture f;
};

TEST(RedpacketAmount, ClampedRoundedToCentsWithoutTrailingZeros) {
    const struct {
        double amount;
        const char* text;
    } cases[] = {{-5, "0.01"},  {0, "0.01"},       {0.005, "0.01"}, {199.999, "200"},
                 {1000, "200"}, {3.14159, "3.14"}, {6.66, "6.66"},  {5, "5"},
                 {5.5, "5.5"},  {10, "10"},        {0.125, "0.13"}};
    for (const auto& c : cases) {
        EXPECT_EQ(redpacket_amount_text(c.amount), c.text) << c.amount;
    }
}

TEST_F(CardCommands, SendRedpacketStoresTheCardAndQueuesTheRead) {
    json answer = f.ok("send_redpacket", {{"blessing", "  "}, {"amount", 3.14159}});
    EXPECT_EQ(answer["title"], "红包");
    EXPECT_EQ(answer["blessing"], "恭喜发财，大吉大利");
    EXPECT_EQ(answer["amount"], "3.14");
    auto stored = f.store().messages().get_message(answer["id"].get<std::int64_t>());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->content, "红包");
    EXPECT_EQ(stored->kind, "redpacket");
    EXPECT_EQ(
        stored->extra,
        R"({"amount":"3.14","blessing":"恭喜发财，大吉大利","from":"user","opened":false,"title":"红包"})");
    EXPECT_EQ(test::pending_jobs(f.store()).size(), 1u);
    EXPECT_EQ(f.ok("send_redpacket")["amount"], "6.66");

    ASSERT_TRUE(f.store().meta().set_meta(character::block_meta_key(f.persona_id()),
                                          character::block_state_json({true, "哼", kNow})));
    test::clear_jobs(f.store());
    EXPECT_EQ(f.ok("send_redpacket", {{"amount", 8}}), (json{{"rejected", true}}));
    EXPECT_EQ(*f.store().messages().count_wechat_messages(f.persona_id()), 2);
    EXPECT_TRUE(test::pending_jobs(f.store()).empty());
}

TEST_F(CardCommands, OpenRedpacketOnlyOpensARedpacketWhoseCardReads) {
    json sent = f.ok("send_redpacket", {{"amount", 5}});
    const std::int64_t id = sent["id"].get<std::int64_t>();
    json opened = f.ok("open_redpacket", {{"id", id}});
    EXPECT_EQ(opened["opened"], true);
    EXPECT_EQ(opened["amount"], "5");
    EXPECT_EQ(f.ok("open_redpacket", {{"id", id}}), opened);
    EXPECT_EQ(f.store().messages().get_message(id)->extra, opened.dump());

    const std::int64_t text = test::add_message(f.store(), f.persona_id(), "user", "hi", kNow);
    const std::int64_t broken = test::add_message(f.store(), f.persona_id(), "assistant", "红包", kNow,
                                                  "redpacket", "wechat", "{oops");
    for (std::int64_t refused : {text, broken}) {
        EXPECT_EQ(f.fails("open_redpacket", {{"id", refused}}), "这条消息不是能打开的红包");
    }
    EXPECT_EQ(f.store().messages().get_message(broken)->extra, "{oops");
    EXPECT_EQ(f.store().messages().get_message(text)->extra, "");
    EXPECT_EQ(f.fails("open_redpacket", {{"id", 4242}}), "query returned no rows");
}

TEST_F(CardCommands, AvatarAndCoverTakeOnlyPicturesAndAnswerTheirAddresses) {
    std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0};
    EXPECT_TRUE(f.ok("get_user_avatar").is_null());
    json first = f.ok("save_user_avatar", {{"data", gif}});
    json second = f.ok("save_user_avatar", {{"data", gif}});
    EXPECT_NE(first["name"], second["name"]);
    EXPECT_TRUE(second["name"].get<std::string>().starts_with("av_"));
    EXPECT_EQ(f.store().meta().get_meta("user_avatar"), second["name"].get<std::string>());
    EXPECT_EQ(f.store().meta().get_meta("user_avatar_changed_at"), std::to_string(kNow));
    auto events = f.shell.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].name, "user-avatar-changed");
    EXPECT_EQ(events[1].payload, (nlohmann::ordered_json{{"name", second["name"]}}));
    EXPECT_EQ(f.ok("get_user_avatar"), "/images/" + second["name"].get<std::string>());

    EXPECT_EQ(f.fails("save_user_cover", {{"data", {1, 2, 3}}}), "只支持 PNG / JPG / WebP / GIF 格式的图片");
    EXPECT_EQ(f.fails("save_user_avatar", {{"data", json::array()}}), "图片数据为空");
    EXPECT_TRUE(f.ok("get_user_cover").is_null());
    json cover = f.ok("save_user_cover", {{"data", gif}});
    EXPECT_TRUE(cover["name"].get<std::string>().starts_with("cv_"));
    EXPECT_FALSE(f.ok("get_user_cover").is_null());

    // A name whose file is gone, or one that tries to leave the folder, reads as none.
    fs::remove(f.temp.home().data_dir() / "images" / cover["name"].get<std::string>());
    EXPECT_TRUE(f.ok("get_user_cover").is_null());
    ASSERT_TRUE(f.store().meta().set_meta("avatar_ p", "../memory.db"));
    EXPECT_TRUE(f.ok("get_persona_avatar", {{"personaId", " p"}}).is_null());
    EXPECT_TRUE(f.ok("get_persona_avatar", {{"personaId", "p"}}).is_null());
}

}  // namespace
}  // namespace orvane::commands
