#pragma once
// Applies the feel event a reply recorded, once the round's model loop has
// ended: the emotional state and its dimension notes, a "mood_shift" life-log
// entry, an illness eased by warmth or an apology and, for the persona on the
// desktop, the in-memory state and the shown mood.
//
// Runs on the round's task. Store calls lock per call; the companion-state
// map is held only while the state is replaced, never across a store call or
// the event.

#include <string_view>

#include "tools/tool.h"

namespace orvane::reply {

enum class DesktopUpdate : bool { No, Yes };

// `channel` names the round for the log ("聊天", "纸条", "兑现承诺").
void apply_feel_event(const tools::ToolApp& app, storage::Store& store, std::string_view persona_id,
                      const tools::FeelEventArgs& event, DesktopUpdate update, std::string_view channel);

}  // namespace orvane::reply
