/*
 * Builds the rows of a rule list and serves them to a Qt view. rowsOf lays out each group as a
 * header, its rules and a spacer, while blocklistSectionRows makes the part with the
 * subscriptions. Each row carries a key that says which row it is, and some carry a tag that names
 * the rule or blocklist behind it. setRows matches old and new rows by key at both ends, so the
 * view hears of one removal, one insertion and the content changes, and what was replaced is
 * handed back to the caller.
 */
#include "viewmodels/rule_list_model.h"

#include <algorithm>
#include <utility>

namespace brenvik::viewmodels {

namespace {

// The groups hold positions in rules, so they must have been made from this same list in this same
// order.
template <typename Rule>
std::vector<RuleListRow> rowsOf(const std::vector<Rule>& rules, const std::vector<RuleGroup>& groups, RuleListKind kind,
                                const AppNamesByDomain& appNamesByDomain) {
    std::vector<RuleListRow> rows;
    // An upper bound: one row per rule, plus a header and a spacer per group. Ten rules in three
    // groups reserve 16.
    rows.reserve(rules.size() + 2 * groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const auto& group = groups[g];
        const bool everyApp = !group.app.has_value();
        std::optional<std::size_t> appRule;
        if (!everyApp) {
            // The first whole-app rule is shown by the header itself. Any further one gets a row
            // of its own below.
            for (auto i : group.rules) {
                if (appRulePath(rules[i])) {
                    appRule = i;
                    break;
                }
            }
        }
        std::size_t domainCount = 0;
        for (auto i : group.rules) domainCount += rules[i].domain ? 1 : 0;

        RuleListRow header;
        header.kind = RuleListRow::Kind::groupHeader;
        // The letter keeps rows apart that share an id: the header and the spacer of a group both
        // use group.id.
        header.key = RowKey{'g', {}, group.id};
        header.isEveryApp = everyApp;
        header.domainCount = domainCount;
        header.subtitle = group.app && group.app->path ? *group.app->path : std::string();
        header.title = everyApp ? "All Apps" : group.app->name;
        header.icon = everyApp ? cg::IconReference{cg::IconReference::Kind::symbol, "globe"} : group.app->icon;
        header.help = everyApp ? "Rules for every app" : (group.app->path ? *group.app->path : group.app->name);
        header.countHelp = domainCountHelp(domainCount, kind, everyApp);
        header.countText = groupedNumber(static_cast<std::int64_t>(domainCount));
        // Only a header that stands for a rule gets a tag, and flags makes only tagged rows
        // selectable.
        if (appRule) {
            header.tag = BlockListItem::rule(rules[*appRule].id);
            header.isUntilQuit = isUntilQuit(rules[*appRule]);
        }
        rows.push_back(std::move(header));

        for (auto i : group.rules) {
            // Its tag is already on the header; a second row would show the same rule twice.
            if (appRule && i == *appRule) continue;
            const Rule& rule = rules[i];
            RuleListRow child;
            child.key = RowKey{'r', rule.id, {}};
            child.tag = BlockListItem::rule(rule.id);
            if (rule.domain) {
                child.kind = RuleListRow::Kind::domainRule;
                child.title = *rule.domain;
                if (everyApp) {
                    // The names are filed under normalised domains, so the rule's own spelling has
                    // to be normalised before the search.
                    auto it = appNamesByDomain.find(cg::RuleDomainNormalizer::normalized(*rule.domain));
                    if (it != appNamesByDomain.end() && !it->second.empty()) {
                        child.usedBy = it->second;
                        // The names curl and ssh become "Used by curl, ssh".
                        for (const auto& name : it->second) child.usedByText += (child.usedByText.empty() ? "" : ", ") + name;
                        child.usedByText = "Used by " + child.usedByText;
                        child.help = "Apps that connected to " + std::string(*rule.domain) + " recently";
                    }
                }
            } else if (auto path = appRulePath(rule)) {
                child.kind = RuleListRow::Kind::appRule;
                child.title = *path;
            } else {
                child.kind = RuleListRow::Kind::undefinedRule;
                child.title = "Undefined Rule";
            }
            rows.push_back(std::move(child));
        }
        // Spacers stand between groups only, so none follows the last.
        if (g + 1 < groups.size()) {
            RuleListRow spacer;
            spacer.kind = RuleListRow::Kind::spacer;
            spacer.key = RowKey{'s', {}, group.id};
            rows.push_back(std::move(spacer));
        }
    }
    return rows;
}

// What the parts drawn beside a row's title say, for a screen reader: they are not widgets of
// their own. A list's switch is turned by the row's Space key.
QVariant accessibleDescription(const RuleListRow& r) {
    if (r.kind == RuleListRow::Kind::blocklist && r.blocklist) {
        return QString::fromStdString(r.blocklist->switchLabel + (r.blocklist->isEnabled ? ", on. " : ", off. ") +
                                      r.blocklist->statusText);
    }
    if (r.kind != RuleListRow::Kind::groupHeader) return {};
    // An until-quit block with three domain rules reads "Until it quits. 3 domains blocked for
    // this app".
    std::string text = r.isUntilQuit ? "Until it quits" : "";
    if (r.domainCount >= 1) text += (text.empty() ? "" : ". ") + r.countHelp;
    return text.empty() ? QVariant() : QVariant(QString::fromStdString(text));
}

}  // namespace

bool RuleListRow::operator==(const RuleListRow& o) const {
    // Compares the contents when the pointers differ, because blocklistSectionRows makes a new
    // presentation each time. Comparing pointers alone would report every blocklist row as
    // changed.
    const bool sameBlocklist = blocklist == o.blocklist || (blocklist && o.blocklist && *blocklist == *o.blocklist);
    // setRows relies on this to find changed rows. A field left out here could change without the
    // view being told to repaint.
    return kind == o.kind && key == o.key && tag == o.tag && title == o.title && subtitle == o.subtitle && help == o.help &&
           hasBrowseAction == o.hasBrowseAction && sameBlocklist && isEveryApp == o.isEveryApp && icon == o.icon &&
           isUntilQuit == o.isUntilQuit && domainCount == o.domainCount && countHelp == o.countHelp && countText == o.countText &&
           usedBy == o.usedBy && usedByText == o.usedByText;
}

std::vector<RuleListRow> ruleGroupRows(const std::vector<cg::BlockRule>& rules, const std::vector<RuleGroup>& groups,
                                       const AppNamesByDomain& appNamesByDomain) {
    return rowsOf(rules, groups, RuleListKind::block, appNamesByDomain);
}

std::vector<RuleListRow> ruleGroupRows(const std::vector<cg::AllowRule>& rules, const std::vector<RuleGroup>& groups,
                                       const AppNamesByDomain& appNamesByDomain) {
    return rowsOf(rules, groups, RuleListKind::allow, appNamesByDomain);
}

std::vector<RuleListRow> blocklistSectionRows(const services::BlocklistManager& manager, bool hasRules, double now) {
    std::vector<RuleListRow> rows;
    RuleListRow heading;
    heading.kind = RuleListRow::Kind::sectionHeader;
    heading.key = RowKey{'h', {}, "Blocklists"};
    heading.title = "Blocklists";
    heading.hasBrowseAction = true;
    rows.push_back(heading);
    // The prompt takes the place of the subscriptions and has no tag, so it cannot be selected.
    if (manager.subscriptions().empty()) {
        RuleListRow prompt;
        prompt.kind = RuleListRow::Kind::blocklistPrompt;
        prompt.key = RowKey{'p', {}, {}};
        prompt.title = "Block ads, trackers and malware in every app with ready-made lists.";
        rows.push_back(prompt);
    }
    for (const auto& subscription : manager.subscriptions()) {
        RuleListRow row;
        row.kind = RuleListRow::Kind::blocklist;
        row.key = RowKey{'b', {}, subscription.id};
        row.tag = BlockListItem::blocklist(subscription.id);
        row.blocklist = std::make_shared<const BlocklistRowPresentation>(
            presentBlocklist(subscription, manager.activity(subscription.id), manager.catalogEntry(subscription), now));
        row.title = subscription.name;
        row.help = row.blocklist->statusHelp;
        rows.push_back(std::move(row));
    }
    // The second heading only introduces rule rows, which the caller has to add after these.
    if (hasRules) {
        RuleListRow rules;
        rules.kind = RuleListRow::Kind::sectionHeader;
        rules.key = RowKey{'h', {}, "Rules"};
        rules.title = "Rules";
        rows.push_back(rules);
    }
    return rows;
}

RuleListModel::RuleListModel(QObject* parent) : QAbstractListModel(parent) {}

// A flat list: a valid parent is a row, and rows have no children.
int RuleListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : static_cast<int>(rows_.size()); }

QVariant RuleListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const auto& r = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole: return QString::fromStdString(r.title);
        case Qt::AccessibleDescriptionRole: return accessibleDescription(r);
        case Qt::ToolTipRole: return r.help.empty() ? QVariant() : QVariant(QString::fromStdString(r.help).toHtmlEscaped());
        case KindRole: return static_cast<int>(r.kind);
        default: return {};
    }
}

Qt::ItemFlags RuleListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    const auto& r = rows_[static_cast<std::size_t>(index.row())];
    if (r.kind == RuleListRow::Kind::spacer) return Qt::NoItemFlags;
    // Headings and other rows without a tag are enabled but cannot be selected.
    return r.tag ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::ItemIsEnabled;
}

int RuleListModel::rowOf(const BlockListItem& item) const {
    // Gives -1 for an item that has no row.
    auto it = rowByTag_.find(item);
    return it == rowByTag_.end() ? -1 : it->second;
}

RuleListModel::TagIndex RuleListModel::tagIndex(const std::vector<RuleListRow>& rows) {
    TagIndex index;
    index.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // If a tag occurs twice, the first row keeps it.
        if (rows[i].tag) index.try_emplace(*rows[i].tag, static_cast<int>(i));
    }
    return index;
}

RuleListModel::Released RuleListModel::setRows(std::vector<RuleListRow> rows) {
    // Built in a statement of its own: inside the call, the rows could already be moved from
    // before tagIndex reads them.
    auto index = tagIndex(rows);
    return setRows(std::move(rows), std::move(index));
}

// rowByTag must be the tagIndex of these very rows, as it is stored unchecked. Old keys A B C D
// and new keys A X D give prefix 1 and suffix 1: rows 1 to 2 are removed, then one row is inserted
// at 1.
RuleListModel::Released RuleListModel::setRows(std::vector<RuleListRow> rows, TagIndex rowByTag) {
    const std::size_t oldCount = rows_.size();
    const std::size_t newCount = rows.size();
    std::size_t prefix = 0;
    while (prefix < oldCount && prefix < newCount && rows_[prefix].key == rows[prefix].key) ++prefix;
    std::size_t suffix = 0;
    // Rows already counted in the prefix are left out. With old keys A B and new keys A B A B the
    // prefix is 2 and no suffix is allowed; counting B and A again would make oldMiddle wrap below
    // zero.
    while (suffix < oldCount - prefix && suffix < newCount - prefix &&
           rows_[oldCount - 1 - suffix].key == rows[newCount - 1 - suffix].key) {
        ++suffix;
    }

    // Rows kept by identity whose content changed.
    std::vector<std::pair<int, int>> changed;  // ranges in the new rows
    // Joins neighbouring rows into one range, so changes at 3, 4 and 7 are noted as 3 to 4 and 7
    // to 7.
    auto noteChanges = [&](std::size_t newFirst, std::size_t oldFirst, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            if (!(rows_[oldFirst + i] == rows[newFirst + i])) {
                const int at = static_cast<int>(newFirst + i);
                if (!changed.empty() && changed.back().second == at - 1) {
                    changed.back().second = at;
                } else {
                    changed.emplace_back(at, at);
                }
            }
        }
    };
    // Both comparisons need the old and the new content, so they come before rows_ is touched or
    // rows is moved from.
    noteChanges(0, 0, prefix);
    noteChanges(newCount - suffix, oldCount - suffix, suffix);

    Released released;
    const std::size_t oldMiddle = oldCount - prefix - suffix;
    const std::size_t newMiddle = newCount - prefix - suffix;
    if (oldMiddle > 0) {
        // Qt takes the last row inclusively, hence the - 1, and must be told before the rows go.
        beginRemoveRows({}, static_cast<int>(prefix), static_cast<int>(prefix + oldMiddle - 1));
        if (prefix + suffix < oldMiddle) {
            // The few rows around the removed ones are copied; the old rows go whole, unmoved.
            std::vector<RuleListRow> kept;
            kept.reserve(prefix + suffix);
            kept.insert(kept.end(), rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(prefix));
            kept.insert(kept.end(), rows_.end() - static_cast<std::ptrdiff_t>(suffix), rows_.end());
            // The old list lives on in the returned value, so its many rows are destroyed when the
            // caller lets go of it and not between the two removal calls.
            released.rows = std::exchange(rows_, std::move(kept));
        } else {
            rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(prefix),
                        rows_.begin() + static_cast<std::ptrdiff_t>(prefix + oldMiddle));
        }
        endRemoveRows();
    }
    // rows_ now holds the prefix and the suffix only.
    if (newMiddle > 0) beginInsertRows({}, static_cast<int>(prefix), static_cast<int>(prefix + newMiddle - 1));
    // Swaps in the whole new list even when nothing is inserted, since kept rows may have new
    // content. The size grows by exactly newMiddle, as announced to the view.
    auto previous = std::exchange(rows_, std::move(rows));
    // If the old list was already taken whole above, previous holds just the copied rows and is
    // dropped.
    if (released.rows.empty()) released.rows = std::move(previous);
    // Replaced before endInsertRows, so that a view reacting to the insertion gets new row numbers
    // from rowOf.
    released.rowByTag = std::exchange(rowByTag_, std::move(rowByTag));
    if (newMiddle > 0) endInsertRows();
    // Sent last, because the ranges count rows in the new list.
    for (const auto& [first, last] : changed) emit dataChanged(index(first), index(last));
    return released;
}

}  // namespace brenvik::viewmodels
