// The catalogue page, the custom-address page (checked while typing, in virtual time, against
// a loopback HTTPS server) and the texts of the blocklist rows.

#include <gtest/gtest.h>

#include <unicode/locid.h>

#include "https_fixture_server.h"
#include "rule_models_fixture.h"
#include "services/blocklist_manager.h"
#include "viewmodels/blocklist_pages.h"
#include "viewmodels/blocklist_presentation.h"

namespace brenvik::viewmodels {
namespace {

using Activity = services::BlocklistManager::Activity;
using State = BlocklistCustomURLPageModel::CheckState::Kind;

// Each test gets its own manager and server, so subscriptions and request counts start from
// nothing. The rule fixture is a base class, so it is built before the manager and outlives it.
class PagesTest : public ::testing::Test, protected testing::RuleModelsFixture {
protected:
    PagesTest() {
        // The expected texts, such as "12,345 entries" and "Mar 3, 2024", are in US English form.
        // ICU's default locale belongs to the whole process, so it is fixed here instead of being
        // taken from the machine.
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
        auto env = blocklistManagerEnvironment();
        services::BlocklistTransferOptions options;
        // The server's certificate comes from its own authority. Without that authority in the
        // options the TLS check would refuse the connection, and no probe would reach a file.
        options.certificateAuthorityPEM = server.certificateAuthorityPEM();
        env.downloader = services::BlocklistDownloader(options);
        env.workQueue = std::make_shared<cg::platform::ConcurrentQueue>("pages", 2);
        env.wallClock = std::make_shared<cg::platform::ManualWallClock>(1'710'000'000);
        manager = std::make_unique<services::BlocklistManager>(env);
    }
    // Declared before the manager, so it is destroyed after it and is still there while the
    // manager shuts down.
    testing::HttpsFixtureServer server;
    std::unique_ptr<services::BlocklistManager> manager;
};

TEST_F(PagesTest, CatalogueSelectionTitlesAndAddOrder) {
    const auto& all = cg::BlocklistCatalog::entries();
    // The test uses the entries at 0, 1 and 2.
    ASSERT_GE(all.size(), 3u);
    BlocklistCatalogPageModel page(*manager);
    EXPECT_EQ(page.addButtonTitle(), "Add");
    EXPECT_FALSE(page.isAddEnabled());
    EXPECT_EQ(page.visibleCategories().front(), cg::BlocklistCategory::advertising);

    // The picks are made in the order 2, 0, 1, and 1 is then taken back by a second toggle. Pick
    // order and catalogue order therefore differ: subscribing in pick order would put entry 2
    // before entry 0.
    page.toggle(all[2].id);
    EXPECT_EQ(page.addButtonTitle(), "Add 1 List");
    page.toggle(all[0].id);
    page.toggle(all[1].id);
    EXPECT_EQ(page.addButtonTitle(), "Add 3 Lists");
    page.toggle(all[1].id);

    // Another category keeps hidden selections; adding subscribes in catalogue order.
    page.setCategory(cg::BlocklistCategory::scams);
    EXPECT_EQ(page.addButtonTitle(), "Add 2 Lists");
    page.add();
    ASSERT_EQ(manager->subscriptions().size(), 2u);
    EXPECT_EQ(manager->subscriptions()[0].id, all[0].id);
    EXPECT_EQ(manager->subscriptions()[1].id, all[2].id);
    EXPECT_TRUE(rules.blockRules->isBlockListEnabled());

    // Added lists cannot be selected again.
    BlocklistCatalogPageModel again(*manager);
    // The new page learns from the manager what is subscribed already. Toggling such a list is
    // ignored without an error, so the selection stays empty.
    again.toggle(all[0].id);
    EXPECT_TRUE(again.selection().empty());
    const auto rows = again.rows();
    EXPECT_TRUE(rows[0].isAdded);
    EXPECT_FALSE(rows[0].isSelectable);
}

TEST_F(PagesTest, CatalogueRowTexts) {
    cg::BlocklistCatalogEntry entry;
    entry.id = "fixture";
    entry.name = "Fixture";
    entry.publisher = "Publisher";
    entry.categories = {cg::BlocklistCategory::scams, cg::BlocklistCategory::malware};
    auto row = presentCatalogEntry(entry, cg::BlocklistRelease{"2024.02.03", 236'018, 1'888'613, ""}, false, false);
    // 236'018 entries are shortened to 236K. The expected size is made by the same formatter as
    // the text under test, so the next line pins its first digits separately.
    EXPECT_EQ(row.sizeSummary, "236K entries · " + formattedByteCount(1'888'613));
    EXPECT_EQ(formattedByteCount(1'888'613).substr(0, 3), "1.8");
    EXPECT_EQ(row.categoryLine, "Scams · Malware");
    EXPECT_EQ(row.publisherLink, "Publisher’s website");
    EXPECT_EQ(row.listDate, std::optional<std::string>("· List from Feb 3, 2024"));
    // The date in the row is read from the version text. A version that is no date drops that part
    // of the row and leaves the rest usable.
    row = presentCatalogEntry(entry, cg::BlocklistRelease{"not a version", 1, 1, ""}, false, false);
    EXPECT_FALSE(row.listDate);
    // Without a release there is nothing to fetch, so the row cannot be selected.
    row = presentCatalogEntry(entry, std::nullopt, false, false);
    EXPECT_EQ(row.sizeSummary, "Not available");
    EXPECT_FALSE(row.isSelectable);
}

TEST_F(PagesTest, BlocklistRowStatus) {
    cg::BlocklistSubscription custom{"custom-aaaaaaaa", "Mine", std::string("https://lists.example/x.txt"), true, false, std::nullopt};
    cg::BlocklistSubscription catalogue{"adaway", "AdAway", std::nullopt, true, false, std::nullopt};
    ASSERT_TRUE(cg::BlocklistCatalog::entry("adaway"));
    const std::optional<cg::BlocklistCatalogEntry> entry = *cg::BlocklistCatalog::entry("adaway");
    // The cases give their time as an offset from this day, which tests the age limit to the
    // second: at exactly kOutdatedListAge the list still counts as current, one second later it is
    // outdated.
    const double releaseDay = *cg::BlocklistVersion::date("2024.03.03");
    catalogue.installed = cg::BlocklistSubscription::Installed{"2024.03.03", releaseDay, 12345, 1};
    struct Case {
        const char* name;
        cg::BlocklistSubscription subscription;
        std::optional<Activity> activity;
        double now;
        std::string text;
        BlocklistRowPresentation::Status status;
    };
    using S = BlocklistRowPresentation::Status;
    // An activity, when there is one, decides the text even if a list is installed, as the
    // catalogue compiling case shows. Progress is cut and not rounded: 0.999 gives 99%, so 100%
    // does not show before the download is complete.
    for (const auto& c : std::vector<Case>{
             {"never installed", custom, std::nullopt, 0, "Not downloaded yet", S::notDownloaded},
             {"90 days old", catalogue, std::nullopt, releaseDay + kOutdatedListAge, "12,345 entries · List from Mar 3, 2024", S::installed},
             {"a second older", catalogue, std::nullopt, releaseDay + kOutdatedListAge + 1, "12,345 entries · List from Mar 3, 2024",
              S::installedOutdated},
             {"waiting", custom, Activity::waiting(), 0, "Waiting to download…", S::waiting},
             {"half", custom, Activity::downloading(0.5), 0, "Downloading… 50%", S::downloading},
             {"almost", custom, Activity::downloading(0.999), 0, "Downloading… 99%", S::downloading},
             {"no size", custom, Activity::downloading(std::nullopt), 0, "Downloading…", S::downloading},
             {"custom compiling", custom, Activity::compiling(), 0, "Reading the list…", S::compiling},
             {"catalogue compiling", catalogue, Activity::compiling(), 0, "Checking the download…", S::compiling},
             {"failed", custom, Activity::failed("The file wasn't found (HTTP 404)."), 0, "The file wasn't found (HTTP 404).", S::failed},
         }) {
        SCOPED_TRACE(c.name);
        // Only a catalogue list has an entry to pass. The empty optional is spelled out because
        // both branches of the condition need a common type.
        const auto row = presentBlocklist(c.subscription, c.activity, c.subscription.isCustom() ? std::optional<cg::BlocklistCatalogEntry>() : entry, c.now);
        EXPECT_EQ(row.statusText, c.text);
        EXPECT_EQ(row.status, c.status);
    }
    const auto outdated = presentBlocklist(catalogue, std::nullopt, entry, releaseDay + kOutdatedListAge + 1);
    EXPECT_EQ(outdated.statusHelp, "This list is from Mar 3, 2024. Update Brenvik to get a newer one.");
    // Without a catalogue entry the label is the host of the list's address, and without an
    // address it is "Custom".
    EXPECT_EQ(presentBlocklist(custom, std::nullopt, std::nullopt, 0).categoryLabel, "lists.example");
    EXPECT_EQ(presentBlocklist({"gone", "Gone", std::nullopt, true, false, std::nullopt}, std::nullopt, std::nullopt, 0).categoryLabel, "Custom");
    EXPECT_EQ(formattedEntryCount(1), "1 entries");
    EXPECT_EQ(groupedEntryCount(1), "1 entry");
}

TEST_F(PagesTest, TypingProbesOnceForTheFinalAddress) {
    std::string list = "# Title: Family Safe\n";
    for (int i = 0; i < 10; ++i) list += "0.0.0.0 ad" + std::to_string(i) + ".example.com\n";
    server.route("/family.txt", {200, {}, list});
    BlocklistCustomURLPageModel page(*manager);
    EXPECT_EQ(page.state().kind, State::idle);

    const std::string address = server.url("/family.txt");
    // Types the address in steps of ten characters, 300 ms apart. That is shorter than the 600 ms
    // wait, so each edit starts the wait again and no partial address is asked for, although the
    // page shows checking all the time.
    for (std::size_t n = 10; n <= address.size(); n += 10) {
        page.setURLText(address.substr(0, n));
        EXPECT_EQ(page.state().kind, State::checking);
        main.advance(std::chrono::milliseconds(300));
    }
    page.setURLText(address);
    // The wait counts from the last edit: after 599 ms the server has seen nothing, and the next
    // millisecond starts the probe.
    main.advance(std::chrono::milliseconds(599));
    EXPECT_EQ(server.requests().size(), 0u);
    main.advance(std::chrono::milliseconds(1));
    // Virtual time covers only the wait. The request goes to a real loopback server, so the test
    // has to run until the answer changes the state.
    ASSERT_TRUE(main.runUntil([&] { return page.state().kind != State::checking; }));
    ASSERT_EQ(page.state().kind, State::valid);
    EXPECT_EQ(server.requests().size(), 1u);
    // The name comes from the "# Title:" line of the file, which is not counted among its 10
    // entries.
    EXPECT_EQ(page.name(), "Family Safe");
    EXPECT_EQ(page.summary(), "Hosts file · 10 entries · " + formattedByteCount(static_cast<std::int64_t>(list.size())));
    EXPECT_FALSE(page.fromLine());

    // A typed name stays; the add subscribes the probed address and queues one install.
    page.setName("My Family");
    ASSERT_TRUE(page.add());
    ASSERT_EQ(manager->subscriptions().size(), 1u);
    EXPECT_EQ(manager->subscriptions()[0].name, "My Family");
    EXPECT_EQ(manager->subscriptions()[0].customURL, address);
    EXPECT_EQ(manager->activity(manager->subscriptions()[0].id), Activity::waiting());
    EXPECT_TRUE(rules.blockRules->isBlockListEnabled());
}

TEST_F(PagesTest, AddressFailuresAndSuggestions) {
    server.route("/domains.txt", {200, {}, "ads.example.com\ntrack.example.net\n"});
    server.route("/page.html", {200, {}, "<!DOCTYPE html><html></html>\n"});
    manager->setSubscriptions({{"custom-bbbbbbbb", "Old", server.url("/domains.txt"), true, false, std::nullopt}});
    BlocklistCustomURLPageModel page(*manager);
    // Types a text, lets the wait pass and returns the state the page ends in. It uses EXPECT
    // because the ASSERT macros return without a value and cannot stand in a lambda that returns
    // one.
    auto settle = [&](const std::string& text) {
        page.setURLText(text);
        main.advance(BlocklistCustomURLPageModel::checkDelay);
        EXPECT_TRUE(main.runUntil([&] { return page.state().kind != State::checking; }));
        return page.state();
    };
    EXPECT_EQ(settle("ftp://lists.example/x").message, "Enter the address of a list, starting with https://");
    EXPECT_EQ(settle(server.url("/domains.txt")).message, "This list is already in your Block List.");
    EXPECT_EQ(settle(server.url("/page.html")).message, "This is a web page, not a list. Use the link to the raw file.");
    EXPECT_EQ(settle(server.url("/missing.txt")).message, "The file wasn't found (HTTP 404).");
    // The last address ended in an error, so add() has to refuse it.
    EXPECT_FALSE(page.add());

    // With the old subscription gone the same address is no longer a duplicate. The blanks around
    // it are cut off before it is checked.
    manager->setSubscriptions({});
    const auto valid = settle("  " + server.url("/domains.txt") + " ");
    ASSERT_EQ(valid.kind, State::valid);
    // This file has no title line, so the name is taken from the file name without its ending.
    EXPECT_EQ(page.name(), "domains");
    EXPECT_FALSE(page.fromLine());
    // A name made of blanks counts as no name, and add() uses the host of the address instead.
    page.setName("   ");
    page.add();
    EXPECT_EQ(manager->subscriptions().back().name, "127.0.0.1");

    // Blanks only: idle, no wait, no probe.
    const auto before = server.requests().size();
    page.setURLText("   ");
    EXPECT_EQ(page.state().kind, State::idle);
    // Two seconds is well past the wait, so a probe that had been set up would have started by
    // now.
    main.advance(std::chrono::seconds(2));
    EXPECT_EQ(server.requests().size(), before);
}

}  // namespace
}  // namespace brenvik::viewmodels
