#pragma once
// The list models over private rule services, with the processes and connections the rule
// tests act on. Each test builds one fixture; nothing is shared between tests.

#include <memory>
#include <optional>
#include <string>

#include "flow/flow.h"
#include "flow/process.h"
#include "qt_test_support.h"
#include "rule_services_fixture.h"
#include "services/blocklist_manager.h"
#include "viewmodels/allow_list_view_model.h"
#include "viewmodels/block_list_view_model.h"
#include "viewmodels/rule_services.h"

namespace brenvik::testing {

struct RuleModelsFixture {
    RuleModelsFixture() {
        services.settings = rules.settings.get();
        services.blockRules = rules.blockRules.get();
        services.allowRules = rules.allowRules.get();
        services.policy = rules.policy.get();
        services.decisions = rules.decisions.get();
        services.blocklistMatches = [this](std::optional<std::string_view> hostname, std::string_view ip) {
            return rules.blocklists->matches(hostname, ip);
        };
        services.center = rules.center;
        blockList = std::make_unique<viewmodels::BlockListViewModel>(services);
        allowList = std::make_unique<viewmodels::AllowListViewModel>(services);
    }

    static std::shared_ptr<cg::Flow> flow(std::optional<std::string> hostname, std::string ip = "203.0.113.7") {
        return std::make_shared<cg::Flow>(0, 0, 0, std::move(hostname), std::nullopt, std::move(ip), cg::Flow::SocketProtocol::tcp,
                                          cg::Flow::Direction::outbound, 0, 0, std::nullopt);
    }
    static std::shared_ptr<cg::Process> process(std::string executablePath, std::string name = "tool") {
        return std::make_shared<cg::Process>(1, std::move(name), std::move(executablePath), 1000, 0, 0, 0);
    }

    // A blocklist manager over these services that applies nothing and keeps its lists in the
    // fixture's folder; tests add their queues, clock and downloader.
    services::BlocklistManager::Environment blocklistManagerEnvironment() {
        services::BlocklistManager::Environment env;
        env.settings = rules.settings.get();
        env.blockRules = rules.blockRules.get();
        env.applyLists = [](const auto&) {};
        env.center = rules.center;
        env.blocklistsFolder = [this] { return rules.dir.path() / "Blocklists"; };
        env.catalog = services::BlocklistCatalogSource::builtIn();
        return env;
    }

    void setMode(cg::ConnectionHandlingMode mode) {
        rules.policy->setMode(mode);
        main.runAll();
    }

    VirtualMainQueue main;
    RuleServicesFixture rules;
    viewmodels::RuleServices services;
    std::unique_ptr<viewmodels::BlockListViewModel> blockList;
    std::unique_ptr<viewmodels::AllowListViewModel> allowList;
};

}  // namespace brenvik::testing
