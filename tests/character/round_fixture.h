#pragma once
// The character's model rounds against a fake gateway: a real store, a
// gateway context, the pages' events recorded, a persona context builder
// that records what it was asked for, and an async runtime for spawned rounds.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "body_fixture.h"
#include "character/round_services.h"
#include "platform/headless/memory_key_store.h"
#include "platform/headless/recording_event_sink.h"
#include "storage/secretstore.h"
#include "storage/settings_store.h"
#include "support/captured_log.h"
#include "support/fake_gateway.h"
#include "support/temp_dir.h"
#include "util/async_runtime.h"

namespace orvane::character::testing {

class RoundTest : public CharacterStoreTest {
protected:
    RoundServices services() {
        return RoundServices{ctx, pages, runtime, [this](const ContextRequest& request) {
                                 std::lock_guard lock(mutex_);
                                 scenes_.push_back(request.scene);
                                 return ContextTexts{"人设全文", "此刻情境", "【时间】现在"};
                             }};
    }
    std::vector<ContextScene> scenes() {
        std::lock_guard lock(mutex_);
        return scenes_;
    }
    // The misc requests the fake gateway received.
    std::vector<test::RecordedRequest> misc_requests() const { return fake.requests_to("/v1/misc"); }
    void answer(const std::string& text) { fake.on("/v1/misc", test::FakeReply::json({{"text", text}})); }

    // Draws handed out in order; 0 once they run out.
    static std::function<double()> draws(std::vector<double> values) {
        auto state = std::make_shared<std::pair<std::vector<double>, std::size_t>>(std::move(values), 0);
        return [state] { return state->second < state->first.size() ? state->first[state->second++] : 0.0; };
    }

    std::shared_ptr<CompanionStates> companions = std::make_shared<CompanionStates>();
    test::CapturedLog log;
    test::TempDir dir{"orvane-rounds"};
    storage::SettingsFile settings{dir.path()};
    platform::MemoryKeyStore keys;
    storage::DeviceTokenLoader credential{settings, keys};
    platform::RecordingEventSink pages;  // the pages' events
    gateway::GatewayContext ctx{credential, pages};
    test::FakeGateway fake;
    test::ScopedGatewayUrl url{fake};
    // Last: stopped and joined before anything its tasks use goes away.
    util::AsyncRuntime runtime{1};

private:
    std::mutex mutex_;
    std::vector<ContextScene> scenes_;
};

}  // namespace orvane::character::testing
