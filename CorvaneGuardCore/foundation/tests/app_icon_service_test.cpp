#include "foundation/app_icon_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "temp_dir.h"

namespace cg {
namespace {

namespace fs = std::filesystem;
using Kind = IconReference::Kind;

// Bundles by path; counts lookups so a test can see when the cache answered.
class CountingBundles : public AppBundleLookup {
public:
    std::optional<AppBundle> bundleAt(const std::string& path) const override {
        ++lookups;
        for (const auto& b : bundles) {
            if (b.bundlePath == path || b.executablePath == path) return b;
        }
        return std::nullopt;
    }
    std::vector<AppBundle> bundles;
    mutable std::atomic<int> lookups{0};
};

class AppIconServiceTest : public ::testing::Test {
protected:
    AppIconServiceTest()
        : bundles_(std::make_shared<CountingBundles>()), utility_(platform::ProcFs::system(), bundles_), icons_(&utility_) {
        previousHome_ = std::getenv("HOME");
        ::setenv("HOME", home_.path().c_str(), 1);
    }
    ~AppIconServiceTest() override { ::setenv("HOME", previousHome_.c_str(), 1); }

    testing::TempDir home_;
    std::string previousHome_;
    std::shared_ptr<CountingBundles> bundles_;
    SystemUtility utility_;
    AppIconService icons_;
};

TEST_F(AppIconServiceTest, LooksEachPathUpOnceUntilCleared) {
    testing::TempDir disk;
    const std::string exe = (disk / "Calc.app/Contents/MacOS/Calc").string();
    testing::writeFile(exe, "");
    bundles_->bundles.push_back({(disk / "Calc.app").string(), exe, "org.example.Calc", "Calc", "accessories-calculator"});

    auto first = icons_.getAppIcon(exe);
    EXPECT_EQ(first, (IconReference{Kind::themeIcon, "accessories-calculator"}));
    int afterFirst = bundles_->lookups;
    EXPECT_EQ(icons_.getAppIcon(exe), first);
    EXPECT_EQ(bundles_->lookups, afterFirst);

    // Keys are the texts as given: a trailing blank is another key.
    icons_.getAppIcon(exe + " ");
    EXPECT_GT(bundles_->lookups, afterFirst);

    // Nothing found: the generic icon, cached as well.
    const std::string nowhere = "/nonexistent/tool";
    EXPECT_EQ(icons_.getAppIcon(nowhere), (IconReference{Kind::genericApplication, ""}));
    int settled = bundles_->lookups;
    icons_.getAppIcon(nowhere);
    EXPECT_EQ(bundles_->lookups, settled);

    icons_.clearCache();
    icons_.getAppIcon(exe);
    EXPECT_GT(bundles_->lookups, settled);

    EXPECT_EQ(icons_.getFinderAppIcon(), (IconReference{Kind::themeIcon, "system-file-manager"}));
}

TEST_F(AppIconServiceTest, HelperInASupportFolderTakesTheVendorAppIcon) {
    const std::string support = "/Users/someone/Library/Application Support/";
    const std::string agent = support + "Vendor/Agent.app/Contents/MacOS/Agent";
    const fs::path vendorApp = home_.path() / "Applications/Vendor.app";

    // Neither vendor app exists: the icon comes from the process helpers.
    EXPECT_EQ(icons_.getSupportFolderAppIcon(agent), std::nullopt);

    fs::create_directories(vendorApp);
    EXPECT_EQ(icons_.getSupportFolderAppIcon(agent), (IconReference{Kind::fileIcon, vendorApp.string()}));
    EXPECT_EQ(icons_.getAppIcon(agent), (IconReference{Kind::fileIcon, vendorApp.string()}));

    // A bundle that declares its own icon keeps it.
    bundles_->bundles.push_back({support + "Vendor/Agent.app", agent, "com.vendor.agent", "Agent", "vendor-agent"});
    EXPECT_EQ(icons_.getSupportFolderAppIcon(agent), std::nullopt);

    // A bundle straight in the support folder takes its own name as the vendor's: Agent.app.app.
    EXPECT_EQ(icons_.getSupportFolderAppIcon(support + "Agent.app/Contents/MacOS/Agent"), std::nullopt);
    // Not inside a support folder, or no bundle at all.
    EXPECT_EQ(icons_.getSupportFolderAppIcon("/opt/Vendor.app/Contents/MacOS/Vendor"), std::nullopt);
    EXPECT_EQ(icons_.getSupportFolderAppIcon(support + "Vendor/agent"), std::nullopt);
    EXPECT_EQ(icons_.getSupportFolderAppIcon(support + "Vendor/Tool.apps/x"), std::nullopt);
}

TEST(AppBundlePathTest, FirstComponentContainingApp) {
    struct Case {
        std::string path;
        std::optional<std::string> bundle;
    };
    const Case cases[] = {
        {"/Applications/Mail.app/Contents/MacOS/Mail", "/Applications/Mail.app"},
        {"/Applications/Outer.app/Contents/Library/Inner.app/Contents/MacOS/Inner", "/Applications/Outer.app"},
        {"/Applications/Mail.app/", "/Applications/Mail.app"},
        {"Mail.app/Contents/MacOS/Mail", "Mail.app"},
        {"/opt/Tool.apps/bin/x", "/opt/Tool.apps"},
        {"/usr/bin/curl", std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(AppIconService::appBundlePath(c.path), c.bundle) << c.path;
}

}  // namespace
}  // namespace cg
