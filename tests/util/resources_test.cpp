#include "util/resources.h"

#include <gtest/gtest.h>

TEST(EmbeddedResources, UnknownNameIsAbsent) {
    EXPECT_FALSE(orvane::util::embedded_resource("no/such/file").has_value());
    EXPECT_TRUE(orvane::util::embedded_resource_names("no/such/").empty());
}
