#include "character/emotion.h"

#include <gtest/gtest.h>

#include "emotion_expect.h"

#include <cmath>

namespace orvane::character {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;

TEST(EmotionDrift, MovesTowardRestByTheElapsedMinutes) {
    const double e1 = 1 - std::exp(-0.357);
    const double e2 = 1 - std::exp(-0.714);
    struct Row {
        const char* name;
        std::int64_t elapsed;
        EmotionalState start;
        test::ExpectedMood mood;
        bool reason_kept;
        std::int64_t updated_at;
    };
    EmotionalState low = default_emotional_state(kNow);
    low.valence = -50;
    low.patience = 0;
    low.willingness = 10;
    low.attitude = -100;
    low.pad = {-0.5, 1.0, 0.8};
    low.reason = "TA 又冷落我";
    EmotionalState high = low;
    high.valence = 150;  // out of range in the document: clamped by the drift
    high.willingness = 120;
    const std::vector<Row> rows = {
        {"59 seconds: nothing moves", 59, low, -50, 0, 10, -100, {-0.5, 1.0, 0.8}, true, kNow},
        {"one hour",
         3600,
         low,
         -5.36f,
         54,
         68.5f,
         -70,
         {-0.5 + e1 * 0.65, 1.0 - e1 * 0.65, 0.8 * (1 - e1)},
         true,
         kNow + 3600},
        {"two hours: capped at rest",
         7200,
         low,
         12,
         60,
         75,
         -40,
         {-0.5 + e2 * 0.65, 1.0 - e2 * 0.65, 0.8 * (1 - e2)},
         false,
         kNow + 7200},
        {"one minute, out of range",
         60,
         high,
         100,
         0.9f,
         100,
         -99.5f,
         {-0.5 + (1 - std::exp(-0.357 / 60)) * 0.65, 1.0 - (1 - std::exp(-0.357 / 60)) * 0.65,
          0.8 * std::exp(-0.357 / 60)},
         false,
         kNow + 60},
        {"clock behind the stamp", -3600, low, -50, 0, 10, -100, {-0.5, 1.0, 0.8}, true, kNow},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EmotionalState state = row.start;
        apply_elapsed_time(state, kNow + row.elapsed);
        test::expect_mood_near(state, row.mood);
        EXPECT_EQ(state.reason.empty(), !row.reason_kept);
        EXPECT_EQ(state.updated_at, row.updated_at);
    }
    EXPECT_NEAR(e1, 0.3002, 1e-4);
}

TEST(EmotionDrift, NotesLiveExactlyOneDay) {
    struct Row {
        const char* name;
        DimensionNote note;
        bool kept;
    };
    const std::vector<Row> rows = {
        {"86,400 s old", {"烦", "短句", "没睡好", kNow - 86'400}, true},
        {"86,401 s old", {"烦", "短句", "没睡好", kNow - 86'401}, false},
        {"never stamped", {"烦", "", "", 0}, true},
        {"blank only", {" ", "", "", kNow - 200'000}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EmotionalState state = default_emotional_state(kNow - 30);
        state.valence_note = row.note;
        state.patience_note = row.note;
        state.willingness_note = row.note;
        state.attitude_note = row.note;
        apply_elapsed_time(state, kNow);
        const DimensionNote expected = row.kept ? row.note : DimensionNote{};
        EXPECT_EQ(state.valence_note, expected);
        EXPECT_EQ(state.patience_note, expected);
        EXPECT_EQ(state.willingness_note, expected);
        EXPECT_EQ(state.attitude_note, expected);
    }
}

SoulMood full_soul(SoulPhase phase, std::int64_t phase_set_at, std::int64_t updated_at) {
    SoulMood soul;
    soul.facade = "冷淡";
    soul.desire = "想被哄";
    soul.secret_agenda = "换了发型";
    soul.somatic = "胃疼";
    soul.ledger = "上次迟到";
    soul.unlock_key = "记得我换了发型";
    soul.phase = phase;
    soul.unlocked = true;
    soul.phase_set_at = phase_set_at;
    soul.updated_at = updated_at;
    soul.breach = BreachState{2, "翻了我的手机", kNow - 1000};
    return soul;
}

TEST(SoulMoodAgeing, AcutePhasesCoolToColdWarThenEnd) {
    // Loads every hour: the fade never reaches its limits, only the phase rules act.
    EmotionalState state = default_emotional_state(kNow);
    state.soul = full_soul(SoulPhase::Refusing, kNow, kNow);
    for (int hour = 1; hour <= 21; ++hour) {
        SCOPED_TRACE(hour);
        apply_elapsed_time(state, kNow + hour * 3600);
        if (hour < 7) {
            EXPECT_EQ(state.soul.phase, SoulPhase::Refusing);
        } else if (hour < 20) {
            EXPECT_EQ(state.soul.phase, SoulPhase::ColdWar);
            EXPECT_FALSE(state.soul.unlocked);
            EXPECT_EQ(state.soul.phase_set_at, kNow);
            EXPECT_EQ(state.soul.facade, "冷淡");
        } else {
            EXPECT_EQ(state.soul.phase, SoulPhase::Normal);
            EXPECT_EQ(state.soul.phase_set_at, 0);
            EXPECT_EQ(state.soul.facade, "");
            EXPECT_EQ(state.soul.desire, "");
            EXPECT_EQ(state.soul.ledger, "");
            EXPECT_EQ(state.soul.unlock_key, "");
            EXPECT_EQ(state.soul.secret_agenda, "换了发型");
            EXPECT_EQ(state.soul.somatic, "胃疼");
            ASSERT_TRUE(state.soul.breach.has_value());
            EXPECT_EQ(state.soul.breach->depth, 2);
        }
        EXPECT_EQ(state.soul.updated_at, kNow + hour * 3600);
    }
}

TEST(SoulMoodAgeing, PhaseLimitsAndFading) {
    const std::int64_t hour = 3600;
    struct Row {
        const char* name;
        SoulMood soul;
        SoulPhase phase;
        bool unlocked;
        std::int64_t phase_set_at;
        bool surface_texts;  // facade, desire, ledger, unlock_key
        bool secret_agenda;
        bool somatic;
    };
    const std::vector<Row> rows = {
        {"Refusing 6h59m", full_soul(SoulPhase::Refusing, kNow - 7 * hour + 60, kNow - 60),
         SoulPhase::Refusing, true, kNow - 7 * hour + 60, true, true, true},
        {"Refusing 7h", full_soul(SoulPhase::Refusing, kNow - 7 * hour, kNow - 60), SoulPhase::ColdWar, false,
         kNow - 7 * hour, true, true, true},
        {"Sarcastic 7h", full_soul(SoulPhase::Sarcastic, kNow - 7 * hour, kNow - 60), SoulPhase::ColdWar,
         false, kNow - 7 * hour, true, true, true},
        {"Refusing 20h", full_soul(SoulPhase::Refusing, kNow - 20 * hour, kNow - 60), SoulPhase::Normal,
         false, 0, false, true, true},
        {"Vulnerable 19h59m", full_soul(SoulPhase::Vulnerable, kNow - 20 * hour + 60, kNow - 60),
         SoulPhase::Vulnerable, true, kNow - 20 * hour + 60, true, true, true},
        {"Vulnerable 20h", full_soul(SoulPhase::Vulnerable, kNow - 20 * hour, kNow - 60), SoulPhase::Normal,
         false, 0, false, true, true},
        {"ColdWar 20h", full_soul(SoulPhase::ColdWar, kNow - 20 * hour, kNow - 60), SoulPhase::Normal, false,
         0, false, true, true},
        {"Pouting without start, last touch 21h ago", full_soul(SoulPhase::Pouting, 0, kNow - 21 * hour),
         SoulPhase::Normal, false, 0, false, false, false},
        {"Pouting without start, 7h since the last touch", full_soul(SoulPhase::Pouting, 0, kNow - 7 * hour),
         SoulPhase::Pouting, true, 0, true, true, false},
        {"closed 5h", full_soul(SoulPhase::Normal, 0, kNow - 5 * hour), SoulPhase::Normal, true, 0, true,
         true, true},
        {"closed 6h: somatic fades", full_soul(SoulPhase::Normal, 0, kNow - 6 * hour), SoulPhase::Normal,
         true, 0, true, true, false},
        {"closed 12h", full_soul(SoulPhase::Normal, 0, kNow - 12 * hour), SoulPhase::Normal, true, 0, true,
         true, false},
        {"closed 13h: all but the breach fades",
         full_soul(SoulPhase::Sarcastic, kNow - 13 * hour, kNow - 13 * hour), SoulPhase::Normal, false, 0,
         false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EmotionalState state = default_emotional_state(kNow);
        state.soul = row.soul;
        apply_elapsed_time(state, kNow);
        const SoulMood& soul = state.soul;
        EXPECT_EQ(soul.phase, row.phase);
        EXPECT_EQ(soul.unlocked, row.unlocked);
        EXPECT_EQ(soul.phase_set_at, row.phase_set_at);
        EXPECT_EQ(soul.facade.empty(), !row.surface_texts);
        EXPECT_EQ(soul.desire.empty(), !row.surface_texts);
        EXPECT_EQ(soul.ledger.empty(), !row.surface_texts);
        EXPECT_EQ(soul.unlock_key.empty(), !row.surface_texts);
        EXPECT_EQ(soul.secret_agenda.empty(), !row.secret_agenda);
        EXPECT_EQ(soul.somatic.empty(), !row.somatic);
        EXPECT_EQ(soul.breach, row.soul.breach);  // a breach survives every time rule
        EXPECT_EQ(soul.updated_at, kNow);
    }
}

TEST(EmotionStateJson, WritesTheFieldOrderAndPhaseNames) {
    EXPECT_EQ(
        emotion_state_json(default_emotional_state(kNow)),
        R"({"valence":12.0,"patience":60.0,"willingness":75.0,"attitude":0.0,"reason":"",)"
        R"("soul":{"facade":"","desire":"","secret_agenda":"","somatic":"","ledger":"","unlock_key":"",)"
        R"("phase":"Normal","unlocked":false,"updated_at":1700000000,"phase_set_at":0,"breach":null},)"
        R"("pad":{"v":0.15,"a":0.35,"d":0.0},)"
        R"("valence_note":{"state":"","effect":"","why":"","updated_at":0},)"
        R"("patience_note":{"state":"","effect":"","why":"","updated_at":0},)"
        R"("willingness_note":{"state":"","effect":"","why":"","updated_at":0},)"
        R"("attitude_note":{"state":"","effect":"","why":"","updated_at":0},"updated_at":1700000000})");

    EmotionalState state = default_emotional_state(kNow);
    state.valence = -5.36f;
    state.soul.phase = SoulPhase::ColdWar;
    state.soul.breach = BreachState{3, "失约", kNow};
    state.patience_note = {"烦", "短句", "没睡好", kNow};
    const std::string json = emotion_state_json(state);
    EXPECT_NE(json.find(R"("valence":-5.36,)"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("phase":"ColdWar")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("breach":{"depth":3,"what":"失约","set_at":1700000000})"), std::string::npos)
        << json;
    EXPECT_EQ(parse_emotion_state(json), state);

    for (SoulPhase phase : {SoulPhase::Normal, SoulPhase::Refusing, SoulPhase::Sarcastic,
                            SoulPhase::Vulnerable, SoulPhase::Pouting, SoulPhase::ColdWar}) {
        EXPECT_EQ(soul_phase_from_name(soul_phase_name(phase)), phase);
    }
}

TEST(EmotionStateJson, ReadsOnlyCompleteDocuments) {
    const std::string dims = R"("valence":-20,"patience":30.5,"willingness":40,"attitude":-10)";
    struct Row {
        const char* name;
        std::string text;
        bool reads;
    };
    const std::vector<Row> rows = {
        {"required keys only", "{" + dims + R"(,"updated_at":5})", true},
        {"without updated_at", "{" + dims + "}", false},
        {"without valence", R"({"patience":1,"willingness":1,"attitude":1,"updated_at":5})", false},
        {"phase by stored name", "{" + dims + R"(,"soul":{"phase":"ColdWar"},"updated_at":5})", true},
        {"phase in snake case", "{" + dims + R"(,"soul":{"phase":"cold_war"},"updated_at":5})", false},
        {"phase in lower case", "{" + dims + R"(,"soul":{"phase":"normal"},"updated_at":5})", false},
        {"pad without d", "{" + dims + R"(,"pad":{"v":0.1,"a":0.2},"updated_at":5})", false},
        {"pad as null", "{" + dims + R"(,"pad":null,"updated_at":5})", false},
        {"breach as null", "{" + dims + R"(,"soul":{"breach":null},"updated_at":5})", true},
        {"breach depth above u8", "{" + dims + R"(,"soul":{"breach":{"depth":256}},"updated_at":5})", false},
        {"fractional time", "{" + dims + R"(,"updated_at":5.5})", false},
        {"valence as text", R"({"valence":"1","patience":1,"willingness":1,"attitude":1,"updated_at":5})",
         false},
        {"repeated key", "{" + dims + R"(,"updated_at":5,"updated_at":6})", false},
        {"unknown keys ignored", "{" + dims + R"(,"mood":"x","updated_at":5})", true},
        {"text after the document", "{" + dims + R"(,"updated_at":5} x)", false},
        {"white space after the document", "{" + dims + ",\"updated_at\":5} \n", true},
        {"bad JSON", "{" + dims, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse_emotion_state(row.text).has_value(), row.reads);
    }

    const auto partial = parse_emotion_state(
        "{" + dims + R"(,"soul":{"somatic":"胃疼","breach":{"depth":2}},"updated_at":5})");
    ASSERT_TRUE(partial.has_value());
    EXPECT_FLOAT_EQ(partial->patience, 30.5f);
    EXPECT_EQ(partial->pad, Pad{});
    EXPECT_EQ(partial->soul.somatic, "胃疼");
    EXPECT_EQ(partial->soul.phase, SoulPhase::Normal);
    EXPECT_EQ(partial->soul.breach, (BreachState{2, "", 0}));
    EXPECT_EQ(partial->valence_note, DimensionNote{});
}

TEST(WillingnessTier, ClassifiesByThresholds) {
    const std::vector<std::pair<float, WillingnessTier>> rows = {
        {100, WillingnessTier::Normal}, {70, WillingnessTier::Normal},   {69.9f, WillingnessTier::Tight},
        {50, WillingnessTier::Tight},   {30, WillingnessTier::Cold},     {29.9f, WillingnessTier::Angry},
        {10, WillingnessTier::Angry},   {9.9f, WillingnessTier::Reject}, {0, WillingnessTier::Reject},
    };
    for (const auto& [willingness, tier] : rows) {
        EXPECT_EQ(willingness_tier(willingness), tier) << willingness;
    }
    EXPECT_EQ(willingness_tier_name(WillingnessTier::Angry), "Angry");
    EXPECT_EQ(willingness_tier_name(WillingnessTier::Reject), "Reject");
}

}  // namespace
}  // namespace orvane::character
