/*
 * Drives an InteractiveConnectionAlertCenter through notifications and direct calls, then checks
 * what it lists, stores, delivers and shows. Tests post alert snapshots as the filter host would,
 * answer them, and read the result from the centre, the rule lists, the decision store, the
 * recorded bus traffic and the recorded window calls. Timing runs on a virtual queue, so delays,
 * retries and cooldowns are stepped by hand. A second fixture adds a configuration import on its
 * own queue, paused midway, to show what answers do while the lists are held. Both fixtures need
 * their observers in place before the centre exists.
 */
#include "services/interactive_connection_alert_center.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <algorithm>
#include <future>
#include <set>

#include "app_services_fixture.h"
#include "approval_records.h"
#include "foundation/app_config.h"
#include "foundation/app_utility_service.h"
#include "foundation/notification_names.h"
#include "platform/defaults.h"
#include "platform/log.h"
#include "qt_test_support.h"
#include "recording_host.h"
#include "transfer/live_configuration_transfer_store.h"

namespace brenvik::services {
namespace {

namespace names = cg::notifications;
using Action = cg::InteractiveConnectionDecisionAction;
using cg::InteractiveConnectionDecisionScope;
using testing::waitingAlert;
using namespace std::chrono_literals;

// The centre on an in-memory bus with a filter host endpoint, virtual time and a recording
// window side.
class AlertCenterTest : public ::testing::Test {
protected:
    // The bus observers go in before the centre is built, because the centre posts a snapshot
    // request at creation and the first test counts it. The closing runAll delivers what was
    // posted during construction, so a test body starts with an empty queue.
    void SetUp() override {
        for (auto name : {names::InteractiveConnectionDecisionNotification, names::InteractiveConnectionAlertsSnapshotRequestNotification}) {
            // Decisions and snapshot requests land in one list in order of arrival. That order is
            // what lets lastDeliveryID search from the end and lets the batch test read
            // heard.back().
            observations.push_back(services.host->observe(name, [this](std::string_view n, const nlohmann::json& info, const auto&) {
                heard.push_back({std::string(n), info});
            }));
        }
        blockChanges = services.center->addObserver(names::BlockRulesDidChangeNotification, [this](const auto&) { ++blockRuleChanges; });
        // Built without the transfer service that AlertCenterImportTest passes as a further entry.
        center = std::make_unique<InteractiveConnectionAlertCenter>(InteractiveConnectionAlertCenter::Services{
            services.store.get(), services.allowRules.get(), services.blockRules.get(), services.center, services.distributed,
            services.wallClock});
        center->setInterfaceHost(&host);
        time.runAll();
    }

    // Acts as the filter host announcing its waiting alerts. Draining the queue here means the
    // centre has taken the snapshot when the call returns. The timed tests count on this not
    // moving the virtual clock: after a snapshot, a delay still has its full remainder to run.
    void snapshot(const std::vector<cg::InteractiveConnectionAlert>& alerts, std::int64_t total = -1) {
        services.host->post(names::InteractiveConnectionAlertsDidChangeNotification, {{"alertsJSON", testing::alertsJSON(alerts, total)}});
        time.runAll();
    }
    // Acts as the filter host answering a delivery. The id has to be that of the delivery, as
    // lastDeliveryID returns it; for a batch that is the id of the batch and not of a decision in
    // it.
    void acknowledge(const cg::UUID& id, cg::InteractiveConnectionDecisionAcknowledgementResult result =
                                             cg::InteractiveConnectionDecisionAcknowledgementResult::applied) {
        services.host->post(names::InteractiveConnectionDecisionAcknowledgementNotification,
                            {{"acknowledgementJSON", cg::approvalJSONText(cg::InteractiveConnectionDecisionAcknowledgement{id, result}.toJSON())}});
        time.runAll();
    }
    // Counts since the fixture was set up. Tests that care about one step take the value before it
    // and compare with the difference.
    int count(std::string_view name) const {
        int n = 0;
        for (const auto& [heardName, info] : heard) n += heardName == name;
        return n;
    }
    // The id a delivery is acknowledged by: the single decision's, or the batch's.
    cg::UUID lastDeliveryID() const {
        // Searches from the newest entry and steps over snapshot requests, which share the list
        // and carry no decision.
        for (auto it = heard.rbegin(); it != heard.rend(); ++it) {
            if (it->first != names::InteractiveConnectionDecisionNotification) continue;
            auto json = nlohmann::json::parse(it->second["decisionJSON"].get<std::string>());
            if (auto single = cg::InteractiveConnectionDecisionPayload::fromJSON(json)) return single->decision.id;
            return cg::InteractiveConnectionDecisionBatchPayload::fromJSON(json)->id;
        }
        // A fatal assertion can't be used in a function that returns a value, so the failure is
        // recorded and an empty id returned.
        ADD_FAILURE() << "nothing was delivered";
        return {};
    }
    // The decided list as (alert id, action); decoded alerts carry a token of their own.
    std::vector<std::pair<std::string, std::optional<Action>>> decided() const {
        // The action is empty for an alert listed because of a destination answer alone, where the
        // app itself has not been allowed or blocked.
        std::vector<std::pair<std::string, std::optional<Action>>> out;
        for (const auto& d : center->decidedAlerts()) out.emplace_back(d.alert.id, d.action);
        return out;
    }
    using Decided = std::vector<std::pair<std::string, std::optional<Action>>>;
    std::vector<std::string> alertIDs() const {
        std::vector<std::string> ids;
        for (const auto& a : center->alerts()) ids.push_back(a.id);
        return ids;
    }

    // Members are destroyed in reverse order, so the centre goes first, while the host, the
    // services and the queue it works with still exist. Keep the centre last when adding members.
    testing::VirtualMainQueue time;
    testing::AppServices services;
    testing::RecordingHost host;
    std::vector<cg::platform::BusSubscription> observations;
    std::vector<std::pair<std::string, nlohmann::json>> heard;
    cg::ObserverToken blockChanges;
    // Raised once for each announcement and not for each rule, which is how the batch test tells
    // one combined change from five.
    int blockRuleChanges = 0;
    std::unique_ptr<InteractiveConnectionAlertCenter> center;
};

TEST_F(AlertCenterTest, AsksForASnapshotAtCreationAndAppliesBothForms) {
    EXPECT_EQ(count(names::InteractiveConnectionAlertsSnapshotRequestNotification), 1);
    // The rows run in order on one centre. The alerts, total and applied fields hold the state
    // after the row, with applied being the running number of accepted snapshots. A malformed row
    // therefore repeats the values of the row before it: the count goes 1, 2, 2, 2, 2, 3.
    struct Case {
        const char* what;
        nlohmann::json userInfo;
        std::vector<std::string> alerts;
        std::int64_t total;
        std::int64_t applied;
    };
    const auto two = std::vector{waitingAlert("curl"), waitingAlert("wget")};
    // The second accepted form is the array alone, with no wrapper to carry a total, so two alerts
    // give a total of 2.
    const std::string bareArray = cg::approvalJSONText(nlohmann::json::array({two[0].toJSON(), two[1].toJSON()}));
    const Case cases[] = {
        {"payload with a larger total", {{"alertsJSON", testing::alertsJSON(two, 7)}}, {"/usr/bin/curl", "/usr/bin/wget"}, 7, 1},
        {"bare array: the total is its length", {{"alertsJSON", bareArray}}, {"/usr/bin/curl", "/usr/bin/wget"}, 2, 2},
        {"no key", {{"alerts", bareArray}}, {"/usr/bin/curl", "/usr/bin/wget"}, 2, 2},
        {"not a string", {{"alertsJSON", 3}}, {"/usr/bin/curl", "/usr/bin/wget"}, 2, 2},
        {"not JSON", {{"alertsJSON", "[{"}}, {"/usr/bin/curl", "/usr/bin/wget"}, 2, 2},
        {"an empty list applies too", {{"alertsJSON", testing::alertsJSON({})}}, {}, 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        services.host->post(names::InteractiveConnectionAlertsDidChangeNotification, c.userInfo);
        time.runAll();
        EXPECT_EQ(alertIDs(), c.alerts);
        EXPECT_EQ(center->totalPendingAlertCount(), c.total);
        EXPECT_EQ(center->receivedSnapshotCount(), c.applied);
    }
}

// An answered alert is left out of later snapshots while its delivery is pending, since the host
// may have sent them before it took the answer. The acknowledgement lifts that and asks for a
// fresh snapshot, and from then on the host's list counts again as it comes.
TEST_F(AlertCenterTest, AnsweredAlertsStayHiddenUntilTheAcknowledgementThenTheRequestedSnapshotDecides) {
    const auto a = waitingAlert("a"), b = waitingAlert("b"), c = waitingAlert("c");
    snapshot({a, b, c}, 10);
    center->resolveAlert(a.id, Action::allow, "cli");
    const auto delivery = lastDeliveryID();

    // The host still reports all three. Alert a is in flight, so two stay listed and the total is
    // 10 - 1 = 9.
    snapshot({a, b, c}, 10);
    EXPECT_EQ(alertIDs(), (std::vector<std::string>{b.id, c.id}));
    EXPECT_EQ(center->totalPendingAlertCount(), 9);
    // Taking the hidden alert from a total of 2 would leave 1, fewer than the two alerts still
    // listed, so the count stays at 2.
    snapshot({a, b, c}, 2);
    EXPECT_EQ(center->totalPendingAlertCount(), 2) << "never below the alerts kept";

    const int requests = count(names::InteractiveConnectionAlertsSnapshotRequestNotification);
    acknowledge(delivery);
    EXPECT_EQ(count(names::InteractiveConnectionAlertsSnapshotRequestNotification), requests + 1);
    EXPECT_EQ(center->pendingDeliveryCount(), 0u);
    // With no delivery pending nothing is filtered, so a comes back although it was answered
    // before.
    snapshot({a, b, c});
    EXPECT_EQ(alertIDs(), (std::vector<std::string>{a.id, b.id, c.id})) << "the host still waits on it: shown again";

    // The delivery has already ended, so its id matches nothing pending and no further snapshot is
    // requested.
    acknowledge(delivery);
    EXPECT_EQ(count(names::InteractiveConnectionAlertsSnapshotRequestNotification), requests + 1) << "a second acknowledgement does nothing";
}

TEST_F(AlertCenterTest, UnacknowledgedDeliveryIsPostedThreeTimesOneSecondApartAndDroppedOneSecondAfterTheThird) {
    cg::platform::ScopedLogCapture logs;
    const auto a = waitingAlert("a");
    snapshot({a});
    center->resolveAlert(a.id, Action::block);
    const auto delivery = lastDeliveryID();
    const int requests = count(names::InteractiveConnectionAlertsSnapshotRequestNotification);
    EXPECT_EQ(count(names::InteractiveConnectionDecisionNotification), 1);
    time.advance(1s);
    EXPECT_EQ(count(names::InteractiveConnectionDecisionNotification), 2);
    time.advance(1s);
    EXPECT_EQ(count(names::InteractiveConnectionDecisionNotification), 3);
    // Stops one millisecond short of the deadline, to pin the drop to the third second and not
    // merely to some time after the third post.
    time.advance(999ms);
    EXPECT_EQ(center->pendingDeliveryCount(), 1u);
    snapshot({a});
    EXPECT_TRUE(center->alerts().empty()) << "hidden while in flight";

    time.advance(1ms);
    EXPECT_EQ(count(names::InteractiveConnectionDecisionNotification), 3);
    EXPECT_EQ(center->pendingDeliveryCount(), 0u);
    EXPECT_TRUE(logs.contains("Interactive connection decision was not acknowledged after retries"));
    EXPECT_EQ(count(names::InteractiveConnectionAlertsSnapshotRequestNotification), requests + 1);
    snapshot({a});
    EXPECT_EQ(alertIDs(), std::vector<std::string>{a.id}) << "dropped: the alert shows again";

    // The id is no longer pending, so a late reply neither asks for another snapshot nor starts
    // the posting again.
    acknowledge(delivery);
    EXPECT_EQ(count(names::InteractiveConnectionAlertsSnapshotRequestNotification), requests + 1) << "late acknowledgement ignored";
    time.advance(10s);
    EXPECT_EQ(count(names::InteractiveConnectionDecisionNotification), 3);
}

// A rejection ends the retries just as an applied result does; the difference seen here is the log
// entry. Five seconds is longer than the whole retry span of three, so a delivery still alive
// would have been posted again.
TEST_F(AlertCenterTest, RejectedAcknowledgementIsLoggedAndEndsTheDelivery) {
    cg::platform::ScopedLogCapture logs;
    const auto a = waitingAlert("a");
    snapshot({a});
    center->resolveAlert(a.id, Action::allow);
    acknowledge(lastDeliveryID(), cg::InteractiveConnectionDecisionAcknowledgementResult::rejected);
    EXPECT_TRUE(logs.contains("Filter service rejected interactive connection decision"));
    time.advance(5s);
    EXPECT_EQ(count(names::InteractiveConnectionDecisionNotification), 1);
}

// Each row answers the same alert afresh and follows the answer to all its destinations: store,
// delivery, rule list, Block List switch, waiting list and decided list.
TEST_F(AlertCenterTest, AnsweringAnAppRecordsMakesTheRuleDeliversAndListsIt) {
    const auto a = waitingAlert("a"), b = waitingAlert("b");
    snapshot({a, b}, 5);
    // Starts off, so that the allow rows can show it untouched and the block rows can show it
    // being switched on.
    services.blockRules->setIsBlockListEnabled(false);
    struct Case {
        const char* what;
        Action action;
        bool untilQuit;
        bool blockRule;
        bool untilQuitTime;
    };
    const Case cases[] = {
        {"allow", Action::allow, false, false, false},
        {"until quit is ignored for allow", Action::allow, true, false, false},
        {"block", Action::block, false, true, false},
        {"block until quit", Action::block, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        services.allowRules->replaceRules({});
        services.blockRules->replaceRules({}, false);
        // Brings a back as waiting for this row. That works because the row before ended with an
        // acknowledgement; with its delivery pending, a would be filtered out and there would be
        // nothing to answer.
        snapshot({a, b}, 5);
        // Drops the entry of the row before, so the decided list below holds exactly one.
        center->clearDecidedAlerts();
        center->resolveAlert(a.id, c.action, std::nullopt, c.untilQuit);
        time.runAll();

        // The store keeps the newest decision first, so the front is the one just made even though
        // earlier rows left theirs behind.
        const auto stored = services.store->decisions().front();
        EXPECT_EQ(stored.alertID, a.id);
        EXPECT_EQ(stored.action, c.action);
        EXPECT_EQ(stored.scope, InteractiveConnectionDecisionScope::application);
        EXPECT_EQ(stored.createdAt, services.wallClock->secondsSince1970());
        EXPECT_EQ(lastDeliveryID(), stored.id) << "a single decision is delivered under its own id";
        if (c.blockRule) {
            ASSERT_EQ(services.blockRules->blockRules().size(), 1u);
            const auto rule = services.blockRules->blockRules().front();
            EXPECT_EQ(rule.executablePath(), a.process.executablePath);
            // Without a domain the rule covers the app as a whole, in contrast to the rules that
            // decideDestination makes.
            EXPECT_FALSE(rule.domain);
            EXPECT_EQ(rule.untilQuitSince().has_value(), c.untilQuitTime);
            EXPECT_TRUE(services.blockRules->isBlockListEnabled()) << "a block answer switches the Block List on";
            EXPECT_TRUE(services.allowRules->allowRules().empty());
        } else {
            ASSERT_EQ(services.allowRules->allowRules().size(), 1u);
            EXPECT_EQ(services.allowRules->allowRules().front().executablePath(), a.process.executablePath);
            EXPECT_FALSE(services.blockRules->isBlockListEnabled()) << "allow leaves the switch alone";
        }
        EXPECT_EQ(alertIDs(), std::vector<std::string>{b.id});
        // One of the five reported alerts has been answered: 5 - 1 = 4, while the list itself goes
        // from two to one.
        EXPECT_EQ(center->totalPendingAlertCount(), 4);
        EXPECT_EQ(decided(), (Decided{{a.id, c.action}}));
        // Ends this row's delivery, which the snapshot at the top of the next row depends on.
        acknowledge(lastDeliveryID());
    }
}

// The centre wired to a real configuration import off the main thread, which stops between the
// state it planned with and its writes, holding the Block and Allow Lists' change locks, until
// the test lets it go.
class AlertCenterImportTest : public AlertCenterTest {
protected:
    // A two-way handshake with the import thread: it fulfils held when it has the lists, the test
    // fulfils released to let it write. The future is taken from released once, at construction,
    // since a promise hands out its future a single time; letGo must stay declared after released
    // for that. The flag keeps released from being fulfilled twice, which would throw.
    struct Pause {
        std::promise<void> held, released;
        std::shared_future<void> letGo = released.get_future().share();
        bool isLetGo = false;
    };

    // The base set-up runs first for the services and observers. Its centre is then replaced by
    // one that knows the transfer service, so snapshot requests from both creations are in heard
    // before a test starts.
    void SetUp() override {
        AlertCenterTest::SetUp();
        cg::LiveConfigurationTransferStore::Services live;
        live.settings = services.settings.get();
        live.blockRules = services.blockRules.get();
        live.allowRules = services.allowRules.get();
        live.decisions = services.store.get();
        live.appConfig = &config;
        live.appUtility = &utility;
        live.center = services.center;
        live.isMainApp = [] { return false; };
        // Runs on the import queue while the import holds the change locks of both lists. Waiting
        // here keeps them held for as long as the test needs to give its answers.
        live.writeImportedSettings = [this](const cg::ConfigurationImportPlan& plan) {
            // A copy of the shared pointer keeps this import's Pause alive, even if the member is
            // set to a new one while the import is still using it.
            const auto current = pause;
            current->held.set_value();
            // Bounds a main thread stuck on the locks: the import goes on and the test fails.
            if (current->letGo.wait_for(60s) != std::future_status::ready) ADD_FAILURE() << "the main thread waited for the import";
            services.settings->applyImportPlan(plan);
        };
        // The import gets a queue of its own, separate from the virtual main queue, so blocking it
        // leaves the test free to act as the main thread.
        transfer = std::make_unique<cg::ConfigurationTransferService>(std::make_shared<cg::LiveConfigurationTransferStore>(std::move(live)),
                                                                      nullptr, std::make_shared<cg::platform::SerialQueue>("imports"));
        center = std::make_unique<InteractiveConnectionAlertCenter>(InteractiveConnectionAlertCenter::Services{
            services.store.get(), services.allowRules.get(), services.blockRules.get(), services.center, services.distributed,
            services.wallClock, transfer.get()});
        center->setInterfaceHost(&host);
        time.runAll();
    }
    // An assertion that ends a test early skips finishImport. Letting the import go here spares
    // the teardown a wait of up to 60 seconds for it.
    void TearDown() override { letImportGo(); }

    // Returns once the import holds the lists.
    void startImport(cg::BrenvikConfiguration document, cg::ConfigurationListImportMode mode) {
        // A promise can be fulfilled once, so each import gets a new Pause. It has to be in place
        // before the import starts, because the write hook reads the member. The outcome is
        // cleared so that finishImport can't take an earlier import's result for this one.
        pause = std::make_shared<Pause>();
        outcome.reset();
        transfer->importConfigurationInBackground(std::move(document), mode,
                                                  [this](cg::ConfigurationImportOutcome o) { outcome = std::move(o); });
        // A fatal assertion returns from this helper but not from the test that called it, which
        // is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(pause->held.get_future().wait_for(60s), std::future_status::ready);
    }
    // Lets the import write, then runs the main queue until it ended.
    void finishImport() {
        letImportGo();
        // The outcome arrives through the main queue from another thread, so the queue is run
        // until it is there; a single drain could come too early.
        ASSERT_TRUE(time.runUntil([&] { return outcome.has_value(); }));
        ASSERT_TRUE(outcome->result);
    }
    void letImportGo() {
        // Exchange sets the flag and returns its old value, so the second call, from TearDown
        // after finishImport, does nothing. A test that started no import has no Pause at all.
        if (pause && !std::exchange(pause->isLetGo, true)) pause->released.set_value();
    }

    cg::AppConfig config{std::make_shared<cg::platform::DefaultsStore>(services.dir / "defaults.json")};
    cg::AppUtilityService utility{
        cg::AppUtilityService::Dependencies{nullptr, services.distributed, services.center, nullptr, [](bool) {}, [] {}}};
    std::unique_ptr<cg::ConfigurationTransferService> transfer;
    std::shared_ptr<Pause> pause;
    std::optional<cg::ConfigurationImportOutcome> outcome;
};

// Mends: an answer given while an append configuration import ran off the main thread was lost:
// the import wrote the decisions it had read, with its own merged in, over the one just recorded.
TEST_F(AlertCenterImportTest, AnAnswerGivenWhileAnAppendImportRunsIsKept) {
    const auto a = waitingAlert("a");
    snapshot({a});
    const cg::InteractiveConnectionDecision imported{cg::UUID::random(), "imported", std::nullopt, Action::block,
                                                     InteractiveConnectionDecisionScope::application, testing::program("imported"),
                                                     std::nullopt, 1.6e9, std::nullopt};
    // Filling in the permission list alone keeps the imported decisions apart from the rule lists,
    // so the one allow rule expected at the end can come from the answer and nowhere else.
    cg::BrenvikConfiguration document;
    document.requiredPermissionList = std::vector<cg::InteractiveConnectionDecision>{imported};
    ASSERT_NO_FATAL_FAILURE(startImport(document, cg::ConfigurationListImportMode::append));

    // Given after the import made its plan and before it writes, the window in which the two sets
    // of decisions have to be brought together.
    center->resolveAlert(a.id, Action::allow, std::nullopt, false);
    ASSERT_NO_FATAL_FAILURE(finishImport());

    std::vector<std::string> apps;
    for (const auto& d : services.store->decisions()) apps.push_back(d.process.id);
    // Both survive: the answer first, then the imported decision, which has the older creation
    // time.
    EXPECT_EQ(apps, (std::vector<std::string>{a.process.id, imported.process.id}));
    // A second store opened on the same file has to agree, so the merged decisions are on disk and
    // not just in memory.
    EXPECT_EQ(cg::InteractiveConnectionDecisionStore(services.store->fileURL()).decisions(), services.store->decisions());
    ASSERT_EQ(services.allowRules->allowRules().size(), 1u);
    EXPECT_EQ(services.allowRules->allowRules().front().executablePath(), a.process.executablePath);
}

// Mends: the rule of an answer given during a large import waited on the main thread for the
// import's lists, so the whole app stood still until the import ended.
TEST_F(AlertCenterImportTest, AnAnswerDuringAnImportIsTakenAtOnceAndItsRuleLandsInTheImportedLists) {
    const auto a = waitingAlert("a"), b = waitingAlert("b");
    struct Case {
        const char* what;
        cg::ConfigurationListImportMode mode;
        Action action;
        bool untilQuit;
        std::vector<std::string> blockDomains;  // the app's rule as ""
        std::vector<std::string> allowDomains;
    };
    const Case cases[] = {
        {"append, allow", cg::ConfigurationListImportMode::append, Action::allow, false, {"imported.example", "kept.example"},
         {"", "imported.example", "kept.example"}},
        {"replace, block until quit", cg::ConfigurationListImportMode::replace, Action::block, true, {"", "imported.example"},
         {"imported.example"}},
    };
    // Sorting makes the comparison independent of list order. A rule without a domain becomes the
    // empty string and sorts first.
    const auto domains = [](const auto& rules) {
        std::vector<std::string> out;
        for (const auto& rule : rules) out.push_back(rule.domain.value_or(""));
        std::sort(out.begin(), out.end());
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both lists start from one known rule, whose presence afterwards tells an append from a
        // replace.
        services.blockRules->replaceRules({cg::BlockRule(std::string("kept.example"))}, false);
        services.allowRules->replaceRules({cg::AllowRule(std::string("kept.example"))});
        snapshot({a, b});
        cg::BrenvikConfiguration document;
        // The imported configuration carries false for the Block List. In the block row the answer
        // comes after it, so the switch must end up on.
        document.blockList = cg::BlockListConfiguration{false, {cg::BlockRule(std::string("imported.example"))}};
        document.allowList = std::vector{cg::AllowRule(std::string("imported.example"))};
        ASSERT_NO_FATAL_FAILURE(startImport(document, c.mode));

        // Taken before the clock moves. The 30 seconds added below lie between the answer and the
        // writing of its rule, so a rule stamped when written would be 30 too late and fail the
        // until quit check.
        const double answeredAt = services.wallClock->secondsSince1970();
        center->resolveAlert(a.id, c.action, std::nullopt, c.untilQuit);
        EXPECT_EQ(alertIDs(), std::vector<std::string>{b.id}) << "the answer is taken at once";
        ASSERT_FALSE(services.store->decisions().empty());
        EXPECT_EQ(services.store->decisions().front().alertID, a.id);
        EXPECT_EQ(services.store->decisions().front().createdAt, answeredAt);
        EXPECT_EQ(lastDeliveryID(), services.store->decisions().front().id) << "and delivered to the filter host";
        services.wallClock->advance(30);
        ASSERT_NO_FATAL_FAILURE(finishImport());

        EXPECT_EQ(domains(services.blockRules->blockRules()), c.blockDomains);
        EXPECT_EQ(domains(services.allowRules->allowRules()), c.allowDomains);
        // The settings are compared as well as the live lists, since a rule could be in one and
        // not in the other.
        EXPECT_EQ(domains(services.settings->blockRules()), c.blockDomains) << "saved";
        EXPECT_EQ(domains(services.settings->globalAllowRules()), c.allowDomains) << "saved";
        if (c.action == Action::block) {
            const auto rules = services.blockRules->blockRules();
            // The app's rule is the one without a domain; the imported rule has one.
            const auto own = std::find_if(rules.begin(), rules.end(), [](const auto& r) { return !r.domain; });
            ASSERT_NE(own, rules.end());
            EXPECT_EQ(own->executablePath(), a.process.executablePath);
            EXPECT_EQ(own->untilQuitSince(), answeredAt) << "until quit counts from the answer";
            EXPECT_TRUE(services.blockRules->isBlockListEnabled()) << "a block answer switches the imported Block List on";
        }
        acknowledge(lastDeliveryID());
    }
}

// The answers of the window while an import holds the lists: each change looks at the lists as
// the changes before it left them.
TEST_F(AlertCenterImportTest, EveryRuleChangeOfTheWindowDuringAnImportFollowsItInTheOrderMade) {
    const auto dest = testing::destination("tracker.example");
    const auto a = waitingAlert("a"), b = waitingAlert(testing::program("b"), {dest}), c = waitingAlert("c");
    snapshot({a, b, c});
    // 1250 ms until the window is requested and 50 ms until it is brought to the front.
    time.advance(1300ms);
    ASSERT_TRUE(center->standaloneAlertWindow()) << "answers are listed while the interface shows";
    cg::BrenvikConfiguration document;
    document.allowList = std::vector{cg::AllowRule(std::string("imported.example"))};
    ASSERT_NO_FATAL_FAILURE(startImport(document, cg::ConfigurationListImportMode::append));

    // Traced: a is blocked, then changed to allow. The tracker rule for b is made as a block, then
    // replaced by an allow. Destination answers leave b waiting, so answering all takes b and c
    // and blocks both. That leaves two app blocks, an app allow for a, and the scoped allow for b.
    center->resolveAlert(a.id, Action::block);
    center->changeDecision(a.id, Action::allow);
    center->decideDestination(Action::block, dest, b.process, b.id);
    center->decideDestination(Action::allow, dest, b.process, b.id);
    center->resolveAllAlerts(Action::block);
    EXPECT_TRUE(center->alerts().empty());
    // The batch stands ahead of the earlier answer. b was already listed by its destination
    // answers; it takes on the block action and does not appear a second time.
    EXPECT_EQ(decided(), (Decided{{b.id, Action::block}, {c.id, Action::block}, {a.id, Action::allow}}));
    ASSERT_NO_FATAL_FAILURE(finishImport());

    std::set<std::pair<std::string, std::string>> blocked, allowed;
    for (const auto& r : services.blockRules->blockRules()) blocked.emplace(r.executablePath().value_or(""), r.domain.value_or(""));
    for (const auto& r : services.allowRules->allowRules()) {
        // The app's path sits in a different place by kind of rule: in the app scope for a
        // destination rule, in executablePath for a rule on the whole app. A rule for all apps has
        // neither and gives an empty path, like the imported one.
        allowed.emplace(r.appScope() ? r.appScope()->executablePath : r.executablePath().value_or(""), r.domain.value_or(""));
    }
    EXPECT_EQ(blocked, (std::set<std::pair<std::string, std::string>>{{b.process.executablePath, ""}, {c.process.executablePath, ""}}));
    EXPECT_EQ(allowed, (std::set<std::pair<std::string, std::string>>{
                           {a.process.executablePath, ""}, {b.process.executablePath, "tracker.example"}, {"", "imported.example"}}));
    EXPECT_TRUE(services.blockRules->isBlockListEnabled());
}

// Answering many at once must stay one message to the host and one change announcement, while the
// store and the Block List still receive an entry for each app.
TEST_F(AlertCenterTest, BlockingAllWaitingAppsIsOneDeliveryOfFiveDecisionsAndOneAnnouncement) {
    std::vector<cg::InteractiveConnectionAlert> five;
    for (const char* name : {"a", "b", "c", "d", "e"}) five.push_back(waitingAlert(name));
    snapshot(five, 7);
    time.runAll();
    // Cleared after the queue has drained, so announcements from the set-up don't count.
    blockRuleChanges = 0;
    const int deliveries = count(names::InteractiveConnectionDecisionNotification);
    center->resolveAllAlerts(Action::block, "mcp");
    time.runAll();
    EXPECT_EQ(count(names::InteractiveConnectionDecisionNotification), deliveries + 1);
    // The batch is the last thing heard, so it can be read from the end directly. It has to parse
    // as a batch, not as a single decision.
    auto json = nlohmann::json::parse(heard.back().second["decisionJSON"].get<std::string>());
    auto batch = cg::InteractiveConnectionDecisionBatchPayload::fromJSON(json);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->decisions.size(), 5u);
    EXPECT_EQ(services.store->decisions().size(), 5u);
    EXPECT_EQ(services.blockRules->blockRules().size(), 5u);
    EXPECT_EQ(blockRuleChanges, 1);
    EXPECT_TRUE(center->alerts().empty());
    // Seven were reported and five answered, so two that the snapshot counted but did not list are
    // still pending.
    EXPECT_EQ(center->totalPendingAlertCount(), 2);
    EXPECT_TRUE(center->decidedAlerts().empty()) << "an answer with an origin is not listed";
    center->resolveAlerts({"/usr/bin/nothing"}, Action::allow);
    EXPECT_EQ(count(names::InteractiveConnectionDecisionNotification), deliveries + 1) << "no id matches: nothing";
}

// A destination answer concerns one app and one host. A second answer takes the first one's rule
// and stored decision away before adding its own, and clearing the answer removes both. The app's
// alert stays open and the filter host is told nothing through a delivery.
TEST_F(AlertCenterTest, DestinationRulesReplaceEachOtherAndLeaveRulesForAllAppsAlone) {
    const auto dest = testing::destination("tracker.example");
    const auto a = waitingAlert(testing::program("a"), {dest});
    snapshot({a});
    // Same domain but no app scope. It must survive every step below, which shows that rules are
    // matched by app as well as by domain when they are replaced.
    services.allowRules->addRule(cg::AllowRule(std::string("tracker.example")));
    QSignalSpy revisions(center.get(), &InteractiveConnectionAlertCenter::rulesRevisionChanged);
    const int deliveries = count(names::InteractiveConnectionDecisionNotification);

    center->decideDestination(Action::allow, dest, a.process, a.id);
    center->decideDestination(Action::block, dest, a.process, a.id);
    // Reads block although the rule for all apps allows the same domain: the lookup answers for
    // this app's own rule.
    EXPECT_EQ(center->destinationRuleAction(dest, a.process), Action::block);
    ASSERT_EQ(services.blockRules->blockRules().size(), 1u);
    EXPECT_EQ(services.blockRules->blockRules().front().domain, "tracker.example");
    EXPECT_EQ(services.blockRules->blockRules().front().appScope(), cg::RuleAppScope(a.process.executablePath, std::nullopt));
    ASSERT_EQ(services.allowRules->allowRules().size(), 1u) << "only the rule for all apps is left";
    EXPECT_FALSE(services.allowRules->allowRules().front().appScope());
    ASSERT_EQ(services.store->decisions().size(), 1u);
    EXPECT_EQ(services.store->decisions().front().scope, InteractiveConnectionDecisionScope::destination);
    EXPECT_EQ(services.store->decisions().front().destinationID, dest.id);
    EXPECT_EQ(decided(), (Decided{{a.id, std::nullopt}})) << "listed once, without action";
    EXPECT_EQ(alertIDs(), std::vector<std::string>{a.id}) << "the app keeps waiting";
    EXPECT_EQ(count(names::InteractiveConnectionDecisionNotification), deliveries) << "nothing goes to the filter host";

    // An empty action means no answer. With the scoped rule gone the lookup returns nothing, even
    // though the rule for all apps still names the domain.
    center->decideDestination(std::nullopt, dest, a.process, a.id);
    EXPECT_EQ(center->destinationRuleAction(dest, a.process), std::nullopt);
    EXPECT_TRUE(services.blockRules->blockRules().empty());
    EXPECT_TRUE(services.store->decisions().empty());
    EXPECT_EQ(services.allowRules->allowRules().size(), 1u);
    // Checked before the queue runs: three calls, three signals. The announcements of the rule
    // lists are still queued here and add theirs after runAll.
    EXPECT_EQ(revisions.count(), 3) << "each call raises the revision itself";
    time.runAll();
    EXPECT_GT(revisions.count(), 3) << "and every announced rule change raises it again";
}

// Mends: a destination answered in the window became a rule for its host name as written, which
// the rule indexes, comparing ASCII, never matched to the name flows carry.
TEST_F(AlertCenterTest, DestinationRulesHoldTheNameFlowsCarry) {
    // The first name has a non-ASCII letter and becomes its punycode form. The second starts with
    // a zero-width space, which is dropped.
    const std::pair<std::string, std::string> cases[] = {{"Bücher.example", "xn--bcher-kva.example"}, {"\u200Bzw.com", "zw.com"}};
    for (const auto& [host, carried] : cases) {
        SCOPED_TRACE(host);
        const auto dest = testing::destination(host);
        const auto a = waitingAlert(testing::program("a"), {dest});
        snapshot({a});
        center->decideDestination(Action::block, dest, a.process, a.id);
        ASSERT_EQ(services.blockRules->blockRules().size(), 1u);
        EXPECT_EQ(services.blockRules->blockRules().front().domain, carried);
        // The destination still holds the name as written, so replacing and clearing have to
        // convert it the same way as making the rule did. Otherwise the block rule would not be
        // found and would stay behind.
        center->decideDestination(Action::allow, dest, a.process, a.id);
        EXPECT_TRUE(services.blockRules->blockRules().empty()) << "the answer replaces the rule it made";
        ASSERT_EQ(services.allowRules->allowRules().size(), 1u);
        EXPECT_EQ(services.allowRules->allowRules().front().domain, carried);
        center->decideDestination(std::nullopt, dest, a.process, a.id);
        EXPECT_TRUE(services.allowRules->allowRules().empty());
    }
}

// Changing an answer moves the app's rule from one list to the other and updates the decision, but
// leaves the entry where it was in the decided list.
TEST_F(AlertCenterTest, ChangingAnAnswerRewritesTheAppRuleInPlace) {
    const auto a = waitingAlert("a"), b = waitingAlert("b");
    snapshot({a, b});
    time.advance(1300ms);
    ASSERT_TRUE(center->standaloneAlertWindow()) << "answers are listed while the interface shows";
    center->resolveAlert(a.id, Action::block);
    center->resolveAlert(b.id, Action::allow);
    const auto stored = services.store->decisions().size();

    center->changeDecision(b.id, Action::allow);
    EXPECT_EQ(services.store->decisions().size(), stored) << "the same action changes nothing";

    // Both apps are now allowed, so the Block List is empty and the allow list holds two rules.
    center->changeDecision(a.id, Action::allow);
    EXPECT_TRUE(services.blockRules->blockRules().empty());
    EXPECT_EQ(services.allowRules->allowRules().size(), 2u);
    EXPECT_EQ(services.store->decisions().front().action, Action::allow);
    // b was answered last and so stands first. Changing a afterwards does not move it up.
    EXPECT_EQ(decided(), (Decided{{b.id, Action::allow}, {a.id, Action::allow}})) << "keeps its place";
    // The two deliveries are those of the two resolveAlert calls.
    EXPECT_EQ(count(names::InteractiveConnectionDecisionNotification), 2) << "a change is not delivered";
}

TEST_F(AlertCenterTest, PendingAlertOfAProcessWithoutPathsIsTheSystemNetworkProcesses) {
    auto system = waitingAlert("net");
    // Given the fixed id under which traffic of processes without a path is gathered, so the
    // lookup can find it by that id.
    system.id = cg::InteractiveConnectionProcessSnapshot::systemNetworkProcessID;
    const auto curl = waitingAlert("curl");
    snapshot({curl, system});
    // A path of nothing but spaces counts as no path.
    cg::Process blank(1, "", "  ", 0, 0, 0, 0);
    cg::Process curlProcess(2, "curl", "/usr/bin/curl", 1000, 0, 0, 0);
    EXPECT_EQ(center->pendingAlert(blank)->id, system.id);
    EXPECT_EQ(center->pendingAlert(curlProcess)->id, curl.id);
    // A process that has a path but no alert gets nothing; it does not fall back to the system
    // network entry.
    EXPECT_FALSE(center->pendingAlert(cg::Process(3, "ssh", "/usr/bin/ssh", 1000, 0, 0, 0)));
}

// --- When the interface shows ---

TEST_F(AlertCenterTest, InTheBackgroundTheWindowOpensAfterTheDelayWithoutTakingTheFocus) {
    snapshot({waitingAlert("a")});
    EXPECT_EQ(host.calls, std::vector<std::string>{"attention"});
    snapshot({waitingAlert("a", 2)});
    // Both snapshots came at the same virtual time, so 1249 + 1 ms is the full delay for either.
    time.advance(1249ms);
    EXPECT_FALSE(host.called("open"));
    time.advance(1ms);
    EXPECT_TRUE(center->isAlertInterfaceRequested());
    time.advance(50ms);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"attention", "attention", "open", "keep above interactiveConnectionAlerts",
                                                    "front interactiveConnectionAlerts quiet"}))
        << "two new connections within the delay: one presentation";
    // The request lasts until the window has been brought to the front, then ends.
    EXPECT_FALSE(center->isAlertInterfaceRequested());
    EXPECT_EQ(host.title("interactiveConnectionAlerts"), "Connection Approval (1)");
}

TEST_F(AlertCenterTest, WhileTheAppIsActiveTheSheetOpensOnItsKeyWindowAndLosingTheFocusSwapsItForTheWindow) {
    host.active = true;
    host.addWindow("mainWindow", "Brenvik");
    // The last argument makes this the key window. The main window is there as well, to show that
    // it is not picked by default.
    host.addWindow("rulesWindow", "Rules", true);
    snapshot({waitingAlert("a"), waitingAlert("b"), waitingAlert("c")});
    time.advance(1250ms);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"sheet on rulesWindow", "front interactiveConnectionAlertSheet activate"}))
        << "no attention request while active";
    EXPECT_TRUE(center->isSheetPresented());
    EXPECT_EQ(host.title("interactiveConnectionAlertSheet"), "Connection Approval (3)");
    snapshot({waitingAlert("a"), waitingAlert("b")}, 5);
    // The number is the total pending count, not the length of the list: two alerts are listed and
    // five are pending.
    EXPECT_EQ(host.title("interactiveConnectionAlertSheet"), "Connection Approval (5)") << "every snapshot retitles";

    host.active = false;
    // The sheet belongs to an app in use. Once the app is inactive the alerts move to the window,
    // which comes forward without activating the app.
    center->handleApplicationDidResignActive();
    time.advance(50ms);
    EXPECT_TRUE(host.called("end sheet"));
    EXPECT_EQ(host.calls.back(), "front interactiveConnectionAlerts quiet") << "replaced by the window, without the focus";
}

TEST_F(AlertCenterTest, LastAnswerFromTheWindowKeepsItOpenUntilDoneThenCoolsDown) {
    const auto a = waitingAlert("a");
    snapshot({a});
    time.advance(1300ms);
    ASSERT_TRUE(center->standaloneAlertWindow());
    center->resolveAlert(a.id, Action::allow);
    // Nothing is waiting any more, but the answer is still listed and could be changed, so the
    // window stays.
    EXPECT_TRUE(center->isShowingDecidedAlerts());
    EXPECT_FALSE(host.called("close interactiveConnectionAlerts"));

    center->clearDecidedAlerts();
    EXPECT_TRUE(host.called("close interactiveConnectionAlerts"));
    EXPECT_TRUE(center->isPresentationCoolingDown());
    // Forgets the calls of the first presentation, so that "open" below can mean nothing but a new
    // one.
    host.calls.clear();
    snapshot({waitingAlert("b")});
    // b's own delay of 1250 ms has long passed at 2900 ms, so it is the cooldown that holds the
    // window back. It ends at 2900 + 100 = 3000 ms.
    time.advance(2900ms);
    EXPECT_FALSE(host.called("open")) << "no presentation during the cooldown";
    time.advance(100ms);
    EXPECT_TRUE(host.called("open")) << "what arrived meanwhile shows when it ends";
}

TEST_F(AlertCenterTest, AnswerFromAutomationClosesAtOnceWithCooldownAndTheUserEndsTheCooldown) {
    const auto a = waitingAlert("a"), b = waitingAlert("b");
    snapshot({a});
    time.advance(1300ms);
    // An answer with an origin is not put on the decided list, so nothing keeps the window open
    // and it closes without waiting for the user.
    center->resolveAlert(a.id, Action::allow, "cli");
    EXPECT_TRUE(host.called("close interactiveConnectionAlerts"));
    EXPECT_TRUE(center->isPresentationCoolingDown());

    snapshot({b});
    host.calls.clear();
    // The alert exists but the destination does not. The request keeps the alert and drops the
    // destination.
    center->showAlerts(b.id, std::string("no-such-destination"));
    ASSERT_TRUE(center->selectionRequest());
    EXPECT_EQ(center->selectionRequest()->alertID, b.id);
    EXPECT_FALSE(center->selectionRequest()->destinationID);
    EXPECT_FALSE(center->isPresentationCoolingDown());
    time.advance(50ms);
    EXPECT_EQ(host.calls.back(), "front interactiveConnectionAlerts activate") << "the user asked: it may take the focus";

    // Copied, because the next call puts a new request in its place.
    const auto before = *center->selectionRequest();
    center->showAlerts(b.id, b.destinations.front().id);
    // The alert is the same, but a new id marks it as a new request.
    EXPECT_NE(center->selectionRequest()->id, before.id);
    EXPECT_EQ(center->selectionRequest()->destinationID, b.destinations.front().id);
}

TEST_F(AlertCenterTest, NothingWaitingShowsNothingAndAWindowThatNeverAppearsIsGivenUp) {
    // With no alerts there is nothing to select, and the host isn't called.
    center->showAlerts();
    EXPECT_FALSE(center->selectionRequest());
    EXPECT_TRUE(host.calls.empty());

    // The host now takes the open call without a window appearing, so the search for it has to run
    // out.
    host.routerBuildsWindow = false;
    snapshot({waitingAlert("a")});
    time.advance(1250ms);
    EXPECT_TRUE(center->isAlertInterfaceRequested());
    // 950 ms are nineteen attempts 50 ms apart. The twentieth, at 1000 ms, is the last and ends
    // the request.
    time.advance(950ms);
    EXPECT_TRUE(center->isAlertInterfaceRequested());
    time.advance(50ms);
    EXPECT_FALSE(center->isAlertInterfaceRequested()) << "twenty attempts, 0.05 s apart";
    host.calls.clear();
    snapshot({waitingAlert("a", 2)});
    time.advance(1250ms);
    EXPECT_TRUE(host.called("open")) << "a later new connection tries again";
}

// Closing by hand clears the decided list just as finishing does, but starts no cooldown. The app
// that was not answered keeps waiting.
TEST_F(AlertCenterTest, UserClosingTheWindowForgetsTheAnswersWithoutCooldown) {
    const auto a = waitingAlert("a"), b = waitingAlert("b");
    snapshot({a, b});
    time.advance(1300ms);
    center->resolveAlert(a.id, Action::block);
    ASSERT_EQ(center->decidedAlerts().size(), 1u);
    host.userCloses(host.window("interactiveConnectionAlerts"));
    time.runAll();
    EXPECT_TRUE(center->decidedAlerts().empty());
    EXPECT_FALSE(center->isPresentationCoolingDown());
    EXPECT_EQ(alertIDs(), std::vector<std::string>{b.id});
}

}  // namespace
}  // namespace brenvik::services
