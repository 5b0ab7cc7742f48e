/*
 * Runs an ActivityTreeModel over a simulated activity world and checks that it mirrors the table
 * model's filtered rows while reporting precise row changes. A typical step records connections,
 * moves the clock past them, announces them and lets the world settle; only then are the tree and
 * the rows compared. Both are flattened depth first into lists of row ids, so a difference in
 * order or nesting position shows up as well. Signal spies created before a step tell which
 * insertions, removals and data changes that step caused.
 */
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <map>

#include "activity_world.h"
#include "viewmodels/activity_tree_model.h"

namespace brenvik::viewmodels {
namespace {

using testing::ActivityWorld;

// The ids of the tree, depth first, as the view sees them.
std::vector<std::string> treeIDs(const ActivityTreeModel& model, const QModelIndex& parent = {}) {
    std::vector<std::string> out;
    for (int row = 0; row < model.rowCount(parent); ++row) {
        const QModelIndex index = model.index(row, 0, parent);
        out.push_back(model.data(index, ActivityTreeModel::RowIDRole).toString().toStdString());
        // Checked for each index on the way down: parent() must lead back to the very index the
        // row was reached from, or a view would lose its place in the tree.
        EXPECT_EQ(model.parent(index), parent);
        const auto children = treeIDs(model, index);
        out.insert(out.end(), children.begin(), children.end());
    }
    return out;
}

// The same walk over the table model's rows.
std::vector<std::string> rowIDs(const HierarchicalTableItem::List& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) {
        out.push_back(row.id());
        // Rows that cannot be expanded have no child list at all, so the result is tested before
        // it is walked.
        if (auto children = row.children()) {
            const auto nested = rowIDs(*children);
            out.insert(out.end(), nested.begin(), nested.end());
        }
    }
    return out;
}

// Counts the signals of one step. The spies start to record when they are constructed, so an
// instance belongs right before the change it watches and sees nothing that happened earlier.
struct Changes {
    explicit Changes(ActivityTreeModel& model)
        : inserted(&model, &QAbstractItemModel::rowsInserted),
          removed(&model, &QAbstractItemModel::rowsRemoved),
          moved(&model, &QAbstractItemModel::rowsMoved),
          reset(&model, &QAbstractItemModel::modelReset),
          changed(&model, &QAbstractItemModel::dataChanged) {}
    int insertedRows() const {
        int n = 0;
        // Arguments 1 and 2 of the signal are the first and last row, both included: rows 3 to 5
        // count as 5 - 3 + 1 = 3. A new parent counts once, whatever children come with it.
        for (const auto& args : inserted) n += args.at(2).toInt() - args.at(1).toInt() + 1;
        return n;
    }
    int removedRows() const {
        int n = 0;
        for (const auto& args : removed) n += args.at(2).toInt() - args.at(1).toInt() + 1;
        return n;
    }
    QSignalSpy inserted, removed, moved, reset, changed;
};

TEST(ActivityTreeModelTest, FollowsMergesDeletesFiltersAndClearsWithPreciseRowChanges) {
    ActivityWorld world({.flowCount = 2000, .trafficHistoryMinutes = 0});
    auto& model = *world.model;
    ActivityTreeModel tree(&model);
    // Follows each signal of the tree for the whole test and aborts on the first inconsistent one,
    // so a wrong row range fails even where no expectation below looks at it.
    QAbstractItemModelTester tester(&tree, QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_EQ(treeIDs(tree), rowIDs(model.filteredTableItems()));

    // New connections: only insertions (and the apps that received them moving up).
    {
        Changes changes(tree);
        world.recorder().recordNewFlows(40, world.fixture.now + 2);
        // The clock is set one second past the recorded connections, and both keep rising from
        // step to step, so new activity is never dated in the future or before the previous step.
        world.wall->set(world.fixture.now + 3);
        world.announceNewFlows();
        world.settle();
        EXPECT_EQ(treeIDs(tree), rowIDs(model.filteredTableItems()));
        EXPECT_EQ(changes.insertedRows(), 40);
        // An app that moves up must be reported as a move. If it were removed and inserted again,
        // this count and the one above would both be off.
        EXPECT_EQ(changes.removedRows(), 0);
        EXPECT_EQ(changes.reset.count(), 0);
    }
    // A connection seen again replaces its row; the others stay.
    {
        Changes changes(tree);
        // Recording the same program, host and address again makes this a repeat of a listed
        // connection, not a new one.
        const auto& again = world.fixture.connections.front();
        world.recorder().record(again.programIndex, again.hostname, again.ip, again.regionCode, world.fixture.now + 4);
        world.wall->set(world.fixture.now + 5);
        world.announceNewFlows();
        world.settle();
        EXPECT_EQ(treeIDs(tree), rowIDs(model.filteredTableItems()));
        // The replacement shows as exactly one row out and one row in, so the total stays the
        // same.
        EXPECT_EQ(changes.insertedRows(), 1);
        EXPECT_EQ(changes.removedRows(), 1);
    }
    // Deleting one connection removes its row and nothing else.
    {
        Changes changes(tree);
        const auto& firefox = model.tableItems()[1];
        // The reference into the table's items is used up while the argument is built, before the
        // deletion can change the list it points into.
        model.deleteItems(RowIDSet{HierarchicalTableItem::flowRowID(*firefox.shownFlows()[3], false)});
        world.settle();
        EXPECT_EQ(treeIDs(tree), rowIDs(model.filteredTableItems()));
        EXPECT_EQ(changes.removedRows(), 1);
        EXPECT_EQ(changes.insertedRows(), 0);
    }
    // Block rules change marks: rows report a change, none is inserted or removed.
    {
        Changes changes(tree);
        world.installFixtureRules();
        EXPECT_EQ(changes.insertedRows() + changes.removedRows(), 0);
        bool markChanged = false;
        // Reads only the first row of each reported range. One blocked row among them is enough to
        // show that the new marks reached the tree.
        for (const auto& args : changes.changed) {
            const QModelIndex index = args.at(0).value<QModelIndex>();
            markChanged |= tree.data(index, ActivityTreeModel::BlockedRole).toBool();
        }
        EXPECT_TRUE(markChanged);
    }
    // Filters, order and clearing may change anything; the tree still equals the rows.
    model.setSearchText("debian");
    // Compared without settling first: the search text, the sort order and the region filter have
    // to take effect within the setter call.
    EXPECT_EQ(treeIDs(tree), rowIDs(model.filteredTableItems()));
    model.setSearchText("");
    model.setSortedAlphabetically(true);
    EXPECT_EQ(treeIDs(tree), rowIDs(model.filteredTableItems()));
    // New connections arrive while the order is alphabetical, so the merge is also checked under
    // an order that does not follow the latest activity.
    world.recorder().recordNewFlows(10, world.fixture.now + 6, 5);
    world.wall->set(world.fixture.now + 7);
    world.announceNewFlows();
    world.settle();
    EXPECT_EQ(treeIDs(tree), rowIDs(model.filteredTableItems()));
    model.setSortedAlphabetically(false);
    model.setMapSelectedRegionCodesFilter({"US-CA", "DE"});
    EXPECT_EQ(treeIDs(tree), rowIDs(model.filteredTableItems()));
    model.setMapSelectedRegionCodesFilter({});
    model.clearAllActivity();
    // Clearing goes out as a request, so it is answered and the world settled before the tree is
    // expected to be empty.
    world.answerClearRequest();
    world.settle();
    EXPECT_EQ(tree.rowCount(), 0);

    // Row ids find their indexes, connections included.
    world.recorder().recordNewFlows(3, world.fixture.now + 8, 6);
    world.wall->set(world.fixture.now + 9);
    world.announceNewFlows();
    world.settle();
    for (const auto& id : rowIDs(model.filteredTableItems())) {
        const QModelIndex index = tree.indexForRowID(id);
        // Asserted rather than expected, because the lookup back to the id below needs a valid
        // index.
        ASSERT_TRUE(index.isValid()) << id;
        EXPECT_EQ(tree.rowIDAt(index), id);
    }
    // An id that no row carries gives an invalid index instead of some neighbouring row.
    EXPECT_FALSE(tree.indexForRowID("flow:999999").isValid());
}

// Every row of the tree with its blocked mark, by row id.
void collectMarks(const ActivityTreeModel& model, const QModelIndex& parent, std::map<std::string, bool>& into) {
    for (int row = 0; row < model.rowCount(parent); ++row) {
        const QModelIndex index = model.index(row, 0, parent);
        // Keyed by row id and not by position, so marks taken before and after a merge can be
        // matched even when rows have moved.
        into[model.data(index, ActivityTreeModel::RowIDRole).toString().toStdString()] = model.data(index, ActivityTreeModel::BlockedRole).toBool();
        collectMarks(model, index, into);
    }
}

// A merge re-marks all rows of an app whose marks are out of date (an Allow List change in Block
// All mode) and the connections already listed whose mark changed are reported as changed; the
// next merge into it, with its marks current, reports no connection row.
TEST(ActivityTreeModelTest, AMergeReportsTheMarksItChangedOnListedConnections) {
    ActivityWorld world({.flowCount = 300, .trafficHistoryMinutes = 0});
    auto& model = *world.model;
    ActivityTreeModel tree(&model);
    world.setMode(cg::ConnectionHandlingMode::blockAll, false);
    world.allowRules.replaceRules({cg::AllowRule(std::string("deb.debian.org"))});
    // The new rules are announced and settled before any connection is recorded, so the first
    // merge below meets an app whose marks predate them.
    world.local->post(cg::notifications::AllowRulesDidChangeNotification);
    world.settle();

    const auto* apt = world.fixture.program("http");
    ASSERT_TRUE(apt);
    struct Step {
        const cg::fixture::FixtureProgram* program;
        bool marksChange;
    };
    double at = world.fixture.now + 2;
    // The same app receives a connection twice. The first merge has to correct its old marks; the
    // second finds them current and must leave the listed connections alone.
    for (const Step& step : {Step{apt, true}, Step{apt, false}}) {
        std::map<std::string, bool> before;
        collectMarks(tree, {}, before);
        Changes changes(tree);
        // The recorder wants an index, which is the pointer's distance from the start of the
        // program list. This holds only while the pointer refers to an element of that list.
        world.recorder().record(static_cast<std::size_t>(step.program - world.fixture.programs.data()), std::string("mirror.debian.org"),
                                "9.8.7.6", "DE", at);
        world.wall->set(at + 1);
        at += 2;
        world.announceNewFlows();
        world.settle();
        EXPECT_EQ(treeIDs(tree), rowIDs(model.filteredTableItems()));

        std::map<std::string, bool> after;
        collectMarks(tree, {}, after);
        int changedMarks = 0;
        for (const auto& [id, blocked] : after) {
            auto old = before.find(id);
            // Skips rows that are new in this step, rows whose mark stayed the same, and app rows,
            // recognised by the "process:" prefix. What remains are rows listed before whose mark
            // changed.
            if (old == before.end() || old->second == blocked || id.rfind("process:", 0) == 0) continue;
            ++changedMarks;
            const QModelIndex index = tree.indexForRowID(id);
            bool reported = false;
            for (const auto& args : changes.changed) {
                const QModelIndex top = args.at(0).value<QModelIndex>();
                const QModelIndex bottom = args.at(1).value<QModelIndex>();
                // A row counts as reported if a range under the same parent encloses it: a change
                // of rows 2 to 5 covers row 4. The stored indexes hold row numbers as they were
                // when the signal came.
                reported |= top.parent() == index.parent() && top.row() <= index.row() && index.row() <= bottom.row();
            }
            EXPECT_TRUE(reported) << id;
        }
        if (step.marksChange) {
            // Without this the first step would also pass if no mark had changed, since the loop
            // above would then have checked nothing.
            EXPECT_GT(changedMarks, 0);
        } else {
            EXPECT_EQ(changedMarks, 0);
            for (const auto& args : changes.changed) {
                // The app's own row may still be reported, as it just received a connection; only
                // rows of the connection kind are ruled out.
                EXPECT_NE(tree.kindAt(args.at(0).value<QModelIndex>()), HierarchicalTableItem::Kind::flow) << "no connection row reported";
            }
        }
    }
}

// The rows' sparklines used to say nothing to screen readers: the model says "Network
// activity" with "Idle" or "Active" for each row with traffic of its own.
TEST(ActivityTreeModelTest, RowsSayTheirNetworkActivity) {
    ActivityWorld world({.flowCount = 300, .trafficHistoryMinutes = 0});
    auto& model = *world.model;
    ActivityTreeModel tree(&model);
    const ProcessPtr busy = model.tableItems()[1].processRef();
    const ProcessPtr quiet = model.tableItems()[2].processRef();
    cg::TrafficLiveBatch batch;
    batch.second = static_cast<std::int64_t>(world.wall->secondsSince1970());
    // The traffic is filed under a key made from the app's bundle id and executable path, the same
    // facts the row's process carries, so it can be matched to that row.
    batch.counters[cg::TrafficSubject::app(cg::TrafficSubject::processKeyFor(busy->bundleID(), busy->executablePath()))] = {10, 10};
    world.traffic.handleLiveBatch(batch);
    const QModelIndex busyRow = tree.indexForRowID(model.tableItems()[1].id());
    const QModelIndex quietRow = tree.indexForRowID(model.tableItems()[2].id());
    ASSERT_NE(busy, quiet);
    EXPECT_EQ(tree.data(busyRow, ActivityTreeModel::NetworkActivityRole), QVariant()) << "no monitor: nothing to say";

    // The monitor is attached after the batch was handled, so the rows have to show activity it
    // already holds and not only what arrives later.
    tree.setTrafficMonitor(&world.traffic);
    struct Case {
        QModelIndex row;
        QString value;
    };
    for (const auto& c : {Case{busyRow, "Active"}, Case{quietRow, "Idle"}}) {
        SCOPED_TRACE(c.value.toStdString());
        EXPECT_EQ(tree.data(c.row, ActivityTreeModel::NetworkActivityRole).toString(), c.value);
        EXPECT_EQ(tree.data(c.row, Qt::AccessibleDescriptionRole).toString(), "Network activity: " + c.value);
    }
    // No further batch arrives; moving the clock by 30 seconds is enough. The role is worked out
    // against the current time on each read, not remembered from the last batch.
    world.wall->set(world.wall->secondsSince1970() + 30);
    EXPECT_EQ(tree.data(busyRow, ActivityTreeModel::NetworkActivityRole).toString(), "Idle") << "the traffic is over";
}

}  // namespace
}  // namespace brenvik::viewmodels
