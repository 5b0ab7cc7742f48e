#pragma once
// The rows of the Block List and the Allow List: the Block List's blocklist section first
// (heading, one row per subscribed list or a prompt, the "Rules" heading), then for every rule
// group a header row for its app, the group's other rules as child rows and a thin spacer
// between groups. Selecting a row selects a BlockListItem; a group's header stands for its
// whole-app rule. The table model reports each change as the rows that changed.

#include <QAbstractListModel>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "flow/rules.h"
#include "flow/uuid.h"
#include "foundation/system_utility.h"
#include "services/blocklist_manager.h"
#include "viewmodels/blocklist_presentation.h"
#include "viewmodels/rule_groups.h"

namespace brenvik::viewmodels {

// One selectable row of a rule list: a rule by its id or a subscribed blocklist by its id.
struct BlockListItem {
    enum class Kind { rule, blocklist };
    Kind kind = Kind::rule;
    cg::UUID ruleID;
    std::string blocklistID;

    static BlockListItem rule(cg::UUID id) { return {Kind::rule, id, {}}; }
    static BlockListItem blocklist(std::string id) { return {Kind::blocklist, {}, std::move(id)}; }

    bool operator==(const BlockListItem& other) const {
        if (kind != other.kind) return false;
        return kind == Kind::rule ? ruleID == other.ruleID : blocklistID == other.blocklistID;
    }
    bool operator<(const BlockListItem& other) const {
        if (kind != other.kind) return kind < other.kind;
        return kind == Kind::rule ? ruleID < other.ruleID : blocklistID < other.blocklistID;
    }
};

// A row's identity within the list: a rule by its id, anything else by a name.
struct RowKey {
    char kind = 0;
    cg::UUID id;
    std::string name;
    bool operator==(const RowKey&) const = default;
};

}  // namespace brenvik::viewmodels

template <>
struct std::hash<brenvik::viewmodels::BlockListItem> {
    std::size_t operator()(const brenvik::viewmodels::BlockListItem& item) const noexcept {
        const std::size_t payload = item.kind == brenvik::viewmodels::BlockListItem::Kind::rule
                                        ? std::hash<cg::UUID>{}(item.ruleID)
                                        : std::hash<std::string>{}(item.blocklistID);
        return payload ^ (static_cast<std::size_t>(item.kind) + 0x9E3779B97F4A7C15ULL + (payload << 6) + (payload >> 2));
    }
};

namespace brenvik::viewmodels {

struct RuleListRow {
    enum class Kind { sectionHeader, blocklist, blocklistPrompt, groupHeader, domainRule, appRule, undefinedRule, spacer };

    Kind kind = Kind::spacer;
    RowKey key;
    std::optional<BlockListItem> tag;
    std::string title;
    std::string subtitle;  // group header: the app's path
    std::string help;      // tooltip
    bool hasBrowseAction = false;                        // the "Blocklists" heading
    std::shared_ptr<const BlocklistRowPresentation> blocklist;  // blocklist rows
    bool isEveryApp = false;                             // group header of the every-app group
    cg::IconReference icon;                              // group header
    bool isUntilQuit = false;                            // group header
    std::size_t domainCount = 0;                         // group header
    std::string countHelp;                               // group header: "3 domains blocked for this app"
    std::string countText;                               // group header: the badge, "1,234"
    std::vector<std::string> usedBy;                     // domain rows of the every-app group
    std::string usedByText;                              // "Used by A, B"

    // Rows are many and moved often; what they show is compared by value.
    bool operator==(const RuleListRow& other) const;
};

using AppNamesByDomain = std::map<std::string, std::vector<std::string>>;

std::vector<RuleListRow> ruleGroupRows(const std::vector<cg::BlockRule>& rules, const std::vector<RuleGroup>& groups,
                                       const AppNamesByDomain& appNamesByDomain);
std::vector<RuleListRow> ruleGroupRows(const std::vector<cg::AllowRule>& rules, const std::vector<RuleGroup>& groups,
                                       const AppNamesByDomain& appNamesByDomain);
std::vector<RuleListRow> blocklistSectionRows(const services::BlocklistManager& manager, bool hasRules, double now);

class RuleListModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { KindRole = Qt::UserRole + 1 };

    explicit RuleListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    const std::vector<RuleListRow>& rows() const { return rows_; }
    const RuleListRow& row(int index) const { return rows_[static_cast<std::size_t>(index)]; }
    // The first row tagged with the item; -1 when none.
    int rowOf(const BlockListItem& item) const;

    using TagIndex = std::unordered_map<BlockListItem, int>;
    // Each tag's first row.
    static TagIndex tagIndex(const std::vector<RuleListRow>& rows);
    // What a replacement let go of, for a caller that frees a long list away from the main thread.
    struct Released {
        std::vector<RuleListRow> rows;
        TagIndex rowByTag;
    };

    // Replaces the rows, reporting unchanged rows as unchanged, changed ones as changed, and
    // the rest as one removal and one insertion.
    Released setRows(std::vector<RuleListRow> rows);
    // The same with tagIndex(rows) made beforehand.
    Released setRows(std::vector<RuleListRow> rows, TagIndex rowByTag);

private:
    std::vector<RuleListRow> rows_;
    TagIndex rowByTag_;
};

}  // namespace brenvik::viewmodels

