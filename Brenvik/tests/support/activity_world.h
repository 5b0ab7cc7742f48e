#pragma once
// The app's side of an activity database for model and view tests: a fixture database opened in
// the app role, private rule services and connection policy, an in-memory bus with the filter
// host as a peer, the live traffic feed, and the main table model over all of it. Database
// reads wait on a manual queue, so a test decides when a read happens relative to deletes,
// clears and announcements; `settle()` runs reads, waits for program classification and runs
// the main queue until all are idle.
//
// Link cg_activity_fixture.

#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "activity_fixture.h"
#include "database/database_service.h"
#include "flow/allow_rule_service.h"
#include "flow/app_setting_service.h"
#include "flow/block_rule_service.h"
#include "foundation/app_config.h"
#include "foundation/distributed_notification_center.h"
#include "foundation/encryption_service.h"
#include "foundation/notification_center.h"
#include "foundation/notification_names.h"
#include "platform/bus.h"
#include "platform/dispatch.h"
#include "policy/apple_program_classifier.h"
#include "policy/connection_policy_service.h"
#include "qt_test_support.h"
#include "services/traffic_monitor.h"
#include "temp_dir.h"
#include "viewmodels/flow_list_view_model.h"

namespace brenvik::testing {

// Programs under /usr are system programs from intact packages; nothing else is.
class FixturePackageInspector final : public cg::AppleProgramInspector {
public:
    bool isAppleLocationCandidate(const std::string& path) override { return path.rfind("/usr/", 0) == 0; }
    bool hasValidAppleSignature(const std::string& path) override {
        if (signatureCheckTime.count() > 0) std::this_thread::sleep_for(signatureCheckTime);
        return path.rfind("/usr/", 0) == 0;
    }
    // What a package check costs (benchmarks stand in for hashing the file); none by default.
    std::chrono::microseconds signatureCheckTime{0};
};

class ActivityWorld {
public:
    explicit ActivityWorld(cg::fixture::ActivityFixtureOptions options = {}, bool openModel = true)
        : fixture(cg::fixture::writeActivityDatabase(dir / "flow.sqlite", options)),
          wall(std::make_shared<cg::platform::ManualWallClock>(fixture.now + 1)),
          bus(cg::platform::InMemoryBus::create()),
          appBus(bus->connect(::getuid(), 4000)),
          hostBus(bus->connect(0, 1, true)),
          distributed(std::make_shared<cg::DistributedNotificationCenter>(
              appBus, cg::DistributedNotificationCenter::Options{cg::ProcessRole::app, {}})),
          local(cg::NotificationCenter::create()),
          encryption(std::string("0123456789abcdef0123456789ABCDEF"), [this] { return dir / "appsettings"; }),
          settings(encryption, local, nullptr),
          blockRules(settings, local, nullptr),
          allowRules(settings, local, nullptr),
          classifier(packages),
          policy(policyDependencies()),
          traffic(trafficDependencies()),
          reads(std::make_shared<cg::platform::ManualQueue>("reads")) {
        auto& config = cg::AppConfig::shared();
        config.setSelectedTimeInterval(cg::RecentFlowsTimeInterval::last15Minutes);
        config.setIsSortedAlphabetically(false);
        config.setMaxInMemoryFlowsPerProcess(2000);
        policy.applyImportedPolicy(cg::ConnectionHandlingMode::allowAll, true, true);

        cg::DatabaseService::Environment environment;
        environment.databaseURL = fixture.databasePath;
        environment.wallClock = wall;
        environment.localCenter = local;
        environment.maxInMemoryFlowsPerProcess = [] { return cg::AppConfig::shared().maxInMemoryFlowsPerProcess(); };
        environment.selectedTimeInterval = [] { return cg::AppConfig::shared().selectedTimeInterval(); };
        database = cg::DatabaseService::create(std::move(environment));
        for (const char* name : {"DeleteProcessesAndFlowsNotification", "ClearAllNetworkActivityNotification"}) {
            subscriptions.push_back(hostBus->observe(name, [this](std::string_view n, const nlohmann::json& userInfo, const cg::platform::BusSender&) {
                requests.push_back({std::string(n), userInfo});
            }));
        }
        if (openModel) {
            model = std::make_unique<viewmodels::FlowListViewModel>(modelDependencies());
            openDatabase();
        }
    }

    ~ActivityWorld() {
        model.reset();
        settle();
        main.advance(std::chrono::hours(1));
    }

    viewmodels::FlowListViewModel::Dependencies modelDependencies() {
        viewmodels::FlowListViewModel::Dependencies deps;
        deps.database = database;
        deps.policy = &policy;
        deps.localCenter = local;
        deps.distributedCenter = distributed;
        deps.trafficMonitor = &traffic;
        deps.wallClock = wall;
        deps.readQueue = reads;
        return deps;
    }

    // Opens the file in the app role; the model loads on the announcement that follows.
    void openDatabase() {
        database->openDatabase(cg::DatabaseService::DatabaseMode::mainApp);
        settle();
    }

    void settle() {
        for (int round = 0; round < 100; ++round) {
            std::size_t ran = reads->runAll();
            warming->sync([] {});
            ran += main.runAll();
            if (ran == 0) return;
        }
    }

    // The filter host's announcement of new rows.
    void announceNewFlows() { hostBus->post(cg::notifications::NewFlowInsertedDatabaseNotification, nlohmann::json::object()); }

    // The filter host side: records rows, deletes and clears (its own writer on the file).
    cg::fixture::ActivityRecorder& recorder() {
        if (!recorder_) recorder_ = std::make_unique<cg::fixture::ActivityRecorder>(fixture);
        return *recorder_;
    }

    // Answers the app's last clear request as the filter host does.
    void answerClearRequest(bool clearTheFile = true) {
        for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
            if (it->name != "ClearAllNetworkActivityNotification") continue;
            const std::string id = it->userInfo.value("requestID", "");
            nlohmann::json answer = clearTheFile ? recorder().clearAll(id) : nlohmann::json{{"requestID", id}, {"succeeded", false}};
            hostBus->post(cg::notifications::ClearAllNetworkActivityCompletedNotification, answer);
            return;
        }
    }

    // Installs the fixture's Block List and Allow List and tells the models.
    void installFixtureRules() {
        blockRules.replaceRules(fixture.blockRules, true);
        allowRules.replaceRules(fixture.allowRules);
        local->post(cg::notifications::BlockRulesDidChangeNotification);
        settle();
    }

    void setMode(cg::ConnectionHandlingMode mode, bool allowSystemPrograms = true) {
        policy.applyImportedPolicy(mode, allowSystemPrograms, true);
        local->post(cg::notifications::ConnectionPolicyDataIsUpdatedFromMainApp);
        settle();
    }

    struct Request {
        std::string name;
        nlohmann::json userInfo;
    };

    VirtualMainQueue main;
    cg::testing::TempDir dir;
    cg::fixture::ActivityFixture fixture;
    std::shared_ptr<cg::platform::ManualWallClock> wall;
    std::shared_ptr<cg::platform::InMemoryBus> bus;
    std::shared_ptr<cg::platform::DistributedBus> appBus;
    std::shared_ptr<cg::platform::DistributedBus> hostBus;
    std::shared_ptr<cg::DistributedNotificationCenter> distributed;
    std::shared_ptr<cg::NotificationCenter> local;
    cg::EncryptionService encryption;
    cg::AppSettingService settings;
    cg::BlockRuleService blockRules;
    cg::AllowRuleService allowRules;
    std::shared_ptr<FixturePackageInspector> packages = std::make_shared<FixturePackageInspector>();
    cg::AppleProgramClassifier classifier;
    // Where the policy classifies programs; settle() waits for it.
    std::shared_ptr<cg::platform::SerialQueue> warming = std::make_shared<cg::platform::SerialQueue>("warming");
    cg::ConnectionPolicyService policy;
    services::TrafficMonitor traffic;
    std::shared_ptr<cg::platform::ManualQueue> reads;
    std::shared_ptr<cg::DatabaseService> database;
    std::vector<Request> requests;
    std::vector<cg::platform::BusSubscription> subscriptions;
    std::unique_ptr<viewmodels::FlowListViewModel> model;

private:
    cg::ConnectionPolicyService::Dependencies policyDependencies() {
        cg::ConnectionPolicyService::Dependencies deps;
        deps.settings = &settings;
        deps.blockRules = &blockRules;
        deps.allowRules = &allowRules;
        deps.classifier = &classifier;
        deps.warmingQueue = warming;
        deps.center = local;
        deps.logSnapshot = [](const cg::ConnectionPolicyService&, const std::string&) {};
        return deps;
    }
    services::TrafficMonitor::Dependencies trafficDependencies() {
        services::TrafficMonitor::Dependencies deps;
        deps.wallClock = wall;
        deps.observeLiveUpdates = [](std::function<void(const nlohmann::json&)>) { return cg::platform::BusSubscription(); };
        return deps;
    }

    std::unique_ptr<cg::fixture::ActivityRecorder> recorder_;
};

}  // namespace brenvik::testing
