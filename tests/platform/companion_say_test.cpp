#include "platform/companion_say.h"

#include <gtest/gtest.h>

#include "platform/headless/recording_event_sink.h"

namespace orvane::platform {
namespace {

TEST(CompanionSay, SayHasExactlyThreeMembers) {
    CompanionSay say{CompanionSayKind::Say, "我回来啦", "p1", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(say.to_json().dump(), R"({"kind":"say","text":"我回来啦","persona_id":"p1"})");
    for (auto [kind, text] : {std::pair{CompanionSayKind::Mutter, "mutter"},
                              {CompanionSayKind::Ambient, "ambient"},
                              {CompanionSayKind::Message, "message"}}) {
        say.kind = kind;
        EXPECT_EQ(say.to_json()["kind"], text);
    }
}

TEST(CompanionSay, MessageMembersInOrderAndAbsentOnesLeftOut) {
    CompanionSay voice{CompanionSayKind::Message, "晚安", "p1", 42, "voice", std::nullopt};
    EXPECT_EQ(voice.to_json().dump(),
              R"({"kind":"message","text":"晚安","persona_id":"p1","msg_id":42,"msg_kind":"voice"})");

    CompanionSay packet{CompanionSayKind::Message,        "红包", "p2", 7, "redpacket",
                        R"({"amount":520,"opened":true})"};
    auto payload = packet.to_json();
    EXPECT_EQ(payload.dump(), R"({"kind":"message","text":"红包","persona_id":"p2","msg_id":7,)"
                              R"("msg_kind":"redpacket","extra":"{\"amount\":520,\"opened\":true}"})");
    ASSERT_TRUE(payload["extra"].is_string());  // the page parses it itself
    EXPECT_EQ(nlohmann::json::parse(payload["extra"].get<std::string>())["amount"], 520);
}

TEST(CompanionSay, EmitsUnderItsNameAndReturnsTheSinkError) {
    RecordingEventSink sink;
    CompanionSay say{CompanionSayKind::Message, "嗯", "p1", 3, "text", std::nullopt};
    ASSERT_TRUE(emit_companion_say(sink, say));
    auto events = sink.events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].name, "companion-say");
    // The sink receives the members in their fixed order.
    EXPECT_EQ(events[0].payload.dump(),
              R"({"kind":"message","text":"嗯","persona_id":"p1","msg_id":3,"msg_kind":"text"})");
    EXPECT_FALSE(events[0].payload.contains("extra"));

    sink.fail_with("no page");
    auto failed = emit_companion_say(sink, say);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no page");
}

}  // namespace
}  // namespace orvane::platform
