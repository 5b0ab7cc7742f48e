#pragma once
// The main window over a fixture database: the activity world (table model, rule services,
// policy, traffic), the two list models on the same rule services, and the window's
// environment with recorders for what it asks the desktop to do; and that window shown.

#include <QApplication>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "activity_world.h"
#include "viewmodels/activity_table.h"
#include "views/activity/activity_panel.h"
#include "views/activity/activity_table_view.h"
#include "views/activity/main_window.h"

namespace brenvik::testing {

struct MainWindowWorld {
    // hostAppliesRules false: the filter host applies none of this user's rules (another user at
    // the console), read by the table, the rule actions and the rows as the app wires them.
    explicit MainWindowWorld(cg::fixture::ActivityFixtureOptions options = {}, bool hostAppliesRules = true)
        : world(options, false), hostAppliesRules(hostAppliesRules) {
        auto table = world.modelDependencies();
        table.hostAppliesRules = [this] { return this->hostAppliesRules; };
        world.model = std::make_unique<viewmodels::FlowListViewModel>(std::move(table));
        world.openDatabase();
        services.hostAppliesRules = [this] { return this->hostAppliesRules; };
        services.settings = &world.settings;
        services.blockRules = &world.blockRules;
        services.allowRules = &world.allowRules;
        services.policy = &world.policy;
        services.blocklistMatches = [](std::optional<std::string_view>, std::string_view) { return false; };
        services.center = world.local;
        blockList = std::make_unique<viewmodels::BlockListViewModel>(services);
        allowList = std::make_unique<viewmodels::AllowListViewModel>(services);
    }

    viewmodels::RowStatusSources sources() {
        viewmodels::RowStatusSources s;
        s.verdict = [this](const cg::Flow* flow, const cg::Process* process) {
            return hostAppliesRules ? world.policy.cachedDecision(flow, process) : cg::ConnectionPolicyDecision::allowed;
        };
        s.hasPendingAlert = [this](const cg::Process& p) { return waitingApp && p.name() == *waitingApp; };
        s.isRunning = [this](const cg::Process& p) { return !closedApp || p.name() != *closedApp; };
        s.blocklistName = [](std::optional<std::string_view>, std::string_view) { return std::optional<std::string>(); };
        s.canBlockUntilQuit = [](const cg::Process&) { return true; };
        return s;
    }

    views::MainWindow::Environment environment() {
        views::MainWindow::Environment env;
        env.table = world.model.get();
        env.blockList = blockList.get();
        env.allowList = allowList.get();
        env.sources = sources();
        env.trafficMonitor = &world.traffic;
        env.center = world.local;
        env.mode = [this] { return world.policy.mode(); };
        env.health = [this] { return health; };
        env.isExtensionReady = [] { return true; };
        env.filterFailure = [this] { return filterFailure; };
        env.turnOnFilter = [this] { actions.push_back("turn on"); };
        env.startFilterService = [this] { actions.push_back("start"); };
        env.openRulesWindow = [this](viewmodels::RuleListTab tab) { openedTabs.push_back(tab); };
        env.copyText = [this](const QString& text) { copied.push_back(text); };
        env.revealInFileManager = [this](const std::string& path) { revealed.push_back(path); };
        return env;
    }

    std::unique_ptr<views::MainWindow> makeWindow() { return std::make_unique<views::MainWindow>(environment()); }

    ActivityWorld world;
    bool hostAppliesRules;
    viewmodels::RuleServices services;
    std::unique_ptr<viewmodels::BlockListViewModel> blockList;
    std::unique_ptr<viewmodels::AllowListViewModel> allowList;
    cg::NetworkExtensionHealth health = cg::NetworkExtensionHealth::running;
    std::optional<std::string> filterFailure;
    // The banner's buttons, in the order pressed.
    std::vector<std::string> actions;
    std::optional<std::string> waitingApp;
    std::optional<std::string> closedApp;
    std::vector<viewmodels::RuleListTab> openedTabs;
    std::vector<QString> copied;
    std::vector<std::string> revealed;
};

// A fixture of five apps and three system programs without traffic history.
inline cg::fixture::ActivityFixtureOptions fewPrograms(std::int64_t flows) {
    cg::fixture::ActivityFixtureOptions o;
    o.flowCount = flows;
    o.appCount = 5;
    o.systemProgramCount = 3;
    o.trafficHistoryMinutes = 0;
    return o;
}

// The window shown offscreen at a size where the table has rows to scroll, the table focused.
struct ShownWindow {
    explicit ShownWindow(MainWindowWorld& w) : window(w.makeWindow()) {
        window->resize(640, 700);
        window->show();
        QApplication::processEvents();
        view = window->panel()->tableView();
        view->setFocus();
    }
    void key(int key) {
        QTest::keyClick(view, static_cast<Qt::Key>(key));
        QApplication::processEvents();
    }
    std::unique_ptr<views::MainWindow> window;
    views::ActivityTableView* view;
};

}  // namespace brenvik::testing
