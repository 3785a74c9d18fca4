#pragma once
// What a model tool or a reply round needs around it in a test: a real
// encrypted Store in a temporary home, a gateway context wired to a fake
// gateway, the pages' events recorded, a companion-state map, the
// ToolApp over them and a ToolContext for the default persona.
//
//   orvane::test::ToolHarness h;
//   h.fake.on("/v1/imgen", FakeReply::json(...));
//   tools::RoundEffects effects;
//   auto outcome = tool->call(args, h.context(), effects);
//   h.pages.events_named("chat-image");
//
// It changes the process environment (HOME, XDG_*, GATEWAY_BASE_URL): one per
// test, on the test's thread. Members are destroyed in reverse order, so the
// gateway stops before the store goes away.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "character/companion.h"
#include "character/persona.h"
#include "character/persona_catalogue.h"
#include "gateway/gateway.h"
#include "platform/headless/memory_key_store.h"
#include "platform/headless/recording_event_sink.h"
#include "platform/headless/recording_shell.h"
#include "storage/secretstore.h"
#include "storage/settings_store.h"
#include "storage/store_messages.h"
#include "support/fake_gateway.h"
#include "support/temp_store.h"
#include "tools/query_tool.h"
#include "tools/registry.h"
#include "tools/tool.h"

namespace orvane::test {

class ToolHarness {
public:
    storage::Store& store() { return temp.store(); }

    tools::ToolApp app() {
        tools::ToolApp made{gateway, pages, companions, temp.home().data_dir()};
        made.resource_dir = resources();
        return made;
    }
    // The resource directory the tools see (portraits, home pictures); empty
    // until a test writes into it.
    std::filesystem::path resources() { return temp.home().root() / "resources"; }

    // One call of a query tool as the query step answers it; none when the
    // tool gives no answer or is not in `queries`.
    std::optional<tools::QueryReply> query(std::string_view name, const nlohmann::json& arguments,
                                           const tools::QueryToolSet& queries = tools::query_tools()) {
        const tools::QueryTool* tool = queries.find(name);
        if (tool == nullptr) {
            ADD_FAILURE() << "no query tool " << name;
            return std::nullopt;
        }
        const tools::ToolApp made = app();
        return tool->answer(arguments, tools::QueryContext{made, store(), persona});
    }
    // The answer's text; "(no answer)" when there is none.
    std::string query_text(std::string_view name, const nlohmann::json& arguments,
                           const tools::QueryToolSet& queries = tools::query_tools()) {
        auto reply = query(name, arguments, queries);
        return reply ? reply->text : "(no answer)";
    }

    // The default persona's context in her current session, not blocked, round 0.
    tools::ToolContext context() {
        tools::ToolContext context{.app = app()};
        context.store = temp.shared();
        context.persona = persona;
        auto session = store().messages().current_session_id(persona.id);
        context.session_id = session ? *session : 0;
        return context;
    }

    TempStore temp;
    character::Persona persona = character::default_persona();
    storage::SettingsFile settings{temp.home().data_dir()};
    platform::MemoryKeyStore keys;
    storage::DeviceTokenLoader credential{settings, keys};
    platform::RecordingEventSink pages;
    // Not in app() by default: a test that wants windows (sticky notes) sets
    // its ToolApp's shell to it.
    platform::headless::RecordingShell shell;
    gateway::GatewayContext gateway{credential, pages};
    character::CompanionStates companions;
    FakeGateway fake;
    ScopedGatewayUrl url{fake};
};

// Calls a tool of the process registry as the action round does: arguments
// that do not parse give "invalid: " and the parse error; a failure gives
// "failure: " and its text; otherwise the outcome's text.
inline std::string run_registry_tool(std::string_view name, const nlohmann::json& arguments,
                                     const tools::ToolContext& context, tools::RoundEffects& effects) {
    const tools::ModelTool* tool = tools::tool_registry().find(name);
    if (tool == nullptr) {
        return "no such tool";
    }
    auto args = tool->parse_args(arguments);
    if (!args) {
        return "invalid: " + args.error();
    }
    auto result = tool->call(*args, context, effects);
    return result ? result->text : "failure: " + result.error();
}

}  // namespace orvane::test
