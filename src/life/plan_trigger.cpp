#include "life/plan_trigger.h"

namespace orvane::life {

void trigger_day_plan(LifePass& /*pass*/) {}

}  // namespace orvane::life
