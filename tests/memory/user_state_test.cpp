#include "memory/user_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory_fixture.h"
#include "storage/store_moments.h"

namespace orvane::memory {
namespace {

using testing::kNow;
using testing::kPersona;

class UserStateTest : public testing::MemoryStoreTest {};

TEST_F(UserStateTest, SnapshotShownForFourteenDays) {
    EXPECT_EQ(user_recent_block(store_, kPersona, kNow), "");
    struct Case {
        std::string stored;
        std::string block;
    };
    const std::string edge = std::to_string(kNow - 1209600);
    const std::vector<Case> cases = {
        {R"({"items":["在准备考研"," 最近失眠 "],"updated_at":)" + edge + R"(,"extra":1})",
         "【TA 近期似乎】\n· 在准备考研\n·  最近失眠"},
        {R"({"items":["x"],"updated_at":)" + std::to_string(kNow - 1209601) + "}", ""},
        {R"({"items":["x"]})", ""},
        {R"({"items":["x",3],"updated_at":)" + edge + "}", ""},
        {R"({"items":"x","updated_at":)" + edge + "}", ""},
        {R"({"items":["x"],"updated_at":1.5})", ""},
        {R"({"items":["x"],"updated_at":)" + edge + "} trailing", ""},
        {R"({"items":[],"updated_at":)" + edge + "}", ""},
        {R"({"items":["x"],"updated_at":18446744073709551615})", ""},
        {R"({"items":["x"],"updated_at":)" + std::to_string(kNow + 50) + "}", "【TA 近期似乎】\n· x"},
    };
    for (const auto& c : cases) {
        meta("user_recent_state_p1", c.stored);
        EXPECT_EQ(user_recent_block(store_, kPersona, kNow), c.block) << c.stored;
    }
}

TEST(IsOffchatNotable, LengthWordsAndTechnicalTexts) {
    struct Case {
        std::string text;
        bool notable;
    };
    const std::vector<Case> cases = {
        {"   ", false},
        {"明天见", true},
        {"我回来了", true},
        {"好的", false},
        {"今天在公司加班到很晚才回家", true},  // 13 characters
        {"这个 PUBLIC 的测试文本已经足够长了吧", false},
        {"自检：想你", false},
        {"  一二三四五六七八九十一二  ", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_offchat_notable(c.text), c.notable) << c.text;
    }
}

storage::StoredMessage offchat(std::int64_t id, std::string role, std::string channel, std::string kind,
                               std::string content, std::int64_t created_at = kNow - 100) {
    storage::StoredMessage m;
    m.id = id;
    m.role = std::move(role);
    m.channel = std::move(channel);
    m.kind = std::move(kind);
    m.content = std::move(content);
    m.created_at = created_at;
    return m;
}

TEST_F(UserStateTest, OffchatItemsOfEachChannel) {
    meta("note_read_p1", "5");
    const std::string sixty(60, 'a');
    const std::vector<storage::StoredMessage> messages = {
        offchat(1, "user", "inperson", "text", "明天一起吃饭", kNow - 90000),  // before since
        offchat(2, "user", "inperson", "text", "明天一起吃饭"),
        offchat(3, "assistant", "inperson", "text", "明天一起吃饭"),
        offchat(4, "user", "note", "note", "明天要早起"),
        offchat(5, "assistant", "note", "note", "明天要早起"),  // hers, short, no word of hers
        offchat(6, "assistant", "note", "note", sixty),
        offchat(7, "assistant", "note", "note", std::string(59, 'a')),
        offchat(8, "assistant", "note", "sticker", "想你想你"),
        offchat(9, "assistant", "note", "note", "等你回来"),
        offchat(10, "user", "note", "note", "明天要早起"),  // above the watermark: not read yet
        offchat(11, "assistant", "note", "say", "想你"),
        offchat(12, "user", "wechat", "text", "明天一起吃饭"),
        offchat(13, "assistant", "note", "note", "PUBLIC 想你"),
    };
    auto cursor = offchat_cursor(store_, kPersona, messages, kNow - 86400);
    std::vector<std::int64_t> ids;
    while (const auto* m = next_offchat_item(cursor)) {
        ids.push_back(m->id);
    }
    EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 4, 6, 9}));
}

class MomentLinesTest : public testing::MemoryStoreTest {
protected:
    std::int64_t moment(std::string_view author, std::string_view content, std::string_view image = "",
                        std::string_view visibility = "public", std::string_view visible_to = "") {
        auto id = store_.moments().add_moment(author, "daily", content, "", image, visibility, visible_to);
        EXPECT_TRUE(id) << id.error().message;
        return id ? *id : 0;
    }
    std::vector<storage::Moment> listed() {
        auto all = store_.moments().list_moments(40, std::nullopt, std::nullopt);
        EXPECT_TRUE(all);
        return all ? *all : std::vector<storage::Moment>{};
    }
    std::vector<std::string> browse(std::string who, std::string keyword = "", std::size_t limit = 20) {
        auto moments = listed();
        MomentCursor cursor{moments, kNow - 86400, std::move(who), std::move(keyword), limit};
        std::vector<std::string> lines;
        while (auto line = browse_moment_line(cursor, persona(), kNow, store_)) {
            lines.push_back(*line);
        }
        return lines;
    }
};

TEST_F(MomentLinesTest, LikersAndTheLastThreeComments) {
    const std::int64_t id = moment("p1", "晒猫");
    EXPECT_EQ(moment_social_suffix(store_, persona(), id), "");
    for (std::string_view author : {"user", "dazi_anran", "p1", "dazi_baitao"}) {
        ASSERT_TRUE(store_.moments().like_moment(id, author));
    }
    EXPECT_EQ(moment_social_suffix(store_, persona(), id), " [TA、安然、小鹿、白桃赞过]");
    ASSERT_TRUE(store_.moments().like_moment(id, "dazi_qiaoyi"));
    for (int i = 1; i <= 5; ++i) {
        ASSERT_TRUE(store_.moments().add_moment_comment(id, i % 2 == 0 ? "user" : "dazi_anran",
                                                        " 评论" + std::to_string(i) + " ", ""));
    }
    EXPECT_EQ(moment_social_suffix(store_, persona(), id),
              " [TA、安然、小鹿、白桃 等赞过] [安然：评论3] [TA：评论4] [安然：评论5]");
}

TEST_F(MomentLinesTest, BrowseFiltersAndLineForms) {
    moment("user", " 周末去爬山 ", "a.jpg");
    moment("p1", "新画了一张画");
    moment("dazi_anran", "今天的咖啡");
    moment("user", "只给安然看", "", "selected", R"(["dazi_anran"])");
    moment("user", "给小鹿看的", "", "selected", R"(["p1"])");
    moment("user", "逗号分隔", "", "selected", "p1,dazi_anran");
    moment("user", "给自己", "", "to_user");
    const std::vector<storage::Moment> moments = listed();
    const std::string time = "3月5日 12:00";
    const std::string first_id = std::to_string(moments.back().id);

    EXPECT_EQ(browse("TA"), (std::vector<std::string>{
                                "- " + time + " TA：给小鹿看的",
                                "- " + time + " TA：周末去爬山 [配图 asset_moment_" + first_id + "]"}));
    EXPECT_EQ(browse("你"), std::vector<std::string>{"- " + time + " 小鹿：新画了一张画"});
    EXPECT_EQ(browse("安然"), std::vector<std::string>{"- " + time + " 安然：今天的咖啡"});
    EXPECT_EQ(browse("any", "咖啡"), std::vector<std::string>{"- " + time + " 安然：今天的咖啡"});
    EXPECT_EQ(browse("", "", 2).size(), 2U);
    EXPECT_EQ(browse("").size(), 4U);

    // The recent-moments lines quote the text and carry no picture part.
    auto all = listed();
    MomentCursor cursor{all, kNow - 604800, "", "", 8};
    std::vector<std::string> lines;
    while (auto line = moment_memory_line(cursor, persona(), kNow, store_)) {
        lines.push_back(*line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "- " + time + " TA：「给小鹿看的」", "- " + time + " 安然：「今天的咖啡」",
                         "- " + time + " 小鹿：「新画了一张画」", "- " + time + " TA：「周末去爬山」"}));

    // Older than the since time: not listed.
    MomentCursor later{all, kNow + 1, "", "", 8};
    EXPECT_EQ(moment_memory_line(later, persona(), kNow, store_), std::nullopt);
}

}  // namespace
}  // namespace orvane::memory
