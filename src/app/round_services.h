#pragma once
// The services the character's own model rounds (the hunger decision, the
// friends' invitations) run with in this application: the gateway, the
// pages' events, the async runtime and the persona context builder of the
// reply pipeline.
//
// Ownership: the gateway context, the event sink and the runtime are not
// owned and must outlive every round started with the services.

#include "character/round_services.h"

namespace orvane::app {

character::RoundServices round_services(gateway::GatewayContext& gateway, platform::EventSink& events,
                                        util::AsyncRuntime& runtime);

}  // namespace orvane::app
