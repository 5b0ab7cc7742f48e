// The approval road through the real window: the filter host (an endpoint of an in-memory bus)
// publishes waiting apps, the approval window opens by itself after the delay without taking
// the focus, the user answers with the mouse or only the keyboard, and the decision travels
// back until acknowledged. Virtual time throughout.

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

#include <functional>
#include <set>

#include "app/approval_window_host.h"
#include "app/window_router.h"
#include "app_services_fixture.h"
#include "approval_records.h"
#include "foundation/notification_names.h"
#include "qt_test_support.h"
#include "render_for_review.h"
#include "services/advance_service.h"
#include "services/window_ids.h"
#include "views/approval/approval_controls.h"
#include "views/approval/approval_window.h"
#include "views/approval/interactive_connection_alert_view.h"

namespace brenvik::app {
namespace {

namespace names = cg::notifications;
using namespace std::chrono_literals;
using Action = cg::InteractiveConnectionDecisionAction;
using testing::waitingAlert;

class ApprovalEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        views::InteractiveConnectionAlertWindowView::Options options;
        options.signatureProvider = [](const std::string& path) { return cg::CodeSignatureInfo{path, true, 0, "Valid", {}, {}, {}}; };
        options.lookupQueue = std::make_shared<cg::platform::ManualQueue>("lookups");
        options.canBlockUntilQuit = [](const auto&) { return false; };
        router.registerWindow(services::window_id::interactiveConnectionAlerts,
                              [this, options] { return new views::ApprovalWindow(center, options); });
        services::AdvanceService::shared().setWindowOpener([this](const QString& id) { router.openWindow(id); });
        host = std::make_unique<ApprovalWindowHost>(center, router, options, [this] {
            return userIsElsewhere ? false : QGuiApplication::applicationState() == Qt::ApplicationActive;
        });
        decisions = services.host->observe(names::InteractiveConnectionDecisionNotification,
                                           [this](std::string_view, const nlohmann::json& info, const auto&) {
                                               posted.push_back(nlohmann::json::parse(info["decisionJSON"].get<std::string>()));
                                           });
        time.runAll();
    }
    void TearDown() override {
        services::AdvanceService::shared().setWindowOpener(nullptr);
        if (auto* w = window()) delete w;
        host.reset();
    }

    void publish(const std::vector<cg::InteractiveConnectionAlert>& alerts) {
        services.host->post(names::InteractiveConnectionAlertsDidChangeNotification, {{"alertsJSON", testing::alertsJSON(alerts)}});
        time.runAll();
    }
    // The filter host acknowledges the last delivery and answers the snapshot request.
    void acknowledgeAndPublish(const std::vector<cg::InteractiveConnectionAlert>& stillWaiting) {
        ASSERT_FALSE(posted.empty());
        const auto& last = posted.back();
        const auto id = last.contains("decision") ? last["decision"]["id"] : last["id"];
        services.host->post(names::InteractiveConnectionDecisionAcknowledgementNotification,
                            {{"acknowledgementJSON", cg::approvalJSONText({{"decisionID", id}, {"result", "applied"}})}});
        time.runAll();
        publish(stillWaiting);
    }
    views::ApprovalWindow* window() {
        return qobject_cast<views::ApprovalWindow*>(router.window(services::window_id::interactiveConnectionAlerts));
    }
    // The filter host publishes the waiting apps and the user asks for them (the tray menu).
    views::ApprovalWindow* showWaiting(const std::vector<cg::InteractiveConnectionAlert>& alerts) {
        publish(alerts);
        center.showAlerts();
        pump();
        time.advance(50ms);
        pump();
        return window();
    }
    // The user brings the window forward and works in its list.
    void focusList(views::ApprovalWindow& window) {
        window.activateWindow();
        QApplication::setActiveWindow(&window);
        window.view().alertView().table()->setFocus();
        pump();
    }
    void pump() {
        for (int i = 0; i < 3; ++i) {
            QApplication::processEvents();
            time.runAll();
        }
    }
    // The user works in this window, the app's main window, so waiting apps come as its sheet.
    void workInMainWindow(QWidget& main) {
        main.setObjectName(services::window_id::mainWindow);
        main.setWindowTitle("Brenvik");
        main.show();
        main.activateWindow();
        pump();
    }

    testing::VirtualMainQueue time;
    testing::AppServices services;
    services::InteractiveConnectionAlertCenter center{{services.store.get(), services.allowRules.get(), services.blockRules.get(),
                                                       services.center, services.distributed, services.wallClock}};
    WindowRouter router;
    std::unique_ptr<ApprovalWindowHost> host;
    cg::platform::BusSubscription decisions;
    std::vector<nlohmann::json> posted;
    // The user works in another app: none of ours has the focus.
    bool userIsElsewhere = false;
};

TEST_F(ApprovalEndToEndTest, AClickOnAllowRecordsTheDecisionAndTheAcknowledgedAlertIsGone) {
    userIsElsewhere = true;
    const auto curl = waitingAlert("curl", 2, {"api.example.com"});
    publish({curl});
    time.advance(1249ms);
    EXPECT_FALSE(window()) << "not before the delay";
    time.advance(1ms);
    pump();
    time.advance(50ms);
    pump();
    QPointer<views::ApprovalWindow> shown = window();
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->isVisible());
    EXPECT_EQ(shown->windowTitle(), "Connection Approval (1)");
    EXPECT_TRUE(shown->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // It opened by itself, so it was shown without asking for the focus (the offscreen platform
    // activates every shown window, so the attribute is what can be checked here).
    EXPECT_TRUE(shown->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_EQ(shown->view().alertView().headerTitle(), "Connections Awaiting Approval (1)");

    auto* allow = shown->findChild<views::DecisionComboButton*>("allowCombo");
    ASSERT_TRUE(allow);
    QTest::mouseClick(allow->primaryButton(), Qt::LeftButton);
    pump();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]["decision"]["alertID"], curl.id);
    EXPECT_EQ(posted[0]["decision"]["action"], "allow");
    ASSERT_EQ(services.store->decisions().size(), 1u);
    EXPECT_EQ(services.store->decisions().front().action, Action::allow);
    EXPECT_EQ(services.allowRules->allowRules().front().executablePath(), curl.process.executablePath);
    EXPECT_TRUE(center.alerts().empty());

    acknowledgeAndPublish({});
    pump();
    EXPECT_EQ(center.pendingDeliveryCount(), 0u);
    EXPECT_TRUE(center.alerts().empty()) << "the fresh snapshot no longer holds it";
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->view().alertView().headerTitle(), "Connections Awaiting Approval (0)");
    EXPECT_TRUE(shown->view().alertView().doneButton()->isVisible()) << "what was answered stays listed until Done";
    QTest::mouseClick(shown->view().alertView().doneButton(), Qt::LeftButton);
    pump();
    EXPECT_FALSE(shown && shown->isVisible()) << "Done closes the window once nothing waits";
}

TEST_F(ApprovalEndToEndTest, TheSameWithTheKeyboardOnly) {
    const auto a = waitingAlert("a", 1, {"a.example"}), b = waitingAlert("b", 1, {"b.example"});
    userIsElsewhere = true;
    QPointer<views::ApprovalWindow> shown = showWaiting({a, b});
    ASSERT_TRUE(shown);
    focusList(*shown);
    EXPECT_FALSE(shown->testAttribute(Qt::WA_ShowWithoutActivating)) << "asked for by the user: it may take the focus";
    ASSERT_TRUE(shown->isActiveWindow());

    QTest::keyClick(shown->view().alertView().table(), Qt::Key_Return, Qt::ControlModifier);
    pump();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]["decision"]["alertID"], a.id);
    EXPECT_EQ(posted[0]["decision"]["action"], "allow");
    EXPECT_EQ(shown->view().commandTarget().selectedAlertID(), b.id) << "the selection moves on to the app still waiting";

    QTest::keyClick(shown->view().alertView().table(), Qt::Key_Backspace, Qt::ControlModifier);
    pump();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[1]["decision"]["alertID"], b.id);
    EXPECT_EQ(posted[1]["decision"]["action"], "block");

    acknowledgeAndPublish({});
    posted.erase(posted.begin() + 1);
    acknowledgeAndPublish({});
    pump();
    EXPECT_EQ(center.pendingDeliveryCount(), 0u);
    EXPECT_EQ(services.store->decisions().size(), 2u);
    EXPECT_EQ(services.blockRules->blockRules().front().executablePath(), b.process.executablePath);
    QTest::keyClick(shown->view().alertView().table(), Qt::Key_Return);
    pump();
    EXPECT_FALSE(shown && shown->isVisible()) << "Return is Done once nothing waits";
}

TEST_F(ApprovalEndToEndTest, WhileTheUserIsInTheMainWindowTheAlertsOpenAsItsSheet) {
    QWidget main;
    workInMainWindow(main);
    ASSERT_EQ(QGuiApplication::applicationState(), Qt::ApplicationActive);

    publish({waitingAlert("curl"), waitingAlert("wget")});
    time.advance(1250ms);
    pump();
    EXPECT_FALSE(window()) << "no standalone window";
    auto* sheet = main.findChild<QDialog*>(services::InteractiveConnectionAlertCenter::kSheetWindowIdentifier);
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->windowTitle(), "Connection Approval (2)");
    EXPECT_TRUE(center.isSheetPresented());
    auto* view = sheet->findChild<views::InteractiveConnectionAlertWindowView*>();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->alertView().headerTitle(), "Connections Awaiting Approval (2)");

    center.resolveAllAlerts(Action::block, std::string("cli"));
    pump();
    EXPECT_FALSE(center.isSheetPresented()) << "answered elsewhere with nothing listed: the sheet ends";
    EXPECT_TRUE(center.isPresentationCoolingDown());
}

// Escape or the title bar's close used to leave the hidden sheet counted as presented, so apps
// that began waiting afterwards got no window.
TEST_F(ApprovalEndToEndTest, ASheetTheUserDismissedNoLongerCountsAndTheNextWaitingAppShowsANewOne) {
    QWidget main;
    workInMainWindow(main);
    const auto curl = waitingAlert("curl");
    publish({curl});
    time.advance(1250ms);
    pump();
    QPointer<QDialog> first = main.findChild<QDialog*>(services::InteractiveConnectionAlertCenter::kSheetWindowIdentifier);
    ASSERT_TRUE(first);
    ASSERT_TRUE(center.isSheetPresented());

    QTest::keyClick(first, Qt::Key_Escape);
    pump();
    EXPECT_TRUE(!first || !first->isVisible());
    EXPECT_FALSE(center.isSheetPresented());

    publish({curl, waitingAlert("wget")});
    time.advance(1250ms);
    pump();
    QDialog* shown = nullptr;
    for (auto* sheet : main.findChildren<QDialog*>(services::InteractiveConnectionAlertCenter::kSheetWindowIdentifier)) {
        if (sheet->isVisible()) shown = sheet;
    }
    ASSERT_TRUE(shown) << "the new waiting app is shown";
    EXPECT_EQ(shown->windowTitle(), "Connection Approval (2)");
    EXPECT_TRUE(center.isSheetPresented());
}

// Clamped to a 720 px screen, the window was raised back to its least height of 700 px plus its
// menu bar, and its bottom ran off the screen.
TEST_F(ApprovalEndToEndTest, OnAShortScreenTheWindowFitsAndItsContentScrolls) {
    const QRect screen(0, 0, 1280, 720);
    router.setAvailableArea([screen] { return screen; });
    QPointer<views::ApprovalWindow> shown = showWaiting({waitingAlert("curl")});
    ASSERT_TRUE(shown);
    EXPECT_TRUE(screen.contains(shown->geometry())) << shown->width() << "x" << shown->height();
    EXPECT_LE(shown->height(), screen.height() - 40) << "room for the title bar";
    auto& list = shown->view().alertView();
    EXPECT_GE(list.height(), 700) << "the list keeps its height and scrolls inside the window";
    auto* block = shown->findChild<views::DecisionComboButton*>("blockCombo");
    ASSERT_TRUE(block);
    EXPECT_TRUE(block->isVisibleTo(shown));
}

// The sheet is bounded by its parent's screen less the title bar, and its content scrolls
// inside it: unbounded, it came out 720 px high on a 500 px screen and ran off it.
TEST_F(ApprovalEndToEndTest, OnAShortScreenTheSheetFitsAndItsContentScrolls) {
    const QRect screen(0, 0, 1280, 500);  // lower than the test platform's own screen
    host->setAvailableArea([screen] { return screen; });
    QWidget main;
    workInMainWindow(main);
    publish({waitingAlert("curl")});
    time.advance(1250ms);
    pump();
    auto* sheet = main.findChild<QDialog*>(services::InteractiveConnectionAlertCenter::kSheetWindowIdentifier);
    ASSERT_TRUE(sheet && sheet->isVisible());
    EXPECT_EQ(sheet->size(), QSize(480, screen.height() - 40)) << sheet->width() << "x" << sheet->height();
    auto* view = sheet->findChild<views::InteractiveConnectionAlertWindowView*>();
    ASSERT_TRUE(view);
    EXPECT_GE(view->alertView().height(), 700) << "the list keeps its height and scrolls inside the sheet";
    auto* block = sheet->findChild<views::DecisionComboButton*>("blockCombo");
    ASSERT_TRUE(block);
    EXPECT_TRUE(block->isVisibleTo(sheet));
    // Sheets begun the same way in each appearance and font size.
    const QSize bounded = sheet->size();
    testing::renderInBothAppearances(
        "approval-sheet-short-screen", [&] { return qobject_cast<QWidget*>(host->beginSheet(&main, sheet->windowTitle())); },
        [&](QWidget& shown) {
            pump();  // the list's rows and the detail pane settle their least height
            EXPECT_EQ(shown.height(), bounded.height()) << "a large font may widen it, never raise it";
        });
}

// After a decision the title kept the count of the last waiting list while the header showed
// the new one; and an app that began waiting while the decided app stayed selected got no
// selection, so the click on the spot of its "Block this app" changed the decided app instead.
TEST_F(ApprovalEndToEndTest, TheTitleCountsWhatTheHeaderShowsAndANewlyWaitingAppIsTheOneDecided) {
    userIsElsewhere = true;
    const auto curl = waitingAlert("curl", 1, {"api.example.com"}), wget = waitingAlert("wget", 1, {"mirror.example.org"});
    QPointer<views::ApprovalWindow> shown = showWaiting({curl, wget});
    ASSERT_TRUE(shown);
    auto& view = shown->view();
    const auto titleAndHeader = [&] { return std::pair(shown->windowTitle(), view.alertView().headerTitle()); };
    EXPECT_EQ(titleAndHeader(), std::pair(QString("Connection Approval (2)"), QString("Connections Awaiting Approval (2)")));

    auto clickBlock = [&] {
        auto* block = shown->findChild<views::DecisionComboButton*>("blockCombo");
        ASSERT_TRUE(block && block->isVisibleTo(shown)) << "the waiting app's decision is on screen";
        QTest::mouseClick(block->primaryButton(), Qt::LeftButton);
        pump();
    };
    clickBlock();
    EXPECT_EQ(titleAndHeader(), std::pair(QString("Connection Approval (1)"), QString("Connections Awaiting Approval (1)")));
    clickBlock();
    EXPECT_EQ(titleAndHeader(), std::pair(QString("Connection Approval (0)"), QString("Connections Awaiting Approval (0)")));
    EXPECT_EQ(view.commandTarget().selectedAlertID(), wget.id) << "the last decided app stays selected";
    acknowledgeAndPublish({});
    posted.erase(posted.begin() + 1);
    acknowledgeAndPublish({});
    posted.clear();

    const auto ssh = waitingAlert("ssh", 1, {"203.0.113.9"});
    publish({ssh});
    pump();
    EXPECT_EQ(titleAndHeader(), std::pair(QString("Connection Approval (1)"), QString("Connections Awaiting Approval (1)")));
    EXPECT_EQ(view.commandTarget().selectedAlertID(), ssh.id);
    clickBlock();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]["decision"]["alertID"], ssh.id);
    EXPECT_EQ(posted[0]["decision"]["action"], "block");
    const auto& decided = center.decidedAlerts();
    const auto wgetEntry = std::find_if(decided.begin(), decided.end(), [&](const auto& d) { return d.alert.id == wget.id; });
    ASSERT_NE(wgetEntry, decided.end());
    EXPECT_EQ(wgetEntry->action, Action::block) << "the decided app is left as it was";
}


// The commands for every waiting app, from the keyboard and from the "Connection Approval"
// menu: each decides every listed app with its own action, and the decisions reach the filter.
TEST_F(ApprovalEndToEndTest, TheWaitingAppsCommandsDecideEveryListedApp) {
    using views::InteractiveConnectionAlertWindowView;
    struct Case {
        const char* name;
        std::function<void(InteractiveConnectionAlertWindowView&)> press;
        const char* action;
    };
    const Case cases[] = {
        {"Ctrl+Shift+Return",
         [this](InteractiveConnectionAlertWindowView& v) {
             QTest::keyClick(v.alertView().table(), Qt::Key_Return, Qt::ControlModifier | Qt::ShiftModifier);
         },
         "allow"},
        {"Ctrl+Shift+Backspace",
         [](InteractiveConnectionAlertWindowView& v) {
             QTest::keyClick(v.alertView().table(), Qt::Key_Backspace, Qt::ControlModifier | Qt::ShiftModifier);
         },
         "block"},
        {"the menu's Allow All Waiting Apps",
         [](InteractiveConnectionAlertWindowView& v) { v.commandsMenu()->actions().at(3)->trigger(); }, "allow"},
        {"the menu's Block All Waiting Apps",
         [](InteractiveConnectionAlertWindowView& v) { v.commandsMenu()->actions().at(4)->trigger(); }, "block"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        posted.clear();
        const auto a = waitingAlert(std::string("a-") + c.name, 1, {"a.example"});
        const auto b = waitingAlert(std::string("b-") + c.name, 1, {"b.example"});
        userIsElsewhere = true;
        QPointer<views::ApprovalWindow> shown = showWaiting({a, b});
        ASSERT_TRUE(shown);
        focusList(*shown);
        ASSERT_EQ(shown->view().commandsMenu()->actions().at(2)->isSeparator(), true);
        c.press(shown->view());
        pump();
        std::set<std::string> decided;
        for (const auto& payload : posted) {
            for (const auto& decision : payload.contains("decisions") ? payload["decisions"] : nlohmann::json::array({payload["decision"]})) {
                EXPECT_EQ(decision["action"], c.action);
                decided.insert(decision["alertID"].get<std::string>());
            }
        }
        EXPECT_EQ(decided, (std::set<std::string>{a.id, b.id}));
        EXPECT_TRUE(center.alerts().empty());
        center.clearDecidedAlerts();
        pump();
    }
}

}  // namespace
}  // namespace brenvik::app
