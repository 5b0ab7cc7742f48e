/*
 * Tests which app stays selected, and what the commands act on, while apps start to wait, get
 * decided or go away. The first group changes a real alert center and passes its waiting and
 * decided lists to the command target through sync, so each check sees the target after one known
 * change. The second group calls the list functions directly with hand-made alerts and decisions
 * and compares row ids, menu titles, sentences and verdicts. It needs no center, because those
 * functions get all their input as arguments.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app_services_fixture.h"
#include "approval_records.h"
#include "qt_test_support.h"
#include "recording_host.h"
#include "viewmodels/approval_list.h"
#include "viewmodels/interactive_connection_alert_command_target.h"

namespace brenvik::viewmodels {
namespace {

using Action = cg::InteractiveConnectionDecisionAction;
using services::DecidedInteractiveConnectionAlert;
using testing::waitingAlert;
namespace list = approval_list;

// A target over a centre whose standalone window is open, so decided apps stay listed.
class CommandTargetTest : public ::testing::Test {
protected:
    // The host has to be set and the window added before a test shows or decides an alert. Without
    // the open window a decided app would not stay listed, and the tests that select a decided
    // entry would have nothing to select.
    void SetUp() override {
        center.setInterfaceHost(&host);
        host.addWindow("interactiveConnectionAlerts", "Connection Approval");
    }
    // Replaces the whole waiting list, so an alert left out of the argument no longer waits. The
    // target is then given what the center holds, not the argument itself, because the decided
    // entries come only from the center. The second argument is the number of alerts: show({a, b})
    // passes 2.
    void show(const std::vector<cg::InteractiveConnectionAlert>& alerts) {
        center.applySnapshot(alerts, static_cast<std::int64_t>(alerts.size()));
        target.sync(center.alerts(), center.decidedAlerts());
    }
    // Passes the lists on after a decision without a new snapshot, so the change the target sees
    // comes from the decision alone.
    void decided() { target.sync(center.alerts(), center.decidedAlerts()); }
    std::string selected() const { return target.selectedAlertID().value_or("none"); }

    // The order of these members matters: center is built from objects inside services, and target
    // from center, so neither can move above what it uses.
    testing::VirtualMainQueue time;
    testing::AppServices services;
    services::InteractiveConnectionAlertCenter center{{services.store.get(), services.allowRules.get(), services.blockRules.get(),
                                                       services.center, services.distributed, services.wallClock}};
    testing::RecordingHost host;
    InteractiveConnectionAlertCommandTarget target{center};
    // Only a names its destinations, because one test selects the second and then removes the
    // first while the alert stays. b needs at least one of its own, since that test also offers
    // b's first destination for a.
    cg::InteractiveConnectionAlert a = waitingAlert("a", 1, {"a1.example", "a2.example"}), b = waitingAlert("b"), c = waitingAlert("c");
};

// The fixture's target is built while the center is empty, so the first show turns
// hasPendingAlerts from false to true and the signal is counted once. The last check builds a
// second target when a already waits; it gets no sync, so its selection comes from construction.
TEST_F(CommandTargetTest, NothingWaitingMeansNoSelectionAndNoCommands) {
    EXPECT_FALSE(target.selectedAlertID());
    EXPECT_FALSE(target.hasPendingAlerts());
    QSignalSpy pending(&target, &InteractiveConnectionAlertCommandTarget::hasPendingAlertsChanged);
    show({a});
    EXPECT_TRUE(target.hasPendingAlerts());
    EXPECT_EQ(pending.count(), 1);
    EXPECT_EQ(InteractiveConnectionAlertCommandTarget(center).selectedAlertID(), a.id) << "a new target selects the first waiting app";
}

// With a, b and c waiting and b decided, c is the next in the list but a is chosen, because the
// search starts at the front. After a and then c are decided nobody waits, so the selection has
// nowhere to go and stays on c.
TEST_F(CommandTargetTest, DecidingTheSelectedAppMovesToTheFirstWaitingAppAndTheLastStaysSelected) {
    show({a, b, c});
    target.setSelectedAlertID(b.id);
    target.decideSelectedAlert(Action::block);
    decided();
    EXPECT_EQ(selected(), a.id) << "the first waiting app, not the next one";
    // This decides a, and the second allow decides c. Each call acts on the selection left by the
    // sync before it, which is why decided() has to stand between them.
    target.decideSelectedAlert(Action::allow);
    decided();
    target.decideSelectedAlert(Action::allow);
    decided();
    EXPECT_EQ(selected(), c.id) << "the last one stays selected as a decided entry";
    EXPECT_FALSE(target.hasPendingAlerts());
}

TEST_F(CommandTargetTest, ADecidedEntryStaysSelectedUntilAnotherAppStartsWaiting) {
    show({a, b});
    target.decideSelectedAlert(Action::block);
    decided();
    target.setSelectedAlertID(a.id);  // the user picks the decided entry
    // Two measures are needed: the number of stored decisions catches a new one of any kind, and
    // the one alert still waiting shows that b was not decided in place of a.
    const auto stored = services.store->decisions().size();
    target.decideSelectedAlert(Action::allow);
    EXPECT_EQ(services.store->decisions().size(), stored) << "never falls through to the first waiting app";
    EXPECT_EQ(center.alerts().size(), 1u);

    show({b});
    EXPECT_EQ(selected(), a.id) << "a decided entry picked by hand stays while the same apps wait";
    // Departure: a decision must not land on an app the person did not look at, so a newly
    // waiting app takes the selection from the decided entry.
    show({b, c});
    // c is chosen although b comes first in the list, because b was waiting before this snapshot
    // and c was not.
    EXPECT_EQ(selected(), c.id) << "the app that just started waiting";
    // Goes back to the decided entry, so that the next check can tell a fall back to b from a
    // selection that was just left alone.
    target.setSelectedAlertID(a.id);
    target.select("/usr/bin/gone", std::nullopt);
    EXPECT_EQ(selected(), b.id) << "a request for an app that no longer waits selects the first waiting app";
}

// A selected destination must belong to the selected alert. This is checked when select offers b's
// destination for a, and again at sync, when a comes back without the destination that was
// selected. Both times the alert stays selected and only the destination is cleared.
TEST_F(CommandTargetTest, StaleAndForeignDestinationsAreCleared) {
    show({a, b});
    target.select(a.id, a.destinations[1].id);
    EXPECT_EQ(target.selectedDestinationID(), a.destinations[1].id);
    target.select(a.id, b.destinations[0].id);
    EXPECT_EQ(selected(), a.id);
    EXPECT_FALSE(target.selectedDestinationID()) << "not one of the alert's destinations";
    target.setSelectedDestinationID(a.destinations[0].id);
    // The copy keeps a's id, so it is the same app with one destination less, and the one erased
    // is the one just selected.
    auto fewer = a;
    fewer.destinations.erase(fewer.destinations.begin());
    show({fewer, b});
    EXPECT_EQ(selected(), a.id);
    EXPECT_FALSE(target.selectedDestinationID());
    // No sync follows this snapshot, yet select ends with nothing selected, so it cannot rest on
    // the alerts handed over by the last show.
    center.applySnapshot({}, 0);
    target.select(a.id, std::nullopt);
    EXPECT_FALSE(target.selectedAlertID()) << "nothing waits: the selection empties";
}

// --- The list ---

std::vector<std::string> itemIDs(const std::vector<list::TableItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.id());
    return out;
}

// The prefix of an id tells the kind of row. An app that is in both lists counts as waiting:
// decidedA then gives no row, and as it was the only decided entry the header goes too.
TEST(ApprovalListTest, ItemsOfTheList) {
    const auto a = waitingAlert("a", 1, {"x.example"}), b = waitingAlert("b");
    const DecidedInteractiveConnectionAlert decidedB{b, Action::block}, decidedA{a, std::nullopt};
    struct Case {
        const char* what;
        std::vector<cg::InteractiveConnectionAlert> alerts;
        std::vector<DecidedInteractiveConnectionAlert> decided;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"nothing", {}, {}, {}},
        {"only a decided app", {}, {decidedB}, {"nothing-waiting", "decided-header", "decided:/usr/bin/b"}},
        {"waiting and decided", {a}, {decidedB}, {"alert:/usr/bin/a", "decided-header", "decided:/usr/bin/b"}},
        {"decided but waiting again: listed once", {a}, {decidedA}, {"alert:/usr/bin/a"}},
    };
    for (const auto& c : cases) EXPECT_EQ(itemIDs(list::tableItems(c.alerts, c.decided)), c.ids) << c.what;
    const auto children = list::childItems(list::tableItems({a}, {}).front());
    ASSERT_TRUE(children);
    // The child's id contains its parent's id, so the same destination under two apps still gives
    // two different rows.
    EXPECT_EQ(itemIDs(*children), std::vector<std::string>{"alert:/usr/bin/a:destination:" + a.destinations[0].id});
    // With no alerts the first item is the nothing-waiting row. A row without children gives an
    // empty optional, not an empty list.
    EXPECT_FALSE(list::childItems(list::tableItems({}, {decidedB})[0]));

    // The total is written only when it differs from the first number, so 3 of 3 shrinks to a
    // plain 3.
    EXPECT_EQ(list::headerTitle(3, 7), "Connections Awaiting Approval (3 of 7)");
    EXPECT_EQ(list::headerTitle(3, 3), "Connections Awaiting Approval (3)");
}

// The second line leaves out an address that the first line already shows. named keeps its address
// beside the region, address keeps the region alone, and sameText, which has no region either,
// gets no second line at all.
TEST(ApprovalListTest, DestinationRowTexts) {
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const auto named = testing::destination("www.example.org", "93.184.216.34", std::string("de"), 443);
    const auto address = testing::destination("", "93.184.216.34", std::string("DE"), 443);
    const auto sameText = testing::destination("10.1.1.1", "10.1.1.1", std::nullopt, std::nullopt);
    EXPECT_EQ(named.endpointDescription(), "www.example.org:443");
    EXPECT_EQ(list::destinationSecondLine(named, english), QStringLiteral("93.184.216.34 \u00b7 \U0001F1E9\U0001F1EA Germany"));
    EXPECT_EQ(address.endpointDescription(), "93.184.216.34:443");
    EXPECT_EQ(list::destinationSecondLine(address, english), QStringLiteral("\U0001F1E9\U0001F1EA Germany")) << "no address part";
    EXPECT_EQ(list::destinationSecondLine(sameText, english), std::nullopt);
    EXPECT_EQ(sameText.endpointDescription(), "10.1.1.1");
    for (const char* code : {"DEU", "D1", "", "PRL"}) EXPECT_EQ(list::regionText(std::string(code), english), std::nullopt) << code;
    EXPECT_EQ(list::flagEmoji("de"), list::flagEmoji("DE"));
}

// Region names and "Last Seen" used to be English with a fixed pattern whatever the locale.
TEST(ApprovalListTest, RegionNamesAndLastSeenFollowTheLocale) {
    // The expected date is only a prefix that ends after the comma, because the time of day that
    // follows depends on the machine's time zone.
    struct Case {
        QLocale locale;
        QString germany;
        QString lastSeenDate;  // noon UTC, so the day is the same in every time zone of the test machine
    };
    const Case cases[] = {
        {QLocale(QLocale::English, QLocale::UnitedStates), "Germany", "Nov 14, 2023, "},
        {QLocale(QLocale::German, QLocale::Germany), "Deutschland", "14.11.2023, "},
        {QLocale(QLocale::French, QLocale::France), "Allemagne", "14 nov. 2023, "},
    };
    auto alert = waitingAlert("curl");
    // 1699963200 seconds after the start of 1970 is 14 November 2023, 12:00 UTC.
    alert.lastSeenAt = 1699963200;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale.name().toStdString());
        EXPECT_EQ(list::regionText(std::string("de"), c.locale), QStringLiteral("\U0001F1E9\U0001F1EA ") + c.germany);
        EXPECT_EQ(list::regionText(std::string("XX"), c.locale), std::nullopt) << "a code the locale cannot name";
        const auto facts = list::appFacts(alert, std::nullopt, c.locale);
        // The facts are read by position, so the label is checked first; a changed order then
        // fails here and not as a puzzling date.
        ASSERT_EQ(facts[5].first, "Last Seen");
        EXPECT_TRUE(facts[5].second.startsWith(c.lastSeenDate)) << facts[5].second.toStdString();
    }
}

// Turns a menu into one string per item, with "-" for a separator and " (disabled)" after the
// title of an item that cannot be used. A single comparison then covers order, separators and
// enabled state.
std::vector<std::string> titles(const std::vector<MenuItem>& menu) {
    std::vector<std::string> out;
    for (const auto& item : menu) out.push_back(item.isSeparator ? "-" : item.title.toStdString() + (item.enabled ? "" : " (disabled)"));
    return out;
}

// A program adds the two entries that name the host and the app. Where a rule exists already, its
// own entry gives way to "Use the App's Decision", while the opposite choice stays. Without a
// program only the entries for the whole app are left.
TEST(ApprovalListTest, ContextMenus) {
    const auto d = testing::destination("ads.example");
    const auto curl = testing::program("curl");
    EXPECT_EQ(titles(list::destinationMenu(d, curl, std::nullopt, false, false)),
              (std::vector<std::string>{"Block ads.example for curl", "Allow ads.example for curl"}))
        << "a decided app's destination has no waiting-app section";
    EXPECT_EQ(titles(list::destinationMenu(d, curl, Action::allow, false, false)),
              (std::vector<std::string>{"Block ads.example for curl", "Use the App's Decision"}));
    EXPECT_EQ(titles(list::destinationMenu(d, std::nullopt, std::nullopt, true, true)),
              (std::vector<std::string>{"Allow this app", "Allow all waiting apps", "-", "Block this app", "Block this app until it quits",
                                        "Block all waiting apps", "-", "Show in File Manager\u2026"}));
    // The section above has 8 items with its two separators, so 7 remain once the until-quit entry
    // is gone.
    EXPECT_EQ(titles(list::waitingAppMenu(false)).size(), 7u) << "no until-quit entry";
    EXPECT_EQ(titles(list::decidedAppMenu(std::nullopt)), (std::vector<std::string>{"Allow This App", "Block This App"}));
    EXPECT_EQ(titles(list::decidedAppMenu(Action::block)), std::vector<std::string>{"Allow This App Instead"});
    // Unlike the context menu, this one keeps the current choice in its place and disables it.
    EXPECT_EQ(titles(list::destinationRuleMenu(Action::block, "curl")),
              (std::vector<std::string>{"Block for curl (disabled)", "Allow for curl", "-", "Use the App's Decision"}));
    EXPECT_EQ(titles(list::destinationRuleMenu(std::nullopt, "curl")), (std::vector<std::string>{"Block for curl", "Allow for curl"}));
}

TEST(ApprovalListTest, SelectionForTheDetailAndExpansion) {
    const auto a = waitingAlert("a", 1, {"x.example"}), b = waitingAlert("b");
    const DecidedInteractiveConnectionAlert decidedB{b, Action::allow};
    EXPECT_EQ(list::selectedWaitingAlert({a}, std::nullopt)->id, a.id) << "nothing selected: the first waiting app";
    EXPECT_FALSE(list::selectedDecidedAlert({a}, {decidedB}, a.id));
    // With nothing waiting the decided list takes over, and the unknown id falls back to its only
    // entry, b.
    EXPECT_EQ(list::selectedDecidedAlert({}, {decidedB}, std::string("gone"))->alert.id, b.id);

    std::optional<std::string> alertID = b.id, destinationID = "stale";
    list::normalizeSelection({a}, {decidedB}, alertID, destinationID);
    EXPECT_EQ(alertID, b.id) << "a decided selection is left alone";
    alertID = a.id;
    // a waits and has one destination, x.example, so "stale" cannot belong to it and is emptied.
    // Both values are changed in place.
    list::normalizeSelection({a}, {}, alertID, destinationID);
    EXPECT_FALSE(destinationID);

    // expanded holds the open rows, known the ids seen so far. An id missing from known is new and
    // gets opened; a known one keeps the state the user gave it.
    std::set<std::string> expanded, known;
    list::refreshExpandedAlerts({a}, {}, expanded, known);
    EXPECT_EQ(expanded, std::set<std::string>{a.id});
    expanded.erase(a.id);  // the user collapses a
    list::refreshExpandedAlerts({a, b}, {}, expanded, known);
    EXPECT_EQ(expanded, std::set<std::string>{b.id}) << "a stays collapsed, b opens";
    // b moves from waiting to decided under the same id, so it stays open. a is in neither list
    // and also drops out of known, which means it would count as new if it came back.
    list::refreshExpandedAlerts({}, {decidedB}, expanded, known);
    EXPECT_EQ(expanded, std::set<std::string>{b.id});
    EXPECT_EQ(known, std::set<std::string>{b.id});
}

TEST(ApprovalListTest, DetailPaneFactsAndSentences) {
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    auto alert = waitingAlert("curl", 5, {"www.example.org"});
    // A missing pid and a uid of 0 look alike but are not: the first has no value and reads "Not
    // available", the second is a real id and must be printed.
    alert.process.pid.reset();
    alert.process.uid = 0;
    const auto facts = list::appFacts(alert, std::nullopt, english);
    std::vector<QString> labels;
    for (const auto& [label, value] : facts) labels.push_back(label);
    // No bundle path row: a Linux program has none, so it only ever read "Not available".
    EXPECT_EQ(labels, (std::vector<QString>{"Application", "Executable", "PID", "User ID", "Requests", "Last Seen"}));
    ASSERT_EQ(facts.size(), 6u);
    EXPECT_EQ(facts[2].second, "Not available");
    EXPECT_EQ(facts[3].second, "0");
    EXPECT_EQ(facts[4].second, "5");
    // The alert counts 5 requests and this copy of its destination 2, so the Requests row tells
    // which of the two was used.
    auto destination = alert.destinations[0];
    destination.requestCount = 2;
    EXPECT_EQ(list::appFacts(alert, destination, english)[4].second, "2") << "a selected destination's own count";
    const auto destinationFacts = list::destinationFacts(destination, english);
    EXPECT_EQ(destinationFacts[0].second, "www.example.org:443");
    EXPECT_EQ(destinationFacts[3].second, "TCP");

    // The wording depends on the rule for the destination and on whether the app is decided. An
    // allow rule says "whatever you decide" while the decision is open and "even if the app is
    // blocked" afterwards.
    struct Case {
        std::optional<Action> rule;
        bool decided;
        QString sentence;
    };
    const Case cases[] = {
        {std::nullopt, false, "Applies to curl only. Other apps aren't affected."},
        {Action::allow, false, "curl can reach www.example.org whatever you decide for the app."},
        {Action::allow, true, "curl can reach www.example.org even if the app is blocked."},
        {Action::block, false, "curl won't reach www.example.org. Decide for curl to let its other connections through."},
        {Action::block, true, "curl can't reach www.example.org. Other apps aren't affected."},
    };
    for (const auto& c : cases) EXPECT_EQ(list::destinationRuleSentence("curl", destination, c.rule, c.decided), c.sentence);
    EXPECT_EQ(list::bottomBar(true, Action::block), list::BottomBar::decidedApp);
    // A decided app without an action for the app as a whole gets a bar of its own.
    EXPECT_EQ(list::bottomBar(true, std::nullopt), list::BottomBar::decidedDestinations);
    EXPECT_EQ(list::bottomBar(false, std::nullopt), list::BottomBar::waiting);
}

// Loading wins over facts that are present, and a failed check over the package source. For a
// valid check the system packages are named before the maintainer: packaged has both, and the
// detail mentions only the packages.
TEST(ApprovalListTest, PackageCheckVerdicts) {
    cg::CodeSignatureInfo packaged{"/usr/bin/curl", true, 0, "Valid", std::string("curl"), std::string("Debian Maintainers"), {"Debian"}};
    cg::CodeSignatureInfo teamOnly{"/opt/x", true, 0, "Valid", std::nullopt, std::string("Jane Doe"), {}};
    cg::CodeSignatureInfo bare{"/opt/y", true, 0, "Valid", std::nullopt, std::nullopt, {}};
    // Still lists Debian as its source, but the check failed. That alone decides: a warning
    // without a detail, and "No" in the system package row below.
    cg::CodeSignatureInfo modified{"/usr/bin/ls", false, -67061, "The file was changed after installation", std::string("coreutils"),
                                   std::nullopt, {"Debian"}};
    struct Case {
        const char* what;
        std::optional<cg::CodeSignatureInfo> info;
        bool loading;
        list::TrustState state;
        QString text;
        std::optional<QString> detail;
    };
    const Case cases[] = {
        {"loading wins over stored facts", packaged, true, list::TrustState::checking, "Checking signature\u2026", std::nullopt},
        {"nothing yet", std::nullopt, false, list::TrustState::unavailable, "Signature unavailable", std::nullopt},
        {"from the system's packages", packaged, false, list::TrustState::valid, "Valid signature", "Installed from system packages"},
        {"maintainer only", teamOnly, false, list::TrustState::valid, "Valid signature", "Maintainer Jane Doe"},
        {"nothing to name", bare, false, list::TrustState::valid, "Valid signature", std::nullopt},
        {"modified package file", modified, false, list::TrustState::warning, "Signature warning", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto summary = list::trustSummary(c.info, c.loading);
        EXPECT_EQ(summary.state, c.state) << c.what;
        EXPECT_EQ(summary.text, c.text) << c.what;
        EXPECT_EQ(summary.detail, c.detail) << c.what;
    }
    EXPECT_EQ(list::signatureFacts(modified)[3].second, "No") << "an invalid check is never a system package";
    EXPECT_EQ(list::signatureFacts(teamOnly)[1].second, "Not available");
    // The package's maintainer, named as such: Linux packages have no signing team.
    EXPECT_EQ(list::signatureFacts(teamOnly)[2], (std::pair<QString, QString>("Maintainer", "Jane Doe")));
}

}  // namespace
}  // namespace brenvik::viewmodels
