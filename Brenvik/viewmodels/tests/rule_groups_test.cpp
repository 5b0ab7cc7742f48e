// Rules grouped by app, the rows drawn from the groups, the row model's change reports, and
// the lookup of apps that used a domain.

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "qt_test_support.h"
#include "viewmodels/blocklist_presentation.h"
#include "viewmodels/rule_domain_usage.h"
#include "viewmodels/rule_groups.h"
#include "viewmodels/rule_list_model.h"

namespace brenvik::viewmodels {
namespace {

using cg::AllowRule;
using cg::BlockRule;
using cg::RuleAppScope;

// Ids stay in group order, so comparing the list checks the order of the groups as well as which
// there are.
std::vector<std::string> groupIDs(const std::vector<RuleGroup>& groups) {
    std::vector<std::string> ids;
    for (const auto& g : groups) ids.push_back(g.id);
    return ids;
}

TEST(RuleGrouping, GroupsFollowTheirFirstRulesAndPutAppRulesFirst) {
    const std::string p = "/opt/Editor.app";
    const AllowRule a("a.example");
    const AllowRule b(std::nullopt, std::nullopt, p);
    const AllowRule c("c.example", std::nullopt, std::nullopt, RuleAppScope("/opt/Editor.app/Contents/MacOS/Editor", p));
    const AllowRule d("d.example");
    // Rules a and d name no app, b names the app itself and c is scoped to it, so positions 0 to 3
    // split into {0, 3} and {1, 2}. Groups hold positions in the input vector rather than rules,
    // so they make sense only with the vector they were made from.
    auto groups = groupedRules(std::vector<AllowRule>{a, b, c, d});
    EXPECT_EQ(groupIDs(groups), (std::vector<std::string>{kEveryAppGroupID, p}));
    EXPECT_EQ(groups[0].rules, (std::vector<std::size_t>{0, 3}));
    EXPECT_EQ(groups[1].rules, (std::vector<std::size_t>{1, 2}));
    EXPECT_FALSE(groups[0].app);

    // A group opened by a scoped rule keeps the scope's app; a later app rule still comes first.
    groups = groupedRules(std::vector<AllowRule>{c, b});
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].rules, (std::vector<std::size_t>{1, 0}));
    EXPECT_EQ(groups[0].app->name, RuleAppScope("/opt/Editor.app/Contents/MacOS/Editor", p).appName());

    // Keys are exact text; a rule with nothing lands with every app.
    groups = groupedRules(std::vector<AllowRule>{AllowRule(std::nullopt, std::string("/usr/bin/Tool")),
                                                 AllowRule(std::nullopt, std::string("/usr/bin/tool")), AllowRule()});
    EXPECT_EQ(groupIDs(groups), (std::vector<std::string>{"/usr/bin/Tool", "/usr/bin/tool", kEveryAppGroupID}));
    EXPECT_TRUE(groupedRules(std::vector<AllowRule>{}).empty());
}

TEST(RuleGrouping, SystemNetworkProcessHasNoPathOnTheBlockList) {
    const std::string pseudo(cg::Process::systemNetworkProcessBlockIdentifier);
    // The block list uses a marker where other rules have a path. The group still has an app to
    // show, but no path; the same text in an allow rule is treated as an ordinary path.
    const auto block = groupedRules(std::vector<BlockRule>{BlockRule(std::nullopt, pseudo)});
    ASSERT_TRUE(block[0].app);
    EXPECT_FALSE(block[0].app->path);
    const auto allow = groupedRules(std::vector<AllowRule>{AllowRule(std::nullopt, pseudo)});
    EXPECT_EQ(allow[0].app->path, pseudo);
}

TEST(RuleRows, HeadersChildrenAndSpacers) {
    BlockRule untilQuit(std::nullopt, std::string("/usr/bin/tool"));
    untilQuit.setUntilQuitSince(1'700'000'000);
    const BlockRule secondApp(std::nullopt, std::string("/usr/bin/tool"));
    const BlockRule scoped("api.example", std::nullopt, std::nullopt, RuleAppScope("/usr/bin/tool", std::nullopt));
    const BlockRule everyApp("Ads.Example.");
    const BlockRule wild("*.cdn.example");
    const BlockRule onlyScoped("x.example", std::nullopt, std::nullopt, RuleAppScope("/usr/bin/other", std::nullopt));
    // First rules fix the group order: the tool by rule 0, every app by rule 1 and the other
    // program by rule 5. Rules 2 and 3 join the tool's group although rule 1 stands between them.
    const std::vector<BlockRule> rules{untilQuit, everyApp, secondApp, scoped, wild, onlyScoped};
    const AppNamesByDomain names{{"ads.example", {"Browser", "Mail"}}, {"api.example", {"Tool"}}};
    const auto rows = ruleGroupRows(rules, groupedRules(rules), names);

    using K = RuleListRow::Kind;
    std::vector<K> kinds;
    for (const auto& r : rows) kinds.push_back(r.kind);
    // The tool has three rules but only two rows below its header, because the header takes the
    // place of the first app rule. Spacers stand between groups, with none after the last.
    EXPECT_EQ(kinds, (std::vector<K>{K::groupHeader, K::appRule, K::domainRule, K::spacer, K::groupHeader, K::domainRule,
                                     K::domainRule, K::spacer, K::groupHeader, K::domainRule}));
    // The tool's header stands for its first app rule and shows the until-quit badge.
    EXPECT_EQ(rows[0].tag, BlockListItem::rule(untilQuit.id));
    EXPECT_TRUE(rows[0].isUntilQuit);
    EXPECT_EQ(rows[0].countHelp, "1 domain blocked for this app");
    EXPECT_TRUE(rows[2].usedBy.empty());  // names only in the every-app group
    EXPECT_EQ(rows[4].title, "All Apps");
    EXPECT_FALSE(rows[4].tag);
    EXPECT_EQ(rows[4].countHelp, "2 domains blocked for every app");
    // The rule text "Ads.Example." finds the names stored under "ads.example", so letter case and
    // the final dot are ignored for the lookup, while the help text shows the rule as it was
    // written.
    EXPECT_EQ(rows[5].usedByText, "Used by Browser, Mail");
    EXPECT_EQ(rows[5].help, "Apps that connected to Ads.Example. recently");
    // A group of scoped rules only has a header that cannot be selected.
    EXPECT_FALSE(rows[8].tag);
    EXPECT_EQ(rows[8].domainCount, 1u);
    EXPECT_EQ(domainCountHelp(12, RuleListKind::allow, true), "12 domains allowed for every app");
}

TEST(RuleRows, ModelReportsOnlyWhatChanged) {
    RuleListModel model;
    // Key and tag come from the same text, so a row with a new title and an old key is the same
    // row changed, not one removed and another inserted.
    auto row = [](std::string key, std::string title) {
        RuleListRow r;
        r.kind = RuleListRow::Kind::domainRule;
        r.key = RowKey{'b', {}, key};
        r.title = std::move(title);
        r.tag = BlockListItem::blocklist(key);
        return r;
    };
    model.setRows({row("a", "A"), row("b", "B"), row("c", "C")});
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

    model.setRows({row("a", "A"), row("n", "N"), row("b", "B"), row("c", "C")});
    ASSERT_EQ(inserted.count(), 1);
    // Arguments 1 and 2 of the signal are the first and last row, both inclusive, so 1 and 1 mean
    // a single row at position 1.
    EXPECT_EQ(inserted[0][1].toInt(), 1);
    EXPECT_EQ(inserted[0][2].toInt(), 1);

    model.setRows({row("a", "A"), row("n", "N"), row("b", "B2"), row("c", "C")});
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].toModelIndex().row(), 2);
    EXPECT_EQ(removed.count(), 0);

    model.setRows({row("a", "A"), row("c", "C")});
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed[0][1].toInt(), 1);
    EXPECT_EQ(removed[0][2].toInt(), 2);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(model.rowOf(BlockListItem::blocklist("c")), 1);
    EXPECT_EQ(model.rowOf(BlockListItem::blocklist("b")), -1);

    // Most rows replaced: the few around them are kept, and the old rows come back whole for
    // the caller to free.
    model.setRows({row("a", "A"), row("p", "P"), row("q", "Q"), row("r", "R"), row("c", "C")});
    removed.clear();
    inserted.clear();
    const auto released = model.setRows({row("a", "A"), row("s", "S"), row("c", "C")});
    // Rows p, q and r go as one run and s takes their place, while a and c stay. A reset would
    // invalidate a view's indexes for the kept rows too.
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed[0][1].toInt(), 1);
    EXPECT_EQ(removed[0][2].toInt(), 3);
    ASSERT_EQ(inserted.count(), 1);
    EXPECT_EQ(inserted[0][1].toInt(), 1);
    EXPECT_EQ(inserted[0][2].toInt(), 1);
    EXPECT_EQ(model.row(1).title, "S");
    EXPECT_EQ(model.rowOf(BlockListItem::blocklist("c")), 2);
    EXPECT_EQ(model.rowOf(BlockListItem::blocklist("q")), -1);
    // The returned batch is the complete old list of five, including the kept a and c, so the
    // caller decides when it is destroyed.
    EXPECT_EQ(released.rows.size(), 5u);
    EXPECT_EQ(reset.count(), 0);
}

TEST(RuleRows, RowsTellScreenReadersWhatTheirDrawnPartsSay) {
    // The switch, badge and label are drawn inside the rows, so the rows must carry what they say.
    RuleListModel model;
    auto row = [](bool enabled) {
        RuleListRow r;
        r.kind = RuleListRow::Kind::blocklist;
        r.key = RowKey{'b', {}, "ads"};
        r.title = "Ads";
        r.tag = BlockListItem::blocklist("ads");
        // Both variants have the same key, title and tag, so the presentation is all that tells on
        // from off. The model has to take it into account, or the second call would report no
        // change.
        r.blocklist = std::make_shared<const BlocklistRowPresentation>(
            presentBlocklist({"ads", "Ads", "https://lists.example/ads.txt", enabled, false, std::nullopt}, std::nullopt, std::nullopt, 0));
        return r;
    };
    RuleListRow heading;
    heading.kind = RuleListRow::Kind::sectionHeader;
    heading.key = RowKey{'h', {}, "Blocklists"};
    heading.title = "Blocklists";
    model.setRows({heading, row(true)});
    const auto description = [&](int at) { return model.data(model.index(at), Qt::AccessibleDescriptionRole); };
    EXPECT_FALSE(description(0).isValid());
    EXPECT_EQ(description(1).toString(), QStringLiteral("Block with Ads, on. Not downloaded yet"));
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    model.setRows({heading, row(false)});
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(description(1).toString(), QStringLiteral("Block with Ads, off. Not downloaded yet"));

    auto group = [](bool untilQuit, std::size_t domains) {
        RuleListRow r;
        r.kind = RuleListRow::Kind::groupHeader;
        r.key = RowKey{'g', {}, "editor"};
        r.title = "Editor";
        r.isUntilQuit = untilQuit;
        r.domainCount = domains;
        r.countHelp = domainCountHelp(domains, RuleListKind::block, false);
        return r;
    };
    // The badge text comes first and the count second, joined by a full stop. A count of zero adds
    // no sentence, so no stray separator appears.
    for (const auto& [untilQuit, domains, expected] : std::vector<std::tuple<bool, std::size_t, QString>>{
             {true, 2, QStringLiteral("Until it quits. 2 domains blocked for this app")},
             {false, 1, QStringLiteral("1 domain blocked for this app")},
             {true, 0, QStringLiteral("Until it quits")},
         }) {
        model.setRows({group(untilQuit, domains)});
        EXPECT_EQ(description(0).toString(), expected);
    }
    model.setRows({group(false, 0)});  // no badge, no label: nothing to say
    EXPECT_FALSE(description(0).isValid());
}

TEST(BlockListItems, CasesNeverEqual) {
    const auto id = cg::UUID::random();
    // Both items are built from the same id text, so only the kind separates them. The set checks
    // the ordering as well: if neither sorted before the other, one would be dropped as a
    // duplicate.
    EXPECT_NE(BlockListItem::rule(id), BlockListItem::blocklist(id.uuidString()));
    EXPECT_EQ(std::set<BlockListItem>({BlockListItem::rule(id), BlockListItem::blocklist(id.uuidString())}).size(), 2u);
}

// Runs lookups on a queue that the tests step by hand. The lookup function uses this fixture's
// members, and members are destroyed in reverse order, so usage is declared last to go first,
// before the queue and the records it reaches.
class DomainUsageTest : public ::testing::Test {
protected:
    DomainUsageTest() {
        usage = std::make_unique<RuleDomainUsage>(
            [this](const std::vector<std::string>& domains) {
                // Recorded before the failure is raised, so a failed lookup also counts as asked.
                // The flag is then cleared, which makes one lookup fail and lets the retry
                // succeed.
                asked.push_back(domains);
                if (failNext) {
                    failNext = false;
                    throw std::runtime_error("database closed");
                }
                RuleDomainUsage::AppNames names;
                for (const auto& d : domains) names[d] = {"App for " + d};
                return names;
            },
            work);
    }
    testing::VirtualMainQueue main;
    std::shared_ptr<cg::platform::ManualQueue> work = std::make_shared<cg::platform::ManualQueue>("usage");
    std::vector<std::vector<std::string>> asked;
    bool failNext = false;
    std::unique_ptr<RuleDomainUsage> usage;

    // The order matters: the query runs on the work queue and its result is published through the
    // main queue. Run the other way round, the result would stay pending.
    void drain() {
        work->runAll();
        main.runAll();
    }
};

TEST_F(DomainUsageTest, SameSetQueriesOnceAndOnlyTheNewestPublishes) {
    usage->request({"B.example.", "a.example", "*.wild.example", "a.example"});
    // Capitals, the final dot, the repeat and the wildcard are dropped and the names sorted,
    // leaving {a.example, b.example} both times. This request comes before the first has run, so
    // it is compared with what was requested, not with what was answered.
    usage->request({"a.example", "b.example"});  // the same set in another form
    drain();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_EQ(usage->appNamesByDomain().at("b.example"), std::vector<std::string>{"App for b.example"});

    usage->request({"c.example"});
    usage->request({"d.example"});
    work->runAll();
    main.runAll();
    // The request for c.example was overtaken before its result could be published, so only the
    // names for d.example are shown.
    EXPECT_EQ(usage->appNamesByDomain().count("c.example"), 0u);
    EXPECT_EQ(usage->appNamesByDomain().count("d.example"), 1u);

    // Wildcards are left out of lookups, so the usable set is empty, and the old names are cleared
    // rather than kept.
    usage->request({"*.only.wild"});
    drain();
    EXPECT_TRUE(usage->appNamesByDomain().empty());
}

TEST_F(DomainUsageTest, FailedLookupKeepsNamesAndRetries) {
    usage->request({"a.example"});
    drain();
    failNext = true;
    usage->request({"b.example"});
    drain();
    EXPECT_EQ(usage->appNamesByDomain().count("a.example"), 1u);
    // The failed set is forgotten. Otherwise the identical request that follows would be taken as
    // already made and the names would not arrive.
    EXPECT_FALSE(usage->requestedDomains());
    usage->request({"b.example"});
    drain();
    EXPECT_EQ(usage->appNamesByDomain().count("b.example"), 1u);
    EXPECT_EQ(asked.size(), 3u);
}

}  // namespace
}  // namespace brenvik::viewmodels
