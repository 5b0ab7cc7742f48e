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
    testing::writeFile(exe + " ", "");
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

// A helper under a vendor's support folder took the icon of the vendor's app under
// ~/Applications, a folder only a Mac has: every path gets the icon of its own desktop entry,
// else the generic one.
TEST_F(AppIconServiceTest, AHelperDoesNotTakeTheIconOfAnAppUnderApplications) {
    fs::create_directories(home_.path() / "Applications/Vendor.app");
    const std::string helper = "/Users/someone/Library/Application Support/Vendor/Agent.app/Contents/MacOS/Agent";
    EXPECT_EQ(icons_.getAppIcon(helper), (IconReference{Kind::genericApplication, ""}));
}

}  // namespace
}  // namespace cg
