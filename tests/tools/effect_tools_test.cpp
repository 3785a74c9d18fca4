#include <gtest/gtest.h>

#include <string>

#include "character/block_state.h"
#include "character/emotion.h"
#include "storage/store.h"
#include "storage/store_meta.h"
#include "support/tool_harness.h"
#include "tools/mood_tools.h"
#include "tools/registry.h"
#include "util/clock.h"
#include "util/textutil.h"

namespace orvane::tools {
namespace {

using character::FeelEventKind;
using nlohmann::json;

class EffectTools : public ::testing::Test {
protected:
    static const ModelTool& tool(std::string_view name) {
        const ModelTool* found = tool_registry().find(name);
        EXPECT_NE(found, nullptr) << name;
        return *found;
    }
    // Parses and calls, as the action round does; a parse failure is the
    // unexpected text "parse".
    ToolResult call(std::string_view name, const json& arguments) {
        auto args = tool(name).parse_args(arguments);
        if (!args) {
            return std::unexpected(std::string("parse"));
        }
        return tool(name).call(*args, context, effects);
    }
    static void sql(storage::Store& store, const std::string& statement) {
        auto done = store.with_connection([&](storage::sql::Connection& c) { return c.exec(statement); });
        ASSERT_TRUE(done) << done.error().message;
    }

    test::ToolHarness harness;
    ToolContext context = harness.context();
    RoundEffects effects;
};

TEST_F(EffectTools, FeelEventTypesIntensitiesAndBreaches) {
    struct Case {
        json arguments;
        std::optional<FeelEventKind> kind;  // none: does not parse
        std::uint8_t intensity = 1;
        std::optional<std::uint8_t> breach;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {{{"type", "attack"}}, FeelEventKind::Attack, 1, std::nullopt, "TA 刚才说了很难听的话"},
        {{{"type", "Attack"}}, std::nullopt},
        {{{"type", " attack"}}, std::nullopt},
        {{{"intensity", 2}}, std::nullopt},
        {json::array(), std::nullopt},
        {{{"type", "neglect"}, {"intensity", 0}},
         FeelEventKind::Neglect,
         1,
         std::nullopt,
         "TA 一直在冷落我、不爱搭理"},
        {{{"type", "demand"}, {"intensity", 7}},
         FeelEventKind::Demand,
         3,
         std::nullopt,
         "TA 又用命令的语气使唤我"},
        {{{"type", "tease"}, {"intensity", -2}}, FeelEventKind::Tease, 1, std::nullopt, "TA 在拿我开玩笑"},
        {{{"type", "warmth"}, {"intensity", 2.5}, {"breach", 2}},
         FeelEventKind::Warmth,
         1,
         std::nullopt,
         "TA 对我很好、夸了我"},
        {{{"type", "apology"}, {"intensity", "3"}}, FeelEventKind::Apology, 1, std::nullopt, "TA 跟我道歉了"},
        {{{"type", "tease"}, {"breach", 3}}, FeelEventKind::Tease, 1, std::nullopt, "TA 在拿我开玩笑"},
        {{{"type", "attack"}, {"breach", 5}, {"reason", "  骂我  "}}, FeelEventKind::Attack, 1, 3, "骂我"},
        {{{"type", "attack"}, {"breach", 0}, {"reason", "   "}},
         FeelEventKind::Attack,
         1,
         1,
         "TA 刚才说了很难听的话"},
        {{{"type", "neglect"}, {"breach", -1}},
         FeelEventKind::Neglect,
         1,
         std::nullopt,
         "TA 一直在冷落我、不爱搭理"},
        {{{"type", "neutral"}}, FeelEventKind::Neutral, 1, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.dump());
        auto parsed = parse_feel_event_args(c.arguments);
        ASSERT_EQ(parsed.has_value(), c.kind.has_value());
        if (!parsed) {
            continue;
        }
        EXPECT_EQ(parsed->kind, *c.kind);
        EXPECT_EQ(parsed->intensity, c.intensity);
        EXPECT_EQ(parsed->breach, c.breach);
        EXPECT_EQ(parsed->reason, c.reason);
        EXPECT_FALSE(parsed->earnest);
    }
}

TEST_F(EffectTools, FeelEventDimensionsAreClearedSetCutOrLeftAlone) {
    const std::string long_state(45, 'x');
    auto parsed =
        parse_feel_event_args({{"type", "attack"},
                               {"dimensions",
                                {{"valence", {{"clear", true}, {"state", "气"}}},
                                 {"patience", {{"clear", false}, {"state", "  "}}},
                                 {"willingness", {{"state", "  " + long_state + " "}, {"why", " 骂我 "}}},
                                 {"attitude", "cold"},
                                 {"mood", {{"state", "坏"}}}}}});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->valence.form, DimensionUpdate::Form::Clear);
    EXPECT_EQ(parsed->patience.form, DimensionUpdate::Form::Unchanged);
    EXPECT_EQ(parsed->willingness,
              (DimensionUpdate{DimensionUpdate::Form::Set, std::string(30, 'x'), "", "骂我"}));
    EXPECT_EQ(parsed->attitude.form, DimensionUpdate::Form::Unchanged);

    // Characters, not bytes: a Chinese state is cut at 30 characters.
    std::string chinese;
    for (int i = 0; i < 35; ++i) {
        chinese += "气";
    }
    auto cut =
        parse_feel_event_args({{"type", "attack"}, {"dimensions", {{"valence", {{"state", chinese}}}}}});
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->valence.state, chinese.substr(0, 30 * 3));
}

TEST_F(EffectTools, FeelEventRecordsReplacingAndTakesTheBlockedFlagAsEarnest) {
    ASSERT_EQ(call("feel_event", {{"type", "attack"}})->text, "（感受已记下）");
    context.blocked = true;
    ASSERT_TRUE(call("feel_event", {{"type", "warmth"}, {"reason", "哄我"}}));
    ASSERT_TRUE(effects.feel_event);
    EXPECT_EQ(effects.feel_event->kind, FeelEventKind::Warmth);
    EXPECT_TRUE(effects.feel_event->earnest);
    // Recording only: the stored state is untouched until the round applies it.
    EXPECT_FALSE(harness.store().meta().get_meta(character::emotion_meta_key(context.persona.id)));
}

TEST_F(EffectTools, SoulMoodParsesBlanksAsNotGivenAndALoneBreach) {
    EXPECT_FALSE(parse_soul_mood_args(json::object()));
    EXPECT_FALSE(parse_soul_mood_args({{"facade", "   "}, {"mood", "x"}}));
    EXPECT_FALSE(parse_soul_mood_args({{"unlocked", "yes"}, {"breach", -1}}));
    EXPECT_FALSE(parse_soul_mood_args("facade"));

    auto breach = parse_soul_mood_args({{"breach", 9}});
    ASSERT_TRUE(breach);
    EXPECT_EQ(breach->breach, 3);
    EXPECT_FALSE(breach->facade);

    auto phase = parse_soul_mood_args({{"phase", ""}});
    ASSERT_TRUE(phase);
    EXPECT_EQ(phase->phase, "");

    auto texts = parse_soul_mood_args({{"facade", "  " + std::string(50, 'f') + " "},
                                       {"ledger", std::string(80, 'l')},
                                       {"phase", " Pouting"}});
    ASSERT_TRUE(texts);
    EXPECT_EQ(texts->facade, std::string(40, 'f'));
    EXPECT_EQ(texts->ledger, std::string(70, 'l'));
    EXPECT_EQ(texts->phase, " Pouting");
}

TEST_F(EffectTools, SoulMoodAppliesAtOnceAndABreachOfZeroLiftsIt) {
    ASSERT_EQ(call("set_soul_mood", {{"facade", "装不在乎"}, {"breach", 2}, {"phase", "cold_war"}})->text,
              "（深层心情切片已记下）");
    auto stored = character::load_emotion_state(harness.store(), context.persona.id);
    EXPECT_EQ(stored.soul.facade, "装不在乎");
    EXPECT_EQ(stored.soul.phase, character::SoulPhase::ColdWar);
    ASSERT_TRUE(stored.soul.breach);
    EXPECT_EQ(stored.soul.breach->depth, 2);

    ASSERT_TRUE(call("set_soul_mood", {{"breach", 0}, {"facade", ""}, {"phase", "Pouting"}}));
    stored = character::load_emotion_state(harness.store(), context.persona.id);
    EXPECT_FALSE(stored.soul.breach);
    EXPECT_EQ(stored.soul.facade, "装不在乎");
    EXPECT_EQ(stored.soul.phase, character::SoulPhase::ColdWar);
    EXPECT_EQ(effects, RoundEffects{});
}

TEST_F(EffectTools, DoActionKeepsWhatIsValid) {
    struct Case {
        json arguments;
        bool parses;
        std::optional<std::string> behavior;
        std::optional<std::string> emphasis;
    };
    const std::vector<Case> cases = {
        {{{"action", "wave"}}, true, "wave", std::nullopt},
        {{{"action", "glance"}, {"emphasis", "Heart"}}, true, "glance", std::nullopt},
        {{{"emphasis", "Heart"}}, false},
        {{{"action", ""}, {"emphasis", "zzz"}}, true, std::nullopt, "zzz"},
        {{{"emphasis", "  tear "}, {"action", " engage "}}, true, "engage", "tear"},
        {{{"action", 3}}, false},
        {json::object(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.dump());
        RoundEffects fresh;
        effects = fresh;
        auto outcome = call("do_action", c.arguments);
        if (!c.parses) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(), "parse");
            continue;
        }
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->text, "（身体语言已记下）");
        EXPECT_EQ(effects.behavior, c.behavior);
        EXPECT_EQ(effects.emphasis, c.emphasis);
    }
}

TEST_F(EffectTools, PlanAndFinishToolsOnlyRecord) {
    EXPECT_FALSE(call("set_plan", {{"text", "    "}}));
    EXPECT_FALSE(call("set_plan", {{"text", 5}}));
    const std::string long_text(200, 'p');
    EXPECT_EQ(call("set_plan", {{"text", " " + long_text + " "}})->text, "（日程决定已记下）");
    EXPECT_EQ(effects.plan_decision, long_text);

    EXPECT_EQ(call("finish_outing", {{"unknown", 1}})->text, "（已记下：这次外出办完回来了）");
    EXPECT_EQ(call("finish_activity", json())->text, "（已记下：手头这件事收工了）");
    EXPECT_TRUE(effects.finish_outing);
    EXPECT_TRUE(effects.finish_activity);

    // One finish tool handed the other's payload.
    auto outing = tool("finish_outing").parse_args(json::object());
    ASSERT_TRUE(outing);
    EXPECT_EQ(tool("finish_activity").call(*outing, context, effects).error(),
              "内部错误：finish_activity 载荷类型不匹配");
}

TEST_F(EffectTools, QuoteCountsCharactersNotBytes) {
    auto chinese = [](int n) {
        std::string text;
        for (int i = 0; i < n; ++i) {
            text += "好";
        }
        return text;
    };
    struct Case {
        std::string text;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {chinese(14), true},
        {chinese(40), true},
        {chinese(41), false},
        {std::string(40, 'a'), true},
        {std::string(41, 'a'), false},
        {"   ", false},
        {"  " + chinese(40) + "  ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto outcome = call("quote", {{"text", c.text}});
        EXPECT_EQ(outcome.has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(outcome->text, "（已记下引用，会挂在你这条回复上）");
            EXPECT_EQ(effects.quote, std::string(util::trim_white_space(c.text)));
        }
    }
}

TEST_F(EffectTools, BlockStoresInKeyOrderThenAnnounces) {
    util::ScopedNow now(1700000000);
    ASSERT_EQ(call("block_user", {{"reason", "  反复辱骂  "}})->text,
              "已拉黑 TA（从下一条消息起 TA 的普通消息会被拒收，只能塞纸条）。");
    EXPECT_EQ(harness.store().meta().get_meta("block_" + context.persona.id),
              R"({"blocked":true,"reason":"反复辱骂","blocked_at":1700000000})");
    EXPECT_EQ(effects.block_reason, "反复辱骂");
    auto events = harness.pages.events_named("block-state-changed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload.dump(),
              nlohmann::ordered_json(
                  {{"blocked", true}, {"persona_id", context.persona.id}, {"reason", "反复辱骂"}})
                  .dump());

    ASSERT_TRUE(call("block_user", json::object()));
    EXPECT_EQ(character::load_block_state(harness.store(), context.persona.id).reason,
              "你让我没法再继续相处了");

    ASSERT_EQ(call("unblock_user", {{"reason", "TA 认真道歉了"}})->text, "已解除拉黑，TA 又能给你发消息了。");
    EXPECT_EQ(harness.store().meta().get_meta("block_" + context.persona.id),
              R"({"blocked":false,"reason":"","blocked_at":0})");
    events = harness.pages.events_named("block-state-changed");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].payload.dump(),
              nlohmann::ordered_json({{"blocked", false}, {"persona_id", context.persona.id}, {"reason", ""}})
                  .dump());
}

TEST_F(EffectTools, AFailedBlockWriteFailsAndAnnouncesNothing) {
    sql(harness.store(),
        "CREATE TRIGGER refuse_meta_insert BEFORE INSERT ON meta "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    sql(harness.store(),
        "CREATE TRIGGER refuse_meta_update BEFORE UPDATE ON meta "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_FALSE(call("block_user", {{"reason", "骂我"}}));
    EXPECT_FALSE(call("unblock_user", json::object()));
    EXPECT_FALSE(effects.block_reason);
    EXPECT_TRUE(harness.pages.events_named("block-state-changed").empty());
    EXPECT_FALSE(character::is_blocked(harness.store(), context.persona.id));
}

TEST_F(EffectTools, AnActionRoundBlocksAndSkipsTheUnblock) {
    ActionCalls calls;
    calls.insert_or_assign("unblock_user", *tool("unblock_user").parse_args(json::object()));
    calls.insert_or_assign("block_user", *tool("block_user").parse_args({{"reason", "够了"}}));
    auto results = run_action_tools(std::move(calls), context, effects);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].tool, "block_user");
    EXPECT_TRUE(character::is_blocked(harness.store(), context.persona.id));
}

}  // namespace
}  // namespace orvane::tools
