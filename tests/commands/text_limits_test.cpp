// The user's texts at the command bridge: past its limit a chat message, a
// post or a comment is refused whole and nothing of it is stored.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "commands/command_fixture.h"
#include "storage/sql.h"
#include "storage/store_moments.h"
#include "support/store_seed.h"
#include "util/clock.h"

namespace orvane::commands {
namespace {

using nlohmann::json;

constexpr std::int64_t kNow = 1'780'000'000;

class TextLimits : public ::testing::Test {
protected:
    std::int64_t rows(std::string_view table) {
        auto count = f.store().with_connection([&](storage::sql::Connection& c) {
            return storage::sql::query_int64(c, fmt::format("SELECT COUNT(*) FROM {}", table));
        });
        EXPECT_TRUE(count);
        return count ? *count : -1;
    }

    util::ScopedNow now{kNow};
    test::CommandFixture f;
};

TEST_F(TextLimits, TextsPastTheirLimitAreRefusedWithNothingStored) {
    auto her = f.store().moments().add_moment(f.persona_id(), "activity", "她的动态", "", "", "public", "");
    ASSERT_TRUE(her);
    const struct {
        const char* command;
        const char* field;
        std::size_t limit;
        const char* refusal;
        const char* table;
        json base;
    } cases[] = {
        {"chat", "message", 10'000, "消息太长了（10000 字以内），拆短一点再发", "messages", json::object()},
        {"post_user_moment", "content", 2000, "动态太长了（2000 字以内），删短一点再发", "moments",
         json::object()},
        {"comment_on_moment",
         "text",
         1000,
         "评论太长了（1000 字以内），删短一点再发",
         "moment_comments",
         {{"id", *her}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const std::int64_t before = rows(c.table);
        json args = c.base;
        args[c.field] = test::repeat_text("字", c.limit + 1);
        EXPECT_EQ(f.fails(c.command, args), c.refusal);
        args[c.field] = std::string(30 * 1024 * 1024, 'a');
        EXPECT_EQ(f.fails(c.command, args), c.refusal);
        EXPECT_EQ(rows(c.table), before);
        // The limit itself is taken; blanks around the text do not count.
        args[c.field] = "\n " + test::repeat_text("字", c.limit) + "  ";
        f.ok(c.command, args);
        EXPECT_GT(rows(c.table), before);
    }
    // A quote travels with the message and is bounded the same way.
    const std::int64_t messages = rows("messages");
    EXPECT_EQ(f.fails("chat", {{"message", "你看这个"},
                               {"quote", {{"content", test::repeat_text("字", 10'001)}, {"role", "user"}}}}),
              "消息太长了（10000 字以内），拆短一点再发");
    EXPECT_EQ(rows("messages"), messages);
}

}  // namespace
}  // namespace orvane::commands
