#include "character/psych_state.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "util/clock.h"

namespace orvane::character {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;

std::string golden(const std::string& name) {
    const std::string path =
        std::string(ORVANE_SOURCE_DIR) + "/tests/character/golden/psych_" + name + ".txt";
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file.good()) << path;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

EmotionalState with_valence(float valence) {
    EmotionalState state = default_emotional_state(kNow);
    state.valence = valence;
    return state;
}

EmotionalState in_phase(SoulPhase phase, float valence, std::int64_t phase_set_at,
                        std::int64_t soul_updated_at) {
    EmotionalState state = with_valence(valence);
    state.soul.phase = phase;
    state.soul.phase_set_at = phase_set_at;
    state.soul.updated_at = soul_updated_at;
    return state;
}

EmotionalState with_breach(std::uint8_t depth, std::string what) {
    EmotionalState state = with_valence(12);
    state.soul.breach = BreachState{depth, std::move(what), kNow - 100};
    return state;
}

void set_soul_texts(SoulMood& soul) {
    soul.facade = " 装作不在乎 ";
    soul.desire = "想让 TA 主动来找我";
    soul.secret_agenda = "其实偷偷做了礼物";
    soul.somatic = "手很冰";
    soul.ledger = "上周放我鸽子";
    soul.unlock_key = " 当面说一句对不起 ";
}

EmotionalState soul_texts(bool unlocked) {
    EmotionalState state = in_phase(SoulPhase::Pouting, 3, kNow - 600, kNow);
    set_soul_texts(state.soul);
    state.soul.unlocked = unlocked;
    return state;
}

EmotionalState with_notes() {
    EmotionalState state = with_valence(12);
    state.valence_note = {"低落", " 话少 ", "考试没过", kNow};
    state.patience_note = {" ", "短句", "", kNow};
    state.willingness_note = {"不太想聊", "", "有点累", kNow};
    state.attitude_note = {" ", "", " ", kNow};  // blank: no line
    return state;
}

EmotionalState everything() {
    EmotionalState state = in_phase(SoulPhase::ColdWar, -30, kNow - 10 * 3600, kNow);
    state.reason = "TA 又放我鸽子";
    state.valence_note = {"低落", "话少", "被放鸽子", kNow};
    set_soul_texts(state.soul);
    state.soul.breach = BreachState{2, "又一次失约", kNow};
    return state;
}

TEST(PsychStateBlock, MatchesTheGoldenTextOfEachState) {
    util::ScopedNow clock(kNow);
    EmotionalState reason = with_valence(12);
    reason.reason = "  TA 刚才说了很难听的话 ";
    const std::vector<std::pair<std::string, EmotionalState>> rows = {
        {"calm", default_emotional_state(kNow)},
        {"normal", with_valence(7.9f)},
        {"reason", reason},
        {"breach_knot", with_breach(1, " 翻了我的手机 ")},
        {"breach_crack", with_breach(2, "翻了我的手机")},
        {"breach_broken", with_breach(3, "翻了我的手机")},
        {"notes", with_notes()},
        {"refusing", in_phase(SoulPhase::Refusing, -5, kNow - 90 * 60, kNow)},
        {"sarcastic", in_phase(SoulPhase::Sarcastic, 0, kNow - 89 * 60, kNow)},
        {"vulnerable", in_phase(SoulPhase::Vulnerable, -10, kNow - 3 * 3600, kNow)},
        {"pouting", in_phase(SoulPhase::Pouting, 5, kNow, kNow)},
        {"cold_war", in_phase(SoulPhase::ColdWar, -20, 0, kNow - 5 * 3600)},
        {"soul_locked", soul_texts(false)},
        {"soul_unlocked", soul_texts(true)},
        {"everything", everything()},
    };
    for (const auto& [name, state] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(psych_state_block(state), golden(name));
    }
}

TEST(PsychStateBlock, EdgesOfTheChoices) {
    util::ScopedNow clock(kNow);
    // Depths outside 1..3 read as the mildest breach.
    const std::string knot = golden("breach_knot");
    EXPECT_EQ(psych_state_block(with_breach(0, "翻了我的手机")), knot);
    EXPECT_EQ(psych_state_block(with_breach(5, "翻了我的手机")), knot);

    // A phase that started in the future, or with no start at all, has no
    // duration line.
    const std::string one_line =
        "\n\n【你现在的心理状态】\n情绪阶段：冷战低气压。"
        "急性情绪已经沉淀成低气压：话少、淡、暗中等台阶。不要长篇控诉，也不要突然热情；"
        "对方给具体台阶才松动。";
    EXPECT_EQ(psych_state_block(in_phase(SoulPhase::ColdWar, 0, kNow + 7200, kNow)), one_line);
    EXPECT_EQ(psych_state_block(in_phase(SoulPhase::ColdWar, 0, 0, 0)), one_line);

    // Normal with a breach is never the calm text, whatever the valence.
    const auto breach_lines = psych_state_text(with_breach(1, "x"));
    ASSERT_EQ(breach_lines.size(), 2u);
    EXPECT_EQ(breach_lines[1], "情绪阶段：平常。没有必须维持的情绪惯性，按当下关系和生理状态自然回应。");
    EXPECT_EQ(psych_state_text(with_valence(8)), psych_state_text(default_emotional_state(kNow)));
    EXPECT_EQ(psych_state_text(with_valence(7.99f)), psych_state_text(with_valence(-100)));
}

TEST(FormatDimensionNote, PartsAppearOnlyWhenPresent) {
    EXPECT_EQ(format_dimension_note({"", "短句", "", 1}, "耐心"), "耐心：（说话：短句）");
    EXPECT_EQ(format_dimension_note({"烦", "", " 没睡好 ", 1}, "心情"), "心情：烦——因为没睡好");
    EXPECT_EQ(format_dimension_note({"\t", " ", "", 1}, "心情"), std::nullopt);
    EXPECT_EQ(format_dimension_note({}, "心情"), std::nullopt);
}

}  // namespace
}  // namespace orvane::character
