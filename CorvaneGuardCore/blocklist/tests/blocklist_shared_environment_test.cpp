/*
 * Runs BlocklistService in its standard wiring, once as the app and once as the filter host, and
 * checks that each role uses its own folders, believes the right sender and changes its lists at
 * the right moment. SetUp replaces the process-wide queue, bundle identifier, file service and
 * notification center, and TearDown clears them again. Settings go through the real settings
 * services, while notifications travel over an in-memory bus with one connection for the expected
 * user and one for another. Two plain tests cover the shared instance and the parsing of exempt
 * domains.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "blocklist/blocklist_service.h"
#include "fixtures.h"
#include "flow/app_setting_service.h"
#include "flow/block_rule_service.h"
#include "foundation/distributed_notification_center.h"
#include "foundation/file_service.h"
#include "foundation/notification_names.h"
#include "platform/bundles.h"
#include "platform/log.h"
#include "temp_dir.h"

namespace cg {
namespace {

namespace fs = std::filesystem;
namespace n = notifications;
using cg::testing::compiledFile;
using cg::testing::writeFile;

// The name differs from the id, so a check can tell which of the two a match reports: first
// becomes "List first".
BlocklistSubscription sub(const std::string& id) {
    BlocklistSubscription s{id, "List " + id, std::nullopt, true, true, std::nullopt};
    s.installed = BlocklistSubscription::Installed{"2026.11.30", 1795996800, 1, 72};
    return s;
}

// Iterating with error codes turns a missing folder into an empty set instead of an exception. A
// set also makes the comparison independent of directory order.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) names.insert(it->path().filename());
    return names;
}

// One row of the parameter table: name ends up in the test name, bundle is set as the main bundle
// identifier, and filterHost selects the wiring and the expected results.
struct Role {
    const char* name;
    const char* bundle;
    bool filterHost;
};

// The standard wiring of one role over the private HOME and shared folder of the test binary:
// the real FileService, settings services and default centers, with an in-memory bus.
class BlocklistSharedEnvironmentTest : public ::testing::TestWithParam<Role> {
protected:
    void SetUp() override {
        platform::setMainQueue(mainQueue);
        platform::setMainBundleIdentifier(GetParam().bundle);
        // Dropping the shared instance makes the shared() call further down build a new one, now
        // that the bundle identifier of this role is set.
        FileService::setShared(nullptr);
        // The filter host believes the app-side names only from the user whose folder it adopted;
        // the app only from its own user.
        appUser = GetParam().filterHost ? 4242 : ::geteuid();
        // The lambda reads appUser through this each time it is asked, so the center must not be
        // used once the fixture is gone; TearDown takes it out as the default.
        DistributedNotificationCenter::Options options{currentProcessRole(), [this] { return std::optional<uid_t>(appUser); }};
        // The filter host sits on the bus as uid 0 and expects posts from 4242, while the app uses
        // its own uid on both sides. The connection app below matches the expected user in both
        // roles, and stranger is one uid off.
        DistributedNotificationCenter::setDefaultCenter(
            std::make_shared<DistributedNotificationCenter>(bus->connect(GetParam().filterHost ? 0 : appUser, 10), options));
        app = bus->connect(appUser, 20);
        stranger = bus->connect(appUser + 1, 30);

        files = FileService::shared();
        // The stored settings outlive a single test, so each one starts from no subscriptions and
        // the switch turned on. Running the queue afterwards clears what these writes posted,
        // before a service exists.
        ASSERT_TRUE(AppSettingService::shared().setBlocklistSubscriptions({}));
        ASSERT_TRUE(BlockRuleService::shared().setIsBlockListEnabled(true));
        mainQueue->runAll();
    }

    void TearDown() override {
        DistributedNotificationCenter::setDefaultCenter(nullptr);
        FileService::setShared(nullptr);
        platform::setMainBundleIdentifier("");
        platform::setMainQueue(nullptr);
    }

    // Keeps the standard wiring except for the background queue, so a reload waits until the test
    // calls runAll().
    std::shared_ptr<BlocklistService> make() {
        auto env = BlocklistService::standardEnvironment();
        env.backgroundQueue = background;
        return BlocklistService::create(std::move(env));
    }

    // The file is compiled with the subdomain flag, which is why ads.tracker.test can match an
    // entry for tracker.test. The temporary file lies beside the target, so the rename stays
    // within one filesystem.
    void install(const fs::path& file, const std::vector<std::string>& entries) {
        auto tmp = file.parent_path() / ".installing";
        writeFile(tmp, compiledFile(entries, true));
        fs::rename(tmp, file);
    }

    // The address is from a range reserved for documentation and is in none of the lists, so a
    // match here comes from the host.
    std::optional<std::string> listFor(const BlocklistService& service, std::string_view host) {
        auto found = service.match(host, "192.0.2.1");
        if (!found) return std::nullopt;
        return found->listID;
    }

    std::shared_ptr<platform::ManualQueue> mainQueue = std::make_shared<platform::ManualQueue>("main");
    std::shared_ptr<platform::ManualQueue> background = std::make_shared<platform::ManualQueue>();
    std::shared_ptr<platform::InMemoryBus> bus = platform::InMemoryBus::create();
    std::shared_ptr<platform::DistributedBus> app;
    std::shared_ptr<platform::DistributedBus> stranger;
    uid_t appUser = 0;
    std::shared_ptr<FileService> files;
    platform::ScopedLogCapture logs;
};

TEST_P(BlocklistSharedEnvironmentTest, FoldersFollowTheRole) {
    auto service = make();
    const auto& storage = service->storage();
    // Both roles read the same source folder; they differ in the folder from which the lists are
    // opened.
    EXPECT_EQ(storage.source(), files->blocklistsFolderURL());
    if (GetParam().filterHost) {
        EXPECT_EQ(storage.kind, BlocklistService::Storage::Kind::privateCopy);
        EXPECT_EQ(storage.folder(), files->extensionBlocklistsFolderURL());
        // Under the shared folder the test main chose, not the app's folder.
        EXPECT_EQ(storage.folder().parent_path().parent_path(), files->shareAppFolder().parent_path());
    } else {
        EXPECT_EQ(storage.kind, BlocklistService::Storage::Kind::direct);
        EXPECT_EQ(storage.folder(), files->blocklistsFolderURL());
    }
    EXPECT_EQ(service->activeListCount(), 0u);
}

TEST_P(BlocklistSharedEnvironmentTest, InstalledListMatchesAfterTheAnnouncedReload) {
    const fs::path source = files->blocklistsFolderURL();
    install(source / "ads-list.bkbl", {"tracker.test"});
    // Files an unchecked id would name: beside the folder, and with an upper-case letter.
    install(source.parent_path() / "escape.bkbl", {"escape.test"});
    install(source / "Upper.bkbl", {"upper.test"});
    // A file at this path would mean that the id ../escape had led a copy out of its folder; the
    // check comes near the end.
    const fs::path outside = files->shareAppFolder() / "escape.bkbl";

    auto service = make();
    ASSERT_TRUE(AppSettingService::shared().setBlocklistSubscriptions({sub("ads-list"), sub("../escape"), sub("Upper")}));
    mainQueue->runAll();
    background->runAll();
    // Storing subscriptions does not load them. The service was created with none, and even with
    // both queues run it still has nothing to match.
    EXPECT_EQ(listFor(*service, "ads.tracker.test"), std::nullopt);

    // Another user's process cannot make the filter host reload.
    stranger->post(n::BlocklistDataIsUpdatedFromMainApp, nlohmann::json::object());
    EXPECT_EQ(background->pendingCount(), 0u);
    // In the app role the queue would stay empty for a genuine post too, so this log line is what
    // shows that the sender was turned away.
    EXPECT_TRUE(logs.contains("Ignored BlocklistDataIsUpdatedFromMainApp from unexpected sender"));

    app->post(n::BlocklistDataIsUpdatedFromMainApp, nlohmann::json::object());
    background->runAll();
    if (GetParam().filterHost) {
        // The exact set matters: refused ids must not be copied either, not merely left out of
        // matching.
        EXPECT_EQ(namesIn(files->extensionBlocklistsFolderURL()), std::set<std::string>{"ads-list.bkbl"});
    } else {
        // The app's lists change only when its manager applies them.
        EXPECT_EQ(listFor(*service, "ads.tracker.test"), std::nullopt);
        // value() throws if the settings can't be read, so the test fails here instead of applying
        // nothing.
        service->apply(AppSettingService::shared().loadBlocklistSettings().value());
    }
    EXPECT_EQ(listFor(*service, "ads.tracker.test"), "ads-list");
    EXPECT_EQ(service->activeListCount(), 1u);
    EXPECT_EQ(listFor(*service, "escape.test"), std::nullopt);
    EXPECT_EQ(listFor(*service, "upper.test"), std::nullopt);
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(source.parent_path() / "escape.bkbl"));

    // The Block List switch still gates the subscribed lists.
    ASSERT_TRUE(BlockRuleService::shared().setIsBlockListEnabled(false));
    mainQueue->runAll();
    // The same host matched a moment ago and the lists were not touched since, so the switch alone
    // accounts for the miss.
    EXPECT_EQ(listFor(*service, "ads.tracker.test"), std::nullopt);
}

// Each TEST_P runs once per row, with the role name as suffix, as in
// FoldersFollowTheRole/FilterHost. The suffix has to be a plain identifier-like string without
// spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Roles, BlocklistSharedEnvironmentTest,
                         ::testing::Values(Role{"App", "com.corvane.CorvaneGuard", false},
                                           Role{"FilterHost", "com.corvane.CorvaneGuard.NetworkExtension", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BlocklistSharedInstanceTest, WorksWithoutAnInstalledEnvironment) {
    platform::setMainBundleIdentifier("com.corvane.CorvaneGuard");
    FileService::setShared(nullptr);
    DistributedNotificationCenter::setDefaultCenter(
        std::make_shared<DistributedNotificationCenter>(platform::InMemoryBus::create()->connect(::geteuid()),
                                                        DistributedNotificationCenter::Options{ProcessRole::app, {}}));
    auto folder = FileService::shared()->blocklistsFolderURL();
    writeFile(folder / "first.bkbl", compiledFile({"listed.test"}, false));
    // File, subscription and switch must all be stored before the first call of shared(), because
    // that call creates the instance and loads it. The tests above go through create() and so
    // leave the shared instance alone.
    ASSERT_TRUE(AppSettingService::shared().setBlocklistSubscriptions({sub("first")}));
    ASSERT_TRUE(BlockRuleService::shared().setIsBlockListEnabled(true));

    // The first use loads the stored subscriptions before it returns.
    auto service = BlocklistService::shared();
    // The second call must return the same object and not load another one.
    EXPECT_EQ(service, BlocklistService::shared());
    auto found = service->match("listed.test", "192.0.2.1");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->listName, "List first");
    DistributedNotificationCenter::setDefaultCenter(nullptr);
}

// Commas separate, surrounding spaces are trimmed and empty pieces are dropped. So " a.example ,
// b.example,, " gives two names, and a text of nothing but separators gives an empty list.
TEST(BlocklistExemptDomainsTest, ParsesTheBuildSetting) {
    struct Case {
        std::string text;
        std::vector<std::string> domains;
    } cases[] = {
        {"", {}},
        {" , ,", {}},
        {"corvane.example", {"corvane.example"}},
        {" a.example , b.example,, ", {"a.example", "b.example"}},
    };
    for (const auto& c : cases) EXPECT_EQ(BlocklistService::parseDomainList(c.text), c.domains) << c.text;
}

}  // namespace
}  // namespace cg
