/*
 * Checks the table of programs and connections that a model builds from a database of recorded
 * activity. A recorder writes connections, an announcement makes the model queue a read, and the
 * answer comes back on the virtual main queue, where it is merged into the cached programs that
 * the rows are made from. The tests run both queues by hand, so they can stop between a read and
 * its answer and delete, clear or announce in that gap. settle() is used where the whole chain
 * should finish before a check.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <algorithm>
#include <chrono>

#include "activity_world.h"
#include "installed_desktop_entries.h"
#include "platform/log.h"
#include "viewmodels/map_view_model.h"

namespace brenvik::viewmodels {
namespace {

using namespace std::chrono_literals;
using testing::ActivityWorld;
using Kind = HierarchicalTableItem::Kind;

// Gives one name per top row, in table order. The header has no process of its own, so its kind is
// tested before processRef() is used; the programs below it are covered by the single word
// "System".
std::vector<std::string> topRows(const HierarchicalTableItem::List& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.kind() == Kind::systemProcessesHeader ? "System" : row.processRef()->name());
    return out;
}

// Counts the connections in the rows. The header's children are program rows, so it is counted by
// recursion. Connections without a host name are kept apart in shownIPs(), which can be absent and
// then adds 0.
std::size_t shownConnections(const HierarchicalTableItem::List& rows) {
    std::size_t n = 0;
    for (const auto& row : rows) {
        if (row.kind() == Kind::systemProcessesHeader) {
            n += shownConnections(*row.children());
        } else {
            n += row.shownFlows().size() + (row.shownIPs() ? row.shownIPs()->size() : 0);
        }
    }
    return n;
}

// Searches the cache and not the visible rows, so a connection hidden by a search is still found.
// A program without an address list puts a null pointer into the loop, which is skipped.
bool holdsFlow(const FlowListViewModel& model, std::int64_t flowID) {
    for (const auto& [id, p] : model.processesCache()) {
        for (const auto* list : {&p->flows(), p->ips() ? &*p->ips() : nullptr}) {
            if (!list) continue;
            for (const auto& f : *list) {
                if (f->databaseID() == flowID) return true;
            }
        }
    }
    return false;
}

TEST(FlowListViewModelTest, FullLoadOrdersByRecencyGroupsSystemProgramsAndMarksBlockedRows) {
    ActivityWorld world({.flowCount = 600});
    auto& model = *world.model;
    ASSERT_EQ(model.processesCache().size(), world.fixture.programs.size());
    EXPECT_EQ(shownConnections(model.tableItems()), 600u);
    EXPECT_TRUE(sameRows(model.filteredTableItems(), model.tableItems()));
    // The header comes first and holds every program under /usr and the system network process.
    ASSERT_EQ(model.tableItems().front().kind(), Kind::systemProcessesHeader);
    for (const auto& p : model.tableItems().front().processes()) EXPECT_TRUE(p->isSystemProcess()) << p->name();
    // Firefox is the first row after the header in this fixture. Other tests rely on that and take
    // tableItems()[1] for it.
    EXPECT_EQ(model.tableItems()[1].processRef()->name(), "Firefox");
    const auto ordered = model.orderedCachedProcesses();
    // The comparison is strict, so programs with the same time may stand in either order.
    EXPECT_TRUE(std::is_sorted(ordered.begin(), ordered.end(), [](const ProcessPtr& a, const ProcessPtr& b) { return a->createdAt() > b->createdAt(); }));
    // The time and the largest id mark where the next fetch for new connections goes on.
    ASSERT_TRUE(model.lastFetchedTimestamp());
    EXPECT_EQ(model.lastFetchedFlowID(), world.fixture.largestFlowID);

    world.installFixtureRules();
    std::size_t blocked = 0;
    for (const auto& c : world.fixture.connections) {
        // The fixture works out its own verdict for each connection, and the mark on the row with
        // the same database id has to agree with it.
        const bool expected = world.fixture.isBlockedByFixtureRules(c);
        blocked += expected;
        for (const auto& [id, p] : model.processesCache()) {
            for (const auto* list : {&p->flows(), &*p->ips()}) {
                for (const auto& f : *list) {
                    if (f->databaseID() == c.databaseID) {
                        EXPECT_EQ(f->isBlocked(), expected) << c.ip;
                    }
                }
            }
        }
    }
    // Keeps the loop above meaningful: if the rules blocked nothing, false would match false
    // everywhere.
    EXPECT_GT(blocked, 0u);
}

TEST(FlowListViewModelTest, OrderingTable) {
    // Starts without connections, so the expected lists follow from the records below alone.
    ActivityWorld world({.flowCount = 0});
    auto& model = *world.model;
    auto& recorder = world.recorder();
    auto& f = world.fixture;
    // The recorder wants a program's place in the fixture's array. It is the distance from the
    // start of the array, which works because program() points into that same array.
    const auto index = [&](const char* name) {
        return static_cast<std::size_t>(f.program(name) - f.programs.data());
    };
    const double t = f.now;
    // Steam and Zoom differ only in case from "steam"/"zoom"-like names: use two programs whose
    // names compare equal ignoring case.
    recorder.record(index("Firefox"), std::string("b.example"), "1.1.1.1", "DE", t - 50);
    recorder.record(index("Firefox"), std::nullopt, "9.9.9.9", "CH", t - 40);
    recorder.record(index("Firefox"), std::nullopt, "10.0.0.1", std::nullopt, t - 30);
    recorder.record(index("Firefox"), std::string("A.example"), "2.2.2.2", "US-CA", t - 45);
    recorder.record(index("Slack"), std::string("slack.com"), "3.3.3.3", "US-VA", t - 20);
    // A program's newest connection decides its place: Slack has t - 20 and Firefox t - 30, so
    // Slack leads. curl is newer than both at t - 10 but is listed under System, which stays on
    // top in both orders.
    recorder.record(index("curl"), std::string("example.com"), "4.4.4.4", "US", t - 10);
    world.wall->set(t);
    // The records were written without an announcement, so the model finds them through this full
    // read.
    model.refetchProcesses();
    world.settle();

    struct Case {
        bool alphabetical;
        std::vector<std::string> rows;
        std::vector<std::string> firefoxHosts;
        std::vector<std::string> firefoxAddresses;
    };
    const Case cases[] = {
        // Recency: the newest process first; connections newest first.
        {false, {"System", "Slack", "Firefox"}, {"A.example", "b.example"}, {"10.0.0.1", "9.9.9.9"}},
        // Names and hosts in locale order, ignoring case; addresses compare as text.
        {true, {"System", "Firefox", "Slack"}, {"A.example", "b.example"}, {"10.0.0.1", "9.9.9.9"}},
    };
    for (const auto& c : cases) {
        model.setSortedAlphabetically(c.alphabetical);
        EXPECT_EQ(topRows(model.tableItems()), c.rows) << c.alphabetical;
        // Found by name because its place changes: third by recency, second by name.
        const auto& firefox = *std::find_if(model.tableItems().begin(), model.tableItems().end(),
                                            [](const auto& row) { return row.kind() == Kind::process && row.processRef()->name() == "Firefox"; });
        std::vector<std::string> hosts;
        for (const auto& flow : firefox.shownFlows()) hosts.push_back(*flow->hostname());
        std::vector<std::string> addresses;
        for (const auto& flow : *firefox.shownIPs()) addresses.push_back(flow->ip());
        EXPECT_EQ(hosts, c.firefoxHosts) << c.alphabetical;
        EXPECT_EQ(addresses, c.firefoxAddresses) << c.alphabetical;
        // The choice is also kept in the shared configuration, outside this model.
        EXPECT_EQ(cg::AppConfig::shared().isSortedAlphabetically(), c.alphabetical);
    }

    // A new connection moves its app to the top in recency order; in alphabetical order nothing
    // moves and an app seen for the first time goes to the end of the order.
    model.setSortedAlphabetically(false);
    // At t + 1 this is newer than Slack's last connection at t - 20, so Firefox passes Slack.
    recorder.record(index("Firefox"), std::string("new.example"), "5.5.5.5", "FR", t + 1);
    world.wall->set(t + 2);
    world.announceNewFlows();
    world.settle();
    EXPECT_EQ(topRows(model.tableItems()), (std::vector<std::string>{"System", "Firefox", "Slack"}));
    model.setSortedAlphabetically(true);
    // While names decide the order, Slack gets a newer connection and Signal appears for the first
    // time. The table puts Signal between Firefox and Slack by name, but in processOrder() it goes
    // to the end.
    recorder.record(index("Slack"), std::string("edge.slack.com"), "6.6.6.6", "US", t + 3);
    recorder.record(index("Signal"), std::string("chat.signal.org"), "7.7.7.7", "US", t + 3);
    world.wall->set(t + 4);
    world.announceNewFlows();
    world.settle();
    EXPECT_EQ(topRows(model.tableItems()), (std::vector<std::string>{"System", "Firefox", "Signal", "Slack"}));
    EXPECT_EQ(model.processOrder().back(), f.program("Signal")->databaseID);
    // Back in recency order the kept order shows again. Slack's connection at t + 3 has not lifted
    // it above Firefox at t + 1, because that order did not move while the table was sorted by
    // name.
    model.setSortedAlphabetically(false);
    EXPECT_EQ(topRows(model.tableItems()), (std::vector<std::string>{"System", "Firefox", "Slack", "Signal"}));
}

TEST(FlowListViewModelTest, FilterTable) {
    ActivityWorld world({.flowCount = 400});
    auto& model = *world.model;
    world.installFixtureRules();
    // text, regions, outcome and mode are applied together. check then states a rule for the
    // filtered rows instead of a fixed list, as the rows come from generated connections.
    struct Case {
        const char* name;
        std::string text;
        std::set<std::string> regions;
        bool outcome;
        cg::ConnectionHandlingMode mode;
        std::function<void(const HierarchicalTableItem::List&)> check;
    };
    // Applies ok to the named and the address-only connections of the rows, reaching the programs
    // below the header by recursion. It passes on an empty table, so by itself it does not show
    // that anything matched.
    auto everyConnection = [](const HierarchicalTableItem::List& rows, const std::function<bool(const cg::Process&, const cg::Flow&)>& ok) {
        // Needs a named std::function type because the lambda calls itself.
        std::function<void(const HierarchicalTableItem&)> visit = [&](const HierarchicalTableItem& row) {
            if (row.kind() == Kind::systemProcessesHeader) {
                if (const auto kids = row.children()) for (const auto& child : *kids) visit(child);
                return;
            }
            for (const auto& f : row.shownFlows()) EXPECT_TRUE(ok(*row.processRef(), *f)) << row.processRef()->name() << " " << f->ip();
            if (row.shownIPs()) {
                for (const auto& f : *row.shownIPs()) EXPECT_TRUE(ok(*row.processRef(), *f)) << row.processRef()->name() << " " << f->ip();
            }
        };
        for (const auto& row : rows) visit(row);
    };
    const Case cases[] = {
        {"spaces only keep everything", "   ", {}, false, cg::ConnectionHandlingMode::allowAll,
         [&](const auto& rows) { EXPECT_TRUE(sameRows(rows, model.tableItems())); }},
        {"capitals match host names", "  MOZILLA ", {}, false, cg::ConnectionHandlingMode::allowAll,
         [&](const auto& rows) {
             EXPECT_FALSE(rows.empty());
             // The search text has blanks around it and is in capitals, yet it must find
             // lower-case host names. Firefox and Thunderbird may show any of their connections;
             // for other programs the host itself has to contain the word.
             everyConnection(rows, [](const cg::Process& p, const cg::Flow& f) {
                 return p.name() == "Firefox" || p.name() == "Thunderbird" || (f.hostname() && f.hostname()->find("mozilla") != std::string::npos);
             });
         }},
        {"a matching app keeps all its connections", "slack", {}, false, cg::ConnectionHandlingMode::allowAll,
         [&](const auto& rows) {
             const auto slack = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.kind() == Kind::process && r.processRef()->name() == "Slack"; });
             ASSERT_NE(slack, rows.end());
             EXPECT_EQ(slack->shownFlows().size(), slack->processRef()->flows().size());
         }},
        {"regions narrow connections and drop apps without any", "", {"DE"}, false, cg::ConnectionHandlingMode::allowAll,
         [&](const auto& rows) {
             EXPECT_FALSE(rows.empty());
             // A connection without a region also fails this comparison, so a region filter must
             // hide those as well.
             everyConnection(rows, [](const cg::Process&, const cg::Flow& f) { return f.regionCode() == "DE"; });
             for (const auto& r : rows) {
                 if (r.kind() == Kind::process) {
                     EXPECT_TRUE(r.hasChildren()) << r.processRef()->name();
                 }
             }
         }},
        {"outcome in Allow All lists blocked connections", "", {}, true, cg::ConnectionHandlingMode::allowAll,
         [&](const auto& rows) {
             EXPECT_FALSE(rows.empty());
             everyConnection(rows, [](const cg::Process&, const cg::Flow& f) { return f.isBlocked(); });
         }},
        {"outcome in Block All lists allowed connections", "", {}, true, cg::ConnectionHandlingMode::blockAll,
         [&](const auto& rows) { everyConnection(rows, [](const cg::Process&, const cg::Flow& f) { return !f.isBlocked(); }); }},
        {"no match drops the header", "no-such-host.invalid", {}, false, cg::ConnectionHandlingMode::allowAll,
         [&](const auto& rows) { EXPECT_TRUE(rows.empty()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The mode has to be set before the outcome filter is judged, because it decides what that
        // filter lists: the blocked connections in Allow All, the allowed ones in Block All. In
        // both modes these are the exceptions.
        world.setMode(c.mode);
        EXPECT_EQ(model.connectionHandlingMode(), c.mode);
        model.setSearchText(c.text);
        model.setMapSelectedRegionCodesFilter(c.regions);
        model.setConnectionOutcomeFilterEnabled(c.outcome);
        c.check(model.filteredTableItems());
        // Clears the filters so the next case starts from the whole table. The mode is left as it
        // is, since each case sets its own.
        model.setSearchText("");
        model.setMapSelectedRegionCodesFilter({});
        model.setConnectionOutcomeFilterEnabled(false);
    }
    EXPECT_TRUE(sameRows(model.filteredTableItems(), model.tableItems()));
}

TEST(FlowListViewModelTest, SearchSavesAndRestoresExpansionAndSelection) {
    ActivityWorld world({.flowCount = 200});
    auto& model = *world.model;
    const RowID firefox = HierarchicalTableItem::processRowID(*model.tableItems()[1].processRef());
    model.setExpanded(firefox, true);
    model.setSelection({firefox});
    QSignalSpy selection(&model, &FlowListViewModel::selectionChanged);

    // Blanks hide no rows, but the text has changed, and that is enough to clear the selection.
    // The expansion stays.
    model.setSearchText("   ");
    EXPECT_TRUE(model.selection().empty());
    EXPECT_EQ(model.expandedItemIDs(), RowIDSet{firefox});
    model.setSearchText("debian");
    EXPECT_GT(model.expandedItemIDs().size(), 1u) << "rows of the result are expanded";
    EXPECT_TRUE(model.expandedItemIDs().count(kSystemProcessesHeaderID));
    // Goes from one search straight to another. The rows opened for "debian" must not be saved as
    // the user's own expansion, or clearing the text would bring those back instead of the single
    // Firefox row.
    model.setSearchText("debian.org");
    model.setSearchText("");
    EXPECT_EQ(model.expandedItemIDs(), RowIDSet{firefox}) << "the expansion from before the first search";
    // Taken after the search is cleared, so only a signal caused by setting the same text again
    // could raise the count.
    const int before = selection.count();
    model.setSearchText("");
    EXPECT_EQ(selection.count(), before) << "the same text changes nothing";

    model.expandAll();
    const auto all = model.expandedItemIDs();
    EXPECT_TRUE(all.count(kSystemProcessesHeaderID));
    model.collapseAll();
    EXPECT_TRUE(model.expandedItemIDs().empty());
}

// A new connection announced by the filter host arrives by id watermark and time; an
// announcement during a fetch is served once afterwards; nothing is read while rows are frozen.
TEST(FlowListViewModelTest, IncrementalFetchMergesOnlyNewerRowsAndCoalescesAnnouncements) {
    ActivityWorld world({.flowCount = 300});
    auto& model = *world.model;
    auto& recorder = world.recorder();
    const auto before = shownConnections(model.tableItems());
    const auto ids = recorder.recordNewFlows(5, world.fixture.now + 2);
    // The clock is moved past the time of the new flows before they are announced.
    world.wall->set(world.fixture.now + 3);

    world.announceNewFlows();
    // Running only the main queue delivers the announcement and queues its read, but the read does
    // not run yet. The ten announcements that follow therefore arrive during a fetch and must not
    // queue reads of their own.
    world.main.runAll();
    for (int i = 0; i < 10; ++i) world.announceNewFlows();
    world.main.runAll();
    EXPECT_EQ(world.reads->pendingCount(), 1u) << "one read at a time";
    world.settle();
    // Lets the waiting read finish, along with the follow-up that the ten announcements share. The
    // count grows by exactly 5, so a second read does not add the same connections again.
    EXPECT_EQ(shownConnections(model.tableItems()), before + 5);
    for (auto id : ids) EXPECT_TRUE(holdsFlow(model, id));
    EXPECT_EQ(model.lastFetchedFlowID(), ids.back());
    EXPECT_EQ(world.reads->pendingCount(), 0u);

    // Frozen: announcements read nothing; the catch-up after the freeze finds everything.
    model.setRowOrderFrozen(true);
    const auto more = recorder.recordNewFlows(3, world.fixture.now + 4, 11);
    world.announceNewFlows();
    world.settle();
    // The flows are recorded and announced, yet they are missing even from the cache: the freeze
    // holds back the read itself and not just the display.
    EXPECT_FALSE(holdsFlow(model, more.front()));
    model.setRowOrderFrozen(false);
    world.wall->set(world.fixture.now + 5);
    // The three flows still lie past the last fetched id, so one fetch finds them although their
    // announcement was passed over.
    model.fetchNewFlows();
    world.settle();
    for (auto id : more) EXPECT_TRUE(holdsFlow(model, id));
    EXPECT_EQ(shownConnections(model.tableItems()), before + 8);

    // With the map on screen, merges post the regions of the new connections only, a refetch
    // posts all regions of the range.
    MapViewModel map(MapViewModel::Dependencies{world.local, world.reads, ""});
    model.setMapViewModel(&map);
    map.setMapViewActive(true);
    std::vector<std::pair<std::string, nlohmann::json>> posted;
    std::vector<cg::ObserverToken> tokens;
    for (auto name : {cg::notifications::NewRegionCodesAvailableNotification, cg::notifications::TimeIntervalChangedNotification}) {
        // Stores the name and payload of both notices in the order they are posted, so back() is
        // the latest one.
        tokens.push_back(world.local->addObserver(name, [&](const cg::Notification& n) { posted.emplace_back(n.name, n.userInfo); }));
    }
    // JP is the only region that arrives with this fetch, so the payload must hold it alone,
    // however many regions the table already shows.
    recorder.record(0, std::string("fresh.example"), "1.2.3.4", "JP", world.fixture.now + 5.5);
    world.wall->set(world.fixture.now + 6);
    world.announceNewFlows();
    world.settle();
    ASSERT_FALSE(posted.empty());
    EXPECT_EQ(posted.back().first, "NewRegionCodesAvailableNotification");
    EXPECT_EQ(posted.back().second, (nlohmann::json{{"regionCodes", {"JP"}}}));
    model.refetchProcesses();
    world.settle();
    EXPECT_EQ(posted.back().first, "TimeIntervalChangedNotification");
    // The payload names each region once, which is why its size is compared with a set.
    // Connections without a region add nothing.
    std::set<std::string> codes;
    for (const auto& c : world.fixture.connections) {
        if (c.regionCode) codes.insert(*c.regionCode);
    }
    EXPECT_EQ(posted.back().second["regionCodes"].size(), codes.size());
    // map is declared after world and so is destroyed before it. Without this call the model would
    // be left with a pointer to a map that no longer exists.
    model.setMapViewModel(nullptr);
}

TEST(FlowListViewModelTest, AFailedFetchKeepsTheRowsAndTheNextAnnouncementRetries) {
    ActivityWorld world({.flowCount = 300});
    auto& model = *world.model;
    const auto rows = model.tableItems();
    const auto bound = model.lastFetchedTimestamp();
    const auto ids = world.recorder().recordNewFlows(4, world.fixture.now + 2);

    // Makes the next reads fail while four recorded flows are still unread.
    world.database->closeDatabase();
    ::testing::internal::CaptureStdout();
    world.announceNewFlows();
    world.settle();
    // The rows give no sign of the failure, so the log line on standard output is the proof that a
    // read was tried and failed.
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("Failed to fetch new flows: "), std::string::npos);
    EXPECT_TRUE(sameRows(model.tableItems(), rows));
    EXPECT_EQ(shownConnections(model.tableItems()), 300u);
    // The bound must not move on a failed read. If it did, the four unread flows would lie behind
    // it and the retry would pass them by.
    EXPECT_EQ(model.lastFetchedTimestamp(), bound);

    // A failed refetch leaves the rows too.
    model.refetchProcesses();
    world.settle();
    EXPECT_EQ(shownConnections(model.tableItems()), 300u);

    // Nothing new is recorded after this, so the next fetch can only bring the four flows that the
    // failed one missed.
    world.database->openDatabase(cg::DatabaseService::DatabaseMode::mainApp);
    world.announceNewFlows();
    world.settle();
    for (auto id : ids) EXPECT_TRUE(holdsFlow(model, id));
}

// Reads that started before a delete or a clear must not bring the rows back.
TEST(FlowListViewModelTest, LateReadsNeverResurrectDeletedOrClearedRows) {
    ActivityWorld world({.flowCount = 300});
    auto& model = *world.model;
    auto& recorder = world.recorder();
    const auto fresh = recorder.recordNewFlows(3, world.fixture.now + 2);
    world.wall->set(world.fixture.now + 3);

    // A fetch reads the new rows; before its answer arrives the user deletes one of them and a
    // whole app, and the filter host has not deleted them yet when a full load reads again.
    world.announceNewFlows();
    world.main.runAll();
    world.reads->runAll();  // the read is done, its answer waits on the main queue
    const RowID firefoxRow = HierarchicalTableItem::processRowID(*model.tableItems()[1].processRef());
    const std::int64_t firefoxID = model.tableItems()[1].processRef()->databaseID();
    model.setSelection({firefoxRow});
    model.deleteItems();
    world.settle();
    const auto& request = world.requests.back();
    EXPECT_EQ(request.name, "DeleteProcessesAndFlowsNotification");
    // A whole program is selected, so the request carries its id and an empty list of flow ids.
    EXPECT_EQ(request.userInfo, (nlohmann::json{{"processIDs", {firefoxID}}, {"flowIDs", nlohmann::json::array()}}));
    // By now the late answer of the earlier fetch has been delivered too. The program must be
    // missing all the same, so a merge has to leave out what was deleted after its read began.
    EXPECT_FALSE(model.processesCache().count(firefoxID));
    EXPECT_TRUE(model.selection().empty());
    model.refetchProcesses();
    world.settle();
    EXPECT_FALSE(model.processesCache().count(firefoxID)) << "the filter host has not deleted it yet";
    // Carries out the host's part of the request, so from here on the program is gone from the
    // database as well.
    recorder.deleteProcessesAndFlows({firefoxID}, {});
    model.refetchProcesses();
    world.settle();
    EXPECT_FALSE(model.processesCache().count(firefoxID));

    // Clear all while a fetch is in flight: its answer is dropped, the table empties at once and
    // the refetch finds only what the filter host recorded after the clearing.
    const auto late = recorder.recordNewFlows(2, world.fixture.now + 5, 3);
    world.wall->set(world.fixture.now + 6);
    world.announceNewFlows();
    world.main.runAll();
    world.reads->runAll();
    model.clearAllActivity();
    // The id is set while a clear waits for its answer, and it is what the answer is matched
    // against.
    ASSERT_TRUE(model.clearAllRequestID());
    QSignalSpy deleted(&model, &FlowListViewModel::tableItemsChanged);
    world.answerClearRequest();
    world.main.runAll();  // the completion, then the fetch's late answer
    EXPECT_TRUE(model.tableItems().empty());
    EXPECT_FALSE(model.clearAllRequestID());
    EXPECT_FALSE(holdsFlow(model, late.front()));
    // Runs the refetch that follows the clearing. It must find an empty database and not bring the
    // late flows back.
    world.settle();
    EXPECT_TRUE(model.tableItems().empty());
    // Holding back late answers has to end with the clear: a flow recorded afterwards is shown,
    // and it is the only one.
    const auto after = recorder.recordNewFlows(1, world.fixture.now + 7, 4);
    world.wall->set(world.fixture.now + 8);
    world.announceNewFlows();
    world.settle();
    EXPECT_TRUE(holdsFlow(model, after.front()));
    EXPECT_EQ(shownConnections(model.tableItems()), 1u);
}

TEST(FlowListViewModelTest, ClearAllFailuresAndTimeout) {
    ActivityWorld world({.flowCount = 50});
    auto& model = *world.model;
    model.clearAllActivity();
    model.clearAllActivity();
    // The second call came while the first was unanswered, so it must not send another request.
    EXPECT_EQ(std::count_if(world.requests.begin(), world.requests.end(), [](const auto& r) { return r.name == "ClearAllNetworkActivityNotification"; }), 1);
    const auto first = *model.clearAllRequestID();

    // A foreign answer changes nothing; a failure answer sets the error at once.
    world.hostBus->post("ClearAllNetworkActivityCompletedNotification", {{"requestID", "other"}, {"succeeded", true}});
    world.settle();
    EXPECT_EQ(model.clearAllRequestID(), first);
    world.answerClearRequest(false);
    world.settle();
    EXPECT_FALSE(model.clearAllRequestID());
    EXPECT_TRUE(model.showingClearAllError());
    // Rows leave the table only after an answer that reports success, so all 50 are still there.
    EXPECT_EQ(shownConnections(model.tableItems()), 50u);

    // No answer: given up after 10 s; a late answer is ignored.
    model.setShowingClearAllError(false);
    model.clearAllActivity();
    // Each clear gets an id of its own, so an answer to the first cannot be taken for an answer to
    // the second.
    const auto second = *model.clearAllRequestID();
    EXPECT_NE(second, first);
    // Checks both sides of the limit: the request is still open at 9 s and given up at exactly 10
    // s.
    world.main.advance(9s);
    EXPECT_TRUE(model.clearAllRequestID());
    world.main.advance(1s);
    EXPECT_FALSE(model.clearAllRequestID());
    EXPECT_TRUE(model.showingClearAllError());
    // This answer reports success, but its id no longer belongs to an open request. Accepting it
    // would empty the table after the user was told that clearing had failed.
    world.hostBus->post("ClearAllNetworkActivityCompletedNotification", {{"requestID", second}, {"succeeded", true}});
    world.settle();
    EXPECT_EQ(shownConnections(model.tableItems()), 50u);
}

TEST(FlowListViewModelTest, DeletingConnectionsLeavesHiddenRowsAndRemovesLiveTraffic) {
    ActivityWorld world({.flowCount = 300});
    auto& model = *world.model;
    const ProcessPtr firefox = model.tableItems()[1].processRef();
    ASSERT_FALSE(firefox->ips()->empty());
    const FlowPtr address = firefox->ips()->front();
    const FlowPtr named = firefox->flows().front();
    // Live traffic is stored per program key and connection. The key is built from the program's
    // bundle id and path, and the same key has to be used for the batch and for the checks at the
    // end.
    const std::string key = cg::TrafficSubject::processKeyFor(firefox->bundleID(), firefox->executablePath());
    cg::TrafficLiveBatch batch;
    batch.second = static_cast<std::int64_t>(world.wall->secondsSince1970());
    // Both connections get the same traffic in the same second, so any later difference between
    // them comes from the delete.
    batch.counters[cg::trafficSubject(*address, key)] = {10, 10};
    batch.counters[cg::trafficSubject(*named, key)] = {10, 10};
    world.traffic.handleLiveBatch(batch);

    // The search hides the named connection: only the address-only one is deleted.
    model.setSearchText(address->ip());
    // The second argument says whether the row is an address-only one, which changes the prefix of
    // the id. A wrong value would name a row that does not exist.
    const RowIDSet targets = {HierarchicalTableItem::flowRowID(*address, true), HierarchicalTableItem::flowRowID(*named, false)};
    model.setSelection(targets);
    model.deleteItems(RowIDSet{HierarchicalTableItem::flowRowID(*address, true), HierarchicalTableItem::flowRowID(*named, false)});
    EXPECT_EQ(world.requests.back().userInfo, (nlohmann::json{{"processIDs", nlohmann::json::array()}, {"flowIDs", {address->databaseID()}}}));
    EXPECT_TRUE(model.selection().empty());
    EXPECT_FALSE(holdsFlow(model, address->databaseID()));
    EXPECT_TRUE(holdsFlow(model, named->databaseID()));
    // The live traffic goes together with the deleted connection, while that of the hidden
    // connection keeps its last active second.
    EXPECT_EQ(world.traffic.store().lastActiveSecond(cg::TrafficScope::destination(cg::trafficSubject(*address, key))), std::nullopt);
    EXPECT_TRUE(world.traffic.store().lastActiveSecond(cg::TrafficScope::destination(cg::trafficSubject(*named, key))));

    // Only the header selected: nothing is sent.
    const auto sent = world.requests.size();
    model.setSearchText("");
    // The header stands for a group and not for a record. Deleting it must not spread to the
    // programs below it, and the selection stays because nothing was removed.
    model.setSelection({kSystemProcessesHeaderID});
    model.deleteItems();
    world.settle();
    EXPECT_EQ(world.requests.size(), sent);
    EXPECT_EQ(model.selection(), RowIDSet{kSystemProcessesHeaderID});
}

TEST(FlowListViewModelTest, RevealRecentlyBlockedConnection) {
    ActivityWorld world({.flowCount = 300});
    auto& model = *world.model;
    auto& recorder = world.recorder();
    const auto* resolved = world.fixture.program("systemd-resolved");
    const auto index = static_cast<std::size_t>(resolved - world.fixture.programs.data());

    model.setSearchText("slack");
    // The path has blanks around it, and the active search would hide the program. The request has
    // to trim the path and clear the search before the row can be shown.
    model.revealRecentBlocked("  " + resolved->executablePath + " ", "1.1.1.1");
    EXPECT_EQ(model.searchText(), "");
    const auto connections = world.fixture.connectionsOf("systemd-resolved");
    const auto cloudflare = std::find_if(connections.begin(), connections.end(), [](const auto* c) { return c->ip == "1.1.1.1"; });
    ASSERT_NE(cloudflare, connections.end());
    // The connection has no host name, so its row id starts with "ipFlow:" and not with "flow:".
    const RowID row = "ipFlow:" + std::to_string((*cloudflare)->databaseID);
    EXPECT_EQ(model.selection(), RowIDSet{row});
    EXPECT_EQ(model.rowToReveal(), row);
    // The row lies below the header, its program and the program's address group. If one of these
    // stayed closed, the row would be selected but not visible.
    for (const RowID& id : {RowID(kSystemProcessesHeaderID), "process:" + std::to_string(resolved->databaseID),
                            "ipHeader:" + std::to_string(resolved->databaseID)}) {
        EXPECT_TRUE(model.isExpanded(id)) << id;
    }

    // A request waits up to 5 s for its row: a row arriving after 3 s or at 5 s exactly is
    // revealed, after 6 s not. The app's path and the destination match in any letter case.
    struct Case {
        double delay;
        std::string app;
        bool revealed;
    };
    const Case cases[] = {
        {3.0, "/usr/lib/systemd/systemd-resolved", true},
        {5.0, "/USR/lib/systemd/Systemd-Resolved", true},
        {6.0, "/usr/lib/systemd/systemd-resolved", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.app + " after " + std::to_string(c.delay));
        const std::string host = "late" + std::to_string(static_cast<int>(c.delay)) + ".example";
        // The host is asked for in capitals and recorded in lower case. Each case has a host of
        // its own, such as LATE3.EXAMPLE, so the row of one case cannot satisfy the request of
        // another.
        model.revealRecentBlocked(c.app, "LATE" + std::to_string(static_cast<int>(c.delay)) + ".EXAMPLE");
        EXPECT_TRUE(model.pendingRecentBlockedSelection());
        // Only the wall clock moves here. The age of the request is judged when the next flows
        // arrive, which is why the 6 s case still records and announces one.
        world.wall->advance(c.delay);
        const auto id = recorder.record(index, host, "8.8.4.4", "US", world.wall->secondsSince1970());
        world.announceNewFlows();
        world.settle();
        // rowToReveal() can still hold the row of an earlier case, so it is compared with the id
        // recorded in this one.
        EXPECT_EQ(model.rowToReveal() == "flow:" + std::to_string(id), c.revealed);
        // The request ends either way, fulfilled or too old. One that stayed open could select a
        // row much later, when the user no longer expects it.
        EXPECT_FALSE(model.pendingRecentBlockedSelection());
    }
}

TEST(FlowListViewModelTest, RuleChangesRemarkRowsWithoutReadingAndNewFlowsAreMarked) {
    ActivityWorld world({.flowCount = 300});
    auto& model = *world.model;
    const auto reads = world.reads->pendingCount();
    world.blockRules.replaceRules({cg::BlockRule(std::string("*.debian.org"))}, true);
    // The rules are replaced before the notice is posted, so the marking that it sets off already
    // sees the new ones.
    world.local->post(cg::notifications::BlockRulesDidChangeNotification);
    EXPECT_EQ(world.reads->pendingCount(), reads) << "no database read";
    for (const auto& [id, p] : model.processesCache()) {
        // The check includes the dot before debian.org, so a host that only ends in the same
        // letters is expected to stay unblocked.
        for (const auto& f : p->flows()) EXPECT_EQ(f->isBlocked(), f->hostname()->ends_with(".debian.org")) << *f->hostname();
    }
    // In Block All mode an allow-rule change applies to the listed rows of an app when it next
    // receives flows: then all of its rows are marked again.
    world.setMode(cg::ConnectionHandlingMode::blockAll, false);
    const auto* apt = world.fixture.program("http");
    // A reference into the cached program, used again after the fetch below. This works only as
    // long as a merge updates that program in place and does not put a new one in the cache.
    const auto& aptFlows = model.processesCache().at(apt->databaseID)->flows();
    for (const auto& f : aptFlows) EXPECT_TRUE(f->isBlocked()) << *f->hostname();
    world.allowRules.replaceRules({cg::AllowRule(std::string("deb.debian.org"))});
    world.local->post(cg::notifications::AllowRulesDidChangeNotification);
    world.settle();
    world.recorder().record(static_cast<std::size_t>(apt - world.fixture.programs.data()), std::string("mirror.debian.org"), "9.8.7.6", "DE",
                            world.fixture.now + 2);
    world.wall->set(world.fixture.now + 3);
    world.announceNewFlows();
    world.settle();
    // With a single row the loop below could not show that listed and newly arrived connections
    // are both marked.
    ASSERT_GT(aptFlows.size(), 1u);
    // The new rule allows deb.debian.org alone. The other hosts stay blocked, the newly recorded
    // mirror.debian.org among them.
    for (const auto& f : aptFlows) EXPECT_EQ(f->isBlocked(), *f->hostname() != "deb.debian.org") << *f->hostname();
}

// On a Debian desktop with Firefox and curl installed both live under /usr: the table used to
// group Firefox with the operating system's daemons. Its desktop entry makes it an app.
TEST(FlowListViewModelTest, ADesktopAppUnderUsrIsAnAppRowAndCurlStaysUnderSystem) {
    // Has to be in place before the model loads its programs, because the desktop entries decide
    // which of them count as apps.
    cg::testing::ScopedBundleLookup entries(std::make_shared<cg::testing::InstalledDesktopEntries>());
    ActivityWorld world({.flowCount = 0}, false);
    // The programs are replaced before anything is recorded, since the recorder takes an index
    // into this list: 0 is Firefox ESR, 1 is curl and 2 is systemd-resolved.
    world.fixture.programs = {{"Firefox ESR", "/usr/lib/firefox-esr/firefox-esr", std::nullopt, false},
                              {"curl", "/usr/bin/curl", std::nullopt, true},
                              {"systemd-resolved", "/usr/lib/systemd/systemd-resolved", std::nullopt, true}};
    world.recorder().record(0, "www.debian.org", "130.89.148.77", "NL", world.fixture.now - 2);
    world.recorder().record(1, "example.com", "93.184.215.14", "US", world.fixture.now - 1);
    world.recorder().record(2, std::nullopt, "9.9.9.9", "CH", world.fixture.now);
    world.model = std::make_unique<FlowListViewModel>(world.modelDependencies());
    // Comes last, so the first load of the new model finds all three records.
    world.openDatabase();
    const auto& rows = world.model->tableItems();
    EXPECT_EQ(topRows(rows), (std::vector<std::string>{"System", "Firefox ESR"}));
    ASSERT_FALSE(rows.empty());
    std::vector<std::string> system;
    for (const auto& p : rows.front().processes()) system.push_back(p->name());
    // Programs below the header are also listed newest first: systemd-resolved was active at now,
    // curl one second earlier.
    EXPECT_EQ(system, (std::vector<std::string>{"systemd-resolved", "curl"}));
}

// Classifying programs held the table's read queue: every read asked for meanwhile waited for
// the whole walk. It now answers on the policy's own queue.
TEST(FlowListViewModelTest, ClassifyingProgramsHoldsNoTableRead) {
    ActivityWorld world({.flowCount = 300});
    auto& model = *world.model;
    world.policy.applyImportedPolicy(cg::ConnectionHandlingMode::blockAll, true, true);
    // The test needs programs that still wait to be classified. Without them no classification
    // would start and the empty read queue below would prove nothing.
    ASSERT_FALSE(world.policy.appleProgramSigningPathsNeedingClassification(model.orderedCachedProcesses()).empty());
    world.local->post(cg::notifications::ConnectionPolicyDataIsUpdatedFromMainApp);
    world.main.runAll();
    // Only the main queue has run, so classification that used the table's read queue would show
    // up here as a pending read.
    EXPECT_EQ(world.reads->pendingCount(), 0u);

    world.settle();
    EXPECT_TRUE(world.policy.appleProgramSigningPathsNeedingClassification(model.orderedCachedProcesses()).empty());
    for (const auto& [id, p] : model.processesCache()) {
        // The decision is asked for the program as a whole, so this compares the mark on the app's
        // row and not the marks on its connections.
        EXPECT_EQ(p->isBlocked(), cg::isBlocked(world.policy.cachedDecision(nullptr, p.get()))) << p->name();
    }
}

TEST(FlowListViewModelTest, DatabaseObservationSwitchAndCurrent) {
    ActivityWorld world({.flowCount = 20});
    auto& model = *world.model;
    EXPECT_EQ(FlowListViewModel::current(), &model);
    model.stopObservingDatabaseChanges();
    world.announceNewFlows();
    world.settle();
    // With observation stopped an announcement has no effect, so no read is left waiting.
    EXPECT_EQ(world.reads->pendingCount(), 0u);
    model.startObservingDatabaseChanges();
    // Starting again while already observing must do no more than starting once.
    model.startObservingDatabaseChanges();
    world.announceNewFlows();
    world.main.runAll();
    EXPECT_EQ(world.reads->pendingCount(), 1u) << "one observer, one fetch";
    world.settle();

    // current() follows the model built last. Destroying the older one must leave it alone, and
    // only when the current model itself goes does it become null.
    auto second = std::make_unique<FlowListViewModel>(world.modelDependencies());
    EXPECT_EQ(FlowListViewModel::current(), second.get());
    world.model.reset();
    EXPECT_EQ(FlowListViewModel::current(), second.get());
    second.reset();
    EXPECT_EQ(FlowListViewModel::current(), nullptr);
}

}  // namespace
}  // namespace brenvik::viewmodels
