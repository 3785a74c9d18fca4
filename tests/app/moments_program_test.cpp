// The real program on a fresh home: the first meeting starts her feed.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>

#include "app/child_process.h"
#include "character/persona_catalogue.h"
#include "moments/scheduler.h"
#include "platform/posix/file_key_store.h"
#include "storage/store.h"
#include "storage/store_moments.h"
#include "support/fake_gateway.h"
#include "support/store_seed.h"
#include "util/clock.h"
#include "util/local_dates.h"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The first meeting as the companion page reports it, through the page bridge
// of the real program; then the arrival post comes from the jobs thread, and
// the planner is called directly on the program's database at a simulated
// 14:30 of the next day.
TEST(MomentsProgram, TheFirstMeetingPostsTheArrivalAndThenOpensTheDailySlots) {
    const fs::path binary = orvane_binary();
    if (const std::string why = program_unavailable(binary); !why.empty()) {
        GTEST_SKIP() << why;
    }
    TempDir home;
    prepare_program_home(home.path());
    const fs::path script = home.path() / "meet.js";
    std::ofstream(script) << "return await window.__ORVANE__.invoke('onboarding_first_meet_complete', {});";

    FakeGateway gateway;
    gateway.require_documented_requests();
    gateway.answer_posts("搬到新桌面的第一天");
    Child program(
        binary,
        program_environment(home.path(),
                            {"GATEWAY_BASE_URL=" + gateway.base_url(), "ORVANE_DEBUG=1",
                             "ORVANE_DEBUG_PAGE_SCRIPT=" + script.string(), "ORVANE_DEBUG_PAGE_WINDOW=main"}),
        home.path() / "program.out", home.path() / "work");
    ASSERT_TRUE(program.wait_for_output("[debug] 页面脚本结果: ", 60s)) << program.output();
    EXPECT_NE(program.output().find("[debug] 页面脚本结果: null"), std::string::npos) << program.output();
    ASSERT_TRUE(program.wait_for_output("[moments] 初始历史完成", 60s)) << program.output();
    program.signal(SIGTERM);
    auto status = program.wait_for(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program.output();

    platform::FileKeyStore keys(home.path() / ".config/com.orvane.app/keystore");
    auto store =
        storage::Store::open(storage::Store::db_path_in(home.path() / ".local/share/com.orvane.app"), keys);
    ASSERT_TRUE(store) << store.error().display();
    auto history = (*store)->with_connection([](storage::sql::Connection& c) {
        return storage::sql::query_int64(c,
                                         "SELECT COUNT(*) FROM async_jobs WHERE job_type = 'moment_history'");
    });
    ASSERT_TRUE(history);
    EXPECT_EQ(*history, 1);
    const std::string persona(character::builtin_persona_entries().front().id);
    const auto moments = (*store)->moments().list_moments(5, std::nullopt, std::nullopt);
    ASSERT_TRUE(moments && moments->size() == 1u);
    EXPECT_EQ((*moments)[0].content, "搬到新桌面的第一天");
    EXPECT_EQ((*moments)[0].persona_id, persona);

    const auto tomorrow = util::next_day(*util::local_date(util::now_secs()));
    const std::int64_t half_past_two = *util::unique_local_time(*tomorrow, 14, 30, 0);
    util::ScopedNow simulated(half_past_two);
    ASSERT_TRUE(moments::plan_moment_slots(**store, persona, half_past_two));
    std::size_t generate = 0;
    for (const auto& job : pending_jobs(**store)) {
        generate += job.job_type == "moment_generate" ? 1 : 0;
    }
    EXPECT_EQ(generate, 1u);
}

}  // namespace
}  // namespace orvane::test
