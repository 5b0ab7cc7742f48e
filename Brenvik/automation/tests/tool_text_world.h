#pragma once
// The app's shared services over a fixture activity database, for the tables that run each tool
// through the router and compare the text an agent or `brenvik-cli` shows. The fixture's newest
// connection is 60 to 75 minutes old, so every age in a text reads "1h ago" and the current hour
// holds no traffic, however long the run takes.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "activity_fixture.h"
#include "approval/decision_store.h"
#include "automation/command_router.h"
#include "database/database_service.h"
#include "fake_system_extensions.h"
#include "flow/allow_rule_service.h"
#include "flow/app_setting_service.h"
#include "flow/block_rule_service.h"
#include "foundation/file_service.h"
#include "integration/network_extension_service.h"
#include "policy/connection_policy_service.h"
#include "qt_test_support.h"
#include "services/interactive_connection_alert_center.h"

namespace brenvik::automation::tool_world {

// One call and the text it must give: the summary of a success, or the message of a failure.
struct TextCase {
    std::string tool;
    std::string arguments;
    std::string text;
    // The error code a failure carries; empty for a success.
    std::string error = {};
};

// The app's filter host controller over stand-ins for the system, of one world: it asks the
// system for the host's state until filter() answers that the host runs and filters. (The
// process's shared controller would learn the system's own answer while an earlier test ran.)
struct FakeFilterHost {
    FakeFilterHost() {
        cg::NetworkExtensionService::Environment env;
        env.extensionManager = extensions;
        env.filterManager = filterManager;
        env.mainQueue = queue;
        env.isExtensionProcessRunning = [] { return true; };
        env.loadLastInstalledBuildNumber = [] { return std::optional<std::string>(); };
        env.storeLastInstalledBuildNumber = [](std::optional<std::string>) {};
        env.notificationCenter = cg::NotificationCenter::create();
        env.rulesNotTakenReason = [this] { return rulesNotTaken; };
        service = cg::NetworkExtensionService::create(std::move(env));
    }

    // The host runs and filters, taking this user's rules unless rulesNotTaken says why not.
    void filter() {
        if (service->networkExtensionStatus().kind() != cg::NetworkExtensionStatus::Case::isCheckingStatus) {
            service->refreshStatus();
        }
        cg::ExtensionProperties host;
        host.bundleIdentifier = cg::kNetworkExtensionIdentifier;
        host.bundleVersion = "100";
        host.bundleShortVersion = "1.0";
        host.isEnabled = true;
        const auto submitted = extensions->last();
        submitted.queue->async([submitted, host] {
            if (auto delegate = submitted.delegate.lock()) delegate->requestFoundProperties(submitted.request, {host});
        });
        queue->runAll();
        while (!filterManager->pendingLoads.empty() || !filterManager->pendingSaves.empty()) {
            filterManager->answerLoad();
            queue->runAll();
            filterManager->answerSave();
            queue->runAll();
        }
    }

    std::optional<std::string> rulesNotTaken;
    std::shared_ptr<cg::platform::ManualClock> clock = std::make_shared<cg::platform::ManualClock>();
    std::shared_ptr<cg::platform::ManualQueue> queue = std::make_shared<cg::platform::ManualQueue>("filter-host-controller", clock);
    std::shared_ptr<cg::testing::FakeExtensionManager> extensions = std::make_shared<cg::testing::FakeExtensionManager>();
    std::shared_ptr<cg::testing::FakeFilterManager> filterManager = std::make_shared<cg::testing::FakeFilterManager>();
    std::shared_ptr<cg::NetworkExtensionService> service;
};

class ToolTextWorld {
public:
    // The router's clock is the virtual main queue's and its filter host controller (unless
    // `environment` names one) the world's; the rest of `environment` is passed on.
    explicit ToolTextWorld(AutomationCommandRouter::Environment environment = {}, std::int64_t flowCount = 120)
        : router([&] {
              environment.clock = main.clock();
              if (!environment.extensionService) environment.extensionService = [this] { return host.service; };
              return environment;
          }()) {
        startAsAFreshProcess();
        cg::fixture::ActivityFixtureOptions options;
        options.flowCount = flowCount;
        // An hour back and down to a quarter hour: ages stay under two hours, this hour stays empty.
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() - 3600;
        options.now = static_cast<double>(seconds - seconds % 900);
        fixture = cg::fixture::writeActivityDatabase(cg::FileService::shared()->databaseURL(), options);
        cg::DatabaseService::shared()->openDatabase(cg::DatabaseService::DatabaseMode::mainApp);
        main.runAll();
    }

    // The shared services outlive a world: what an earlier test of the binary left in them (its
    // rules, blocklists, decisions, mode and waiting apps, the database it opened, whose file the
    // next fixture replaces) is cleared, as a test run alone finds them. A blocklist manager reads
    // the blocklists when it is made: a test makes its own after its world.
    static void startAsAFreshProcess() {
        cg::DatabaseService::shared()->closeDatabase();
        cg::BlockRuleService::shared().replaceRules({}, true);
        (void)cg::AppSettingService::shared().setBlocklistSubscriptions({});
        cg::AllowRuleService::shared().replaceRules({});
        (void)cg::InteractiveConnectionDecisionStore::shared().removeAll();
        cg::ConnectionPolicyService::shared().setMode(cg::ConnectionHandlingMode::allowAll);
        services::InteractiveConnectionAlertCenter::shared().applySnapshot({}, 0);
    }

    // The fixture's Block List and Allow List in the shared rule services.
    // Their ids are fixed (00000001-…, in list order, block rules first), as texts show them.
    void installFixtureRules() {
        int n = 0;
        const auto fixedID = [&n] {
            char text[37];
            std::snprintf(text, sizeof text, "%08X-0000-4000-8000-000000000000", ++n);
            return *cg::UUID::fromString(text);
        };
        for (auto& rule : fixture.blockRules) rule.id = fixedID();
        for (auto& rule : fixture.allowRules) rule.id = fixedID();
        cg::BlockRuleService::shared().replaceRules(fixture.blockRules, true);
        cg::AllowRuleService::shared().replaceRules(fixture.allowRules);
        main.runAll();
    }

    struct Answer {
        bool answered = false;
        bool ok = false;
        std::string text;
        std::string code;
        nlohmann::json result;  // a success's result object
    };

    Answer call(const std::string& tool, const std::string& arguments) {
        auto answer = std::make_shared<Answer>();
        router.execute(tool, JSON::fromNlohmann(nlohmann::json::parse(arguments)),
                       ::automation::AutomationCaller(std::optional<std::string>("cli")), [answer](AutomationCallResponse made) {
                           const auto response = made.materialized();
                           answer->answered = true;
                           answer->ok = response.ok;
                           if (response.error) {
                               answer->text = response.error->message();
                               answer->code = response.error->toJSON().toNlohmann().value("code", "");
                           } else {
                               answer->text = response.text.value_or("");
                               if (response.result) answer->result = response.result->toNlohmann();
                           }
                       });
        // Reads answer from a pool thread; waiting tools look again on the virtual clock.
        for (int round = 0; round < 2000 && !answer->answered; ++round) {
            if (!main.runUntil([&] { return answer->answered; }, std::chrono::milliseconds(100))) {
                main.advance(std::chrono::milliseconds(250));
            }
        }
        return *answer;
    }

    // Runs the cases in order (a case may change what a later one reads).
    void expectTexts(const std::vector<TextCase>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.tool + " " + c.arguments);
            const auto answer = call(c.tool, c.arguments);
            ASSERT_TRUE(answer.answered);
            EXPECT_EQ(answer.ok, c.error.empty());
            EXPECT_EQ(answer.code, c.error);
            EXPECT_EQ(normalised(answer.text), c.text);
        }
    }

    brenvik::testing::VirtualMainQueue main;
    cg::fixture::ActivityFixture fixture;
    FakeFilterHost host;
    AutomationCommandRouter router;
    // Applied to every text before it is compared (for parts a run makes up, such as ids).
    std::function<std::string(std::string)> normalised = [](std::string text) { return text; };
};

}  // namespace brenvik::automation::tool_world
