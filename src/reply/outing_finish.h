#pragma once
// Ends an outing early, or finishes the plan item she is doing, when a reply
// said so (finish_outing, finish_activity), so her stored day and her figure
// match her words. Failures are logged; nothing reaches the model or user.
//
// Runs on the round's task; each store call locks for its own call only.

#include <cstdint>
#include <string_view>

#include "tools/tool.h"

namespace orvane::reply {

// A trip shorter than this is an outing that may end early.
inline constexpr std::int64_t kOutingMaxSpanSecs = 43200;

void apply_finish_outing(const tools::ToolApp& app, storage::Store& store, std::string_view persona_id,
                         std::int64_t now);

// `day` is "%Y-%m-%d", `hour` the local hour, both taken by the caller.
void apply_finish_activity(storage::Store& store, std::string_view persona_id, std::string_view day,
                           std::uint32_t hour);

}  // namespace orvane::reply
