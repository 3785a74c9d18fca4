#pragma once
// A gateway context wired to a fake gateway, an empty key store and a settings
// file in a fresh temporary directory, for the media calls' tests.

#include <gtest/gtest.h>

#include "gateway/gateway.h"
#include "platform/headless/memory_key_store.h"
#include "platform/headless/recording_event_sink.h"
#include "storage/secretstore.h"
#include "storage/settings_store.h"
#include "support/fake_gateway.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace orvane::test {

class MediaGatewayTest : public ::testing::Test {
protected:
    MediaGatewayTest() { util::set_now_override(kStart); }
    ~MediaGatewayTest() override { util::set_now_override(std::nullopt); }

    static constexpr std::int64_t kStart = 1'800'000'000;

    // The quota notices the pages got; a gateway that did not answer at all
    // has a notice of its own ("offline"), not counted here.
    std::size_t notices() const {
        std::size_t count = 0;
        for (const auto& event : events.events_named("app-notice")) {
            if (event.payload.value("kind", "") != "offline") {
                ++count;
            }
        }
        return count;
    }

    TempDir dir{"orvane-media"};
    storage::SettingsFile settings{dir.path()};
    platform::MemoryKeyStore keys;
    storage::DeviceTokenLoader credential{settings, keys};
    platform::RecordingEventSink events;
    gateway::GatewayContext ctx{credential, events};
    FakeGateway fake;
    ScopedGatewayUrl url{fake};
};

}  // namespace orvane::test
