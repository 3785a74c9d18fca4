// Clicking the companion (nudge) and patting an avatar (pat_persona).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>

#include "character/block_state.h"
#include "character/emotion.h"
#include "character/persona_catalogue.h"
#include "commands/command_fixture.h"
#include "commands/touch.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "support/captured_log.h"
#include "util/clock.h"
#include "util/random.h"

namespace orvane::commands {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeReply;

constexpr std::int64_t kNow = 1'780'000'000;

std::vector<std::string> behaviors(const test::CommandFixture& f) {
    std::vector<std::string> seen;
    for (const auto& event : f.shell.events_named("companion-behavior")) {
        seen.push_back(event.payload["behavior"].get<std::string>());
    }
    return seen;
}

class Nudge : public ::testing::Test {
protected:
    void click() { EXPECT_TRUE(f.ok("nudge", json::object(), "main").is_null()); }
    // Waits until `count` behaviours were shown.
    void wait_behaviors(std::size_t count) {
        ASSERT_TRUE(f.shell.wait_for_events("companion-behavior", count, 10s)) << log.text();
    }
    void answer(const std::string& text) {
        f.gateway().require_documented_requests();
        f.gateway().on("/v1/misc", "nudge", FakeReply::json({{"text", text}}));
    }
    std::vector<test::RecordedRequest> calls() { return f.gateway().requests_to("/v1/misc"); }

    util::ScopedNow now{kNow};
    test::CapturedLog log;
    test::CommandFixture f;
};

TEST_F(Nudge, AFirstClickGlancesACloseSecondAsksTheModelAndTheCooldownHolds) {
    answer(R"({"reaction":"continue"})");
    click();  // 0 s
    wait_behaviors(1);
    EXPECT_EQ(f.shell.events()[0].name, "companion-mood");
    EXPECT_TRUE(calls().empty());

    f.advance(10s);
    click();
    wait_behaviors(2);
    ASSERT_EQ(calls().size(), 1u);
    const json body = calls()[0].json;
    EXPECT_EQ(body["level"], 1);
    EXPECT_EQ(body["kind"], "nudge");
    EXPECT_EQ(body["scene"], "decision");
    EXPECT_EQ(body["activity"], "待着");
    EXPECT_TRUE(body["mood_label"].is_string());

    f.advance(2s);
    click();  // 12 s: within 6 s of the call
    wait_behaviors(3);
    EXPECT_EQ(log.lines_with("[nudge] 回应冷却中（6s 内已正经回应过），跳过 LLM，只瞟一眼").size(), 1u);

    f.advance(5s);
    click();  // 17 s
    wait_behaviors(4);
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[1].json["level"], 2);
    EXPECT_EQ(behaviors(f), (std::vector<std::string>{"glance", "continue", "glance", "continue"}));
    EXPECT_EQ(f.shell.events_named("companion-mood").size(), 4u);

    // Ninety seconds on, the clicks are forgotten: a glance again.
    f.advance(90s);
    click();
    wait_behaviors(5);
    EXPECT_EQ(behaviors(f).back(), "glance");
    EXPECT_EQ(calls().size(), 2u);
}

TEST_F(Nudge, AnAnswerToAnOlderClickIsDiscarded) {
    f.gateway().on("/v1/misc", "nudge",
                   FakeReply::json({{"text", R"({"reaction":"refuse","say":"别闹"})"}}).after(500ms));
    click();
    f.advance(10s);
    click();  // the call starts
    f.advance(1s);
    click();  // cooling down, but a newer click
    ASSERT_TRUE(f.gateway().wait_for_requests(1, 10s));
    for (int i = 0; i < 200 && log.lines_with("已过期").empty(); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(log.lines_with("[nudge] 代际 2 已过期（用户又点了），丢弃迟到决策").size(), 1u) << log.text();
    EXPECT_EQ(behaviors(f), (std::vector<std::string>{"glance", "glance"}));
    EXPECT_TRUE(f.shell.events_named("companion-say").empty());
}

TEST_F(Nudge, WhatTheModelDecidesAndWhatIsSaid) {
    // A capitalised reaction is no decision: at level 1 she continues silently.
    answer(R"(好的 {"reaction":"Engage","say":"嗨"} 以上)");
    click();
    f.advance(10s);
    click();
    wait_behaviors(2);
    EXPECT_EQ(behaviors(f).back(), "continue");
    EXPECT_TRUE(f.shell.events_named("companion-say").empty());

    // Words around the object are skipped; the spoken text loses its quotes.
    answer(R"(嗯 {"reaction":"refuse","say":"  \"干嘛啦\"  "} 。)");
    f.advance(7s);
    click();
    wait_behaviors(3);
    EXPECT_EQ(behaviors(f).back(), "refuse");
    ASSERT_TRUE(f.shell.wait_for_events("companion-say", 1, 10s));
    auto said = f.shell.events_named("companion-say");
    EXPECT_EQ(said[0].payload["text"], "干嘛啦");
    EXPECT_EQ(said[0].payload["kind"], "say");
    auto page = f.store().messages().session_messages(
        f.store().messages().current_session_id(f.persona_id()).value());
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 1u);
    EXPECT_EQ((*page)[0].channel, "inperson");
    EXPECT_EQ((*page)[0].content, "干嘛啦");

    // Level 2 with no usable answer: she engages silently.
    f.gateway().on("/v1/misc", "nudge", FakeReply::json({{"error", "down"}}, 503));
    f.advance(7s);
    click();
    wait_behaviors(4);
    EXPECT_EQ(behaviors(f).back(), "engage");
    EXPECT_EQ(f.shell.events_named("companion-activity").size(), 1u);
    EXPECT_EQ(f.shell.events_named("companion-say").size(), 1u);
    std::lock_guard lock(f.companions->mutex);
    const character::CompanionState& state = f.companions->state_for(f.persona_id());
    EXPECT_EQ(state.activity, "在陪朋友");
    EXPECT_EQ(state.engagement, 2);
}

TEST_F(Nudge, AClickWarmsHerFeelingsButNotFromFarBelow) {
    const struct {
        float before, after;
    } cases[] = {{-30, -30}, {-23, -23}, {-22, -13.2f}, {0, 4.4f}, {95, 80.4f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        {
            std::lock_guard lock(f.companions->mutex);
            auto& state = f.companions->state_for(f.persona_id());
            state.emotion.valence = c.before;
            state.energy = 0.95;
        }
        f.advance(100s);
        click();
        std::lock_guard lock(f.companions->mutex);
        auto& state = f.companions->state_for(f.persona_id());
        EXPECT_NEAR(state.emotion.valence, c.after, 1e-4);
        EXPECT_EQ(state.energy, 1.0);
        EXPECT_EQ(state.emotion.updated_at, kNow);
    }
    // The feelings were saved.
    EXPECT_NEAR(character::load_emotion_state(f.store(), f.persona_id()).valence, 80.4f, 1e-4);
}

TEST_F(Nudge, ABlockSilencesTheClick) {
    ASSERT_TRUE(f.store().meta().set_meta(character::block_meta_key(f.persona_id()),
                                          character::block_state_json({true, "烦", kNow - 10})));
    click();
    EXPECT_TRUE(f.shell.events().empty());
    EXPECT_EQ(log.lines_with("拉黑中，不回应点击").size(), 1u);
}

class Pat : public ::testing::Test {
protected:
    json pat(json args = json::object()) { return f.ok("pat_persona", std::move(args)); }
    // The session's messages, oldest first.
    std::vector<storage::StoredMessage> messages() {
        auto page = f.store().messages().session_messages(
            f.store().messages().current_session_id(f.persona_id()).value());
        EXPECT_TRUE(page);
        return page ? *page : std::vector<storage::StoredMessage>{};
    }

    test::CommandFixture f;
};

TEST_F(Pat, OneAMinuteOnHerAndNoLimitOnHimself) {
    util::ScopedNow now(kNow);
    json first = pat();
    EXPECT_EQ(first["text"], "你拍了拍" + f.persona_name());
    now.set(kNow + 59);
    EXPECT_EQ(pat(), (json{{"cooling", true}}));
    now.set(kNow + 60);
    EXPECT_TRUE(pat().contains("id"));
    // Self pats are not cooled.
    EXPECT_EQ(pat({{"selfPat", true}})["text"], "你拍了拍自己");
    EXPECT_EQ(pat({{"selfPat", true}})["text"], "你拍了拍自己");
    // A value that is no number counts as no pat.
    ASSERT_TRUE(f.store().meta().set_meta("last_pat_" + f.persona_id(), "soon"));
    EXPECT_TRUE(pat().contains("id"));
    EXPECT_EQ(f.shell.events_named("companion-behavior").size(), 3u);

    EXPECT_EQ(f.fails("pat_persona", {{"personaId", "nobody"}, {"selfPat", true}}),
              "没有人设 nobody 的内置角色");
}

TEST_F(Pat, SheAnswersAfterAPauseWithAPatBackALineOrASticker) {
    character::Persona plain = character::default_persona();
    plain.pat_phrases.clear();
    f.set_active(plain);
    // Each case: the pause's draw, the split's draw, then the pick's draw.
    const struct {
        double split;
        double pick;
        std::vector<std::string> kinds;
    } cases[] = {
        {0.39, 0.0, {"pat"}},
        {0.4, 0.0, {"pat", "text"}},
        {0.79, 0.99, {"pat", "text"}},
        {0.8, 0.0, {"pat", "sticker"}},
    };
    std::int64_t t = kNow;
    std::size_t said = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.split);
        t += 60;
        util::ScopedNow now(t);
        std::vector<double> draws{0.0, c.split, c.pick};
        auto next = std::make_shared<std::atomic<std::size_t>>(0);
        util::ScopedRandom random([draws, next] {
            const std::size_t at = (*next)++;
            return at < draws.size() ? draws[at] : 0.0;
        });
        ASSERT_TRUE(pat().contains("id"));
        said += c.kinds.size();
        ASSERT_TRUE(f.shell.wait_for_events("companion-say", said, 10s));
        // Her reaction has taken every draw it makes before the next case sets its own.
        const std::size_t draws_taken = c.kinds.size() == 1 ? 2 : 3;
        for (int i = 0; i < 500 && next->load() < draws_taken; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(next->load(), draws_taken);
        auto events = f.shell.events_named("companion-say");
        ASSERT_EQ(events.size(), said);
        const auto& back = events[said - c.kinds.size()].payload;
        EXPECT_EQ(back["text"], f.persona_name() + "拍了拍你");
        EXPECT_EQ(back["msg_kind"], "pat");
        if (c.kinds.size() > 1) {
            const auto& extra = events.back().payload;
            if (c.kinds[1] == "sticker") {
                EXPECT_EQ(extra["msg_kind"], "sticker");
            } else {
                EXPECT_FALSE(extra.contains("msg_kind"));
                // The idle mood is not sleepy: a fixed line, by the pick.
                EXPECT_EQ(extra["text"], c.pick == 0.0 ? "干嘛呀～" : "哈哈痒痒的");
            }
        }
    }
    std::vector<std::string> stored;
    for (const auto& message : messages()) {
        if (message.role == "assistant") {
            stored.push_back(message.kind);
        }
    }
    EXPECT_EQ(stored, (std::vector<std::string>{"pat", "pat", "text", "pat", "text", "pat", "sticker"}));
}

TEST_F(Pat, WhileBlockedThePatStaysButSheDoesNotAnswer) {
    util::ScopedNow now(kNow);
    util::ScopedRandom random([] { return 0.0; });  // every pause 1 s, pat-back only
    test::CapturedLog log;
    ASSERT_TRUE(f.store().meta().set_meta(character::block_meta_key(f.persona_id()),
                                          character::block_state_json({true, "烦", kNow - 10})));
    EXPECT_TRUE(pat().contains("id"));
    EXPECT_EQ(log.lines_with("拉黑中，不回应拍一拍").size(), 1u);
    EXPECT_EQ(f.shell.events_named("companion-behavior").size(), 1u);

    // Unblocked, the next pat is answered; an answer to the first would have
    // come before it.
    character::save_block_state(f.store(), f.persona_id());
    now.set(kNow + 60);
    EXPECT_TRUE(pat().contains("id"));
    ASSERT_TRUE(f.shell.wait_for_events("companion-say", 1, 10s));
    std::size_t assistant = 0;
    for (const auto& message : messages()) {
        assistant += message.role == "assistant" ? 1 : 0;
    }
    EXPECT_EQ(assistant, 1u);
    EXPECT_EQ(messages().size(), 3u);
}

TEST(StickersForMood, KeepOnlyTheLabelsOfHerMood) {
    for (const auto& sticker : stickers_for_mood(character::Mood::Sleepy)) {
        EXPECT_TRUE(sticker.mood == "晚安" || sticker.mood == "疲惫") << sticker.mood;
    }
    EXPECT_FALSE(stickers_for_mood(character::Mood::Happy).empty());
}

}  // namespace
}  // namespace orvane::commands
