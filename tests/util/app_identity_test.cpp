#include "util/app_identity.h"

#include <gtest/gtest.h>

TEST(AppIdentity, VersionComesFromTheBuild) {
    EXPECT_EQ(orvane::kAppIdentifier, "com.orvane.app");
    EXPECT_FALSE(orvane::kAppVersion.empty());
}
