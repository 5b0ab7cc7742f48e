/*
 * Shows one rule screen at a time under a segmented tab control, with the model as the one place
 * that knows the current tab. A click on a segment only changes the model; the model's signal then
 * runs showTab, which checks the segment, sets the title and builds the screen. A tab changed from
 * elsewhere takes the same path, so the control and the screen stay in step.
 */
#include "views/rules/rules_window.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolBar>
#include <QToolButton>

#include "views/rules/allow_list_view.h"
#include "views/rules/block_list_view.h"

namespace brenvik::views {

// The context is copied, but its raw pointers and the model reference are not owned, so what they
// refer to must outlive the window.
RulesWindow::RulesWindow(const RuleScreensContext& context, viewmodels::RulesWindowModel& model, QWidget* parent)
    : QMainWindow(parent), context_(context), model_(model) {
    setObjectName(QString::fromLatin1(viewmodels::RulesWindowModel::windowID));
    setMinimumSize(420, 520);
    resize(480, 640);

    auto* toolbar = new QToolBar(this);
    toolbar->setObjectName(QStringLiteral("rulesToolbar"));
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    auto* centre = new QWidget;
    auto* layout = new QHBoxLayout(centre);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(0);
    layout->addStretch();
    auto* segmented = new QWidget;
    segmented->setObjectName(QStringLiteral("tabPicker"));
    segmented->setToolTip(QStringLiteral("Switch between the Block List, the Allow List and the App Connection Decisions"));
    segmented->setAccessibleName(QStringLiteral("List"));
    auto* segmentLayout = new QHBoxLayout(segmented);
    segmentLayout->setContentsMargins(0, 0, 0, 0);
    segmentLayout->setSpacing(0);
    segments_ = new QButtonGroup(this);
    segments_->setExclusive(true);
    for (const auto tab : viewmodels::RuleListTabs::allCases) {
        auto* segment = new QToolButton;
        segment->setText(QString::fromUtf8(viewmodels::RuleListTabs::segmentLabel(tab).data(),
                                           static_cast<int>(viewmodels::RuleListTabs::segmentLabel(tab).size())));
        segment->setObjectName(QStringLiteral("segment-") + QString::fromUtf8(viewmodels::RuleListTabs::rawValue(tab).data()));
        segment->setCheckable(true);
        segment->setMinimumWidth(96);
        // Only the outer ends of the control are rounded: the Block List gets 6 and 0 for its left
        // and right corners, the Allow List 0 and 0, the decisions 0 and 6.
        const bool first = tab == viewmodels::RuleListTab::blockList;
        const bool last = tab == viewmodels::RuleListTab::decisions;
        segment->setStyleSheet(QStringLiteral("QToolButton { border: 1px solid palette(mid); background: palette(button); padding: 3px 12px;"
                                              " border-top-left-radius: %1px; border-bottom-left-radius: %1px;"
                                              " border-top-right-radius: %2px; border-bottom-right-radius: %2px; }"
                                              "QToolButton:checked { background: palette(highlight); color: palette(highlighted-text);"
                                              " border-color: palette(highlight); }")
                                   .arg(first ? 6 : 0)
                                   .arg(last ? 6 : 0));
        // The tab's enum value is the button's id. The click handler casts it back and showTab
        // looks the button up by it, so a tab missing from allCases would have no button to check.
        segments_->addButton(segment, static_cast<int>(tab));
        segmentLayout->addWidget(segment);
    }
    layout->addWidget(segmented);
    layout->addStretch();
    toolbar->addWidget(centre);
    addToolBar(Qt::TopToolBarArea, toolbar);

    // idClicked comes from the user's clicks and not from setChecked, so showTab can check a
    // segment without setting the model again.
    connect(segments_, &QButtonGroup::idClicked, this,
            [this](int id) { model_.setSelectedTab(static_cast<viewmodels::RuleListTab>(id)); });
    connect(&model_, &viewmodels::RulesWindowModel::selectedTabChanged, this, &RulesWindow::showTab);
    // The signal reports later changes only; the first screen has to be built here.
    showTab();
}

void RulesWindow::showTab() {
    const auto tab = model_.selectedTab();
    segments_->button(static_cast<int>(tab))->setChecked(true);
    const auto title = viewmodels::RuleListTabs::windowTitle(tab);
    setWindowTitle(QString::fromUtf8(title.data(), static_cast<int>(title.size())));
    QWidget* screen = nullptr;
    switch (tab) {
        case viewmodels::RuleListTab::blockList: screen = new BlockListView(context_); break;
        case viewmodels::RuleListTab::allowList: screen = new AllowListView(context_); break;
        case viewmodels::RuleListTab::decisions:
            // Without a factory in the context, a plain label stands in for the decisions screen.
            screen = context_.makeDecisionsScreen ? context_.makeDecisionsScreen(nullptr) : new QLabel(QStringLiteral("App Connection Decisions"));
            break;
    }
    screen->setMinimumSize(420, 520);
    // The window takes ownership of the new screen, which was made without a parent, and deletes
    // the one it replaces.
    setCentralWidget(screen);  // the previous tab's screen goes with its state
}

}  // namespace brenvik::views
