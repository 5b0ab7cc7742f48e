/*
 * Checks how the decision list model, the rule lists and the decision store stay in step when
 * decisions are listed, removed, turned around or made from rules. Most model tests put decisions
 * into the store, bring the model up to date with reload() or by running the queued work, act
 * through the model, then read back its list and the two rule lists. Rule conversion, rule
 * matching and row texts are driven by tables of cases instead. Program paths and the 443 port
 * come from shared builders, so expected strings such as "/usr/bin/curl" and "ads.example:443"
 * depend on them.
 */
#include "viewmodels/interactive_connection_decision_list_view_model.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <filesystem>

#include "app_services_fixture.h"
#include "approval_records.h"
#include "foundation/notification_names.h"
#include "qt_test_support.h"

namespace brenvik::viewmodels {
namespace {

using cg::InteractiveConnectionDecisionScope;
using Model = InteractiveConnectionDecisionListViewModel;
using Action = DecisionAction;

// Must name the same path that testing::program("curl") yields, because rules made from such a
// process are compared with this scope for equality.
const cg::RuleAppScope kCurlScope("/usr/bin/curl", std::nullopt);
const cg::RuleAppScope kWgetScope("/usr/bin/wget", std::nullopt);

// Gives a decision about a whole program, since the scope keeps its default. The id is random, so
// two calls with equal arguments are still different decisions; a test has to keep the object to
// find it again by id. The list is ordered by `at`, larger values first.
Decision appDecision(const std::string& name, Action action, double at) {
    Decision d;
    d.id = cg::UUID::random();
    d.process = testing::program(name);
    d.alertID = d.process.id;
    d.action = action;
    d.createdAt = at;
    return d;
}

Decision hostDecision(const cg::InteractiveConnectionProcessSnapshot& process, const std::string& host, Action action, double at) {
    Decision d = appDecision("x", action, at);
    d.process = process;
    d.alertID = process.id;
    d.scope = InteractiveConnectionDecisionScope::destination;
    d.destination = testing::destination(host, "198.51.100.4", std::nullopt, 443);
    d.destinationID = d.destination->id;
    return d;
}

// Stands for a decision that is not tied to one program. Matching then looks for rules without an
// app scope, and the row subtitle reads "all applications".
cg::InteractiveConnectionProcessSnapshot everyApp() {
    cg::InteractiveConnectionProcessSnapshot p;
    p.id = Model::kAllApplicationsID;
    p.name = Model::kAllApplicationsName;
    p.executablePath = "corvaneguard://system-network-process";
    return p;
}

// Gives each test its own store, rule lists and model. The helpers turn lists into plain vectors,
// so one comparison checks content, order and count together.
class DecisionListModelTest : public ::testing::Test {
protected:
    // Hands the model raw pointers into `services`, so a model made here must not outlive the
    // fixture. A second call gives an independent model over the same store.
    std::unique_ptr<Model> makeModel() {
        return std::make_unique<Model>(
            Model::Services{services.store.get(), services.allowRules.get(), services.blockRules.get(), services.center, services.wallClock});
    }
    // A truthy result from importDecisions counts as a failure. ASSERT_FALSE leaves just this
    // helper, so the calling test runs on after a failed import. The model is not reloaded here.
    void store(const std::vector<Decision>& decisions) { ASSERT_FALSE(services.store->importDecisions(decisions)); }
    std::vector<cg::UUID> ids() const {
        std::vector<cg::UUID> out;
        for (const auto& d : model->decisions()) out.push_back(d.id);
        return out;
    }
    // Shows a rule by its domain if one is set, otherwise by its executable path, otherwise as "".
    // An app limit on a domain rule does not show: "ads.example" looks the same for curl and for
    // every app.
    std::vector<std::string> blockDomains() const {
        std::vector<std::string> out;
        for (const auto& r : services.blockRules->blockRules()) out.push_back(r.domain.value_or(r.executablePath().value_or("")));
        return out;
    }
    std::vector<std::string> allowDomains() const {
        std::vector<std::string> out;
        for (const auto& r : services.allowRules->allowRules()) out.push_back(r.domain.value_or(r.executablePath().value_or("")));
        return out;
    }

    // Declaration order matters for these three members: `model` is built from `services` by its
    // initializer, and destruction runs in reverse, so the model goes before the objects it points
    // to.
    testing::VirtualMainQueue time;
    testing::AppServices services;
    std::unique_ptr<Model> model = makeModel();
};

// Stores the older decision first, so the expected order can come from createdAt (20 before 10)
// but not from insertion order. The number of change signals is left open; at least one is
// required.
TEST_F(DecisionListModelTest, MirrorsTheStoreNewestFirstAndFollowsItsChanges) {
    const auto older = appDecision("curl", Action::block, 10), newer = appDecision("wget", Action::allow, 20);
    QSignalSpy changes(model.get(), &Model::decisionsChanged);
    store({older, newer});
    // Runs the queued work before the list is read, in place of an explicit reload().
    time.runAll();
    EXPECT_EQ(ids(), (std::vector<cg::UUID>{newer.id, older.id}));
    EXPECT_GE(changes.count(), 1);
    EXPECT_EQ(makeModel()->decisions().size(), 2u) << "a new model reads the store at once";
}

TEST_F(DecisionListModelTest, RemovingGivesTheDecisionNowAtTheFirstRemovedPosition) {
    std::vector<Decision> five;
    // Times 100 down to 96 make the list order equal the vector order, so five[i] sits at position
    // i in the checks below.
    for (int i = 0; i < 5; ++i) five.push_back(appDecision("app" + std::to_string(i), Action::block, 100 - i));
    store(five);
    model->reload();

    EXPECT_EQ(model->removeDecisionsReturningNext({cg::UUID::random()}), five[0].id) << "ids not in the list: the first decision";
    // Positions 3 and 4 go, so the first removed position is 3. Three decisions remain and the
    // last position is 2, which gives five[2].
    EXPECT_EQ(model->removeDecisionsReturningNext({five[3].id, five[4].id}), five[2].id) << "clamped to the new last";
    // Position 0 goes from the remaining 0, 1, 2, so five[1] moves up into it and is returned.
    EXPECT_EQ(model->removeDecisionsReturningNext({five[0].id}), five[1].id);
    EXPECT_EQ(model->removeDecisionsReturningNext({five[1].id, five[2].id}), std::nullopt) << "all gone";
    EXPECT_TRUE(model->decisions().empty());
}

TEST_F(DecisionListModelTest, RemovingTakesTheRulesAlongAndAFailedRemovalKeepsBoth) {
    const auto curl = appDecision("curl", Action::block, 2);
    const auto host = hostDecision(testing::program("wget"), "ads.example", Action::allow, 1);
    store({curl, host});
    model->reload();
    // Storing a decision does not put its rule in the lists; addRule does. Both lists are checked
    // first so that the later "unchanged" and "empty" results mean something.
    model->addRule(curl);
    model->addRule(host);
    ASSERT_EQ(blockDomains(), std::vector<std::string>{"/usr/bin/curl"});
    ASSERT_EQ(allowDomains(), std::vector<std::string>{"ads.example"});

    // The store's folder becomes a file: nothing can be written any more.
    const auto folder = services.store->fileURL().parent_path();
    // The path has to be cleared before a plain file can take its place. With a file there,
    // nothing can be created beneath it, so the store's write fails.
    std::filesystem::remove_all(folder);
    cg::testing::writeFile(folder, "not a folder");
    // nullopt also comes back on failure while two decisions are still listed, so it does not
    // prove the list is empty; errorMessage tells the cases apart.
    EXPECT_EQ(model->removeDecisionsReturningNext({curl.id}), std::nullopt);
    ASSERT_TRUE(model->errorMessage());
    EXPECT_FALSE(model->errorMessage()->isEmpty());
    EXPECT_EQ(model->decisions().size(), 2u);
    // The rule outlives the failed removal. Were it dropped first, a listed block decision would
    // no longer have the rule that carries it out.
    EXPECT_EQ(blockDomains(), std::vector<std::string>{"/usr/bin/curl"});

    // Frees the path so the store can write again. The old message is cleared as well, so the last
    // check speaks for the second removal alone.
    std::filesystem::remove(folder);
    model->setErrorMessage(std::nullopt);
    model->removeDecisionsReturningNext({curl.id, host.id});
    EXPECT_TRUE(blockDomains().empty());
    EXPECT_TRUE(allowDomains().empty());
    EXPECT_FALSE(model->errorMessage());
}

TEST_F(DecisionListModelTest, RulesBecomeDecisions) {
    // `scope` without a value means that no decision may come out. `hostname` and `ip` are
    // compared for destination decisions only; a rule naming a host has no address, hence
    // "<unknown>".
    struct Case {
        const char* what;
        cg::AllowRule rule;
        std::optional<std::string> hostname;
        std::string ip;
        std::string processID;
        std::optional<InteractiveConnectionDecisionScope> scope;
    };
    const Case cases[] = {
        {"an address", cg::AllowRule(std::string("10.0.0.1")), std::nullopt, "10.0.0.1", Model::kAllApplicationsID,
         InteractiveConnectionDecisionScope::destination},
        {"an IPv6 address", cg::AllowRule(std::string("fe80::1")), std::nullopt, "fe80::1", Model::kAllApplicationsID,
         InteractiveConnectionDecisionScope::destination},
        // Mends domains of hex letters and dots read as addresses with no hostname.
        {"a domain of hex letters and dots", cg::AllowRule(std::string("cafe.de")), "cafe.de", "<unknown>", Model::kAllApplicationsID,
         InteractiveConnectionDecisionScope::destination},
        {"a hex-letter top-level domain", cg::AllowRule(std::string("bad.cafe")), "bad.cafe", "<unknown>", Model::kAllApplicationsID,
         InteractiveConnectionDecisionScope::destination},
        {"dots and digits that are no address", cg::AllowRule(std::string("1.2.3")), "1.2.3", "<unknown>", Model::kAllApplicationsID,
         InteractiveConnectionDecisionScope::destination},
        {"one word", cg::AllowRule(std::string("ads")), "ads", "<unknown>", Model::kAllApplicationsID,
         InteractiveConnectionDecisionScope::destination},
        {"limited to an app", cg::AllowRule(std::string("a.example"), std::nullopt, std::nullopt, kCurlScope), "a.example", "<unknown>",
         "/usr/bin/curl", InteractiveConnectionDecisionScope::destination},
        {"an app by its app path only", cg::AllowRule(std::nullopt, std::nullopt, std::string(" /opt/Tool.app ")), std::nullopt, "",
         "/opt/Tool.app", InteractiveConnectionDecisionScope::application},
        {"blank domain and paths", cg::AllowRule(std::string(" "), std::string(" "), std::nullopt), std::nullopt, "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // "Tool" is the display name to use for a program; it is checked in the application case,
        // where the trimmed path "/opt/Tool.app" serves as id, app path and executable path alike.
        auto d = model->decisionFromRule(c.rule, "Tool", Action::allow);
        // Has to be an ASSERT: if a decision were missing where one is expected, later lines would
        // read through an empty optional.
        ASSERT_EQ(d.has_value(), c.scope.has_value());
        if (!d) continue;
        EXPECT_EQ(d->scope, *c.scope);
        EXPECT_EQ(d->process.id, c.processID);
        EXPECT_EQ(d->alertID, c.processID);
        EXPECT_FALSE(d->origin);
        if (d->scope == InteractiveConnectionDecisionScope::destination) {
            EXPECT_EQ(d->destination->hostname, c.hostname);
            EXPECT_EQ(d->destination->ip, c.ip);
            EXPECT_EQ(d->destination->socketProtocol, "any");
            EXPECT_EQ(d->destinationID, d->destination->id);
        } else {
            EXPECT_EQ(d->process.appPath, "/opt/Tool.app");
            EXPECT_EQ(d->process.executablePath, "/opt/Tool.app");
            EXPECT_EQ(d->process.name, "Tool");
        }
    }
}

TEST_F(DecisionListModelTest, ImportingBlockRulesSwitchesTheBlockListOnOnlyWhenRulesAreGiven) {
    // Starts from an empty list with the switch off, so a later "on" can only come from the
    // import.
    services.blockRules->replaceRules({}, false);
    EXPECT_EQ(model->importBlockRules({}), 0);
    EXPECT_FALSE(services.blockRules->isBlockListEnabled());
    // The switch follows whether rules were passed in, not whether they converted: one blank rule
    // gives a count of 0 and still turns it on.
    EXPECT_EQ(model->importBlockRules({cg::BlockRule(std::string("  "))}), 0) << "nothing converts";
    EXPECT_TRUE(services.blockRules->isBlockListEnabled()) << "yet the switch went on";
    EXPECT_TRUE(model->decisions().empty());
    // The result counts the decisions made. They are in the model's list right away, without
    // reload() or running the queue.
    EXPECT_EQ(model->importAllowRules({cg::AllowRule(std::string("a.example")), cg::AllowRule(std::nullopt, std::string("/usr/bin/curl"))}), 2);
    EXPECT_EQ(model->decisions().size(), 2u);
}

// Which rules stand for a decision, with the host fallback off and on.
TEST_F(DecisionListModelTest, RulesOfADecision) {
    const auto curl = testing::program("curl");
    // The rules below differ in small ways on purpose. Each decision is matched against the whole
    // set, so a comparison that is too loose picks up an extra id and fails.
    cg::AllowRule everyAppTracker(std::string("tracker"));
    cg::AllowRule curlTracker(std::string("tracker"), std::nullopt, std::nullopt, kCurlScope);
    // Differs from "tracker.example" in case and trailing dot, so it is found for curl with the
    // fallback on and not with it off.
    cg::AllowRule curlTrailingDot(std::string("Tracker.example."), std::nullopt, std::nullopt, kCurlScope);
    cg::AllowRule wgetTrackerExample(std::string("tracker.example"), std::nullopt, std::nullopt, kWgetScope);
    cg::AllowRule everyAppTrackerExample(std::string("tracker.example"));
    // A domain that is set but empty does not make this a whole-app rule: the whole-app decision
    // for curl has to match curlApp alone.
    cg::AllowRule emptyDomain(std::string(""), std::string("/usr/bin/curl"), std::nullopt);
    cg::AllowRule curlApp(std::nullopt, std::string("/usr/bin/curl"));
    cg::AllowRule byAppPath(std::nullopt, std::nullopt, std::string("/opt/Tool.app"));
    cg::AllowRule curlTrackerDot(std::string("tracker."), std::nullopt, std::nullopt, kCurlScope);
    // Would match a blank host if two empty keys counted as equal. blankApp and blankScopeTracker
    // do the same job for blank program paths.
    cg::AllowRule curlEmptyDomain(std::string(""), std::nullopt, std::nullopt, kCurlScope);
    cg::AllowRule blankApp(std::nullopt, std::string(" "));
    cg::AllowRule blankScopeTracker(std::string("tracker"), std::nullopt, std::nullopt, cg::RuleAppScope(" ", std::string("/opt/Other.app")));
    const std::vector rules{everyAppTracker, curlTracker,    curlTrailingDot, wgetTrackerExample, everyAppTrackerExample, emptyDomain,
                            curlApp,         byAppPath,      curlTrackerDot,  curlEmptyDomain,    blankApp,               blankScopeTracker};

    auto toolApp = appDecision("tool", Action::allow, 1);
    // Has no executable path, so the match with byAppPath has to come through the id, which holds
    // the app path.
    toolApp.process = {"/opt/Tool.app", "Tool", std::nullopt, std::nullopt, "", 0, std::nullopt};
    auto pathless = appDecision("other", Action::allow, 1);
    pathless.process = {"/opt/Other.app", "Other", std::nullopt, std::nullopt, "", 0, std::nullopt};
    const cg::InteractiveConnectionProcessSnapshot nameless{"", "", std::nullopt, std::nullopt, "", 0, std::nullopt};
    // A stored decisions file may carry a blank host name.
    auto blankHost = hostDecision(curl, "tracker", Action::allow, 1);
    // Set after building, because the destination was made for "tracker"; just the host name
    // changes and the destination id stays as it was.
    blankHost.destination->hostname = " ";
    struct Case {
        const char* what;
        Decision decision;
        bool fallback;
        std::vector<cg::UUID> expected;
    };
    const Case cases[] = {
        {"for every app, host in key form", hostDecision(everyApp(), "Tracker ", Action::allow, 1), false, {everyAppTracker.id}},
        {"limited to curl", hostDecision(curl, "tracker", Action::allow, 1), false, {curlTracker.id}},
        {"limited to curl, no exact rule, fallback off", hostDecision(curl, "tracker.example", Action::allow, 1), false, {}},
        // The fault mended: the fallback never takes the rule for every app nor wget's rule for
        // the host; only curl's own rule, written another way.
        {"limited to curl, fallback", hostDecision(curl, "tracker.example", Action::allow, 1), true, {curlTrailingDot.id}},
        // The second pass runs only when the first found nothing: curl's own rule for the host
        // is found, so its other spelling of the host stays.
        {"limited to curl, its own rule found, fallback", hostDecision(curl, "tracker", Action::allow, 1), true, {curlTracker.id}},
        // An empty key never matches: a blank host is no host, a blank path is no program.
        {"limited to curl, a blank host, fallback", blankHost, true, {}},
        {"limited to a program without a path", hostDecision(nameless, "tracker", Action::allow, 1), false, {}},
        {"whole app without an executable path", pathless, false, {}},
        {"whole app", appDecision("curl", Action::allow, 1), false, {curlApp.id}},
        {"whole app whose id is the rule's app path", toolApp, false, {byAppPath.id}},
    };
    for (const auto& c : cases) {
        // Compares whole vectors, so a missing id, an extra id and a different order all fail.
        EXPECT_EQ(Model::matchingRuleIDs(c.decision, rules, c.fallback), c.expected) << c.what;
    }
}

// Follows the same rule through a real removal. The two stored rules name the decision's host, but
// one covers every app and the other wget; deleting either with curl's decision would change what
// other programs may do.
TEST_F(DecisionListModelTest, HostFallbackLeavesOtherAppsRulesForTheHost) {
    const auto curl = testing::program("curl");
    services.allowRules->addRules({cg::AllowRule(std::string("tracker.example")),
                                   cg::AllowRule(std::string("tracker.example"), std::nullopt, std::nullopt, kWgetScope)});
    const auto decision = hostDecision(curl, "tracker.example", Action::allow, 1);
    store({decision});
    model->reload();
    model->removeDecisionsReturningNext({decision.id});
    EXPECT_EQ(services.allowRules->allowRules().size(), 2u);
}

// Turning around keeps the decision's id, so ids() is the same before and after, while the rule
// moves from the block list to the allow list.
TEST_F(DecisionListModelTest, TurningADecisionAroundRewritesItsRuleAndKeepsItsPlace) {
    auto blocked = hostDecision(testing::program("curl"), "ads.example", Action::block, 30);
    blocked.origin = "cli";
    const auto middle = appDecision("wget", Action::allow, 20), oldest = appDecision("ssh", Action::block, 10);
    store({blocked, middle, oldest});
    model->reload();
    // Gives the turn an existing block rule to take away; otherwise the later check for an empty
    // block list would pass without any work done.
    model->addRule(blocked);
    ASSERT_EQ(blockDomains(), std::vector<std::string>{"ads.example"});

    model->changeDecisions({blocked});
    EXPECT_EQ(ids(), (std::vector<cg::UUID>{blocked.id, middle.id, oldest.id}));
    EXPECT_EQ(model->decisions().front().action, Action::allow);
    EXPECT_FALSE(model->decisions().front().origin) << "the badge goes";
    EXPECT_TRUE(blockDomains().empty());
    EXPECT_EQ(allowDomains(), std::vector<std::string>{"ads.example"});
    // The domain alone would look right even if the new rule applied to every app. This check
    // makes sure the limit to curl is carried over.
    ASSERT_EQ(services.allowRules->allowRules().front().appScope(), kCurlScope);
}

// Relies on there being no programs at /usr/bin/a, /usr/bin/b and /usr/bin/c, since a program
// found on disk would add a menu entry.
TEST_F(DecisionListModelTest, ContextMenuOfTheSelection) {
    const auto allowA = appDecision("a", Action::allow, 3), allowB = appDecision("b", Action::allow, 2);
    const auto blockHost = hostDecision(testing::program("c"), "ads.example", Action::block, 1);
    store({allowA, allowB, blockHost});
    model->reload();
    // Flattens the menu into strings, with "-" for a separator and a suffix for disabled entries,
    // so order, grouping and state are compared at once.
    auto titles = [&](const std::set<cg::UUID>& ids) {
        std::vector<std::string> out;
        for (const auto& item : model->contextMenu(ids)) {
            out.push_back(item.isSeparator ? "-" : item.title.toStdString() + (item.enabled ? "" : " (disabled)"));
        }
        return out;
    };
    EXPECT_EQ(titles({allowA.id, allowB.id}),
              (std::vector<std::string>{"Allow 0 Blocked (disabled)", "Block 2 Allowed", "-", "Copy", "-", "Delete 2 Decisions"}))
        << "the programs are not on disk: no Show in File Manager";
    // A single decision gets wording without counts, and just the action that would change it: a
    // blocked one offers "Allow it".
    EXPECT_EQ(titles({blockHost.id}), (std::vector<std::string>{"Allow it", "-", "Copy", "-", "Delete"}));
    // An id that is not in the list gives no menu at all, not one with disabled entries.
    EXPECT_TRUE(titles({cg::UUID::random()}).empty());

    auto onDisk = appDecision("sh", Action::block, 0);
    // Replaces the path from the builder with one expected to exist on a Unix system. The path of
    // blockHost does not exist, so it drops out of the result.
    onDisk.process.executablePath = "/bin/sh";
    EXPECT_EQ(Model::revealablePaths({onDisk, blockHost}), std::vector<std::string>{"/bin/sh"});
    // A whole-app decision is copied as its path and a destination as host:port, one per line in
    // the given order, with no line break at the end.
    EXPECT_EQ(Model::copyText({allowA, blockHost}), "/usr/bin/a\nads.example:443");
}

// Needs no store or model, because the row functions work from the decision alone.
TEST(DecisionRowTest, TitlesSubtitlesAndSymbols) {
    auto app = appDecision("curl", Action::allow, 1);
    auto host = hostDecision(testing::program("curl"), "ads.example", Action::block, 1);
    // With an empty host name the title falls back to the address and the symbol changes from
    // "network" to "number".
    auto address = hostDecision(everyApp(), "", Action::allow, 1);
    auto unknown = hostDecision(testing::program("curl"), "x", Action::block, 1);
    // Keeps the destination scope but takes the destination away, so the row functions must cope
    // with a missing value: the title becomes "Unknown Destination" and the subtitle still names
    // the program.
    unknown.destination.reset();
    unknown.destinationID.reset();
    struct Case {
        Decision decision;
        std::string title, subtitle;
        QString symbol;
    };
    const Case cases[] = {
        {app, "curl", "/usr/bin/curl", "app"},
        {host, "ads.example:443", "Block destination \u00b7 curl", "network"},
        {address, "198.51.100.4:443", "Allow destination \u00b7 all applications", "number"},
        {unknown, "Unknown Destination", "Block destination \u00b7 curl", "number"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decision_row::title(c.decision), c.title);
        EXPECT_EQ(decision_row::subtitle(c.decision), c.subtitle);
        EXPECT_EQ(decision_row::subjectSymbol(c.decision), c.symbol);
    }
}

}  // namespace
}  // namespace brenvik::viewmodels
