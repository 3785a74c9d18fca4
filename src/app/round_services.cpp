#include "app/round_services.h"

#include "reply/persona_context.h"

namespace orvane::app {

character::RoundServices round_services(gateway::GatewayContext& gateway, platform::EventSink& events,
                                        util::AsyncRuntime& runtime) {
    return character::RoundServices{gateway, events, runtime, reply::persona_context_builder()};
}

}  // namespace orvane::app
