#pragma once
// Step 14: today's plan is generated when there is none. Loop thread.

#include "life/life_loop.h"

namespace orvane::life {

void trigger_day_plan(LifePass& pass);

}  // namespace orvane::life
