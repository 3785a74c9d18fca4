#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "character/block_state.h"
#include "commands/command_fixture.h"
#include "commands/command_support.h"
#include "storage/store_assets.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "support/store_seed.h"
#include "tools/media_tools.h"
#include "util/clock.h"

namespace orvane::commands {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1'780'000'000;

std::vector<std::uint8_t> png_bytes(std::size_t size) {
    std::vector<std::uint8_t> bytes(size, 0);
    const std::uint8_t header[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::copy(std::begin(header), std::end(header), bytes.begin());
    return bytes;
}

class MediaCommands : public ::testing::Test {
protected:
    void block() {
        ASSERT_TRUE(f.store().meta().set_meta(character::block_meta_key(f.persona_id()),
                                              character::block_state_json({true, "哼", kNow})));
    }
    std::size_t image_files() {
        fs::path dir = f.temp.home().data_dir() / "images";
        if (!fs::exists(dir)) {
            return 0;
        }
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }
    std::int64_t user_message(std::int64_t created_at, std::string_view kind = "text",
                              std::string_view role = "user") {
        return test::add_message(f.store(), f.persona_id(), role, "hello", created_at, kind);
    }

    util::ScopedNow now{kNow};
    test::CommandFixture f;
};

TEST(PictureCheck, EmptyThenFormatThenSizeAtTenMebibytes) {
    std::vector<std::uint8_t> text(12 * 1024 * 1024, 'a');
    std::vector<std::uint8_t> big_jpeg(12 * 1024 * 1024, 0);
    big_jpeg[0] = 0xFF;
    big_jpeg[1] = 0xD8;
    big_jpeg[2] = 0xFF;
    EXPECT_EQ(picture_refusal({}), "图片数据为空");
    EXPECT_EQ(picture_refusal(text), "只支持 PNG / JPG / WebP / GIF 格式的图片");
    EXPECT_EQ(picture_refusal(big_jpeg), "图片太大了（上限 10MB）");
    EXPECT_EQ(picture_refusal(png_bytes(kPictureMaxBytes)), std::nullopt);
    EXPECT_EQ(picture_refusal(png_bytes(kPictureMaxBytes + 1)), "图片太大了（上限 10MB）");
}

TEST_F(MediaCommands, SendImageStoresThePictureWithItsQuoteAndQueuesTheRead) {
    json answer = f.ok("send_image",
                       {{"data", png_bytes(64)}, {"caption", "  看  "}, {"quote", {{"content", " 那张 "}}}});
    auto stored = f.store().messages().get_message(answer["id"].get<std::int64_t>());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->kind, "image");
    EXPECT_EQ(stored->content, "看");
    EXPECT_EQ(stored->extra, R"({"quote":{"content":"那张"}})");
    EXPECT_TRUE(stored->image.starts_with("u_")) << stored->image;
    EXPECT_EQ(image_files(), 1u);
    EXPECT_EQ(test::pending_jobs(f.store()).size(), 1u);
    EXPECT_TRUE(f.store().assets().get_asset("asset_msg_" + std::to_string(stored->id)).value().has_value());

    // Quotes that are not a text, and a blank caption, leave both empty.
    for (json quote : {json{{"content", "   "}}, json{{"content", 5}}}) {
        json plain = f.ok("send_image", {{"data", png_bytes(64)}, {"caption", "   "}, {"quote", quote}});
        auto message = f.store().messages().get_message(plain["id"].get<std::int64_t>());
        ASSERT_TRUE(message);
        EXPECT_EQ(message->extra, "");
        EXPECT_EQ(message->content, "");
    }
    // A quote past a chat message's limit is refused as there, the picture not kept.
    EXPECT_EQ(f.fails("send_image",
                      {{"data", png_bytes(64)}, {"quote", {{"content", test::repeat_text("字", 10'001)}}}}),
              "消息太长了（10000 字以内），拆短一点再发");
    EXPECT_EQ(image_files(), 3u);
    EXPECT_EQ(f.fails("send_image", {{"data", json::array()}}), "图片数据为空");
    EXPECT_EQ(f.fails("send_image", {{"data", {1, 2, 3}}}), "只支持 PNG / JPG / WebP / GIF 格式的图片");
}

// The page sends a picture as an array of numbers: the largest one allowed
// makes it through the dispatcher and is stored whole.
TEST_F(MediaCommands, SendImageTakesAPictureOfExactlyTenMebibytes) {
    json answer = f.ok("send_image", {{"data", png_bytes(kPictureMaxBytes)}});
    ASSERT_TRUE(answer.contains("id")) << answer.dump();
    auto stored = f.store().messages().get_message(answer["id"].get<std::int64_t>());
    ASSERT_TRUE(stored);
    EXPECT_EQ(fs::file_size(f.temp.home().data_dir() / "images" / stored->image), kPictureMaxBytes);
}

TEST_F(MediaCommands, WhileBlockedNothingIsSavedStoredOrScheduled) {
    block();
    EXPECT_EQ(f.ok("send_image", {{"data", png_bytes(64)}}), (json{{"rejected", true}}));
    const std::string sticker = tools::sticker_catalog().front().id;
    EXPECT_EQ(f.ok("send_sticker", {{"stickerId", sticker}}), (json{{"rejected", true}}));
    // An unknown sticker is refused before the block is read.
    EXPECT_EQ(f.fails("send_sticker", {{"stickerId", "no_such"}}), "没有这个表情：no_such");
    EXPECT_EQ(image_files(), 0u);
    EXPECT_EQ(*f.store().messages().count_wechat_messages(f.persona_id()), 0);
    EXPECT_TRUE(test::pending_jobs(f.store()).empty());
}

TEST_F(MediaCommands, SendStickerStoresItsDescriptionAndFields) {
    const tools::StickerMeta sticker = tools::sticker_catalog().front();
    json answer = f.ok("send_sticker", {{"stickerId", sticker.id}});
    const json fields = {
        {"desc", sticker.desc}, {"file", sticker.file}, {"id", sticker.id}, {"mood", sticker.mood}};
    EXPECT_EQ(answer["sticker"], fields);
    auto stored = f.store().messages().get_message(answer["id"].get<std::int64_t>());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->content, sticker.desc);
    EXPECT_EQ(stored->kind, "sticker");
    EXPECT_EQ(stored->extra, fields.dump());
    EXPECT_EQ(test::pending_jobs(f.store()).size(), 1u);
}

TEST_F(MediaCommands, RecallWorksForTwoMinutesOnTheUsersOwnMessages) {
    const std::int64_t fresh = user_message(kNow - 120);
    const std::int64_t stale = user_message(kNow - 121);
    const std::int64_t hers = user_message(kNow, "text", "assistant");

    EXPECT_EQ(f.fails("recall_message", {{"id", stale}}), "超过 2 分钟，撤不回来了");
    EXPECT_EQ(f.fails("recall_message", {{"id", hers}}), "只能撤回自己发的消息");
    EXPECT_EQ(f.ok("recall_message", {{"id", fresh}}), (json{{"id", fresh}}));
    // Without a persona id nothing is scheduled.
    EXPECT_TRUE(test::pending_jobs(f.store()).empty());
    EXPECT_EQ(f.fails("recall_message", {{"id", fresh}}), "query returned no rows");

    auto page = f.store().messages().chat_history_page(f.persona_id(), std::nullopt, 10);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 3u);
    const storage::StoredMessage& record = page->back();
    EXPECT_EQ(record.kind, "recall");
    EXPECT_EQ(record.content, "你撤回了一条消息");
    EXPECT_EQ(f.fails("recall_message", {{"id", record.id}}), "这条已经是撤回记录");

    const std::int64_t again = user_message(kNow);
    f.ok("recall_message", {{"id", again}, {"personaId", f.persona_id()}});
    EXPECT_EQ(test::pending_jobs(f.store()).size(), 1u);
}

TEST_F(MediaCommands, DeletingAVoiceMessageRemovesItsClipAndAPictureStays) {
    const std::int64_t voice = user_message(kNow, "voice", "assistant");
    fs::path voice_dir = f.temp.home().data_dir() / "voice";
    fs::create_directories(voice_dir);
    std::ofstream(voice_dir / (std::to_string(voice) + ".wav")) << "RIFF";
    json picture = f.ok("send_image", {{"data", png_bytes(64)}});

    EXPECT_TRUE(f.ok("delete_message", {{"id", voice}}).is_null());
    EXPECT_FALSE(fs::exists(voice_dir / (std::to_string(voice) + ".wav")));
    EXPECT_TRUE(f.ok("delete_message", {{"id", picture["id"]}}).is_null());
    EXPECT_EQ(image_files(), 1u);
    EXPECT_EQ(f.fails("delete_message", {{"id", voice}}), "query returned no rows");
}

}  // namespace
}  // namespace orvane::commands
