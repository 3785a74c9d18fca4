#include "memory/transcript.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory_fixture.h"
#include "storage/store_messages.h"
#include "util/utf8.h"

namespace orvane::memory {
namespace {

using testing::kNow;
using testing::kPersona;

std::string repeat(std::string_view piece, std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        text += piece;
    }
    return text;
}

std::vector<std::string> contents(const std::vector<storage::StoredMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) {
        out.push_back(m.content);
    }
    return out;
}

class ChatWindowTest : public testing::MemoryStoreTest {
protected:
    void SetUp() override { meta("chat_read_p1", "1000000"); }
};

TEST_F(ChatWindowTest, KeepsTheNewestFortyOfTheDay) {
    for (int i = 0; i < 50; ++i) {
        message(i % 2 == 0 ? "user" : "assistant", "m" + std::to_string(i), kNow - 5000 + i);
    }
    auto window = recent_chat_messages(store_, kPersona, kNow);
    ASSERT_EQ(window.size(), 40U);
    EXPECT_EQ(window.front().content, "m10");
    EXPECT_EQ(window.back().content, "m49");
}

TEST_F(ChatWindowTest, StopsAtTheMessageThatCrossesEightThousandCharacters) {
    message("user", repeat("字", 3000), kNow - 40);
    message("user", repeat("字", 3000), kNow - 30);
    message("assistant", repeat("a", 3000),
            kNow - 20);  // running total 6000 → 9000 here: kept, older dropped
    message("user", repeat("字", 3000), kNow - 10);
    auto window = recent_chat_messages(store_, kPersona, kNow);
    ASSERT_EQ(window.size(), 3U);
    EXPECT_EQ(window[1].role, "assistant");

    // A single newest message longer than the limit stays whole, alone.
    message("user", repeat("长", 9000), kNow - 1);
    window = recent_chat_messages(store_, kPersona, kNow);
    ASSERT_EQ(window.size(), 1U);
    EXPECT_EQ(util::utf8_char_count(window[0].content), 9000U);
}

TEST_F(ChatWindowTest, OnlyReadChatOfTheLastDay) {
    meta("chat_read_p1", "0");
    message("user", "too old", kNow - 86401);
    message("assistant", "day edge", kNow - 86400);
    message("user", "note", kNow - 100, "note");
    message("user", "aloud", kNow - 90, "inperson");
    const std::int64_t read = message("user", "read", kNow - 80);
    message("user", "unread", kNow - 70);
    message("assistant", "mine", kNow - 60);
    meta("chat_read_p1", std::to_string(read));
    EXPECT_EQ(contents(recent_chat_messages(store_, kPersona, kNow)),
              (std::vector<std::string>{"day edge", "read", "mine"}));
}

// The reply round's window keeps every unread message: past the batch's
// budget the longest are cut to an equal share, and the read history before
// them fills what the batch leaves of the window's 8000 characters.
TEST_F(ChatWindowTest, TheReplyWindowKeepsTheWholeBatchAndTheReadHistoryGivesWay) {
    message("assistant", "older", kNow - 500);
    message("user", repeat("读", 6000), kNow - 400);
    message("assistant", repeat("回", 2000), kNow - 300);
    std::vector<storage::StoredMessage> batch;
    const auto unread = [&](std::string_view content, std::int64_t at) {
        batch.push_back(store_.messages().get_message(message("user", content, at)).value());
    };
    unread("昨天没回的", kNow - 90'000);
    unread("短", kNow - 200);

    // A short batch leaves room: the read message that passes 8000 stays.
    EXPECT_EQ(contents(reply_chat_window(store_, kPersona, kNow, batch)),
              (std::vector<std::string>{"昨天没回的", repeat("读", 6000), repeat("回", 2000), "短"}));

    // 30006 characters: the short two keep theirs, the long two share 19994.
    unread(repeat("长", 15'000), kNow - 100);
    unread(repeat("久", 15'000), kNow - 50);
    EXPECT_EQ(contents(reply_chat_window(store_, kPersona, kNow, batch)),
              (std::vector<std::string>{"昨天没回的", "短",
                                        repeat("长", 9997) + "…（这条后面还有 5003 字，太长没全看）",
                                        repeat("久", 9997) + "…（这条后面还有 5003 字，太长没全看）"}));
    EXPECT_EQ(contents(recent_chat_messages(store_, kPersona, kNow)),
              (std::vector<std::string>{repeat("久", 15'000)}));
}

storage::StoredMessage msg(std::string role, std::string kind, std::string content, std::string extra = "",
                           std::string image = "") {
    storage::StoredMessage m;
    m.role = std::move(role);
    m.kind = std::move(kind);
    m.content = std::move(content);
    m.extra = std::move(extra);
    m.image = std::move(image);
    m.channel = "wechat";
    return m;
}

TEST(RenderMessageLine, EveryKindWithItsExtra) {
    struct Case {
        storage::StoredMessage message;
        std::string line;
    };
    const std::vector<Case> cases = {
        {msg("user", "image", "  海边  "), "TA 发了一张照片：海边"},
        {msg("user", "image", " "), "TA 发了一张照片"},
        {msg("assistant", "text", "看", "", "a.jpg"), "你发了一张照片：看"},
        {msg("assistant", "image", ""), "你发了一张照片"},
        {msg("user", "voice", " 在吗 "), "TA 发来一条语音：在吗"},
        {msg("user", "voice", ""), "TA 发来一条语音"},
        {msg("assistant", "voice", "晚安"), "你发了条语音：晚安"},
        {msg("assistant", "voice", ""), "你发了条语音"},
        {msg("assistant", "recall", "x"), "TA 撤回了一条消息"},
        {msg("user", "note", " 早点睡 ", R"({"file_name":"便签.txt"})"),
         "TA 塞给你一张纸条（便签.txt）：早点睡"},
        {msg("assistant", "note", "好", R"({"file_name":""})"), "你收到一张纸条：好"},
        {msg("user", "sticker", "", R"({"desc":"猫猫点头"})"), "TA 发了张「猫猫点头」的表情"},
        {msg("assistant", "sticker", "", "not json"), "发了张「表情」的表情"},
        {msg("user", "redpacket", "", R"({"amount":"8.88","blessing":"生日快乐","opened":true})"),
         "TA 发了一个¥8.88红包，封面备注「生日快乐」（你已经领过了，不用再领）"},
        {msg("user", "redpacket", "", R"({"amount":5,"opened":"true"})"),
         "TA 发了一个红包，封面备注「恭喜发财」（你还没领——要领就现在调用 claim_redpacket "
         "工具，不领就挂着别动）"},
        {msg("assistant", "redpacket", "", R"({"amount":"1","opened":true})"),
         "你发了一个¥1红包，封面备注「恭喜发财」"},
        {msg("user", "notereply", " 收到 "), "你写了张回条：收到"},
        {msg("user", "pat", " 拍了拍你 "), " 拍了拍你 "},
        {msg("user", "text", " 原样 "), " 原样 "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render_message_line(c.message), c.line) << c.message.role << "/" << c.message.kind;
    }
}

TEST(ParseMessageExtra, OnlyNonEmptyStringMembers) {
    EXPECT_EQ(parse_message_extra(R"({"desc":"猫"})", "desc"), "猫");
    for (std::string_view extra :
         {"", "[]", "not json", R"({"desc":""})", R"({"desc":3})", R"({"other":"x"})", R"({"desc":null})"}) {
        EXPECT_EQ(parse_message_extra(extra, "desc"), std::nullopt) << extra;
    }
}

TEST_F(ChatWindowTest, TranscriptLeavesOutHerOwnRedPacketsAndStickers) {
    EXPECT_EQ(render_chat_transcript(store_, kPersona, kNow, 5, "H:\n"), "");
    EXPECT_EQ(recent_chat_block(store_, kPersona, kNow, true), "");

    message("user", "第一句", kNow - 600);
    message("assistant", "", kNow - 500, "wechat", "redpacket", R"({"amount":"5"})");
    message("assistant", "", kNow - 400, "wechat", "sticker", R"({"desc":"摸头"})");
    message("user", "", kNow - 300, "wechat", "sticker", R"({"desc":"比心"})");
    message("user", "配图的字", kNow - 200, "wechat", "text", "", "p.jpg");
    message("assistant", "嗯嗯", kNow - 100);

    EXPECT_EQ(render_chat_transcript(store_, kPersona, kNow, 5, "H:\n"),
              "H:\n3月5日 11:50 朋友：第一句\n3月5日 11:55 朋友：TA 发了张「比心」的表情\n"
              "3月5日 11:56 朋友：配图的字\n3月5日 11:58 你：嗯嗯");
    EXPECT_EQ(render_chat_transcript(store_, kPersona, kNow, 1, "H:\n"), "H:\n3月5日 11:58 你：嗯嗯");

    const std::string warm = recent_chat_block(store_, kPersona, kNow, true);
    const std::string cold = recent_chat_block(store_, kPersona, kNow, false);
    EXPECT_TRUE(warm.starts_with("\n\n你们一两个小时前刚聊过（话题还温着）："));
    EXPECT_TRUE(warm.ends_with(
        "没有真新料就别硬接。:\n3月5日 11:50 朋友：第一句\n3月5日 11:55 朋友：TA 发了张「比心」的表情\n"
        "3月5日 11:56 朋友：配图的字\n3月5日 11:58 你：嗯嗯"));
    EXPECT_TRUE(cold.starts_with(
        "\n\n你们最近的聊天（只是背景板：用来防重复、对事实；这不是一场还在进行的对话，禁止接着它聊）:\n"
        "3月5日 11:50"));
}

TEST(SpeakerLabel, MomentAuthorsAndMessageRoles) {
    character::Persona persona;
    persona.id = "p1";
    persona.name = "小鹿";
    EXPECT_EQ(speaker_label("moment", "user", persona), "TA");
    EXPECT_EQ(speaker_label("moment", "p1", persona), "你");
    EXPECT_EQ(speaker_label("moment", "dazi_anran", persona), "安然");
    EXPECT_EQ(speaker_label("moment", "stranger", persona), "stranger");
    EXPECT_EQ(speaker_label("chat", "assistant", persona), "你");
    EXPECT_EQ(speaker_label("chat", "user", persona), "TA");
}

TEST(TruncateNoteText, FourThousandCharactersStayWhole) {
    const std::string exact = repeat("纸", 4000);
    EXPECT_EQ(truncate_note_text(exact), exact);
    EXPECT_EQ(truncate_note_text(exact + "尾"), exact + "…（纸条后面还有 1 字，太长没全看）");
}

TEST_F(ChatWindowTest, PhotoFailedNoteWithinAnHour) {
    const std::string note = photo_failed_note(store_, kPersona);
    EXPECT_EQ(note, "");
    struct Case {
        std::string stored;
        bool shown;
    };
    const std::vector<Case> cases = {
        {std::to_string(kNow - 3600), true},
        {std::to_string(kNow - 3601), false},
        {"+" + std::to_string(kNow), true},
        {std::to_string(kNow + 99999), true},
        {"-5", false},
        {"12ab", false},
        {"+-5", false},
        {"-9223372036854775807", false},
    };
    for (const auto& c : cases) {
        meta("photo_failed_p1", c.stored);
        const std::string text = photo_failed_note(store_, kPersona);
        EXPECT_EQ(!text.empty(), c.shown) << c.stored;
        if (c.shown) {
            EXPECT_EQ(text,
                      "\n\n【照片】你之前答应拍给朋友的那张照片没拍好、没能发出去（系统生成失败了）。如果朋友"
                      "问起、或你"
                      "自己提到，照实说那张没拍好就行，别假装发过；想重拍就再调用 take_photo 拍一张。");
        }
    }
}

TEST(JoinLinesCapped, TwelveHundredCharacterBudget) {
    const std::string long_line = repeat("长", 1300);
    auto one = join_lines_capped(std::vector<std::string>{long_line, "next"});
    ASSERT_EQ(one.lines.size(), 1U);
    EXPECT_EQ(one.lines[0], repeat("长", 1200) + "…");
    EXPECT_TRUE(one.truncated);

    auto two = join_lines_capped(std::vector<std::string>{repeat("a", 700), repeat("b", 700)});
    EXPECT_EQ(two.lines, std::vector<std::string>{repeat("a", 700)});
    EXPECT_TRUE(two.truncated);

    auto all = join_lines_capped(std::vector<std::string>{repeat("a", 600), repeat("b", 600)});
    EXPECT_EQ(all.lines.size(), 2U);
    EXPECT_FALSE(all.truncated);
}

TEST(BudgetHelpers, SectionsOverflowAndTitledLists) {
    std::vector<SectionItems> sections = {{"甲", {repeat("a", 6), repeat("b", 10)}}, {"乙", {"cc"}}};
    std::int64_t budget = 16;
    std::vector<std::string> kept;
    std::vector<std::string> overflow;
    fit_section_lines(sections, budget, kept, overflow);
    // 6+4 fits, 10+4 does not, the later 2+4 still does.
    EXPECT_EQ(kept, (std::vector<std::string>{"（甲）aaaaaa", "（乙）cc"}));
    EXPECT_EQ(overflow, std::vector<std::string>{repeat("b", 10)});
    EXPECT_EQ(budget, 0);

    std::string text = "P";
    append_titled_section(budget, text, "标题", std::vector<std::string>{});
    EXPECT_EQ(text, "P");
    append_titled_section(budget, text, "标题", std::vector<std::string>{"一", "二三"});
    EXPECT_EQ(text, "P\n\n【标题】\n- 一\n- 二三");
    EXPECT_EQ(budget, -11);  // no check: it may go below zero
}

}  // namespace
}  // namespace orvane::memory
