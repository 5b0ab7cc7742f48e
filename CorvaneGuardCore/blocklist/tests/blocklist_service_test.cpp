/*
 * Drives a BlocklistService over list files in a temporary directory and checks which hosts and
 * addresses match, which subscriptions load, and what stays loaded when a file or the settings
 * turn bad. The fixture builds the service in direct mode, which opens the source files, or in
 * privateCopy mode, which goes through a second folder. Tests hand subscriptions to apply(), or
 * put them in the fake settings and then create the service or call reload(). Reloads caused by a
 * notification wait in a manual queue until the test runs it, so a check made before that still
 * sees the old lists.
 */
#include "blocklist/blocklist_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "fixtures.h"
#include "foundation/notification_names.h"
#include "platform/log.h"
#include "temp_dir.h"

namespace cg {
namespace {

namespace fs = std::filesystem;
using cg::testing::compiledFile;
using cg::testing::writeFile;

class FakeSettings : public BlocklistSettingsProvider {
public:
    std::optional<std::vector<BlocklistSubscription>> loadBlocklistSettings() override {
        std::lock_guard lock(mutex);
        return subscriptions;
    }
    bool isBlockListEnabled() override { return enabled; }

    std::mutex mutex;
    // The two kinds of nothing differ: an empty vector is a readable setting with no subscriptions
    // and unloads what is there, while nullopt means the settings could not be read and leaves the
    // loaded lists in place.
    std::optional<std::vector<BlocklistSubscription>> subscriptions = std::vector<BlocklistSubscription>{};
    std::atomic<bool> enabled{true};
};

// An empty name falls back to the id, so sub("third") is reported as third|third. With installed
// set to false the Installed record is missing, and that alone keeps the list from loading even
// when its file is present.
BlocklistSubscription sub(const std::string& id, const std::string& name = "", bool enabled = true, bool installed = true) {
    BlocklistSubscription s{id, name.empty() ? id : name, std::nullopt, enabled, true, std::nullopt};
    if (installed) s.installed = BlocklistSubscription::Installed{"2026.11.30", 1795996800, 1, 72};
    return s;
}

class BlocklistServiceTest : public ::testing::Test {
protected:
    fs::path source() const { return dir / "app/Blocklists"; }
    fs::path privateFolder() const { return dir / "shared/Blocklists"; }

    // The parameter sub is the subdomain flag for compiledFile and hides the function sub() inside
    // this body. The temporary file sits in the same folder as the target because a rename works
    // within one filesystem.
    void writeList(const std::string& id, const std::vector<std::string>& entries, bool sub = true) {
        // Replaced by rename, as every writer does.
        auto tmp = source() / ("." + id + ".new");
        writeFile(tmp, compiledFile(entries, sub));
        fs::rename(tmp, source() / (id + ".bkbl"));
    }

    // create() loads from the settings at once, so a test that wants lists right after
    // construction must fill settings->subscriptions before calling this. The value of extension
    // decides the storage mode, and both modes read the same source folder.
    std::shared_ptr<BlocklistService> make(bool extension) {
        BlocklistService::Environment env;
        // The lambdas below capture copies of these paths, so they do not reach back into the
        // fixture.
        auto src = source();
        auto priv = privateFolder();
        env.storage = extension ? BlocklistService::Storage::privateCopy([src] { return src; }, [priv] { return priv; })
                                : BlocklistService::Storage::direct([src] { return src; });
        env.settings = settings;
        // A host equal to or below one of these names gets no match, even when the host or its
        // address is listed. LookupRules lists maker.example itself to show that.
        env.exemptDomains = {"maker.example", "maker.test"};
        env.localCenter = local;
        auto remote = distributed;
        // The callback holds its own reference to the center. The token comes back as
        // shared_ptr<void>, so the holder can keep the registration alive without knowing its
        // type.
        env.observeDistributed = [remote](std::string_view name, NotificationCenter::Callback cb) -> std::shared_ptr<void> {
            return std::make_shared<ObserverToken>(remote->addObserver(name, std::move(cb)));
        };
        env.backgroundQueue = background;
        return BlocklistService::create(std::move(env));
    }

    // Flattens a match into one string, so a single comparison checks the winning list, the name
    // it carries and the value that hit. For ads.tracker.test the value is the listed parent,
    // which gives first|First|tracker.test.
    static std::optional<std::string> matched(const BlocklistService& s, std::optional<std::string_view> host, std::string_view ip) {
        auto m = s.match(host, ip);
        if (!m) return std::nullopt;
        return m->listID + "|" + m->listName + "|" + m->matchedValue;
    }

    cg::testing::TempDir dir;
    std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
    std::shared_ptr<NotificationCenter> local = NotificationCenter::create();
    std::shared_ptr<NotificationCenter> distributed = NotificationCenter::create();
    std::shared_ptr<platform::ManualQueue> background = std::make_shared<platform::ManualQueue>();
    platform::ScopedLogCapture logs;
};

TEST_F(BlocklistServiceTest, LookupRules) {
    writeList("first", {"tracker.test", "maker.example", "1.2.3.4", "shared.test"});
    writeList("second", {"shared.test", "other.test", "9.9.9.9"}, false);
    auto service = make(false);
    service->apply({sub("first", "First"), sub("second", "Second")});
    ASSERT_EQ(service->activeListCount(), 2u);
    // Entries are counted per list and not merged: 4 in first plus 3 in second make 7, although
    // shared.test is in both.
    EXPECT_EQ(service->activeEntryCount(), 7);

    struct Case {
        std::optional<std::string> host;
        std::string ip;
        std::optional<std::string> expected;
    } cases[] = {
        {"ads.tracker.test", "5.5.5.5", "first|First|tracker.test"},
        {"shared.test", "5.5.5.5", "first|First|shared.test"},  // the first subscription wins
        {"a.other.test", "5.5.5.5", std::nullopt},              // second list has no subdomain flag
        {"other.test", "5.5.5.5", "second|Second|other.test"},
        {"clean.test", "9.9.9.9", "second|Second|9.9.9.9"},
        {std::nullopt, "1.2.3.4", "first|First|1.2.3.4"},
        {std::nullopt, "::ffff:1.2.3.4", "first|First|::ffff:1.2.3.4"},
        {"maker.example", "1.2.3.4", std::nullopt},       // exempt, even with a listed address
        {"www.maker.example", "1.2.3.4", std::nullopt},
        {"notmaker.example", "5.5.5.5", std::nullopt},  // not exempt, not listed either
        {"Tracker.test", "5.5.5.5", std::nullopt},      // used exactly as passed
    };
    for (const auto& c : cases) {
        // The view points into c.host, which outlives the call. A case without a host stays
        // nullopt, which covers the lookup by address alone.
        std::optional<std::string_view> host;
        if (c.host) host = *c.host;
        EXPECT_EQ(matched(*service, host, c.ip), c.expected) << c.host.value_or("-") << " " << c.ip;
    }

    auto flow = [](std::optional<std::string> host, std::string ip) {
        return std::make_shared<Flow>(0, 0, 0, std::move(host), std::nullopt, std::move(ip), Flow::SocketProtocol::tcp,
                                      Flow::Direction::outbound, 0, 0, std::nullopt);
    };
    // The temporary shared_ptr lives until the end of the full expression, so the raw pointer
    // stays valid during match().
    EXPECT_EQ(service->match(flow("ads.tracker.test", "5.5.5.5").get())->matchedValue, "tracker.test");
    EXPECT_EQ(service->match(flow(std::nullopt, "1.2.3.4").get())->matchedValue, "1.2.3.4");
    EXPECT_FALSE(service->match(nullptr));

    // notmaker.example ends in the text maker.example, but with no dot before it. It found nothing
    // above because it was not listed; once listed it matches, so the exemption goes by whole
    // labels and not by the bare ending.
    writeList("third", {"notmaker.example"});
    service->apply({sub("third")});
    EXPECT_EQ(matched(*service, "notmaker.example", "5.5.5.5"), "third|third|notmaker.example");

    // The switch is read at match time. Nothing is reloaded between these lines, yet the match
    // goes away and comes back, so the list stays loaded while the switch is off.
    settings->enabled = false;
    EXPECT_FALSE(service->match("notmaker.example", "5.5.5.5"));
    settings->enabled = true;
    EXPECT_TRUE(service->match("notmaker.example", "5.5.5.5"));
}

TEST_F(BlocklistServiceTest, OnlyEnabledInstalledSubscriptionsWithCheckedIDsLoad) {
    for (const char* id : {"off", "pending", "good"}) writeList(id, {"x.test"});
    // Files planted where an unchecked id would point.
    writeFile(dir / "app/evil.bkbl", compiledFile({"x.test"}, true));
    writeFile(source() / "Upper.bkbl", compiledFile({"x.test"}, true));
    auto service = make(false);
    // The files for off, pending, ../evil and Upper are all valid and in place, so their absence
    // comes from the checks and not from a missing file; ../evil joined to app/Blocklists would
    // land on app/evil.bkbl. The good id stands last, so a refused one must not end the pass over
    // the rest.
    service->apply({sub("off", "", false), sub("pending", "", true, false), sub("../evil"), sub("Upper"), sub("a_b"),
                    sub(std::string(65, 'a')), sub("good")});
    auto lists = service->activeLists();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].id, "good");
}

TEST_F(BlocklistServiceTest, UnchangedFilesAreReusedAndRenamesNeedNoReopen) {
    writeList("a", {"a.test"});
    auto service = make(false);
    service->apply({sub("a", "Old name")});
    // Pointer identity shows whether the file was opened again. Holding this reference also keeps
    // the old table alive, so a new one can't turn up at the same address and confuse the
    // comparison.
    auto table = service->activeLists()[0].table;
    EXPECT_TRUE(logs.contains("[Blocklists] active=[\"a\"] entries=1"));
    // Clearing the log here lets the empty check below cover exactly the two applies that follow.
    logs.sink().clear();

    service->apply({sub("a", "Old name")});
    service->apply({sub("a", "New name")});
    EXPECT_EQ(service->activeLists()[0].table, table);
    // The name belongs to the list entry and not to the table, so it changes while the table is
    // reused.
    EXPECT_EQ(service->match("a.test", "1.1.1.1")->listName, "New name");
    EXPECT_TRUE(logs.messages().empty());

    writeList("a", {"a.test", "b.test"});
    service->apply({sub("a", "New name")});
    EXPECT_NE(service->activeLists()[0].table, table);
    EXPECT_TRUE(service->match("b.test", "1.1.1.1"));
}

TEST_F(BlocklistServiceTest, ABrokenFileKeepsTheLastGoodTable) {
    writeList("a", {"a.test"});
    // This text is long enough to be refused for its content, as notABlocklist, rather than for
    // its length. The failure must not stop a from loading.
    writeFile(source() / "b.bkbl", "not a list at all, but longer than sixty-four bytes .............");
    auto service = make(false);
    service->apply({sub("a"), sub("b")});
    EXPECT_EQ(service->activeListCount(), 1u);
    EXPECT_TRUE(logs.contains("❌ [Blocklists] Could not load b: notABlocklist"));

    // Extra bytes at the end make the whole file corrupt, although a complete list stands before
    // them.
    writeFile(source() / "a.bkbl", compiledFile({"a.test"}, true) + "junk");
    // Both files fail now, with different results: a falls back on the table from the first apply,
    // while b has never loaded and has nothing to keep.
    service->apply({sub("a", "Renamed"), sub("b")});
    EXPECT_TRUE(logs.contains("[Blocklists] Could not load a: corrupt"));
    auto m = service->match("a.test", "1.1.1.1");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->listName, "a");  // the old entry stays unchanged

    fs::remove(source() / "a.bkbl");
    service->apply({sub("a")});
    // The number is the errno of the failed open, 2 for ENOENT. A file that has vanished is
    // treated like a damaged one, and the old table goes on matching.
    EXPECT_TRUE(logs.contains("[Blocklists] Could not load a: cannotOpen(2)"));
    EXPECT_TRUE(service->match("a.test", "1.1.1.1"));
}

TEST_F(BlocklistServiceTest, UnreadableSettingsKeepWhatIsLoaded) {
    // This is set before make() so that the very first load meets unreadable settings, with 0
    // lists to keep.
    settings->subscriptions = std::nullopt;
    writeList("a", {"a.test"});
    auto service = make(false);
    EXPECT_TRUE(logs.contains("❌ [Blocklists] The settings can't be read; keeping the 0 lists that are loaded"));
    EXPECT_EQ(service->activeListCount(), 0u);

    settings->subscriptions = std::vector{sub("a")};
    service->reload();
    EXPECT_EQ(service->activeListCount(), 1u);
    settings->subscriptions = std::nullopt;
    service->reload();
    EXPECT_TRUE(logs.contains("keeping the 1 lists that are loaded"));
    EXPECT_EQ(service->activeListCount(), 1u);
    settings->subscriptions = std::vector<BlocklistSubscription>{};
    service->reload();
    EXPECT_EQ(service->activeListCount(), 0u);
}

TEST_F(BlocklistServiceTest, TheFilterHostMapsPrivateCopies) {
    writeList("a", {"a.test"});
    writeList("b", {"b.test"});
    settings->subscriptions = std::vector{sub("a"), sub("b")};
    auto service = make(true);
    ASSERT_EQ(service->activeListCount(), 2u);
    const auto copyA = privateFolder() / "a.bkbl";
    ASSERT_TRUE(fs::is_regular_file(copyA));
    // The mask drops the set-id and sticky bits, so the comparison covers the nine permission
    // bits: the owner may write, others may just read.
    EXPECT_EQ(fs::status(copyA).permissions() & fs::perms::all, fs::perms(0644));
    // The inode tells a kept copy from a replaced one even when name and content agree.
    struct stat before {};
    ::stat(copyA.c_str(), &before);

    // A leftover temporary file and an unknown file go; an unchanged source is not copied again.
    writeFile(privateFolder() / ".a-0000.tmp", "x");
    writeFile(privateFolder() / "stale.bkbl", "x");
    // Disabling b takes it out of the active lists but leaves its copy on disk, because the
    // cleanup goes by what is subscribed and not by what is enabled.
    settings->subscriptions = std::vector{sub("a"), sub("b", "", false)};
    service->reload();
    struct stat after {};
    ::stat(copyA.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_FALSE(fs::exists(privateFolder() / ".a-0000.tmp"));
    EXPECT_FALSE(fs::exists(privateFolder() / "stale.bkbl"));
    EXPECT_TRUE(fs::exists(privateFolder() / "b.bkbl"));  // disabled, still subscribed
    EXPECT_EQ(service->activeListCount(), 1u);

    // A rebuilt source is copied again.
    writeList("a", {"a.test", "c.test"});
    service->reload();
    EXPECT_TRUE(service->match("c.test", "1.1.1.1"));
    ::stat(copyA.c_str(), &after);
    EXPECT_NE(before.st_ino, after.st_ino);

    // Without its source the last good copy serves.
    fs::remove(source() / "a.bkbl");
    // The list a still opens from its private copy, so this counts as a successful load and the
    // new name takes effect, unlike the failed load in ABrokenFileKeepsTheLastGoodTable. Dropping
    // b altogether, rather than disabling it, removes its copy.
    settings->subscriptions = std::vector{sub("a", "Renamed")};
    service->reload();
    EXPECT_EQ(service->match("c.test", "1.1.1.1")->listName, "Renamed");
    EXPECT_FALSE(fs::exists(privateFolder() / "b.bkbl"));
}

TEST_F(BlocklistServiceTest, AFifoAtTheSourceIsRefusedWithoutBlocking) {
    fs::create_directories(source());
    // A plain open of a FIFO for reading waits for a writer, so a regression here would show as a
    // hanging test and not as a failed check.
    ASSERT_EQ(::mkfifo((source() / "a.bkbl").c_str(), 0600), 0);
    settings->subscriptions = std::vector{sub("a")};
    auto ext = make(true);
    EXPECT_EQ(ext->activeListCount(), 0u);
    auto app = make(false);
    EXPECT_EQ(app->activeListCount(), 0u);
    EXPECT_TRUE(logs.contains("[Blocklists] Could not load a: notARegularFile"));
}

TEST_F(BlocklistServiceTest, ACopyOwnedBySomeoneElseIsNeverUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    writeList("a", {"a.test"});
    settings->subscriptions = std::vector{sub("a")};
    auto service = make(true);
    const auto copy = privateFolder() / "a.bkbl";
    ASSERT_EQ(::chown(copy.c_str(), 4242, 4242), 0);
    // Same header and size, but foreign: it is replaced.
    writeList("a", {"a.test"});
    service->reload();
    struct stat st {};
    ::stat(copy.c_str(), &st);
    // The test runs as root, so uid 0 shows that the service wrote this copy itself. Had it kept
    // the file because header and size agree, the owner would still be 4242.
    EXPECT_EQ(st.st_uid, 0u);

    // Foreign and no source: the list fails rather than trusting the copy.
    ASSERT_EQ(::chown(copy.c_str(), 4242, 4242), 0);
    fs::remove(source() / "a.bkbl");
    // A new service is needed here: the first one still holds a table for a and could go on
    // serving it, which would hide the refusal.
    auto fresh = make(true);
    EXPECT_EQ(fresh->activeListCount(), 0u);
    EXPECT_TRUE(logs.contains("[Blocklists] Could not load a: truncated"));
}

TEST_F(BlocklistServiceTest, OnlyTheFilterHostReloadsOnNotifications) {
    writeList("a", {"a.test"});
    // Both services are created while the settings are empty and share the centers and the queue,
    // so a list that shows up later can only come from a reload.
    auto app = make(false);
    auto ext = make(true);
    settings->subscriptions = std::vector{sub("a")};

    distributed->post(notifications::BlocklistDataIsUpdatedFromMainApp);
    EXPECT_EQ(ext->activeListCount(), 0u);  // the reload runs off the posting thread
    background->runAll();
    EXPECT_EQ(ext->activeListCount(), 1u);
    EXPECT_EQ(app->activeListCount(), 0u);

    settings->subscriptions = std::vector<BlocklistSubscription>{};
    // The local center is a second trigger for the same reload, used here to unload. The empty
    // queue at the end shows that a reload does not schedule another one.
    local->post(notifications::ShouldReloadDataNotification);
    background->runAll();
    EXPECT_EQ(ext->activeListCount(), 0u);
    EXPECT_EQ(background->pendingCount(), 0u);
}

}  // namespace
}  // namespace cg
