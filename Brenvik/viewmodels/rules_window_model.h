#pragma once
// The tab of the rules window: one model for the whole process, set by whoever opens the
// window at a tab, so there is never a second rules window and asking for another tab while
// it is open switches it.

#include <QObject>

#include <array>
#include <optional>
#include <string_view>

#include "flow/connection_values.h"

namespace brenvik::viewmodels {

enum class RuleListTab { blockList, allowList, decisions };

struct RuleListTabs {
    static constexpr std::array<RuleListTab, 3> allCases{RuleListTab::blockList, RuleListTab::allowList, RuleListTab::decisions};
    static std::string_view rawValue(RuleListTab tab);
    // Exactly the three raw values, case-sensitive.
    static std::optional<RuleListTab> fromRawValue(std::string_view raw);
    static std::string_view segmentLabel(RuleListTab tab);
    static std::string_view windowTitle(RuleListTab tab);
    // The tab the main window's rules button opens in each mode.
    static RuleListTab forMode(cg::ConnectionHandlingMode mode);
};

class RulesWindowModel : public QObject {
    Q_OBJECT

public:
    static RulesWindowModel& shared();
    explicit RulesWindowModel(QObject* parent = nullptr) : QObject(parent) {}

    RuleListTab selectedTab() const { return selectedTab_; }
    void setSelectedTab(RuleListTab tab);

    static constexpr const char* windowID = "rulesWindow";

signals:
    void selectedTabChanged();

private:
    RuleListTab selectedTab_ = RuleListTab::blockList;
};

}  // namespace brenvik::viewmodels
