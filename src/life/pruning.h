#pragma once
// The loop's own housekeeping: the desktop and expression ledgers on every
// pass, old day plans once a day. Loop thread.

#include "life/life_loop.h"

namespace orvane::life {

// Step 2: desktop stretches older than 7 days, expression baselines older than 28.
void prune_ledgers(LifePass& pass);

// Step 5 (the runner gates it to once per local day): plans of days before
// the local date 72 hours ago.
void prune_old_schedules(LifePass& pass);

}  // namespace orvane::life
