#include <gtest/gtest.h>

#include "integration/system_extension_platform.h"

namespace {

// The app's reinstall check reads the installed filter host's build number from its bundle
// record, which no install rule provided, so the check could never fire.
TEST(InstalledVersionsTest, TheFilterHostsBuildNumberIsWhereTheAppReadsIt) {
    const auto versions = cg::readExtensionBundleVersions(BRENVIK_BUILD_TREE_EXTENSION_BUNDLE);
    ASSERT_TRUE(versions);
    EXPECT_EQ(versions->bundleVersion, BRENVIK_BUILD_NUMBER);
    EXPECT_EQ(versions->bundleShortVersion, BRENVIK_SHORT_VERSION);
}

}  // namespace
