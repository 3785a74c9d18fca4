#pragma once
// Background work the pass starts without waiting for it. Loop thread.

#include "life/life_loop.h"

namespace orvane::life {

// Starts one embedding back-fill of the persona when 30 whole seconds of
// monotonic time have passed since the last start (a clock that went back
// counts as not yet).
void start_embedding_backfill(LifePass& pass);

}  // namespace orvane::life
