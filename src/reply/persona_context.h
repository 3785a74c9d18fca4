#pragma once
// The persona context: who she is with the user, what she remembers and
// feels, her life today, her promises, the rules she keeps, what is special
// about this moment, and the real local time and weather. Built once per
// request, both as texts and as the structured facts the model turn sends.
//
// Never fails: a lookup that fails leaves its block out. Called from any
// thread; each call works on its own input (the Store locks per query).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "character/emotion.h"
#include "character/round_services.h"
#include "gateway/gateway.h"
#include "gateway/weather.h"
#include "reply/context_records.h"

namespace orvane::reply {

// Fills `input.facts` in place and returns the packaged context. The weather
// line comes from gateway::fetch_weather, which never waits for the network.
PersonaContext build_persona_context(PersonaContextInput& input);

// The weather of a city now, or none; must not wait for the network.
using WeatherLookup = std::function<std::optional<gateway::WeatherNow>(std::string_view city)>;

// The same with the weather taken from `weather` (none: no weather line).
PersonaContext build_persona_context(PersonaContextInput& input, const WeatherLookup& weather);

// "# 现在的你…" with the sanity line, the screen line and, given a mood,
// the mood hint.
std::string current_activity_block(const NowActivity& activity, const std::optional<character::Pad>& mood);

// The mood hint of valence v and arousal a (a NaN v counts as 0 or more, a
// NaN a as below 0.5).
std::string_view mood_hint(double v, double a);

// What the three reply rounds build their context with (scene chat, the
// avatar notice consumed). `facts` is the round's own copy.
struct ReplyContext {
    PersonaContext context;
    ContextFacts facts;
};

ReplyContext build_reply_context(std::shared_ptr<const character::Persona> persona,
                                 std::optional<NowActivity> now_activity,
                                 std::shared_ptr<storage::Store> store,
                                 const gateway::LlmOverrides& overrides, std::int64_t now,
                                 bool just_picked_up, bool redpacket_recent, std::string perception);

// Her activity as the context shows it: the presence's activity, clip
// description, hour and fact flag; none while the activity is blank.
std::optional<NowActivity> now_activity_of(const character::Presence& presence);

// The builder the character's own rounds (hunger, invitations) are given
// through RoundServices.
character::ContextBuilder persona_context_builder();

}  // namespace orvane::reply
