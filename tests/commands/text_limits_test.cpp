// The user's texts at the command bridge: what is stored is the trimmed text
// that the limit counted; past its limit a text is refused whole, and a text
// of white space only is refused with its command's words. Nothing of a
// refused text is stored, and nothing past a limit reaches the gateway.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <fmt/format.h>

#include "commands/command_fixture.h"
#include "platform/headless/recording_event_sink.h"
#include "reply/chat_round.h"
#include "storage/sql.h"
#include "storage/store_messages.h"
#include "storage/store_moments.h"
#include "support/store_seed.h"
#include "util/clock.h"

namespace orvane::commands {
namespace {

using nlohmann::json;
using test::repeat_text;

constexpr std::int64_t kNow = 1'780'000'000;
constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::string_view kIdeographicSpace = "\u3000";
// Zero-width space, byte-order mark, word joiner.
constexpr std::string_view kZeroWidths = "\u200b\ufeff\u2060";

class TextLimits : public ::testing::Test {
protected:
    std::int64_t rows(std::string_view table) {
        auto count = f.store().with_connection([&](storage::sql::Connection& c) {
            return storage::sql::query_int64(c, fmt::format("SELECT COUNT(*) FROM {}", table));
        });
        EXPECT_TRUE(count);
        return count ? *count : -1;
    }

    // The content of the table's newest row.
    std::string newest_content(std::string_view table) {
        auto content = f.store().with_connection([&](storage::sql::Connection& c) {
            return storage::sql::query_optional(
                c, fmt::format("SELECT content FROM {} ORDER BY id DESC LIMIT 1", table),
                [](const storage::sql::Statement& row) { return row.get_text(0); });
        });
        EXPECT_TRUE(content && *content);
        return content && *content ? **content : std::string("(none)");
    }

    util::ScopedNow now{kNow};
    test::CommandFixture f;
};

TEST_F(TextLimits, EachTextIsStoredTrimmedAndRefusedPastItsLimitOrWhenBlank) {
    auto her = f.store().moments().add_moment(f.persona_id(), "activity", "她的动态", "", "", "public", "");
    ASSERT_TRUE(her);
    const struct {
        const char* command;
        const char* field;
        std::size_t limit;
        const char* refusal;
        const char* blank_refusal;
        const char* table;
        json base;
    } cases[] = {
        {"chat", "message", 10'000, "消息太长了（10000 字以内），拆短一点再发", "消息不能为空", "messages",
         json::object()},
        {"send_note",
         "content",
         6000,
         "纸条太长了（6000 字以内），拆短一点再塞",
         "纸条是空的",
         "messages",
         {{"fileName", "a.txt"}}},
        {"post_user_moment", "content", 2000, "动态太长了（2000 字以内），删短一点再发", "内容不能为空",
         "moments", json::object()},
        {"comment_on_moment",
         "text",
         1000,
         "评论太长了（1000 字以内），删短一点再发",
         "评论不能为空",
         "moment_comments",
         {{"id", *her}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const std::int64_t before = rows(c.table);
        json args = c.base;
        args[c.field] = repeat_text("字", c.limit + 1);
        EXPECT_EQ(f.fails(c.command, args), c.refusal);
        args[c.field] = std::string(30 * kMiB, 'a');
        EXPECT_EQ(f.fails(c.command, args), c.refusal);
        for (const std::string& blank : {" \t\n" + repeat_text(kIdeographicSpace, 100) + "\r\n",
                                         std::string(kZeroWidths) + " \u200d\ufe0f"}) {
            args[c.field] = blank;
            EXPECT_EQ(f.fails(c.command, args), c.blank_refusal);
        }
        EXPECT_EQ(rows(c.table), before);
        // The limit itself is taken; blanks around the text do not count and are not kept.
        const std::string at_limit = repeat_text("字", c.limit);
        args[c.field] = "\n " + std::string(kIdeographicSpace) + std::string(kZeroWidths) + at_limit + "  " +
                        std::string(kZeroWidths);
        f.ok(c.command, args);
        EXPECT_GT(rows(c.table), before);
        EXPECT_EQ(newest_content(c.table), at_limit);
    }
    // A quote travels with the message and is bounded the same way.
    const std::int64_t messages = rows("messages");
    EXPECT_EQ(f.fails("chat", {{"message", "你看这个"},
                               {"quote", {{"content", repeat_text("字", 10'001)}, {"role", "user"}}}}),
              "消息太长了（10000 字以内），拆短一点再发");
    EXPECT_EQ(rows("messages"), messages);
}

// Padding past the limit around a short text: on the old code the whole
// padded message was stored and every later chat request carried it.
TEST_F(TextLimits, APaddedChatMessageIsStoredAndSentOnAsCounted) {
    const std::string at_limit = repeat_text("字", 10'000);
    const struct {
        const char* name;
        std::string message;
        std::optional<json> quote;
        std::optional<std::string> stored;  // none: refused
        std::string extra;
    } cases[] = {
        {"ASCII spaces", "PADDED" + std::string(30 * kMiB, ' '), std::nullopt, "PADDED", ""},
        {"ideographic spaces",
         repeat_text(kIdeographicSpace, 2 * kMiB) + "IDEOGRAPHIC" + repeat_text(kIdeographicSpace, 3 * kMiB),
         std::nullopt, "IDEOGRAPHIC", ""},
        {"white space only", " \t\n" + repeat_text(kIdeographicSpace, kMiB) + std::string(kMiB, ' '),
         std::nullopt, std::nullopt, ""},
        {"exactly the limit, padded",
         std::string(kMiB, ' ') + at_limit + repeat_text(kIdeographicSpace, kMiB), std::nullopt, at_limit,
         ""},
        {"zero-width only", repeat_text(kZeroWidths, 1000), std::nullopt, std::nullopt, ""},
        {"zero-width padded", "\u200bA5\u200b", std::nullopt, "A5", ""},
        {"an emoji keeps its joiners and selector", "\ufeff👩‍💻 ❤️\u2060", std::nullopt,
         "👩‍💻 ❤️", ""},
        {"a padded quote", "你看这个",
         json{{"content", "引用" + repeat_text(kIdeographicSpace, kMiB) + std::string(kMiB, ' ') +
                              std::string(kZeroWidths)}},
         "你看这个", R"({"quote":{"content":"引用"}})"},
        {"a quote of zero widths", "你看这个", json{{"content", std::string(kZeroWidths)}}, "你看这个", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json args{{"message", c.message}};
        if (c.quote) {
            args["quote"] = *c.quote;
        }
        if (!c.stored) {
            const std::int64_t before = rows("messages");
            EXPECT_EQ(f.fails("chat", args), "消息不能为空");
            EXPECT_EQ(rows("messages"), before);
            continue;
        }
        const json answer = f.ok("chat", args);
        ASSERT_TRUE(answer.contains("user_id")) << answer.dump();
        auto message = f.store().messages().get_message(answer["user_id"].get<std::int64_t>());
        ASSERT_TRUE(message);
        EXPECT_EQ(message->content, *c.stored);
        EXPECT_EQ(message->extra, c.extra);
    }

    // Her next read sends the batch on: only what was stored travels.
    f.gateway().on("/v1/chat", test::FakeReply::json({{"content", "收到啦"}}));
    platform::RecordingEventSink pages;
    reply::ReadingLock reading_lock;
    reply::ChatRoundServices services{
        .app = tools::ToolApp{f.gateway_context(), pages, *f.companions, f.temp.home().data_dir()},
        .store = f.temp.shared(),
        .active_persona = [] { return character::default_persona(); },
        .reading_lock = reading_lock,
        .sleep = [](std::chrono::milliseconds) {},
        .registry = nullptr,
        .queries = nullptr};
    reply::run_chat_reply(services, f.persona_id());
    const auto requests = f.gateway().requests_to("/v1/chat");
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) {
        // Every padding above is a mebibyte or more: none of it travels.
        EXPECT_LT(request.body.size(), kMiB);
        const std::string body = request.json.dump();
        EXPECT_NE(body.find("PADDED"), std::string::npos);
        EXPECT_NE(body.find("IDEOGRAPHIC"), std::string::npos);
        EXPECT_NE(body.find(at_limit), std::string::npos);
        EXPECT_EQ(body.find("\u200b"), std::string::npos);
    }
}

}  // namespace
}  // namespace orvane::commands
