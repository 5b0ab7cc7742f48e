/*
 * Covers the process record from its row or constructor to the values derived from its path, and
 * the two lists of flows it keeps in memory. Flows with a host name go to flows(), the others to
 * ips(), and one limit applies to both together. The desktop-entry lookup and the in-memory limit
 * are process-wide settings, so cases that change them put them back for the next ones. A
 * randomised run at the end compares the list operations with a simple model.
 */
#include "flow/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <unordered_set>

#include "foundation/app_config.h"
#include "foundation/app_icon_service.h"
#include "installed_desktop_entries.h"
#include "record_builders.h"
#include "temp_dir.h"

namespace cg {
namespace {

constexpr double kNow = 1.7e9;

using testing::flowAt;

// Row ids in list order, so that one comparison checks both which flows remain and how they are
// sorted.
std::vector<std::int64_t> idsOf(const Process::FlowList& flows) {
    std::vector<std::int64_t> ids;
    for (const auto& flow : flows) ids.push_back(flow->databaseID());
    return ids;
}

TEST(ProcessRowTest, ByteCountersAreExactPastTheRangeOfAFloat) {
    // One counter is stored as an integer and one as a double; both must decode. A 32-bit float
    // would turn 16777219 into 16777220.
    auto process = Process::initFromRow({{"executablePath", "/usr/bin/curl"}, {"bytesSent", std::int64_t{16777219}},
                                         {"bytesReceived", 1e10}},
                                        kNow);
    ASSERT_TRUE(process);
    EXPECT_EQ(process->bytesSent(), 16777219);
    EXPECT_EQ(process->bytesReceived(), 10000000000);
}

TEST(ProcessRowTest, SystemNetworkProcessAndMissingNames) {
    // A path of only white space counts as no path, and then the fixed name replaces the stored
    // "launchd". The bundle id is kept.
    auto blank = Process::initFromRow({{"executablePath", "  \t"}, {"name", "launchd"}, {"bundleID", "com.x"}}, kNow);
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->name(), "System Network Process");
    EXPECT_EQ(blank->blockRuleExecutablePath(), "corvaneguard://system-network-process");
    EXPECT_TRUE(blank->isUnresolved());
    EXPECT_EQ(blank->bundleID(), "com.x");

    auto nameless = Process::initFromRow({{"executablePath", "/Applications/X.app/Contents/MacOS/X"}, {"uid", std::int64_t{501}}}, kNow);
    ASSERT_TRUE(nameless);
    // With a usable path, a missing name does not fall back to the file name; the app path is
    // still derived from the executable.
    EXPECT_EQ(nameless->name(), "<Unknown>");
    EXPECT_EQ(nameless->appPath(), "/Applications/X.app");
    EXPECT_FALSE(nameless->bundleID());
    EXPECT_EQ(nameless->uid(), 501);
    EXPECT_EQ(nameless->createdAt(), kNow);

    EXPECT_FALSE(Process::initFromRow({{"executablePath", std::int64_t{3}}}, kNow));
}

TEST(ProcessTest, AppBundlePathTable) {
    struct Case {
        const char* path;
        std::optional<std::string> expected;
    };
    // A bundle is a folder ending in exactly ".app" that ends the path or is followed by a
    // Contents folder. The outermost one wins, so Inner.app counts as part of Outer.app. Doubled
    // or trailing slashes are tolerated and do not appear in the result.
    const Case cases[] = {
        {"/Applications/Mail.app/Contents/MacOS/Mail", "/Applications/Mail.app"},
        {"/Applications/Outer.app/Contents/Library/Inner.app/Contents/MacOS/Inner", "/Applications/Outer.app"},
        {"/Applications/Mail.app/", "/Applications/Mail.app"},
        {"Mail.app/Contents/MacOS/Mail", "Mail.app"},
        {"/Applications/Mail.app//Contents/MacOS/Mail", "/Applications/Mail.app"},
        {"/Applications/Mail.app", "/Applications/Mail.app"},
        // Linux folders whose names merely hold ".app" are no bundles: each program in them is
        // its own app, not one app for the whole folder.
        {"/opt/tools/.appx/one", std::nullopt},
        {"/opt/Tool.apps/bin/tool", std::nullopt},
        {"/opt/x.application/run", std::nullopt},
        {"/opt/tools/kit.app/one", std::nullopt},
        {"/opt/tools/kit.app/Contentsx/one", std::nullopt},
        {"/home/me/.appdata/bin/tool", std::nullopt},
        {"/Applications/Mail.APP/Contents/MacOS/Mail", std::nullopt},
        {"/usr/bin/curl", std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Process::getAppBundlePath(c.path), c.expected) << c.path;
}

TEST(ProcessTest, SystemProcessTable) {
    struct Case {
        const char* path;
        bool expected;
    };
    // The folder is matched at the very start of the path without trimming, which is why the
    // leading space makes /usr/bin/ssh no system process.
    const Case cases[] = {
        {"/usr/libexec/trustd", true},
        {"/bin/sh", true},
        {"/sbin/init", true},
        {"/opt/local/bin/x", false},
        {" /usr/bin/ssh", false},
        // Folders only a Mac has hold no program of this system.
        {"/System/Library/CoreServices/x", false},
        {"/Library/Apple/System/Library/x", false},
    };
    for (const auto& c : cases) {
        Process process(0, "x", c.path, 0, 0, 0, kNow);
        EXPECT_EQ(process.isSystemProcess(), c.expected) << c.path;
    }
    auto overridden = Process::initFromRow({{"executablePath", "/usr/libexec/x"}}, kNow);
    EXPECT_TRUE(overridden->isSystemProcess());
    // An explicit value takes precedence over the one derived from the path.
    overridden->setIsSystemProcess(false);
    EXPECT_FALSE(overridden->isSystemProcess());
}

// Nearly every program of a Linux system lives under /usr: the ones a desktop entry launches are
// apps, the daemons and tools without one stay with the operating system. Both ways the app
// learns it: the entry's id stored with the row by the filter host, or this user's index.
TEST(ProcessTest, ProgramsThatADesktopEntryLaunchesAreNotSystem) {
    testing::ScopedBundleLookup entries(std::make_shared<testing::InstalledDesktopEntries>());
    struct Case {
        const char* path;
        bool system;
    };
    const Case cases[] = {
        {"/usr/lib/firefox-esr/firefox-esr", false},
        {"/usr/bin/gnome-software", false},
        {"/usr/bin/curl", true},
        {"/usr/bin/ssh", true},
        {"/usr/lib/systemd/systemd-resolved", true},
        {"/usr/lib/apt/methods/http", true},
        {"/usr/sbin/NetworkManager", true},
        {"/usr/libexec/fwupd/fwupd", true},
        {"/opt/firefox/firefox", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Process(0, "x", c.path, 0, 0, 0, kNow).isSystemProcess(), c.system) << "recorded now";
        // This row has no bundleID, so the answer for a program with a desktop entry has to come
        // from the lookup, not from the stored data.
        EXPECT_EQ(Process::initFromRow({{"executablePath", c.path}}, kNow)->isSystemProcess(), c.system) << "read back";
    }
    // A row whose entry only the filter host saw (another user's data folder) keeps it.
    SystemUtility::setAppBundleLookup(nullptr);
    // No lookup is set any more, so the stored bundleID alone makes the difference between these
    // two rows with the same path.
    EXPECT_FALSE(Process::initFromRow({{"executablePath", "/usr/bin/x"}, {"bundleID", "x"}}, kNow)->isSystemProcess());
    EXPECT_TRUE(Process::initFromRow({{"executablePath", "/usr/bin/x"}, {"bundleID", ""}}, kNow)->isSystemProcess());
}

TEST(ProcessTest, IdentityIsIdAndBlockedFlag) {
    auto process = Process::unknown(kNow);
    // Two unknown processes have the same contents, yet each gets its own identity. The blocked
    // flag changes the hash, as it does for flows.
    EXPECT_FALSE(*process == *Process::unknown(kNow));
    const auto hashBefore = std::hash<Process>{}(*process);
    process->setIsBlocked(true);
    EXPECT_TRUE(*process == *process);
    EXPECT_NE(std::hash<Process>{}(*process), hashBefore);
}

TEST(ProcessTest, DerivedValues) {
    Process ssh(0, "ssh", " /usr/bin/ssh", 0, 0, 0, kNow);
    // The path goes into block rules exactly as recorded, leading space included; trimming serves
    // only to detect a blank one.
    EXPECT_EQ(ssh.blockRuleExecutablePath(), " /usr/bin/ssh");
    EXPECT_FALSE(ssh.isUnresolved());
    EXPECT_FALSE(ssh.isApp());
    EXPECT_TRUE(ssh.isBinaryOrProcess());

    auto unknown = Process::unknown(kNow);
    EXPECT_TRUE(unknown->isUnresolved());
    EXPECT_FALSE(unknown->canRevealInFinder());
    EXPECT_EQ(unknown->blockRuleExecutablePath(), "corvaneguard://system-network-process");
    EXPECT_EQ(unknown->name(), "System Network Process");
    EXPECT_EQ(unknown->createdAt(), kNow);
    // The list of address-only flows is optional, but a new process already has an empty one.
    ASSERT_TRUE(unknown->ips());
    EXPECT_EQ(unknown->totalFlowCount(), 0u);

    testing::TempDir dir;
    const auto present = dir / "tool";
    testing::writeFile(present, "x");
    // The answer depends on the file being on disk now, not on the form of the path: both paths
    // lie in the same folder.
    EXPECT_TRUE(Process(0, "t", present.string(), 0, 0, 0, kNow).canRevealInFinder());
    EXPECT_FALSE(Process(0, "t", (dir / "gone").string(), 0, 0, 0, kNow).canRevealInFinder());
}

TEST(ProcessTest, DisplayNameDropsHelperSuffixOnly) {
    // The name is the last path component without a trailing " Helper". The space is part of the
    // suffix, so "MailHelper" and a bare "Helper" stay whole. A path ending in a slash leaves no
    // component and gives "Unknown".
    EXPECT_EQ(Process::displayName(0, "/opt/mail/Mail Helper"), "Mail");
    EXPECT_EQ(Process::displayName(0, "/opt/mail/Helper"), "Helper");
    EXPECT_EQ(Process::displayName(0, "/opt/mail/MailHelper"), "MailHelper");
    EXPECT_EQ(Process::displayName(0, "/Applications/Mail.app/Contents/MacOS/Mail"), "Mail");
    EXPECT_EQ(Process::displayName(0, "/opt/mail/"), "Unknown");
}

// A desktop-entry index that knows one program.
class OneBundle : public AppBundleLookup {
public:
    std::optional<AppBundle> bundleAt(const std::string& path) const override {
        ++calls;
        if (path != "/usr/bin/firefox") return std::nullopt;
        return AppBundle{"/usr/share/applications/firefox.desktop", "/usr/bin/firefox", "firefox", "Firefox", "firefox"};
    }
    // Counts lookups so a test can show that none happened; mutable because bundleAt is const.
    mutable int calls = 0;
};

TEST(ProcessTest, BundleIDComesFromTheBundleLookupAtConstructionOnly) {
    auto lookup = std::make_shared<OneBundle>();
    SystemUtility::setAppBundleLookup(lookup);
    Process firefox(0, "firefox", "/usr/bin/firefox", 0, 0, 0, kNow);
    EXPECT_EQ(firefox.bundleID(), "firefox");
    EXPECT_TRUE(firefox.isApp());
    EXPECT_FALSE(Process(0, "x", "/usr/bin/x", 0, 0, 0, kNow).bundleID());
    // Two processes have been constructed by now. From here on, asking isApp or decoding a row
    // must not add a call, so the row keeps no bundle id even though the lookup knows its path.
    const int afterConstruction = lookup->calls;
    (void)firefox.isApp();
    auto stored = Process::initFromRow({{"executablePath", "/usr/bin/firefox"}}, kNow);
    EXPECT_FALSE(stored->bundleID());
    EXPECT_EQ(lookup->calls, afterConstruction);
    // The lookup is global and would otherwise answer for the tests that run after this one.
    SystemUtility::setAppBundleLookup(nullptr);
}

TEST(ProcessTest, IconIsTheNetworkSymbolForTheSystemNetworkProcess) {
    EXPECT_EQ(Process::unknown(kNow)->appIconImage(), (IconReference{IconReference::Kind::symbol, "network"}));
    Process app(0, "X", "/Applications/X.app/Contents/MacOS/X", 0, 0, 0, kNow);
    // The icon is asked for by the bundle folder, not by the executable inside it.
    EXPECT_EQ(app.appIconImage(), AppIconService::shared().getAppIcon("/Applications/X.app"));
}

class FlowListTest : public ::testing::Test {
protected:
    // The configuration is shared by all tests in the program, so a low limit left behind would
    // cut the lists elsewhere.
    void TearDown() override { AppConfig::shared().setMaxInMemoryFlowsPerProcess(2000); }
    Process process{0, "x", "/usr/bin/x", 0, 0, 0, kNow};
};

TEST_F(FlowListTest, UpdateSplitsByHostNameAndKeepsTheNewestUnderTheLimit) {
    AppConfig::shared().setMaxInMemoryFlowsPerProcess(3);
    // Three flows fit the limit of 3, so they stay in the order given, although their times are
    // 10, 30 and 20.
    process.updateFlows({flowAt(1, 10), flowAt(2, 30), flowAt(3, 20)});
    EXPECT_EQ(idsOf(process.flows()), (std::vector<std::int64_t>{1, 2, 3}));

    // Four flows exceed the limit, so the newest three over both lists remain: times 40, 30 and
    // 20. Flow 1 at time 10 goes, and each list is now newest first. Presence of the host name,
    // not its text, decides the list.
    process.updateFlows({flowAt(1, 10), flowAt(2, 30), flowAt(3, 20, std::nullopt), flowAt(4, 40, std::string(""))});
    EXPECT_EQ(idsOf(process.flows()), (std::vector<std::int64_t>{4, 2}));
    EXPECT_EQ(idsOf(*process.ips()), (std::vector<std::int64_t>{3}));

    // A limit of 0 acts as 1, so the newest flow is still kept.
    AppConfig::shared().setMaxInMemoryFlowsPerProcess(0);
    process.updateFlows({flowAt(1, 10), flowAt(2, 30)});
    EXPECT_EQ(idsOf(process.flows()), (std::vector<std::int64_t>{2}));

    process.updateFlows({});
    EXPECT_TRUE(process.flows().empty());
    ASSERT_TRUE(process.ips());
    EXPECT_TRUE(process.ips()->empty());
}

TEST_F(FlowListTest, InsertPutsNewFlowsInFrontAndReplacesSameRowIDs) {
    process.updateFlows({flowAt(3, 5)});
    // The batch is taken newest first and each flow is put in front, so flow 2 at time 20 goes in
    // before flow 1 at time 10, which ends up first.
    process.insertNewFlows({flowAt(1, 10), flowAt(2, 20)});
    EXPECT_EQ(idsOf(process.flows()), (std::vector<std::int64_t>{1, 2, 3}));
    auto replacement = flowAt(3, 30);
    process.insertNewFlows({replacement});
    EXPECT_EQ(idsOf(process.flows()), (std::vector<std::int64_t>{3, 1, 2}));
    // Compares the pointers: the new object itself must be in the list, not the old one updated.
    EXPECT_EQ(process.flows().front(), replacement);
    process.insertNewFlows({flowAt(9, 1, std::nullopt)});
    EXPECT_EQ(idsOf(*process.ips()), (std::vector<std::int64_t>{9}));
}

TEST_F(FlowListTest, RemoveAndPrune) {
    process.updateFlows({flowAt(1, 10), flowAt(2, 30), flowAt(3, 20), flowAt(4, 25, std::nullopt), flowAt(5, 5, std::nullopt)});
    // One set of ids removes from both lists, and the remaining flows keep their order.
    process.removeFlows({2, 5});
    EXPECT_EQ(idsOf(process.flows()), (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(idsOf(*process.ips()), (std::vector<std::int64_t>{4}));

    process.updateFlows({flowAt(1, 10), flowAt(2, 30), flowAt(3, 20), flowAt(4, 25, std::nullopt)});
    // The cutoff is inclusive, so flow 3 at time 20 passes and flow 1 at time 10 expires. The
    // limit of 2 then counts both lists together: times 30 and 25 stay, and flow 3 is dropped
    // after all.
    process.pruneFlows(20, 2);
    EXPECT_EQ(idsOf(process.flows()), (std::vector<std::int64_t>{2}));
    EXPECT_EQ(idsOf(*process.ips()), (std::vector<std::int64_t>{4}));
    EXPECT_EQ(process.totalFlowCount(), 2u);
}

// The merge and prune of the main table run on long lists: they must give what the plain
// definitions give (each new flow replaces its id and goes in front; a prune drops expired flows,
// sorts stably newest first and keeps the newest under the limit), for any mix of steps.
TEST_F(FlowListTest, MergesAndPrunesMatchThePlainDefinitions) {
    // A slow but simple model of the two lists. It holds the same flow pointers as the process, so
    // the lists can be compared directly.
    struct Reference {
        Process::FlowList named, addressOnly;
        // Taken by value because it is sorted here, while the caller's batch must keep its order.
        void insert(Process::FlowList batch) {
            std::stable_sort(batch.begin(), batch.end(), [](const auto& a, const auto& b) { return a->createdAt() > b->createdAt(); });
            for (const auto& f : batch) {
                auto& list = f->hostname() ? named : addressOnly;
                // An older flow with this id is looked for only in the list that the new one goes
                // to.
                std::erase_if(list, [&](const auto& e) { return e->databaseID() == f->databaseID(); });
                list.insert(list.begin(), f);
            }
            limit(AppConfig::shared().maxInMemoryFlowsPerProcess());
        }
        void update(const Process::FlowList& flows) {
            named.clear();
            addressOnly.clear();
            for (const auto& f : flows) (f->hostname() ? named : addressOnly).push_back(f);
            limit(AppConfig::shared().maxInMemoryFlowsPerProcess());
        }
        void prune(double cutoff, std::int64_t max) {
            for (auto* list : {&named, &addressOnly}) {
                // Written as a negation so that a time that is not a number, for which every
                // comparison is false, is dropped too.
                std::erase_if(*list, [&](const auto& f) { return !(f->createdAt() >= cutoff); });
                std::stable_sort(list->begin(), list->end(), [](const auto& a, const auto& b) { return a->createdAt() > b->createdAt(); });
            }
            limit(max);
        }
        void limit(std::int64_t max) {
            const std::size_t n = static_cast<std::size_t>(std::max<std::int64_t>(1, max));
            // Lists that fit are left unsorted, which is why a full read under the limit keeps the
            // database's order.
            if (named.size() + addressOnly.size() <= n) return;
            // Named flows come first and the sort is stable, so they win ties. With a limit of 2,
            // named flows at 30 and 20 and an address-only one at 20, the last is dropped.
            Process::FlowList all = named;
            all.insert(all.end(), addressOnly.begin(), addressOnly.end());
            std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a->createdAt() > b->createdAt(); });
            all.resize(n);
            named.clear();
            addressOnly.clear();
            for (auto& f : all) (f->hostname() ? named : addressOnly).push_back(f);
        }
    };
    AppConfig::shared().setMaxInMemoryFlowsPerProcess(60);
    // A fixed seed makes each run take the same steps, so a failing step number can be reproduced.
    // The unsigned product wraps around by definition, and the shift uses the high bits because
    // the low ones of such a generator repeat quickly.
    std::uint64_t seed = 12345;
    auto next = [&](std::uint64_t n) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return (seed >> 33) % n;
    };
    Reference reference;
    std::int64_t nextID = 1;
    double clock = 1000;
    for (int step = 0; step < 1000; ++step) {
        // About one step in nine is a full read. The rest split evenly over four values, two of
        // which insert, so inserts are the most frequent step and the lists keep reaching the
        // limit.
        switch (next(9) == 0 ? 4 : next(4)) {
            case 0:
            case 1: {
                Process::FlowList batch;
                // Until a first id has been handed out there is none to repeat, and the nextID > 1
                // test also keeps next from dividing by zero.
                for (std::uint64_t i = 0, n = 1 + next(6); i < n; ++i) {
                    // Some rows come again with a new time; times repeat to exercise ties.
                    const std::int64_t id = next(3) == 0 && nextID > 1 ? 1 + static_cast<std::int64_t>(next(static_cast<std::uint64_t>(nextID - 1))) : nextID++;
                    // Times spread over three units while the clock moves on by one per batch, so
                    // successive batches overlap and arrive out of order.
                    batch.push_back(flowAt(id, clock + static_cast<double>(next(3)),
                                           next(4) == 0 ? std::nullopt : std::optional<std::string>("h" + std::to_string(id))));
                }
                process.insertNewFlows(batch);
                reference.insert(batch);
                clock += 1;
                break;
            }
            case 2: {
                const double cutoff = clock - 20 - static_cast<double>(next(10));
                process.pruneFlows(cutoff, 60);
                reference.prune(cutoff, 60);
                break;
            }
            case 3: {
                std::set<std::int64_t> ids;
                // The range reaches up to nextID, which has not been handed out yet, and covers
                // ids already dropped; removing those must change nothing.
                for (int i = 0; i < 3; ++i) ids.insert(1 + static_cast<std::int64_t>(next(static_cast<std::uint64_t>(nextID))));
                process.removeFlows(ids);
                for (auto* list : {&reference.named, &reference.addressOnly}) {
                    std::erase_if(*list, [&](const auto& f) { return ids.count(f->databaseID()) != 0; });
                }
                break;
            }
            case 4: {
                // A full read: the lists come in the database's order, not yet sorted.
                std::set<std::int64_t> rows;
                // The set yields ascending, distinct ids while the times below are random. The
                // count can be 0, and then the read empties both lists.
                for (std::uint64_t i = 0, n = next(40); i < n; ++i) rows.insert(1 + static_cast<std::int64_t>(next(static_cast<std::uint64_t>(nextID))));
                Process::FlowList read;
                for (const std::int64_t id : rows) {
                    read.push_back(flowAt(id, clock - static_cast<double>(next(30)),
                                          next(4) == 0 ? std::nullopt : std::optional<std::string>("h" + std::to_string(id))));
                }
                process.updateFlows(read);
                reference.update(read);
                break;
            }
        }
        // Compares pointers and order after every step. ASSERT stops at the first difference,
        // since the steps after it would only repeat the mismatch.
        ASSERT_EQ(process.flows(), reference.named) << "step " << step;
        ASSERT_EQ(*process.ips(), reference.addressOnly) << "step " << step;
    }
}

}  // namespace
}  // namespace cg
