#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reply/relation_words.h"

namespace orvane::reply {
namespace {

TEST(RelationWords, CircleOfARelation) {
    const std::vector<std::pair<std::string, RelationCircle>> cases = {
        {"", RelationCircle::Social},
        {"  \t", RelationCircle::Social},
        {"TA", RelationCircle::Core},
        {"ta", RelationCircle::Core},
        {" 我 ", RelationCircle::Core},
        {"Ta", RelationCircle::Social},
        {"我男朋友的同事", RelationCircle::Core},
        {"咖啡店店员", RelationCircle::Background},
        {"前同事", RelationCircle::Social},
        {"恋人", RelationCircle::Social},
        {"远房亲戚家人", RelationCircle::Core},
        {"路过的司机", RelationCircle::Background},
        {"大学老师", RelationCircle::Social},
    };
    for (const auto& [text, circle] : cases) {
        EXPECT_EQ(relation_circle(text), circle) << "「" << text << "」";
    }
    EXPECT_EQ(relation_circle_label(RelationCircle::Core), "核心圈");
    EXPECT_EQ(relation_circle_label(RelationCircle::Social), "社交圈");
    EXPECT_EQ(relation_circle_label(RelationCircle::Background), "背景圈");
}

TEST(RelationWords, PartnerSelfAndContact) {
    EXPECT_FALSE(is_partner_relation("前男友"));
    EXPECT_TRUE(is_partner_relation("男朋友的妈妈"));
    EXPECT_TRUE(is_partner_relation("恋人"));

    EXPECT_TRUE(is_friend_self("小林", "朋友本人（TA）"));
    EXPECT_TRUE(is_friend_self("小林", "TA"));
    EXPECT_TRUE(is_friend_self("小林", "我"));
    EXPECT_FALSE(is_friend_self("小林", " 我"));
    EXPECT_FALSE(is_friend_self("小林", "ta"));
    EXPECT_TRUE(is_friend_self("TA（朋友本人）", " 我"));

    EXPECT_TRUE(has_intimate_contact("抱着猫"));
    EXPECT_TRUE(has_intimate_contact("亲戚聚会"));
    EXPECT_TRUE(has_intimate_contact("两人牵手走在海边"));
    EXPECT_FALSE(has_intimate_contact("并排坐着看书"));
}

storage::StoredMessage message(std::int64_t id, std::string role, std::string channel, std::string kind) {
    storage::StoredMessage m;
    m.id = id;
    m.role = std::move(role);
    m.channel = std::move(channel);
    m.kind = std::move(kind);
    return m;
}

TEST(RelationWords, NextUnreadUserNoteWalksThePastTheRest) {
    const std::vector<storage::StoredMessage> messages = {
        message(3, "user", "note", "note"),            // at the watermark
        message(4, "assistant", "note", "note"),       // her own
        message(5, "user", "note", "notereply"),       //
        message(6, "user", "wechat", "note"),          //
        message(7, "user", "note", "note"),            // unread
        message(8, "assistant", "note", "notereply"),  //
        message(9, "user", "note", "note"),            // unread
    };
    std::span<const storage::StoredMessage> rest(messages);
    auto first = next_unread_user_note(rest, 3);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, 7);
    EXPECT_EQ(rest.size(), 2u);
    auto second = next_unread_user_note(rest, 3);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, 9);
    EXPECT_FALSE(next_unread_user_note(rest, 3));
    EXPECT_TRUE(rest.empty());
    EXPECT_FALSE(next_unread_user_note(rest, 3));
}

}  // namespace
}  // namespace orvane::reply
