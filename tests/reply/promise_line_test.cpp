#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reply/promise_line.h"
#include "support/scoped_tz.h"

namespace orvane::reply {
namespace {

storage::Promise promise_at(std::int64_t trigger_at, std::string repeat = "") {
    storage::Promise promise;
    promise.trigger_at = trigger_at;
    promise.text = "陪你复习";
    promise.repeat = std::move(repeat);
    return promise;
}

TEST(PromiseLine, DistanceBoundaries) {
    test::ScopedTz tz("Asia/Shanghai");
    const std::int64_t now = test::utc(2026, 3, 5, 2);  // 10:00 local
    struct Case {
        std::int64_t ahead;
        std::string distance;
    };
    const std::vector<Case> cases = {
        {30, "还有1分钟"},         {0, "还有1分钟"},          {-3600, "还有1分钟"},
        {119, "还有1分钟"},        {3599, "还有59分钟"},      {3600, "还有1小时"},
        {86399, "还有23小时"},     {86400, "还有1天"},        {59 * 86400, "还有59天"},
        {60 * 86400, "还有2个月"}, {89 * 86400, "还有2个月"}, {90 * 86400, "还有3个月"},
    };
    for (const Case& c : cases) {
        const std::string line = format_promise_line(now, promise_at(now + c.ahead));
        EXPECT_NE(line.find("（" + c.distance + "）："), std::string::npos) << c.ahead << ": " << line;
    }
    EXPECT_EQ(format_promise_line(now, promise_at(now + 3600)), "03月05日 11:00（还有1小时）：陪你复习");
}

TEST(PromiseLine, DateYearAndRepeatMark) {
    test::ScopedTz tz("Asia/Shanghai");
    const std::int64_t now = test::utc(2026, 12, 30, 2);
    EXPECT_EQ(format_promise_line(now, promise_at(test::utc(2027, 1, 2, 1, 5), "weekly")),
              "2027年01月02日 09:05（还有2天）：陪你复习（每周，到点自动续）");
    EXPECT_EQ(format_promise_line(now, promise_at(test::utc(2026, 12, 30, 23), "daily")),
              "12月31日 07:00（还有21小时）：陪你复习（每天，到点自动续）");
    EXPECT_EQ(format_promise_line(now, promise_at(test::utc(2026, 12, 30, 23), "Daily")),
              "12月31日 07:00（还有21小时）：陪你复习");
    // A time beyond the calendar's range.
    EXPECT_EQ(format_promise_line(now, promise_at(INT64_MAX)), "到点：陪你复习");
}

TEST(PromiseLine, BusyActivitiesAndTheSlotAtAnHour) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"窗边发呆", false}, {"赶稿", true},          {"  ", true},   {"逛街", false},
        {"去逛超市", false}, {"喝杯咖啡歇会", false}, {"画画", true}, {"打扫房间", true},
    };
    for (const auto& [text, busy] : cases) {
        EXPECT_EQ(is_busy_activity(storage::new_planned_intent(9, text)), busy) << text;
    }
    std::vector<storage::Intent> plan = {storage::new_planned_intent(8, "早饭"),
                                         storage::new_planned_intent(10, "赶稿")};
    plan[1].status = "skipped";
    EXPECT_EQ(slot_at_hour(plan, 11), plan[0]);
    EXPECT_EQ(slot_at_hour(plan, 7), std::nullopt);
}

TEST(PromiseLine, NonEmptyTrimmed) {
    EXPECT_EQ(non_empty_trimmed(std::string("  海边 ")), "  海边 ");
    EXPECT_EQ(non_empty_trimmed(std::string(" \n ")), std::nullopt);
    EXPECT_EQ(non_empty_trimmed(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace orvane::reply
