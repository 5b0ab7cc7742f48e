// The approval window built from fixture alerts and checked through its widget tree; with
// BRENVIK_SCREENSHOTS set, each case is grabbed in both appearances for review.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <QToolButton>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTreeView>
#include <QVBoxLayout>

#include "approval_window_fixture.h"
#include "views/approval/approval_controls.h"
#include "views/approval/approval_detail_pane.h"
#include "views/approval/interactive_connection_alert_view.h"
#include "views/approval/interactive_connection_alert_window_view.h"
#include "views/approval/trust_views.h"

namespace brenvik::views {
namespace {

using namespace testing_approval;
using ApprovalWindowRenderTest = ApprovalWindowFixture;

// Whether the widget lies whole inside every widget that holds it, up to the window: no
// scrolled viewport, frame or window edge cuts any of it.
bool shownWhole(QWidget& window, QWidget* widget) {
    // A null pointer counts as not shown, so a lookup that finds nothing fails the expectation
    // instead of crashing. isVisibleTo asks whether the widget would show once the window does, so
    // the answer does not depend on the window itself being on screen.
    if (!widget || !widget->isVisibleTo(&window)) return false;
    for (QWidget* holder = widget->parentWidget(); holder; holder = holder->parentWidget()) {
        // The rectangle is mapped afresh into each holder because a row scrolled out of sight
        // still lies inside the scrolled content and falls outside at the viewport. A 30 px high
        // button at y 150 in a viewport 160 px high ends at 180, so it is reported as cut.
        const QRect rect(widget->mapTo(holder, QPoint(0, 0)), widget->size());
        if (!holder->rect().contains(rect)) return false;
        // The stop comes after the containment test, so the window's own edge is checked too, but
        // nothing beyond it.
        if (holder == &window) break;
    }
    return true;
}

// One app with two destinations, one named and one known by address alone. The first function
// given to render puts the alert in place, the second checks the resulting window.
TEST_F(ApprovalWindowRenderTest, OneAlert) {
    const auto curl = waitingAlert(program("curl"), {destination("api.github.com", "140.82.121.6", std::string("US")),
                                                     destination("", "151.101.1.69", std::string("SE"), 443)},
                                   3);
    render(
        "approval-one-alert", [&](auto&) { show({curl}); },
        [&](InteractiveConnectionAlertWindowView& view) {
            EXPECT_EQ(view.alertView().headerTitle(), "Connections Awaiting Approval (1)");
            // Nothing in the test selects the alert, so this pins that the window selects a
            // waiting app by itself.
            EXPECT_EQ(view.commandTarget().selectedAlertID(), curl.id);
            EXPECT_EQ(text(view, "appName"), "curl");
            EXPECT_TRUE(visible(view, "blockCombo"));
            EXPECT_TRUE(visible(view, "allowCombo"));
            // Done goes with decided entries, and here nothing has been decided yet.
            EXPECT_FALSE(view.alertView().doneButton()->isVisibleTo(&view));
            EXPECT_TRUE(view.alertView().expandedAlertIDs().count(curl.id)) << "a new app opens with its destinations";
            for (auto* action : view.commands()) EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();
        });
}

TEST_F(ApprovalWindowRenderTest, TwentyConnectionsFromFiveApps) {
    std::vector<cg::InteractiveConnectionAlert> alerts;
    const char* apps[] = {"firefox-esr", "thunderbird", "curl", "apt", "syncthing"};
    const char* hosts[] = {"telemetry.example.net", "updates.example.org", "cdn.example.com", "10.20.30.40"};
    const char* countries[] = {"US", "DE", "FR", "NL"};
    for (const char* app : apps) {
        std::vector<cg::InteractiveConnectionDestination> destinations;
        // Four destinations for each of the five apps make the twenty connections of the test's
        // name.
        for (int i = 0; i < 4; ++i) {
            const std::string host = hosts[i];
            const bool address = host[0] == '1';
            destinations.push_back(destination(address ? "" : std::string(app) + "." + host, "198.51.100." + std::to_string(i + 10),
                                               std::string(countries[i]), 443));
        }
        alerts.push_back(waitingAlert(program(app), destinations, 4));
    }
    // The total passed to show, 12, is larger than the five alerts given, which is what makes the
    // header read "5 of 12" rather than a plain count.
    render(
        "approval-twenty-connections", [&](auto&) { show(alerts, 12); },
        [&](InteractiveConnectionAlertWindowView& view) {
            EXPECT_EQ(view.alertView().headerTitle(), "Connections Awaiting Approval (5 of 12)");
            // rowCount without a parent index counts top-level rows, so the five apps are counted
            // and the twenty destinations beneath them are not.
            EXPECT_EQ(view.alertView().table()->model()->rowCount(), 5);
        });
}

TEST_F(ApprovalWindowRenderTest, SystemProgramWithASelectedDestinationRule) {
    const auto dest = destination("deb.debian.org", "151.101.2.132", std::string("DE"), 80);
    const auto apt = waitingAlert(program("curl"), {dest}, 2);
    render(
        "approval-system-program",
        [&](InteractiveConnectionAlertWindowView& view) {
            // The alert has to be showing before the rule is made and the row selected, since both
            // steps refer to the alert and destination it brought in.
            show({apt});
            center->decideDestination(Action::block, dest, apt.process, apt.id);
            view.commandTarget().setSelectedDestinationID(dest.id);
        },
        [&](InteractiveConnectionAlertWindowView& view) {
            settle();
            // The line is a verdict and a detail that TrustSummary joins with a middle dot, so
            // this checks both parts at once.
            EXPECT_EQ(view.alertView().detailPane()->trustSummary()->text(), "Valid signature \u00b7 Installed from system packages");
            // The rule covers one host and leaves curl itself undecided, and the sentence has to
            // say both: what is blocked, and what still needs a decision.
            EXPECT_EQ(text(view, "destinationRuleSentence"),
                      "curl won't reach deb.debian.org. Decide for curl to let its other connections through.");
            EXPECT_FALSE(child<QPushButton>(view, "blockDestinationButton")->isEnabled()) << "already blocked";
            EXPECT_TRUE(visible(view, "useAppsDecisionButton"));
            EXPECT_TRUE(view.alertView().doneButton()->isVisibleTo(&view)) << "a destination rule lists the app as decided";
        });
}

// At the larger font the last fact was cut in half at the bottom of the facts, and a selected
// destination's facts, rule buttons and sentence lay below the fold.
TEST_F(ApprovalWindowRenderTest, TheFactsOfWhatIsSelectedAreInView) {
    const auto curl = waitingAlert(program("curl"), {destination("api.github.com", "140.82.121.6", std::string("US"))}, 3);
    const auto inView = [](QWidget& view, QWidget* shown) { return shownWhole(view, shown); };
    // The first pass leaves the app selected and checks the app's facts; the second selects its
    // destination and checks the rule controls. Each pass has its own render name, so their grabs
    // do not overwrite each other.
    for (const bool destinationSelected : {false, true}) {
        render(
            destinationSelected ? "approval-destination-facts" : "approval-app-facts",
            [&](InteractiveConnectionAlertWindowView& view) {
                show({curl});
                if (destinationSelected) view.commandTarget().setSelectedDestinationID(curl.destinations[0].id);
            },
            [&](InteractiveConnectionAlertWindowView& view) {
                // The selection was changed just before, so pending events are worked off first;
                // positions read earlier could be those of the previous layout.
                settle();
                if (destinationSelected) {
                    EXPECT_TRUE(inView(view, child(view, "destinationRuleSentence")));
                    EXPECT_TRUE(inView(view, child(view, "blockDestinationButton")));
                } else {
                    // Each fact row found under the window is tested, and a hidden one fails as
                    // well as a cut one. The label in the message tells which row it was.
                    for (auto* line : view.findChildren<DetailLine*>()) EXPECT_TRUE(inView(view, line)) << line->label().toStdString();
                }
            });
    }
}

TEST_F(ApprovalWindowRenderTest, UnknownProcess) {
    // Traffic that belongs to no known program still needs a complete snapshot. The path repeats
    // the fixed system ID, so there is no executable file behind it for a package check to
    // confirm.
    cg::InteractiveConnectionProcessSnapshot system;
    system.id = cg::InteractiveConnectionProcessSnapshot::systemNetworkProcessID;
    system.name = "System Network Process";
    system.executablePath = system.id;
    const auto alert = waitingAlert(system, {destination("", "192.0.2.53", std::nullopt, 53)});
    render(
        "approval-unknown-process", [&](auto&) { show({alert}); },
        [&](InteractiveConnectionAlertWindowView& view) {
            EXPECT_EQ(text(view, "appName"), "System Network Process");
            // Without a program to confirm, the verdict has to end as a warning and must not stay
            // at "Checking signature".
            EXPECT_EQ(view.alertView().detailPane()->trustSummary()->text(), "Signature warning");
        });
}

TEST_F(ApprovalWindowRenderTest, DecidedAppsAndNothingLeftWaiting) {
    // The two apps end up decided in different ways: wget is blocked as a whole, while ssh gets a
    // rule for a single destination. The texts checked below differ for that reason.
    const auto a = waitingAlert(program("wget"), {destination("mirror.example.org")});
    const auto b = waitingAlert(program("ssh"), {destination("", "203.0.113.9", std::nullopt, 22)});
    render(
        "approval-decided",
        [&](InteractiveConnectionAlertWindowView&) {
            // The window is up, so what was answered stays listed when nothing waits any more.
            center->setInterfaceHost(&host);
            host.addWindow("interactiveConnectionAlerts", "Connection Approval");
            show({a, b});
            // The order matters for the selection check below. The rule for b comes first and
            // leaves b waiting, then resolving a, the selected app, has to move the selection on
            // to b.
            center->decideDestination(Action::allow, b.destinations[0], b.process, b.id);
            center->resolveAlert(a.id, Action::block);
            // The empty snapshot takes b out of the waiting alerts, so the header drops to 0 while
            // both decided entries stay listed.
            center->applySnapshot({}, 0);  // b was answered elsewhere meanwhile
        },
        [&](InteractiveConnectionAlertWindowView& view) {
            EXPECT_EQ(view.alertView().headerTitle(), "Connections Awaiting Approval (0)");
            EXPECT_TRUE(view.alertView().isListShown());
            EXPECT_TRUE(view.alertView().doneButton()->isVisibleTo(&view));
            EXPECT_EQ(view.commandTarget().selectedAlertID(), b.id) << "deciding the selected app moved on to the app still waiting";
            // Just the one destination of ssh was allowed, so the text promises another question
            // rather than calling the app allowed.
            EXPECT_EQ(text(view, "decidedText"), "ssh will ask again for other URLs.");
            EXPECT_TRUE(visible(view, "blockAppButton"));
            // With nothing waiting there is nothing for the selected or the all-apps commands to
            // act on.
            for (auto* action : view.commands()) EXPECT_FALSE(action->isEnabled());
            // Selecting the other entry switches the pane from a destination rule to a whole-app
            // decision, which is offered its opposite.
            view.commandTarget().setSelectedAlertID(a.id);
            EXPECT_EQ(text(view, "decidedText"), "wget is blocked.");
            EXPECT_TRUE(visible(view, "allowInsteadButton"));
        });
}

// "Allow/Block Selected App" used to stay enabled with a decided entry selected, where it does
// nothing.
TEST_F(ApprovalWindowRenderTest, TheSelectedAppCommandsFollowWhetherTheSelectionStillWaits) {
    const auto a = waitingAlert(program("wget"), {destination("mirror.example.org")});
    const auto b = waitingAlert(program("ssh"), {destination("", "203.0.113.9", std::nullopt, 22)});
    auto view = make();
    center->setInterfaceHost(&host);
    host.addWindow("interactiveConnectionAlerts", "Connection Approval");
    // Both apps are shown first so that a can be decided; showing b alone afterwards leaves one
    // decided entry beside one waiting app, the mix this test needs.
    show({a, b});
    center->resolveAlert(a.id, Action::block);
    show({b});
    view->commandTarget().setSelectedAlertID(a.id);
    struct Case {
        const char* selection;
        std::optional<std::string> alertID;
        bool selectedCommands;
    };
    // The waiting app comes after the decided entry, so the commands have to switch back on as
    // well as off. With no selection at all they are expected to stay enabled.
    const Case cases[] = {{"decided entry", a.id, false}, {"waiting app", b.id, true}, {"nothing", std::nullopt, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selection);
        view->commandTarget().setSelectedAlertID(c.alertID);
        const auto& commands = view->commands();
        // This is an ASSERT because the lines below index the commands by position: allow and
        // block for the selected app, then allow and block for all waiting apps. A shorter list
        // would be read past its end.
        ASSERT_EQ(commands.size(), 4u);
        EXPECT_EQ(commands[0]->isEnabled(), c.selectedCommands) << "Allow Selected App";
        EXPECT_EQ(commands[1]->isEnabled(), c.selectedCommands) << "Block Selected App";
        EXPECT_TRUE(commands[2]->isEnabled()) << "Allow All Waiting Apps";
        // The all-apps commands do not depend on the selection, and b waits throughout, so they
        // stay enabled in the three cases.
        EXPECT_TRUE(commands[3]->isEnabled()) << "Block All Waiting Apps";
    }
}

// A click anywhere in a destination row's last 90 px used to open the rule menu; only its face
// (the ellipsis or the rule's chip) does now, the rest of the row selects the destination.
TEST_F(ApprovalWindowRenderTest, OnlyTheRuleMenusFaceOpensIt) {
    const auto curl = waitingAlert(program("curl"), {destination("api.github.com"), destination("cdn.example.com")});
    auto view = make();
    show({curl});
    // A rule on the second destination gives its row a chip, while the first row keeps the
    // ellipsis, so one alert covers both kinds of face.
    center->decideDestination(Action::block, curl.destinations[1], curl.process, curl.id);
    view->show();
    settle();
    struct Case {
        const char* where;
        std::size_t destination;
        int fromFace;  // px left of the face's centre
        bool opensMenu;
    };
    const Case cases[] = {
        {"the ellipsis", 0, 0, true},
        {"60 px from the end, beside the ellipsis", 0, 50, false},
        {"the rule chip", 1, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        const auto& d = curl.destinations[c.destination];
        // Rows are found by a key built from both IDs, in the form "alert:<alert
        // ID>:destination:<destination ID>". A change to how the list names its rows shows up here
        // as an invalid index.
        const auto index = view->alertView().indexOf("alert:" + curl.id + ":destination:" + d.id);
        ASSERT_TRUE(index.isValid());
        const QRect face = view->alertView().ruleMenuArea(index);
        ASSERT_FALSE(face.isEmpty());
        // The bound also keeps the second case honest. A face at most 90 px wide reaches no more
        // than 45 px from its centre, so a click 50 px to the left is sure to miss it.
        EXPECT_LE(face.width(), 90);
        QTest::mouseClick(view->alertView().table()->viewport(), Qt::LeftButton, {}, face.center() - QPoint(c.fromFace, 0));
        // The popup is looked up after the click has returned, which works because this menu opens
        // without holding up the caller. A menu that ran its own loop would block the line above.
        QWidget* popup = QApplication::activePopupWidget();
        EXPECT_EQ(popup != nullptr, c.opensMenu);
        EXPECT_EQ(view->commandTarget().selectedDestinationID(), d.id) << "the row is selected either way";
        // An open popup would swallow the next click, and a selection left over would let the next
        // case on the same row pass without selecting anything. Both are cleared before moving on.
        if (popup) popup->close();
        view->commandTarget().setSelectedDestinationID(std::nullopt);
    }
}

// The keypad's Enter was not bound beside Ctrl+Return.
TEST_F(ApprovalWindowRenderTest, KeypadEnterDecidesLikeReturnAndEscapeIsDoneWhileAppsWait) {
    const auto a = waitingAlert("a"), b = waitingAlert("b"), c = waitingAlert("c");
    auto view = make();
    center->setInterfaceHost(&host);
    host.addWindow("interactiveConnectionAlerts", "Connection Approval");
    show({a, b, c});
    view->show();
    // Shortcuts are matched for the active window, and the keys are sent to the table, so the
    // window is activated and the table focused before any key is pressed.
    view->activateWindow();
    QApplication::setActiveWindow(view.get());
    auto* table = view->alertView().table();
    table->setFocus();
    settle();

    // A real keypad sends Key_Enter together with the keypad modifier, which makes it a different
    // key combination from Ctrl+Return and one that needs its own binding.
    QTest::keyClick(table, Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
    settle();
    // The size is asserted before front() is read, since front() on an empty list is undefined.
    // One decision is expected: a was selected, so a is allowed and the selection moves to b.
    ASSERT_EQ(center->decidedAlerts().size(), 1u);
    EXPECT_EQ(center->decidedAlerts().front().alert.id, a.id);
    EXPECT_EQ(center->decidedAlerts().front().action, Action::allow);
    EXPECT_EQ(view->commandTarget().selectedAlertID(), b.id);

    // Without Ctrl, neither key may decide or dismiss anything while b and c wait, so the list of
    // decided alerts stays at the one entry for a.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        QTest::keyClick(table, key);
        settle();
        EXPECT_EQ(center->decidedAlerts().size(), 1u) << "Done is the default action only once nothing waits";
    }
    // The decided entry is selected on purpose: Escape removes it, and the selection then has to
    // find a new place instead of pointing at an entry that is gone.
    view->commandTarget().setSelectedAlertID(a.id);
    QTest::keyClick(table, Qt::Key_Escape);
    settle();
    EXPECT_TRUE(center->decidedAlerts().empty()) << "Escape is Done while apps wait";
    EXPECT_FALSE(view->alertView().doneButton()->isVisibleTo(view.get()));
    // Of the three alerts a was decided and dismissed, which leaves b and c.
    EXPECT_EQ(center->alerts().size(), 2u) << "the waiting apps stay";
    EXPECT_EQ(view->commandTarget().selectedAlertID(), b.id) << "off the dismissed entry, onto the first waiting app";
}

TEST_F(ApprovalWindowRenderTest, TheChevronDecidesEveryWaitingApp) {
    struct Case {
        const char* combo;
        const char* entry;
        Action action;
    };
    // Deciding for all apps empties the waiting list, so each case builds its own window and shows
    // a and b again.
    for (const Case& c : {Case{"blockCombo", "Block all waiting apps", Action::block}, Case{"allowCombo", "Allow all waiting apps", Action::allow}}) {
        SCOPED_TRACE(c.combo);
        auto view = make();
        center->setInterfaceHost(&host);
        show({waitingAlert("a"), waitingAlert("b")});
        view->show();
        settle();
        auto* combo = child<DecisionComboButton>(*view, c.combo);
        ASSERT_TRUE(combo);
        QStringList entries;
        // The chevron's menu runs its own loop: its entry is picked from inside it.
        QTimer::singleShot(0, [&] {
            // When no menu has opened the function returns early, entries stays empty and the
            // comparison below reports it.
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu) return;
            for (auto* action : menu->actions()) entries << action->text();
            // The texts are collected before the trigger, because acting on the entry changes the
            // list the menu was opened for.
            if (!menu->actions().isEmpty()) menu->actions().front()->trigger();
            // trigger runs the action but does not close the menu. Without this call the menu's
            // loop would go on and the click below would never return.
            menu->close();
        });
        // The timer has to be set before this click, as the call does not come back until the menu
        // is closed.
        QTest::mouseClick(combo->menuButton(), Qt::LeftButton);
        settle();
        // Comparing the whole list also pins that the menu holds this one entry and no other.
        EXPECT_EQ(entries, QStringList{c.entry});
        EXPECT_TRUE(center->alerts().empty());
        ASSERT_EQ(center->decidedAlerts().size(), 2u);
        for (const auto& decided : center->decidedAlerts()) EXPECT_EQ(decided.action, c.action);
    }
}

// Narrowed to 390 px, the decision buttons were squeezed and cut: the window keeps the width the
// list needs, where the hints take two lines when one does not hold them.
TEST_F(ApprovalWindowRenderTest, TheNarrowestWindowShowsTheDecisionsAndHintsWhole) {
    render(
        "approval-narrow",
        [&](InteractiveConnectionAlertWindowView& view) {
            show({waitingAlert(program("curl"), {destination("api.github.com")})});
            // The resize is a request: Qt does not go below the window's minimum size, so the
            // window ends up wider than 390 when its content needs more.
            view.resize(390, 720);
        },
        [&](InteractiveConnectionAlertWindowView& view) {
            auto* hints = view.findChild<ShortcutHints*>();
            ASSERT_TRUE(hints);
            // Two lines are demanded just for fonts above 10 points; at smaller sizes one line may
            // be enough, and either result is accepted.
            if (QApplication::font().pointSizeF() > 10) { EXPECT_FALSE(hints->isOnOneLine()); }
            // A wrapped text needs more height at a smaller width, so the height is compared with
            // what the hints ask for at the width they really got. A lower value would mean a cut
            // second line.
            EXPECT_GE(hints->height(), hints->heightForWidth(hints->width()));
        });
}

TEST_F(ApprovalWindowRenderTest, NothingAtAll) {
    // The first function does nothing, so the window is checked as it is built, before any alert
    // was shown. List, detail and Done are all expected to be absent.
    render(
        "approval-empty", [](auto&) {},
        [](InteractiveConnectionAlertWindowView& view) {
            EXPECT_FALSE(view.alertView().isListShown());
            EXPECT_FALSE(view.alertView().isDetailShown());
            EXPECT_FALSE(view.alertView().doneButton()->isVisibleTo(&view));
        });
}

// Every state of the verdict line, and the popup of each.
TEST_F(ApprovalWindowRenderTest, PackageCheckStates) {
    struct State {
        const char* name;
        std::optional<cg::CodeSignatureInfo> info;
        bool loading;
        QString summary;
        QString headline;
    };
    // Without a result the loading flag decides between "checking" and "unavailable". With a
    // result, its validity decides the headline, and the origin of the package decides what
    // follows the dot.
    const State states[] = {
        {"checking", std::nullopt, true, "Checking signature\u2026", "Loading Signature"},
        {"unavailable", std::nullopt, false, "Signature unavailable", "Signature Not Available"},
        {"valid", packagedSignature("/usr/bin/curl"), false, "Valid signature \u00b7 Installed from system packages", "Valid Signature"},
        {"valid-third-party", cg::CodeSignatureInfo{"/opt/tool", true, 0, "Valid", std::nullopt, std::string("Jane Doe"), {}}, false,
         "Valid signature \u00b7 Maintainer Jane Doe", "Valid Signature"},
        {"warning", modified("/usr/bin/ls"), false, "Signature warning", "Invalid Signature"},
    };
    // The strip stacks a verdict line and a popup body for each state, so one picture shows them
    // all. The texts are checked while it is being built, and its rows are its children and are
    // deleted with it.
    testing::renderInBothAppearances("approval-package-check-states", [&]() -> QWidget* {
        auto* strip = new QWidget;
        auto* column = new QVBoxLayout(strip);
        for (const auto& s : states) {
            auto* summary = new TrustSummary(strip);
            summary->setState(s.info, s.loading);
            EXPECT_EQ(summary->text(), s.summary) << s.name;
            column->addWidget(summary);
            auto* popover = new SignaturePopoverContent(strip);
            // The same path is passed for each state, but the popup shows it in a row of its own
            // just for the two states without a result.
            popover->setState(QStringLiteral("/usr/bin/ls"), s.loading, s.info);
            EXPECT_EQ(popover->headline(), s.headline) << s.name;
            column->addWidget(popover);
        }
        // The strip is never shown through a window here, so it gets its size by hand; 460 px
        // leaves room for the popup body's fixed 420.
        strip->resize(460, strip->sizeHint().height());
        return strip;
    });
}

TEST_F(ApprovalWindowRenderTest, ASignatureResultForAnAppNoLongerShownIsDropped) {
    const auto curl = waitingAlert("curl"), tool = waitingAlert(program("tool", "/opt/tool/bin/tool"), {destination("a.example")});
    auto view = make();
    show({curl, tool});
    auto* summary = view->alertView().detailPane()->trustSummary();
    // This is read before any events are processed, so curl's check has not been answered yet.
    // Settling first would let the answer arrive and remove the overlap being tested.
    EXPECT_EQ(summary->text(), "Checking signature\u2026");
    // The selection moves while curl's answer is still pending, so that answer comes in when the
    // tool is already on display.
    view->commandTarget().setSelectedAlertID(tool.id);
    settle();
    EXPECT_EQ(summary->text(), "Signature warning") << "the tool's own verdict, not curl's late answer";
}

// At the default 480x720 a selected destination's Block and Allow and the sentence under them lay
// below a facts box of 160 px (3 px of the buttons showed), and a long host name widened the facts
// until they scrolled sideways and cut every label ("ation", "ry", "ress"). The rule controls
// stay in view, and the facts wrap, at both font sizes and for short and long names.
TEST_F(ApprovalWindowRenderTest, TheSelectedDestinationsRulesStayInViewAndTheFactsNeverScrollSideways) {
    const std::string longHost = "telemetry-ingest-eu-west-3.analytics.very-long-example-host.net";
    // This guards the test's own input: a shorter name might fit on one line, and the wrapping
    // would no longer be put to the test.
    ASSERT_GE(longHost.size(), 60u);
    // The font is set for the whole application, so the original is kept both as the base for
    // scaling and for restoring at the end.
    const QFont standard = QApplication::font();
    for (const double scale : {1.0, 1.33}) {
        for (const std::string& host : {std::string("api.github.com"), longHost}) {
            SCOPED_TRACE(host + " at " + std::to_string(scale) + "x");
            QFont font = standard;
            // The size is taken from the saved font and not from the current one, so repeated
            // passes do not multiply. A 10 point font becomes 13.3 points however often the loop
            // runs.
            font.setPointSizeF(standard.pointSizeF() * scale);
            QApplication::setFont(font);
            const auto curl = waitingAlert(program("curl"), {destination(host, "140.82.121.6", std::string("US"))}, 3);
            auto view = make();
            show({curl});
            view->commandTarget().setSelectedDestinationID(curl.destinations[0].id);
            view->show();
            settle();
            settle();
            for (const char* name : {"blockDestinationButton", "allowDestinationButton", "destinationRuleSentence"}) {
                EXPECT_TRUE(shownWhole(*view, child(*view, name))) << name;
            }
            auto* block = child<QPushButton>(*view, "blockDestinationButton");
            EXPECT_EQ(block->toolTip().toStdString(), "Block " + host) << "the whole name on hover";
            auto* scroll = child<QScrollArea>(*view, "factsScrollArea");
            // These two checks belong together: a scroll position of 0 alone would also be true of
            // facts too wide for their box that nobody has scrolled yet.
            EXPECT_EQ(scroll->horizontalScrollBar()->value(), 0);
            EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width()) << "facts wider than their box";
            for (auto* line : view->findChildren<DetailLine*>()) {
                // The position is measured against the viewport, so a row pushed out to the left
                // gets a negative x, which is how a label loses its first letters.
                const QPoint at = line->mapTo(scroll->viewport(), QPoint(0, 0));
                EXPECT_GE(at.x(), 0) << line->label().toStdString() << " is cut at the left";
            }
            // The pane's texts; the list above shortens a long name in its row, as its rows do.
            testing::expectTextsFit(*view->alertView().detailPane(), QStringLiteral("approval-destination-rules"));
            // The names come from the two loops: "api.github.com" has 14 characters and counts as
            // short, the other name has more than 20 and counts as long. The four grabs therefore
            // get four different names.
            testing::renderForReview(*view, QStringLiteral("approval-destination-rules-%1-%2")
                                                .arg(host.size() > 20 ? "long" : "short")
                                                .arg(scale > 1 ? "large" : "standard"));
        }
    }
    // Without this the tests that run afterwards would be laid out at 1.33 times the usual size.
    QApplication::setFont(standard);
}

// A switch between light and dark while the approval window is open.
TEST_F(ApprovalWindowRenderTest, FollowsASwitchOfAppearance) {
    const auto curl = waitingAlert(program("curl"), {destination("api.github.com", "140.82.121.6", std::string("US")),
                                                     destination("", "151.101.1.69", std::string("SE"), 443)},
                                   3);
    // The window is shown and settled before it is handed over, so the change of appearance
    // reaches widgets that already exist rather than ones built in the new colours.
    testing::expectFollowsAppearanceChange(QStringLiteral("approval-switch"), [&]() -> QWidget* {
        auto view = make();
        show({curl});
        view->show();
        settle();
        // release gives up ownership; returning get() would hand out a window that is destroyed as
        // the function ends.
        return view.release();
    });
}

}  // namespace
}  // namespace brenvik::views
