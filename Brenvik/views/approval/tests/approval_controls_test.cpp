// The approval window's controls as a person presses them: the row menus opened with the right
// button, the rule menu at the end of a destination row, the detail pane's destination buttons
// and "See signature". Each row names what must have reached the centre.

#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <functional>

#include "approval_window_fixture.h"
#include "recording_file_manager.h"
#include "views/approval/approval_detail_pane.h"
#include "views/approval/interactive_connection_alert_view.h"
#include "views/approval/trust_views.h"

namespace brenvik::views {
namespace {

using namespace testing_approval;
using ApprovalControlsTest = ApprovalWindowFixture;

// Triggers the entry of that title of the menu just opened; false when there is no such entry.
bool chooseFromOpenMenu(const QString& title) {
    // The menu must still be open at this point, so this works only with a menu that is opened
    // without waiting for its end, as QMenu::exec would.
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu) return false;
    QAction* chosen = nullptr;
    for (auto* action : menu->actions()) {
        // The whole title has to match; if two entries carried it, the last one would be taken.
        if (action->text() == title) chosen = action;
    }
    if (chosen) chosen->trigger();
    // Closed even when the entry was not found, so that no open popup takes the input of the next
    // step.
    menu->close();
    return chosen != nullptr;
}

// Opens the row's menu as the right button does and triggers its entry of that title; false when
// the menu has no such entry.
bool chooseFromRowMenu(InteractiveConnectionAlertWindowView& view, const std::string& itemID, const QString& title) {
    auto* table = view.alertView().table();
    const auto index = view.alertView().indexOf(itemID);
    if (!index.isValid()) return false;
    const QPoint at = table->visualRect(index).center();
    // The table's row rectangles are in viewport coordinates, so the event goes to the viewport,
    // with the global position worked out from the same point.
    QContextMenuEvent click(QContextMenuEvent::Mouse, at, table->viewport()->mapToGlobal(at));
    // sendEvent returns after the event was handled, so the menu can be looked for right away
    // without a turn of the event loop.
    QApplication::sendEvent(table->viewport(), &click);
    return chooseFromOpenMenu(title);
}

// Opens the rule menu at the end of a destination row with a click and triggers its entry of
// that title; false when the menu has no such entry.
bool chooseFromRuleMenu(InteractiveConnectionAlertWindowView& view, const std::string& itemID, const QString& title) {
    const auto index = view.alertView().indexOf(itemID);
    if (!index.isValid()) return false;
    // The click has to land in the rule menu's area, since the rest of the row does not open the
    // menu. For a row that is not a destination the area is empty and there is nothing to hit.
    QTest::mouseClick(view.alertView().table()->viewport(), Qt::LeftButton, {}, view.alertView().ruleMenuArea(index).center());
    return chooseFromOpenMenu(title);
}

// Runs every row of the table against a new centre and view with two waiting apps. The second app
// and curl's second destination are there as controls: a choice for one must leave the other
// undecided, unless the entry speaks of all apps.
TEST_F(ApprovalControlsTest, EachMenuEntryAndButtonReachesTheCentre) {
    const auto curl = waitingAlert(program("curl"), {destination("api.example.com"), destination("cdn.example.net")});
    const auto wget = waitingAlert(program("wget"), {destination("mirror.example.org")});
    const std::string curlRow = "alert:" + curl.id;
    const std::string apiRow = curlRow + ":destination:" + curl.destinations[0].id;
    // An empty answer means the app is not among the decided ones. The centre is read through the
    // fixture at each call, because make() puts a new one in place for each row.
    auto decidedAs = [this](const std::string& alertID) -> std::optional<Action> {
        for (const auto& d : center->decidedAlerts()) {
            if (d.alert.id == alertID) return d.action;
        }
        return std::nullopt;
    };
    // This scope spans the whole table and its record is not emptied between rows. The exact
    // comparison in the file manager row holds because no other row shows a file.
    testing::SharedFileManagerScope fileManager;
    // Empty when the destination has no rule of its own, which is how the rows below recognise a
    // rule that was taken back.
    auto ruleOf = [this](const cg::InteractiveConnectionAlert& alert, std::size_t destination) {
        return center->destinationRuleAction(alert.destinations[destination], alert.process);
    };
    // A failed ASSERT inside press or check leaves only that function, so the loop still goes on
    // to the check and to the next row; the name tells which row failed.
    struct Case {
        const char* name;
        std::function<void(InteractiveConnectionAlertWindowView&)> press;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"Allow this app",
         [&](InteractiveConnectionAlertWindowView& v) { ASSERT_TRUE(chooseFromRowMenu(v, curlRow, "Allow this app")); },
         [&] {
             EXPECT_EQ(decidedAs(curl.id), Action::allow);
             EXPECT_FALSE(decidedAs(wget.id));
         }},
        {"Block this app",
         [&](InteractiveConnectionAlertWindowView& v) { ASSERT_TRUE(chooseFromRowMenu(v, curlRow, "Block this app")); },
         [&] {
             EXPECT_EQ(decidedAs(curl.id), Action::block);
             EXPECT_FALSE(decidedAs(wget.id));
         }},
        {"Block this app until it quits",
         [&](InteractiveConnectionAlertWindowView& v) { ASSERT_TRUE(chooseFromRowMenu(v, curlRow, "Block this app until it quits")); },
         [&] {
             EXPECT_EQ(decidedAs(curl.id), Action::block);
             // The decision alone looks like a plain block; the until-quit mark on the rule tells
             // them apart. The last rule is the one just made, and this assertion keeps back()
             // from being called on an empty list.
             ASSERT_FALSE(services.blockRules->blockRules().empty());
             EXPECT_TRUE(services.blockRules->blockRules().back().untilQuitSince());
         }},
        {"Allow all waiting apps",
         [&](InteractiveConnectionAlertWindowView& v) { ASSERT_TRUE(chooseFromRowMenu(v, curlRow, "Allow all waiting apps")); },
         [&] {
             // The menu was opened on curl's row, yet wget must be decided as well.
             EXPECT_EQ(decidedAs(curl.id), Action::allow);
             EXPECT_EQ(decidedAs(wget.id), Action::allow);
         }},
        {"Block all waiting apps",
         [&](InteractiveConnectionAlertWindowView& v) { ASSERT_TRUE(chooseFromRowMenu(v, curlRow, "Block all waiting apps")); },
         [&] {
             EXPECT_EQ(decidedAs(curl.id), Action::block);
             EXPECT_EQ(decidedAs(wget.id), Action::block);
         }},
        {"a destination row's Block for the app",
         [&](InteractiveConnectionAlertWindowView& v) { ASSERT_TRUE(chooseFromRowMenu(v, apiRow, "Block api.example.com for curl")); },
         [&] {
             // The rule belongs to the first destination alone: the second one keeps none.
             EXPECT_EQ(ruleOf(curl, 0), Action::block);
             EXPECT_FALSE(ruleOf(curl, 1));
             EXPECT_FALSE(decidedAs(curl.id).has_value()) << "the app itself is not decided";
         }},
        {"the rule menu's Allow for the app",
         [&](InteractiveConnectionAlertWindowView& v) { ASSERT_TRUE(chooseFromRuleMenu(v, apiRow, "Allow for curl")); },
         [&] { EXPECT_EQ(ruleOf(curl, 0), Action::allow); }},
        // The only ways in the window to take a destination's rule back.
        {"the rule menu's Use the App's Decision",
         [&](InteractiveConnectionAlertWindowView& v) {
             // A rule is set first and asserted, because the final check for no rule would
             // otherwise pass without anything having been taken back. The row is looked up again
             // for the second menu, as the table may have been rebuilt in between.
             ASSERT_TRUE(chooseFromRuleMenu(v, apiRow, "Block for curl"));
             settle();
             ASSERT_EQ(ruleOf(curl, 0), Action::block);
             ASSERT_TRUE(chooseFromRuleMenu(v, apiRow, "Use the App's Decision"));
         },
         [&] { EXPECT_FALSE(ruleOf(curl, 0)); }},
        {"the detail pane's Use App's Decision",
         [&](InteractiveConnectionAlertWindowView& v) {
             // The pane's buttons act on the selected destination, so it is selected first, and
             // settle lets the pane follow before the click.
             v.commandTarget().setSelectedDestinationID(curl.destinations[0].id);
             settle();
             QTest::mouseClick(v.findChild<QPushButton*>("allowDestinationButton"), Qt::LeftButton);
             settle();
             ASSERT_EQ(ruleOf(curl, 0), Action::allow);
             auto* none = v.findChild<QPushButton*>("useAppsDecisionButton");
             // findChild also finds hidden widgets, so visibility is asserted separately before
             // the button is pressed.
             ASSERT_TRUE(none && none->isVisibleTo(&v));
             QTest::mouseClick(none, Qt::LeftButton);
         },
         [&] { EXPECT_FALSE(ruleOf(curl, 0)); }},
        {"Show in File Manager…",
         [&](InteractiveConnectionAlertWindowView& v) { ASSERT_TRUE(chooseFromRowMenu(v, curlRow, "Show in File Manager…")); },
         [&] { EXPECT_EQ(fileManager.files->selected, std::vector<std::vector<std::string>>{{"/usr/bin/curl"}}); }},
        {"the detail pane's Block for the selected destination",
         [&](InteractiveConnectionAlertWindowView& v) {
             // The second destination is chosen here, so a pane that always acted on the first
             // would fail the check.
             v.commandTarget().setSelectedDestinationID(curl.destinations[1].id);
             settle();
             auto* block = v.findChild<QPushButton*>("blockDestinationButton");
             ASSERT_TRUE(block && block->isVisibleTo(&v));
             QTest::mouseClick(block, Qt::LeftButton);
         },
         [&] {
             EXPECT_EQ(ruleOf(curl, 1), Action::block);
             EXPECT_FALSE(ruleOf(curl, 0));
         }},
        {"the detail pane's Allow for the selected destination",
         [&](InteractiveConnectionAlertWindowView& v) {
             v.commandTarget().setSelectedDestinationID(curl.destinations[0].id);
             settle();
             auto* allow = v.findChild<QPushButton*>("allowDestinationButton");
             ASSERT_TRUE(allow && allow->isVisibleTo(&v));
             QTest::mouseClick(allow, Qt::LeftButton);
         },
         [&] { EXPECT_EQ(ruleOf(curl, 0), Action::allow); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The view lives for one round only, so it is gone before the next make() replaces the
        // centre it refers to.
        auto view = make();
        center->setInterfaceHost(&host);
        show({curl, wget});
        view->show();
        settle();
        // Nothing was selected by hand, so curl must have been selected by itself. The rows that
        // set only a destination id rely on this.
        ASSERT_EQ(view->commandTarget().selectedAlertID(), curl.id);
        c.press(*view);
        settle();
        c.check();
        // The next row starts from no rules.
        services.blockRules->replaceRules({}, true);
        // The rule stores belong to the fixture and outlast the centre that make() replaces, so
        // rules would otherwise carry over from row to row.
        services.allowRules->replaceRules({});
    }
}

// A decided app's menu turns its decision around.
TEST_F(ApprovalControlsTest, ADecidedAppsMenuChangesItsDecision) {
    const auto curl = waitingAlert(program("curl"), {destination("api.example.com")});
    auto view = make();
    center->setInterfaceHost(&host);
    show({curl});
    view->show();
    settle();
    // The first decision is made directly on the centre, as only the change is under test.
    // Afterwards the row is found under "decided:" instead of "alert:".
    center->resolveAlert(curl.id, Action::allow);
    settle();
    ASSERT_TRUE(chooseFromRowMenu(*view, "decided:" + curl.id, "Block This App Instead"));
    settle();
    // A single entry shows that the decision was changed in place and not recorded a second time.
    ASSERT_EQ(center->decidedAlerts().size(), 1u);
    EXPECT_EQ(center->decidedAlerts().front().action, Action::block);
}

// "See signature" shows the package check the pane already made, without looking again.
TEST_F(ApprovalControlsTest, SeeSignatureShowsTheCheckAlreadyMade) {
    const auto curl = waitingAlert(program("curl"), {destination("api.example.com")});
    auto view = make();
    show({curl});
    view->show();
    settle();
    // The first settle ran the check for the selected app; this count is the base for the
    // comparison after the click.
    ASSERT_EQ(signatureLookups, 1);
    auto* pane = view->alertView().detailPane();
    auto* see = pane->findChild<QPushButton*>("seeSignatureButton");
    ASSERT_TRUE(see && see->isVisibleTo(view.get()));
    QTest::mouseClick(see, Qt::LeftButton);
    // This also runs the lookup queue, so a second check queued by the click would show up in the
    // count below.
    settle();
    ASSERT_TRUE(pane->signaturePopover());
    EXPECT_TRUE(pane->signaturePopover()->isVisible());
    EXPECT_EQ(signatureLookups, 1) << "no second lookup";
    QStringList texts;
    for (auto* label : pane->signaturePopover()->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.contains("Valid Signature")) << texts.join(" | ").toStdString();
    // The popover is closed by hand so that it does not stay open over later tests.
    pane->signaturePopover()->window()->close();
}

}  // namespace
}  // namespace brenvik::views
