#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reply/promise_origin.h"
#include "storage/records/messages.h"
#include "storage/store_meta.h"
#include "support/scoped_tz.h"
#include "support/temp_store.h"
#include "util/clock.h"
#include "util/textutil.h"

namespace orvane::reply {
namespace {

constexpr std::int64_t kDay = 86'400;

storage::StoredMessage said(std::string role, std::string content) {
    storage::StoredMessage m;
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
}

class PromiseOrigin : public ::testing::Test {
protected:
    // Far from UTC, so local-calendar seconds and Unix seconds part by 14 hours.
    PromiseOrigin() : tz_("Pacific/Kiritimati"), now_(test::utc(2026, 3, 5, 2)) {}

    std::string context(std::int64_t due_in, std::string_view channel = "wechat") {
        return promise_origin_context(temp_.store(), companions_, "p", messages_, util::now_secs() + due_in,
                                      channel);
    }
    void feeling_happy_while(std::string activity) {
        std::lock_guard lock(companions_.mutex);
        auto& state = companions_.state_for("p");
        state.emotion.valence = 20;  // happy, intensity 2
        state.activity = std::move(activity);
    }
    void friends_for(std::int64_t secs) {
        ASSERT_TRUE(temp_.store().meta().set_meta("friend_since_p", std::to_string(util::now_secs() - secs)));
    }

    test::ScopedTz tz_;
    util::ScopedNow now_;
    test::TempStore temp_;
    character::CompanionStates companions_;
    std::vector<storage::StoredMessage> messages_ = {said("user", " 周末陪我去看海 "),
                                                     said("assistant", "好呀"), said("user", "  "),
                                                     said("user", "说好了哦")};
};

TEST_F(PromiseOrigin, WithinAWeekItIsWhatTheUserSaid) {
    feeling_happy_while("画画");
    friends_for(45 * kDay);
    EXPECT_EQ(context(3 * kDay), "周末陪我去看海 / 说好了哦");
    EXPECT_EQ(context(7 * kDay), "周末陪我去看海 / 说好了哦");
    messages_.clear();
    EXPECT_EQ(context(kDay), "");
}

TEST_F(PromiseOrigin, FurtherAwayItRecordsTheMoment) {
    feeling_happy_while("画画");
    friends_for(45 * kDay + 10);
    EXPECT_EQ(context(30 * kDay),
              "当时 TA 的话：周末陪我去看海 / 说好了哦\n"
              "许下承诺时你自己：心情开心（强度2），正在画画\n"
              "那时你们已经做了 45 天朋友\n"
              "来源通道：wechat");
    // One second past the week already counts as far.
    EXPECT_NE(context(7 * kDay + 1, "note").find("来源通道：note"), std::string::npos);
}

TEST_F(PromiseOrigin, FarWithoutWordsFriendshipOrLiveState) {
    messages_ = {said("assistant", "我记下了")};
    EXPECT_EQ(context(30 * kDay, "note"), "来源通道：note");
    feeling_happy_while("");
    EXPECT_EQ(context(30 * kDay, "note"), "许下承诺时你自己：心情开心（强度2），正在待着\n来源通道：note");
}

TEST_F(PromiseOrigin, FriendshipLineNeedsAWholePastDay) {
    for (const auto& [stored, shown] : std::vector<std::pair<std::string, bool>>{
             {std::to_string(util::now_secs() + kDay), false},  // begins later than now
             {std::to_string(util::now_secs() - kDay + 1), false},
             {std::to_string(util::now_secs() - kDay), true},
             {"+" + std::to_string(util::now_secs() - kDay), true},
             {"昨天", false},
             {"", false},
         }) {
        ASSERT_TRUE(temp_.store().meta().set_meta("friend_since_p", stored));
        EXPECT_EQ(context(30 * kDay).find("天朋友") != std::string::npos, shown) << stored;
    }
    ASSERT_TRUE(temp_.store().meta().set_meta("friend_since_p", std::to_string(util::now_secs() - kDay)));
    EXPECT_NE(context(30 * kDay).find("那时你们已经做了 1 天朋友"), std::string::npos);
}

}  // namespace
}  // namespace orvane::reply
