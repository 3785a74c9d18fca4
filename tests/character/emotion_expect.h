#pragma once
// Checks the four dimensions and the triple of an emotional state against
// expected numbers, to the precision the worked examples print.

#include <gtest/gtest.h>

#include "character/emotion.h"

namespace orvane::test {

struct ExpectedMood {
    float valence;
    float patience;
    float willingness;
    float attitude;
    character::Pad pad;
};

inline void expect_mood_near(const character::EmotionalState& state, const ExpectedMood& expected) {
    EXPECT_NEAR(state.valence, expected.valence, 1e-4);
    EXPECT_NEAR(state.patience, expected.patience, 1e-4);
    EXPECT_NEAR(state.willingness, expected.willingness, 1e-4);
    EXPECT_NEAR(state.attitude, expected.attitude, 1e-4);
    EXPECT_NEAR(state.pad.v, expected.pad.v, 1e-6);
    EXPECT_NEAR(state.pad.a, expected.pad.a, 1e-6);
    EXPECT_NEAR(state.pad.d, expected.pad.d, 1e-6);
}

}  // namespace orvane::test
