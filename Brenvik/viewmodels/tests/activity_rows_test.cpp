// What keys an activity row (selection, expansion and scrolling follow it) and what makes a
// new row differ from the one the table shows (a blocked state does, the same app read
// again from the database does not).

#include <gtest/gtest.h>

#include <functional>

#include "viewmodels/hierarchical_table_item.h"

namespace brenvik::viewmodels {
namespace {

// A null host makes a connection known only by its address, which the tests need for the address
// group rows.
FlowPtr connection(std::int64_t databaseID, std::optional<std::string> host) {
    return std::make_shared<cg::Flow>(databaseID, 7, 1.7e9, std::move(host), std::nullopt, "203.0.113.9", cg::Flow::SocketProtocol::tcp,
                                      cg::Flow::Direction::outbound, 10, 20, std::nullopt);
}

ProcessPtr program(std::int64_t databaseID) {
    auto p = std::make_shared<cg::Process>(databaseID, "tool", "/usr/bin/tool", 1000, 10, 20, 1.7e9);
    // The ids derive from the program's: program(12) holds connection 121 with a host and 122
    // without. One of each kind is needed because the second test builds rows both from flows()
    // and from ips().
    p->updateFlows({connection(databaseID * 10 + 1, std::string("example.org")), connection(databaseID * 10 + 2, std::nullopt)});
    return p;
}

TEST(ActivityRowsTest, AnUnsavedObjectIsKeyedByItsOwnIdAndAStoredOneByItsDatabaseRow) {
    struct Case {
        const char* row;
        std::function<HierarchicalTableItem(const ProcessPtr&, const FlowPtr&)> make;
        const char* prefix;
        // Tells whose id keys the row: the connection's for the two flow kinds, the process's for
        // the app and its address group.
        bool byFlow;
    };
    const Case cases[] = {
        {"app", [](const ProcessPtr& p, const FlowPtr&) { return HierarchicalTableItem::process(p); }, "process:", false},
        {"address group", [](const ProcessPtr& p, const FlowPtr& f) { return HierarchicalTableItem::ipHeader(p, {f}); }, "ipHeader:", false},
        {"connection", [](const ProcessPtr& p, const FlowPtr& f) { return HierarchicalTableItem::flow(f, p); }, "flow:", true},
        {"connection of an address group", [](const ProcessPtr& p, const FlowPtr& f) { return HierarchicalTableItem::ipFlow(f, p); },
         "ipFlow:", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        // Both 0 and -1 count as unsaved, only a positive id as stored. For the app row, 12 must
        // give "process:12", while 0 gives "process:" followed by the object's own UUID.
        for (const std::int64_t databaseID : {0, -1, 12}) {
            SCOPED_TRACE(databaseID);
            auto p = std::make_shared<cg::Process>(databaseID, "tool", "/usr/bin/tool", 1000, 0, 0, 1.7e9);
            auto f = connection(databaseID, std::nullopt);
            const auto row = c.make(p, f);
            const std::string own = c.byFlow ? f->id().uuidString() : p->id().uuidString();
            EXPECT_EQ(row.id(), std::string(c.prefix) + (databaseID > 0 ? std::to_string(databaseID) : own));
            if (databaseID <= 0) {
                // The own id is UUID text of 36 characters with its hyphens, and its hex letters
                // must be upper case, so a lower-case spelling would fail here.
                EXPECT_EQ(own.size(), 36u);
                EXPECT_EQ(own.find_first_of("abcdef"), std::string::npos) << own;
                // Two unsaved objects never share a row.
                auto other = std::make_shared<cg::Process>(databaseID, "tool", "/usr/bin/tool", 1000, 0, 0, 1.7e9);
                // The other process and connection carry the same database id and the same fields,
                // so only their own ids can keep the two rows apart.
                EXPECT_NE(c.make(other, connection(databaseID, std::nullopt)).id(), row.id());
            }
        }
    }
}

TEST(ActivityRowsTest, ABlockedStateChangeMakesTheRowNewAndReadingItAgainDoesNot) {
    struct Case {
        const char* change;
        std::function<HierarchicalTableItem(const ProcessPtr&)> make;
        // The same process read again (same id), changed.
        std::function<void(cg::Process&)> edit;
        bool equal;
    };
    // Each maker builds its row from the process alone, so that blocking the app has to show in
    // the address group, connection and header rows too, not just in the app's own.
    auto app = [](const ProcessPtr& p) { return HierarchicalTableItem::process(p); };
    auto group = [](const ProcessPtr& p) { return HierarchicalTableItem::ipHeader(p, *p->ips()); };
    auto site = [](const ProcessPtr& p) { return HierarchicalTableItem::flow(p->flows().front(), p); };
    auto header = [](const ProcessPtr& p) { return HierarchicalTableItem::systemProcessesHeader({p}); };
    auto blocked = [](cg::Process& p) { p.setIsBlocked(true); };
    const Case cases[] = {
        {"app blocked", app, blocked, false},
        {"address group's app blocked", group, blocked, false},
        {"connection's app blocked", site, blocked, false},
        {"header's app blocked", header, blocked, false},
        {"app read again", app, [](cg::Process&) {}, true},
        {"connection's app read again", site, [](cg::Process&) {}, true},
        {"header's app read again", header, [](cg::Process&) {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        const auto before = program(12);
        // The process keeps connections with and without a host in two lists, while withFlows
        // takes a single one. They are joined first so that the copy loses none and differs only
        // by the edit.
        FlowList all = before->flows();
        all.insert(all.end(), before->ips()->begin(), before->ips()->end());
        const auto again = before->withFlows(all);
        c.edit(*again);
        const auto a = c.make(before);
        const auto b = c.make(again);
        // The id stays the same even when the blocked state differs; otherwise selection and
        // expansion would be lost on every block. Only the comparison below may tell the rows
        // apart.
        EXPECT_EQ(a.id(), b.id());
        EXPECT_EQ(a == b, c.equal);
        // Equal rows must hash alike. Unequal ones may collide, so nothing is asked of their
        // hashes.
        if (c.equal) {
            EXPECT_EQ(a.hash(), b.hash());
        }
        // The list comparison has to agree with the comparison of single rows, in both directions.
        EXPECT_EQ(sameRows({a}, {b}), c.equal);
    }
}

}  // namespace
}  // namespace brenvik::viewmodels
