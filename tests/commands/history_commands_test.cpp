#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/command_fixture.h"
#include "storage/store_chat_commands.h"
#include "storage/store_messages.h"
#include "support/store_seed.h"
#include "util/clock.h"

namespace orvane::commands {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1'780'000'000;

class HistoryCommands : public ::testing::Test {
protected:
    std::vector<std::int64_t> chat(int count) {
        std::vector<std::int64_t> ids;
        for (int i = 0; i < count; ++i) {
            ids.push_back(test::add_message(f.store(), f.persona_id(), i % 2 ? "assistant" : "user",
                                            "m" + std::to_string(i), kNow - count + i));
        }
        return ids;
    }
    std::vector<std::int64_t> ids_of(const json& page) {
        std::vector<std::int64_t> ids;
        for (const auto& item : page["items"]) {
            ids.push_back(item["id"].get<std::int64_t>());
        }
        return ids;
    }

    util::ScopedNow now{kNow};
    test::CommandFixture f;
};

TEST_F(HistoryCommands, PagesHoldTheNewestOldestFirstAndHasMoreComparesWithTheWhole) {
    auto ids = chat(20);
    json page = f.ok("get_history");
    EXPECT_EQ(ids_of(page), ids);
    EXPECT_EQ(page["has_more"], false);
    EXPECT_EQ(page["total"], 20);
    const json& first = page["items"][0];
    EXPECT_EQ(first, (json{{"id", ids[0]},
                           {"role", "user"},
                           {"content", "m0"},
                           {"has_image", false},
                           {"ts", kNow - 20},
                           {"kind", "text"},
                           {"extra", ""}}));

    ids.push_back(chat(1).front());
    page = f.ok("get_history");
    EXPECT_EQ(ids_of(page), std::vector<std::int64_t>(ids.begin() + 1, ids.end()));
    EXPECT_EQ(page["has_more"], true);
    EXPECT_EQ(page["total"], 21);

    // Notes and words said aloud are not part of the chat.
    test::add_message(f.store(), f.persona_id(), "assistant", "纸条", kNow, "text", "note");
    test::add_message(f.store(), f.persona_id(), "assistant", "嗨", kNow, "text", "inperson");
    EXPECT_EQ(f.ok("get_history")["total"], 21);

    page = f.ok("get_history", {{"beforeId", ids[5]}, {"limit", 3}});
    EXPECT_EQ(ids_of(page), (std::vector<std::int64_t>{ids[2], ids[3], ids[4]}));
    EXPECT_EQ(page["has_more"], true);
    page = f.ok("get_history", {{"beforeId", ids[0]}});
    EXPECT_TRUE(page["items"].empty());
    EXPECT_EQ(page["has_more"], false);
}

TEST_F(HistoryCommands, LimitIsClampedToOneHundredAndAtLeastOne) {
    chat(120);
    const struct {
        json limit;
        std::size_t items;
    } cases[] = {{0, 1}, {-7, 1}, {500, 100}, {100, 100}, {nullptr, 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit.dump());
        EXPECT_EQ(f.ok("get_history", {{"limit", c.limit}})["items"].size(), c.items);
    }
}

TEST_F(HistoryCommands, PictureAndClipOnlyForMessagesThatHaveThem) {
    const std::int64_t text = test::add_message(f.store(), f.persona_id(), "user", "hi", kNow);
    EXPECT_TRUE(f.ok("message_image", {{"id", text}}).is_null());
    EXPECT_TRUE(f.ok("message_image", {{"id", 9999}}).is_null());

    // A picture is an address of the pages' scheme, its bare name escaped;
    // one whose file is gone has none.
    fs::path images_dir = f.temp.home().data_dir() / "images";
    fs::create_directories(images_dir);
    std::ofstream(images_dir / "u_1 #2.png") << "\x89PNG";
    const auto picture = [&](std::string_view name) {
        return test::add_message(f.store(), f.persona_id(), "user", "", kNow, "image", "wechat", "", name);
    };
    EXPECT_EQ(f.ok("message_image", {{"id", picture("u_1 #2.png")}}), "/images/u_1%20%232.png");
    EXPECT_EQ(f.ok("message_image", {{"id", picture("../images/u_1 #2.png")}}), "/images/u_1%20%232.png");
    EXPECT_TRUE(f.ok("message_image", {{"id", picture("u_gone.png")}}).is_null());

    fs::path voice_dir = f.temp.home().data_dir() / "voice";
    fs::create_directories(voice_dir);
    const std::int64_t voice = test::add_message(f.store(), f.persona_id(), "assistant", "", kNow, "voice");
    std::ofstream(voice_dir / (std::to_string(voice) + ".wav")) << "RIFF";
    // A clip left behind under the id of a message that is no voice message.
    std::ofstream(voice_dir / (std::to_string(text) + ".wav")) << "old";
    EXPECT_EQ(f.ok("message_audio", {{"id", voice}}), "data:audio/wav;base64,UklGRg==");
    EXPECT_TRUE(f.ok("message_audio", {{"id", text}}).is_null());
    EXPECT_TRUE(f.ok("message_audio", {{"id", 9999}}).is_null());
}

TEST_F(HistoryCommands, ResetEndsTheOpenSessionKeepsTheMessagesAndOpensANewOne) {
    chat(3);
    auto before = f.store().messages().open_session_id(f.persona_id());
    ASSERT_TRUE(before && *before);
    EXPECT_TRUE(f.ok("reset_chat").is_null());
    auto after = f.store().messages().open_session_id(f.persona_id());
    ASSERT_TRUE(after && *after);
    EXPECT_NE(**after, **before);
    EXPECT_EQ(f.ok("get_history")["total"], 3);
    EXPECT_EQ(*f.store().chat_commands().unsummarized_ended_sessions(), std::vector<std::int64_t>{**before});
    EXPECT_EQ(f.summarized, std::vector<std::vector<std::int64_t>>{{**before}});
    // The second reset ends an empty session, which needs no summary.
    f.ok("reset_chat");
    EXPECT_EQ(*f.store().chat_commands().unsummarized_ended_sessions(), std::vector<std::int64_t>{**before});

    json sessions = f.ok("list_sessions");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["persona_id"], f.persona_id());
    EXPECT_EQ(sessions[0]["content"], "m2");
}

}  // namespace
}  // namespace orvane::commands
