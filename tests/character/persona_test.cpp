#include "character/persona.h"

#include <gtest/gtest.h>

TEST(ParsePersona, Smoke) {
    auto p = orvane::character::parse_persona(R"({"name":"x"})");
    ASSERT_TRUE(p.has_value()) << p.error();
}
