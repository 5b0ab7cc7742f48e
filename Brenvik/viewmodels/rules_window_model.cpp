/*
 * Ties each rules tab to its raw string, its texts and the connection mode that leads to it, and
 * holds the selected tab in one process-wide model. A mode or raw string becomes a tab, and the
 * model signals views when that tab differs from the current one.
 */
#include "viewmodels/rules_window_model.h"

namespace brenvik::viewmodels {

std::string_view RuleListTabs::rawValue(RuleListTab tab) {
    switch (tab) {
        case RuleListTab::blockList: return "blockList";
        case RuleListTab::allowList: return "allowList";
        case RuleListTab::decisions: return "decisions";
    }
    return {};
}

// Compares against rawValue() for each entry of allCases, so both directions share one table;
// unmatched text gives nullopt.
std::optional<RuleListTab> RuleListTabs::fromRawValue(std::string_view raw) {
    for (const auto tab : allCases) {
        if (rawValue(tab) == raw) return tab;
    }
    return std::nullopt;
}

std::string_view RuleListTabs::segmentLabel(RuleListTab tab) {
    switch (tab) {
        case RuleListTab::blockList: return "Block List";
        case RuleListTab::allowList: return "Allow List";
        case RuleListTab::decisions: return "Decisions";
    }
    return {};
}

std::string_view RuleListTabs::windowTitle(RuleListTab tab) {
    return tab == RuleListTab::decisions ? "App Connection Decisions" : segmentLabel(tab);
}

RuleListTab RuleListTabs::forMode(cg::ConnectionHandlingMode mode) {
    switch (mode) {
        case cg::ConnectionHandlingMode::allowAll: return RuleListTab::blockList;
        case cg::ConnectionHandlingMode::blockAll: return RuleListTab::allowList;
        case cg::ConnectionHandlingMode::askUnknown: return RuleListTab::decisions;
    }
    // Reached only by a value outside the three enumerators.
    return RuleListTab::blockList;
}

RulesWindowModel& RulesWindowModel::shared() {
    // Never deleted, so the reference stays valid even during static destruction at exit.
    static RulesWindowModel* model = new RulesWindowModel();
    return *model;
}

void RulesWindowModel::setSelectedTab(RuleListTab tab) {
    // Asking for the tab already shown keeps its screen, with its selection, scroll and filter.
    if (tab == selectedTab_) return;
    // Stored before the signal, so a slot calling selectedTab() reads the new tab.
    selectedTab_ = tab;
    emit selectedTabChanged();
}

}  // namespace brenvik::viewmodels
