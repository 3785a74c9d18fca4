#pragma once
// The daily economy step: once per persona and local day her money moves
// on - final payments of finished commissions come in, yesterday's food and
// sundries are paid when she recorded no meal, and on their days of the
// month rent with subscriptions and her salary or allowance are booked;
// once a month she takes stock of last month's income. Money that came in
// and the month's summary are told to proactive expression.
//
// Threading: the life-loop thread; each Store call locks for itself.

#include <cstdint>
#include <string>
#include <string_view>

#include "character/persona.h"
#include "life/expression_outlet.h"

namespace orvane::storage {
class Store;
}

namespace orvane::life {

// "economy_day_{persona}": the local date of the last daily run.
std::string economy_day_key(std::string_view persona_id);
// "economy_{kind}_{persona}" for "rent", "salary" and "moneynote": the month ("%Y-%m") done.
std::string economy_month_key(std::string_view kind, std::string_view persona_id);

// The run of the day; nothing without an economic profile or an account.
// Draws two values of the random source on every run that has a profile.
void economy_day_step(storage::Store& store, const character::Persona& persona, std::int64_t now,
                      const ExpressionOutlet& outlet);

}  // namespace orvane::life
