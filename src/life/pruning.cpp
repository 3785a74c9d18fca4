#include "life/pruning.h"

#include <spdlog/spdlog.h>

#include "storage/store.h"
#include "storage/store_ledgers.h"
#include "storage/store_plans.h"
#include "util/clock.h"
#include "util/local_dates.h"

namespace orvane::life {

namespace {

constexpr std::int64_t kActivityRunKeepSecs = 604'800;
constexpr std::int64_t kBaselineKeepSecs = 2'419'200;
constexpr std::int64_t kPlanKeepDays = 3;

}  // namespace

void prune_ledgers(LifePass& pass) {
    storage::Store& store = *pass.services.store;
    if (auto pruned = store.ledgers().delete_activity_runs_before(pass.now - kActivityRunKeepSecs); !pruned) {
        spdlog::warn("[ctx] 语境账本滚动清理失败: {}", pruned.error().display());
    }
    if (auto pruned = store.ledgers().delete_expression_baseline_before(pass.now - kBaselineKeepSecs);
        !pruned) {
        spdlog::warn("[expr] 基线账滚动清理失败: {}", pruned.error().display());
    }
}

void prune_old_schedules(LifePass& pass) {
    // Local time 72 hours back is the same time of day three dates back.
    auto today = util::local_date(util::now_secs());
    auto cutoff = today ? util::add_days(*today, -kPlanKeepDays) : std::nullopt;
    if (!cutoff) {
        return;
    }
    auto deleted =
        pass.services.store->plans().delete_schedule_days_before(pass.persona.id, util::date_string(*cutoff));
    // A failed delete is dropped: the next day's pass tries again.
    if (deleted && *deleted > 0) {
        spdlog::info("[schedule] 清理 {} 天前日程 {} 条", kPlanKeepDays, *deleted);
    }
}

}  // namespace orvane::life
