#include "character/mood_events.h"

#include <gtest/gtest.h>

#include "emotion_expect.h"

#include "util/clock.h"

namespace orvane::character {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::int64_t kEarlier = kNow - 5000;

EmotionalState resting() {
    return default_emotional_state(kEarlier);
}

TEST(MoodEvent, EachKindFromTheDefaultState) {
    util::ScopedNow clock(kNow);
    struct Row {
        FeelEventKind kind;
        std::uint8_t intensity;
        test::ExpectedMood mood;
        SoulPhase phase;
        bool unlocked;
        std::int64_t phase_set_at;
        std::string reason;
    };
    const std::vector<Row> rows = {
        {FeelEventKind::Attack,
         3,
         -4.8f,
         46,
         61,
         -8.4f,
         {0.08, 0.42, -0.07},
         SoulPhase::Refusing,
         false,
         kNow,
         "TA 刚才说了很难听的话"},
        {FeelEventKind::Attack,
         2,
         0,
         50,
         65,
         -6,
         {0.10, 0.40, -0.05},
         SoulPhase::Normal,
         false,
         0,
         "TA 刚才说了很难听的话"},
        {FeelEventKind::Neglect,
         2,
         7,
         57,
         72,
         -3,
         {0.09, 0.31, -0.04},
         SoulPhase::Normal,
         false,
         0,
         "TA 一直在冷落我、不爱搭理"},
        {FeelEventKind::Demand,
         2,
         9,
         56,
         73,
         -3,
         {0.12, 0.39, -0.08},
         SoulPhase::Normal,
         false,
         0,
         "TA 又用命令的语气使唤我"},
        {FeelEventKind::Tease,
         2,
         15,
         60,
         75,
         0,
         {0.18, 0.39, 0},
         SoulPhase::Normal,
         false,
         0,
         "TA 在拿我开玩笑"},
        {FeelEventKind::Neutral, 2, 12, 60, 75, 0, {0.15, 0.35, 0}, SoulPhase::Normal, false, 0, ""},
        {FeelEventKind::Warmth,
         2,
         30,
         70,
         87,
         8,
         {0.25, 0.40, 0.03},
         SoulPhase::Normal,
         true,
         0,
         "TA 对我很好、夸了我"},
        {FeelEventKind::Warmth,
         3,
         44.76f,
         78.2f,
         96.84f,
         14.56f,
         {0.29, 0.42, 0.042},
         SoulPhase::Normal,
         true,
         0,
         "TA 对我很好、夸了我"},
        {FeelEventKind::Apology,
         2,
         34,
         78,
         90,
         15,
         {0.24, 0.32, 0.07},
         SoulPhase::Normal,
         true,
         0,
         "TA 跟我道歉了"},
        {FeelEventKind::Win,
         2,
         24,
         60,
         77,
         0,
         {0.23, 0.38, 0.05},
         SoulPhase::Normal,
         false,
         0,
         "刚做成了一件小事，挺开心"},
        {FeelEventKind::Accomplished,
         2,
         30,
         60,
         78,
         0,
         {0.25, 0.30, 0.06},
         SoulPhase::Normal,
         false,
         0,
         "一件在意的事做完了，很满足"},
        {FeelEventKind::Frustrated,
         2,
         -2,
         52,
         71,
         0,
         {0.07, 0.41, -0.05},
         SoulPhase::Normal,
         false,
         0,
         "手上的事卡住了，有点烦"},
        {FeelEventKind::Failed,
         2,
         -6,
         54,
         72,
         0,
         {0.05, 0.32, -0.07},
         SoulPhase::Normal,
         false,
         0,
         "刚搞砸了一件事，有点挫败"},
        {FeelEventKind::Failed,
         1,
         -2.4f,
         55.2f,
         72.6f,
         0,
         {0.07, 0.326, -0.056},
         SoulPhase::Normal,
         false,
         0,
         "刚搞砸了一件事，有点挫败"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(row.kind) << " x" << int(row.intensity));
        EmotionalState state = resting();
        apply_mood_event(state, row.kind, row.intensity, "", std::nullopt);
        test::expect_mood_near(state, row.mood);
        EXPECT_EQ(state.soul.phase, row.phase);
        EXPECT_EQ(state.soul.unlocked, row.unlocked);
        EXPECT_EQ(state.soul.phase_set_at, row.phase_set_at);
        EXPECT_EQ(state.reason, row.reason);
        EXPECT_FALSE(state.soul.breach.has_value());
        EXPECT_EQ(state.updated_at, kNow);
        EXPECT_EQ(state.soul.updated_at, kNow);
    }
}

TEST(MoodEvent, IntensityScalesEveryChange) {
    util::ScopedNow clock(kNow);
    const std::vector<std::pair<std::uint8_t, float>> rows = {
        {0, 4.8f}, {1, 2.4f}, {2, 0}, {3, -4.8f}, {9, -4.8f}};
    for (const auto& [intensity, valence] : rows) {
        EmotionalState state = resting();
        apply_mood_event(state, FeelEventKind::Attack, intensity, "", std::nullopt);
        EXPECT_NEAR(state.valence, valence, 1e-4) << int(intensity);
    }
}

TEST(MoodEvent, ReasonIsTrimmedOrTheKindsDefault) {
    util::ScopedNow clock(kNow);
    EmotionalState state = resting();
    apply_mood_event(state, FeelEventKind::Neglect, 1, "   ", std::nullopt);
    EXPECT_EQ(state.reason, "TA 一直在冷落我、不爱搭理");
    apply_mood_event(state, FeelEventKind::Tease, 1, "\t又叫我小笨蛋 ", std::nullopt);
    EXPECT_EQ(state.reason, "又叫我小笨蛋");
    apply_mood_event(state, FeelEventKind::Neutral, 1, " ", std::nullopt);
    EXPECT_EQ(state.reason, "又叫我小笨蛋");
    apply_mood_event(state, FeelEventKind::Neutral, 1, "随便聊聊", std::nullopt);
    EXPECT_EQ(state.reason, "随便聊聊");
}

TEST(MoodEvent, PhaseRulesReadTheUnclampedValues) {
    util::ScopedNow clock(kNow);
    struct Row {
        const char* name;
        FeelEventKind kind;
        std::uint8_t intensity;
        float valence, patience, willingness;
        SoulPhase from;
        bool unlocked_before;
        SoulPhase to;
        bool unlocked;
        std::int64_t phase_set_at;
    };
    const std::vector<Row> rows = {
        {"attack x2 on a low mood", FeelEventKind::Attack, 2, 0, 60, 75, SoulPhase::Pouting, true,
         SoulPhase::Refusing, false, kNow},
        {"attack x3 while refusing restarts the clock", FeelEventKind::Attack, 3, 12, 60, 75,
         SoulPhase::Refusing, false, SoulPhase::Refusing, false, kNow},
        {"neglect x2, 12 - v = 22", FeelEventKind::Neglect, 2, -5, 60, 75, SoulPhase::Normal, true,
         SoulPhase::ColdWar, true, kNow},
        {"neglect x1 never", FeelEventKind::Neglect, 1, -50, 60, 75, SoulPhase::Normal, false,
         SoulPhase::Normal, false, kEarlier},
        {"demand x2 from patience 40: 36", FeelEventKind::Demand, 2, 12, 40, 75, SoulPhase::Normal, false,
         SoulPhase::Normal, false, kEarlier},
        {"demand x3 from patience 40: 34.4", FeelEventKind::Demand, 3, 12, 40, 75, SoulPhase::Normal, false,
         SoulPhase::Sarcastic, false, kNow},
        {"warmth x3 from valence -10", FeelEventKind::Warmth, 3, -10, 60, 75, SoulPhase::ColdWar, false,
         SoulPhase::Normal, true, 0},
        {"warmth x2 from -25: still hurt", FeelEventKind::Warmth, 2, -25, 60, 75, SoulPhase::Refusing, true,
         SoulPhase::Vulnerable, false, kNow},
        {"warmth x2 from -20: softening", FeelEventKind::Warmth, 2, -20, 60, 75, SoulPhase::Refusing, false,
         SoulPhase::Pouting, true, kNow},
        {"apology keeps the start of pouting", FeelEventKind::Apology, 1, -10, 60, 40, SoulPhase::Pouting,
         false, SoulPhase::Pouting, true, kEarlier},
        {"strong apology past 100", FeelEventKind::Apology, 3, 90, 90, 90, SoulPhase::Sarcastic, false,
         SoulPhase::Normal, true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EmotionalState state = resting();
        state.valence = row.valence;
        state.patience = row.patience;
        state.willingness = row.willingness;
        state.soul.phase = row.from;
        state.soul.unlocked = row.unlocked_before;
        state.soul.phase_set_at = kEarlier;
        state.soul.facade = "冷淡";
        state.soul.desire = "想被哄";
        state.soul.secret_agenda = "换了发型";
        state.soul.ledger = "上次迟到";
        state.soul.unlock_key = "记得我换了发型";
        apply_mood_event(state, row.kind, row.intensity, "", std::nullopt);
        EXPECT_EQ(state.soul.phase, row.to);
        EXPECT_EQ(state.soul.unlocked, row.unlocked);
        EXPECT_EQ(state.soul.phase_set_at, row.phase_set_at);
        const bool emptied = row.to == SoulPhase::Normal && row.from != SoulPhase::Normal;
        EXPECT_EQ(state.soul.facade.empty(), emptied);
        EXPECT_EQ(state.soul.unlock_key.empty(), emptied);
        EXPECT_EQ(state.soul.secret_agenda, "换了发型");
    }

    EmotionalState warm = resting();
    warm.valence = -10;
    apply_mood_event(warm, FeelEventKind::Warmth, 3, "", std::nullopt);
    EXPECT_NEAR(warm.valence, 22.76f, 1e-4);
    EXPECT_NEAR(warm.willingness, 96.84f, 1e-4);

    EmotionalState demand = resting();
    demand.patience = 40;
    apply_mood_event(demand, FeelEventKind::Demand, 3, "", std::nullopt);
    EXPECT_NEAR(demand.patience, 34.4f, 1e-4);

    EmotionalState sorry = resting();
    sorry.valence = 90;
    sorry.patience = 90;
    sorry.willingness = 90;
    sorry.attitude = 90;
    apply_mood_event(sorry, FeelEventKind::Apology, 3, "", std::nullopt);
    EXPECT_EQ(sorry.valence, 100);
    EXPECT_EQ(sorry.patience, 100);
    EXPECT_EQ(sorry.willingness, 100);
    EXPECT_EQ(sorry.attitude, 100);

    EmotionalState floor = resting();
    floor.valence = -95;
    floor.patience = 2;
    apply_mood_event(floor, FeelEventKind::Attack, 3, "", std::nullopt);
    EXPECT_EQ(floor.valence, -100);
    EXPECT_EQ(floor.patience, 0);
}

TEST(MoodEvent, BreachesOnlyForHurtfulKindsAndDeepen) {
    util::ScopedNow clock(kNow);
    EmotionalState state = resting();
    apply_mood_event(state, FeelEventKind::Tease, 2, "开玩笑", 2);
    apply_mood_event(state, FeelEventKind::Warmth, 2, "", 3);
    EXPECT_FALSE(state.soul.breach.has_value());

    apply_mood_event(state, FeelEventKind::Attack, 1, " 骂我是废物 ", 1);
    EXPECT_EQ(state.soul.breach, (BreachState{1, "骂我是废物", kNow}));
    clock.set(kNow + 10);
    apply_mood_event(state, FeelEventKind::Neglect, 1, "", 1);
    EXPECT_EQ(state.soul.breach, (BreachState{2, "TA 一直在冷落我、不爱搭理", kNow + 10}));
    apply_mood_event(state, FeelEventKind::Demand, 1, "", 1);
    EXPECT_EQ(state.soul.breach->depth, 3);
    apply_mood_event(state, FeelEventKind::Attack, 1, "", 3);
    EXPECT_EQ(state.soul.breach->depth, 3);
}

TEST(RecordBreach, DeepensByAtLeastOneStep) {
    struct Row {
        const char* name;
        std::optional<BreachState> before;
        std::uint8_t depth;
        std::string text;
        BreachState after;
    };
    const std::vector<Row> rows = {
        {"new, depth 0 counts as 1", std::nullopt, 0, "失约", {1, "失约", kNow}},
        {"new at depth 9", std::nullopt, 9, " 失约 ", {3, "失约", kNow}},
        {"new without text", std::nullopt, 2, " ", {2, "", kNow}},
        {"1 again", BreachState{1, "失约", 5}, 1, "又失约", {2, "又失约", kNow}},
        {"3 on 1", BreachState{1, "失约", 5}, 3, "又失约", {3, "又失约", kNow}},
        {"1 on 3", BreachState{3, "失约", 5}, 1, "", {3, "失约", kNow}},
        {"blank keeps the wording", BreachState{1, "失约", 5}, 1, "  ", {2, "失约", kNow}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SoulMood soul;
        soul.breach = row.before;
        record_breach(soul, row.depth, row.text, kNow);
        EXPECT_EQ(soul.breach, row.after);
    }
}

TEST(SoulMoodUpdate, AppliesTextsPhaseUnlockAndBreach) {
    util::ScopedNow clock(kNow);
    const auto refusing = [] {
        EmotionalState state = resting();
        state.soul.phase = SoulPhase::Refusing;
        state.soul.phase_set_at = kEarlier;
        state.soul.facade = "冷淡";
        return state;
    };
    struct Row {
        const char* name;
        SoulMoodUpdate update;
        SoulPhase phase;
        std::int64_t phase_set_at;
        bool unlocked;
    };
    const std::vector<Row> rows = {
        {"CamelCase name is not a tool name", {.phase = "ColdWar"}, SoulPhase::Refusing, kEarlier, false},
        {"unknown name", {.phase = "angry"}, SoulPhase::Refusing, kEarlier, false},
        {"same phase keeps its start", {.phase = "refusing"}, SoulPhase::Refusing, kEarlier, false},
        {"cold_war", {.phase = "cold_war"}, SoulPhase::ColdWar, kNow, false},
        {"normal clears the start", {.phase = "normal"}, SoulPhase::Normal, 0, false},
        {"unlocked", {.unlocked = true}, SoulPhase::Pouting, kNow, true},
        {"unlocked over a phase name",
         {.phase = "sarcastic", .unlocked = true},
         SoulPhase::Pouting,
         kNow,
         true},
        {"locked again", {.unlocked = false}, SoulPhase::Refusing, kEarlier, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EmotionalState state = refusing();
        apply_soul_mood(state, row.update);
        EXPECT_EQ(state.soul.phase, row.phase);
        EXPECT_EQ(state.soul.phase_set_at, row.phase_set_at);
        EXPECT_EQ(state.soul.unlocked, row.unlocked);
        EXPECT_EQ(state.soul.updated_at, kNow);
        EXPECT_EQ(state.updated_at, kNow);
    }

    EmotionalState normal = resting();
    apply_soul_mood(normal, {.unlocked = true});
    EXPECT_EQ(normal.soul.phase, SoulPhase::Pouting);
    EXPECT_EQ(normal.soul.phase_set_at, kNow);

    EmotionalState texts = refusing();
    apply_soul_mood(texts, {.facade = "  ", .desire = " 想被哄 ", .somatic = "胃疼"});
    EXPECT_EQ(texts.soul.facade, "");
    EXPECT_EQ(texts.soul.desire, "想被哄");
    EXPECT_EQ(texts.soul.somatic, "胃疼");

    EmotionalState breach = resting();
    apply_soul_mood(breach, {.breach = 2});
    EXPECT_EQ(breach.soul.breach, (BreachState{2, "", kNow}));
    breach.soul.breach = BreachState{3, "失约", 5};
    apply_soul_mood(breach, {.breach = 1});
    EXPECT_EQ(breach.soul.breach, (BreachState{3, "失约", kNow}));
    breach.soul.breach = BreachState{1, "失约", 5};
    apply_soul_mood(breach, {.breach = 1});
    EXPECT_EQ(breach.soul.breach, (BreachState{2, "失约", kNow}));
    apply_soul_mood(breach, {.breach = 0});
    EXPECT_FALSE(breach.soul.breach.has_value());

    // Nothing left but blanks: the empty soul mood.
    EmotionalState blank = resting();
    blank.soul.facade = "冷淡";
    blank.soul.phase_set_at = 77;  // a stray start without a phase
    apply_soul_mood(blank, {.facade = " "});
    SoulMood empty;
    empty.updated_at = kNow;
    EXPECT_EQ(blank.soul, empty);

    // The clamp of the dimensions is part of every change.
    EmotionalState wild = resting();
    wild.valence = 300;
    wild.willingness = -3;
    apply_soul_mood(wild, {});
    EXPECT_EQ(wild.valence, 100);
    EXPECT_EQ(wild.willingness, 0);
}

TEST(FeelEventKind, WireNames) {
    EXPECT_EQ(feel_event_kind_from_wire("attack"), FeelEventKind::Attack);
    EXPECT_EQ(feel_event_kind_from_wire("apology"), FeelEventKind::Apology);
    EXPECT_EQ(feel_event_kind_from_wire("neutral"), FeelEventKind::Neutral);
    EXPECT_EQ(feel_event_kind_from_wire("Attack"), std::nullopt);
    EXPECT_EQ(feel_event_kind_from_wire("win"), std::nullopt);
    EXPECT_EQ(feel_event_kind_from_wire(""), std::nullopt);
    EXPECT_EQ(feel_event_wire_name(FeelEventKind::Demand), "demand");
    EXPECT_EQ(feel_event_wire_name(FeelEventKind::Failed), std::nullopt);
    EXPECT_EQ(soul_phase_from_tool_name("cold_war"), SoulPhase::ColdWar);
    EXPECT_EQ(soul_phase_from_tool_name("ColdWar"), std::nullopt);
}

}  // namespace
}  // namespace orvane::character
