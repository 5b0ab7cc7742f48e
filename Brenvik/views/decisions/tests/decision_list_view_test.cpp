// The decisions screen over a private store and rule services: sections, filter, removal with
// the next selection, import, the error alert; grabbed in both appearances for review.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPushButton>
#include <QListView>
#include <QMessageBox>
#include <QTest>
#include <QToolButton>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app_services_fixture.h"
#include "approval_records.h"
#include "qt_test_support.h"
#include "recording_file_manager.h"
#include "render_for_review.h"
#include "views/common/theme.h"
#include "views/decisions/decision_list_view.h"

namespace brenvik::views {
namespace {

using Action = cg::InteractiveConnectionDecisionAction;
using Filter = InteractiveConnectionDecisionListView::Filter;
using cg::InteractiveConnectionDecisionScope;

cg::InteractiveConnectionDecision decision(const std::string& app, Action action, double at, const std::string& host = "",
                                           std::optional<std::string> origin = std::nullopt) {
    cg::InteractiveConnectionDecision d;
    d.id = cg::UUID::random();
    d.process = testing::program(app);
    // The decision points at its process by id, so replacing the process afterwards means setting
    // this again, as the row menu test does for its tool.
    d.alertID = d.process.id;
    d.action = action;
    d.createdAt = at;
    d.origin = std::move(origin);
    if (!host.empty()) {
        d.scope = InteractiveConnectionDecisionScope::destination;
        d.destination = testing::destination(host == "-" ? "" : host, "198.51.100.23", std::nullopt, 443);
        d.destinationID = d.destination->id;
    }
    return d;
}

// Members are built in the order declared and destroyed in reverse, so the queue outlives the
// services. Views are locals of the test bodies and are gone before either.
class DecisionListViewTest : public ::testing::Test {
protected:
    // Hands the view the fixture's own services; with none given it would take the process's
    // shared ones. The store and rule services go in as bare pointers, so the view must not
    // outlive the fixture.
    std::unique_ptr<InteractiveConnectionDecisionListView> make() {
        auto view = std::make_unique<InteractiveConnectionDecisionListView>(viewmodels::InteractiveConnectionDecisionListViewModel::Services{
            services.store.get(), services.allowRules.get(), services.blockRules.get(), services.center, services.wallClock});
        view->resize(480, 560);
        return view;
    }
    // The import gives back something that tests false on success. Running the virtual queue
    // afterwards lets work it posted finish before a view is made. The ASSERT needs this to return
    // void and on failure leaves just this helper, not the calling test.
    void store(const std::vector<cg::InteractiveConnectionDecision>& decisions) {
        ASSERT_FALSE(services.store->importDecisions(decisions));
        time.runAll();
    }

    testing::VirtualMainQueue time;
    testing::AppServices services;
    // The times 30, 20 and 10 put the decisions newest first as b1, a1, b2. The allowed one sits
    // between the two blocked ones, so the order by time differs from the order of the rows, which
    // are grouped by section.
    cg::InteractiveConnectionDecision b1 = decision("curl", Action::block, 30, "tracker.example.com", std::string("brenvik-cli"));
    cg::InteractiveConnectionDecision a1 = decision("firefox-esr", Action::allow, 20);
    cg::InteractiveConnectionDecision b2 = decision("wget", Action::block, 10, "-");
};

TEST_F(DecisionListViewTest, SectionsFilterAndTheRenders) {
    store({b1, a1, b2});
    testing::renderInBothAppearances(
        "decisions-list", [&]() -> QWidget* { return make().release(); },
        [&](QWidget& widget) {
            // The cast holds because the factory above makes exactly this type.
            auto& view = static_cast<InteractiveConnectionDecisionListView&>(widget);
            EXPECT_TRUE(view.isListShown());
            EXPECT_EQ(view.rowTexts(), (QStringList{"Blocked (2)", "tracker.example.com:443", "198.51.100.23:443", "Allowed (1)", "firefox-esr"}));
        });

    auto view = make();
    view->setSelection({b1.id, b2.id, a1.id});
    view->setFilter(Filter::allowed);
    EXPECT_EQ(view->selection(), std::set<cg::UUID>{a1.id}) << "hidden decisions never stay selected";
    EXPECT_EQ(view->rowTexts(), (QStringList{"Allowed (1)", "firefox-esr"}));
    // Narrowing to Allowed dropped b1 and b2 from the selection for good: showing Blocked again
    // hides a1 and does not bring them back.
    view->setFilter(Filter::blocked);
    EXPECT_TRUE(view->selection().empty());
    EXPECT_FALSE(view->removeButton()->isEnabled());
}

TEST_F(DecisionListViewTest, RemovalSelectsTheDecisionThatTakesThePlaceAcrossSections) {
    store({b1, a1, b2});
    auto view = make();
    view->setSelection({b1.id});
    EXPECT_TRUE(view->removeButton()->isEnabled());
    view->removeButton()->click();
    EXPECT_EQ(view->selection(), std::set<cg::UUID>{a1.id}) << "position 0 is now the allowed one, in the other section";
    // Hides a1, the decision just selected, which therefore leaves the selection as well.
    view->setFilter(Filter::blocked);
    // The order was a1, b2. With b2 gone a1 is the one left, and the Blocked filter hides it, so
    // there is no visible decision to select.
    view->deleteDecisions({b2.id});
    EXPECT_TRUE(view->selection().empty()) << "the next one is hidden by the filter";
    // Removal goes by id, not by what is listed: a1 is deleted although the filter hides it.
    view->deleteDecisions({a1.id});
    EXPECT_FALSE(view->isListShown()) << "no decisions: the empty state";
    EXPECT_TRUE(view->selection().empty());
}

TEST_F(DecisionListViewTest, EmptyStateImportsTheAllowListAndAStoreFailureIsShown) {
    testing::renderInBothAppearances("decisions-empty", [&]() -> QWidget* { return make().release(); },
                                     [](QWidget& widget) { EXPECT_FALSE(static_cast<InteractiveConnectionDecisionListView&>(widget).isListShown()); });
    auto view = make();
    view->show();
    auto* menu = view->importMenu(view.get());
    // The menu is never opened here, so the signal is sent by hand; the entries and their enabled
    // state are brought up to date on it.
    emit menu->aboutToShow();
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_FALSE(menu->actions()[0]->isEnabled()) << "the Allow List has no rules";
    services.allowRules->addRule(cg::AllowRule(std::string("updates.example.org")));
    emit menu->aboutToShow();
    // Still two: a second announcement must not append the entries again. They are also fetched
    // anew by position, so the test does not depend on the earlier action objects surviving.
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_TRUE(menu->actions()[0]->isEnabled());
    EXPECT_FALSE(menu->actions()[1]->isEnabled()) << "the Block List has no rules";
    menu->actions()[0]->trigger();
    EXPECT_TRUE(view->isListShown());
    EXPECT_EQ(view->rowTexts(), (QStringList{"Allowed (1)", "updates.example.org"}));

    // Makes the next save fail: a plain file takes the place of the store's folder, so no file can
    // be created beneath that path.
    const auto folder = services.store->fileURL().parent_path();
    std::filesystem::remove_all(folder);
    cg::testing::writeFile(folder, "in the way");
    // The id comes from the model because the import created this decision and the test never held
    // it.
    view->deleteDecisions({view->model().decisions().front().id});
    QApplication::processEvents();
    // Found by object name, so that name is part of what the view must keep.
    auto* alert = view->findChild<QMessageBox*>("decisionsErrorAlert");
    ASSERT_TRUE(alert);
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->windowTitle(), "App Connection Decisions");
    EXPECT_FALSE(alert->informativeText().isEmpty());
    alert->button(QMessageBox::Ok)->click();
    QApplication::processEvents();
    EXPECT_FALSE(view->model().errorMessage()) << "OK clears it";
    std::filesystem::remove(folder);
}

TEST_F(DecisionListViewTest, TurningADecisionAroundFromTheMenu) {
    store({b1, a1});
    auto view = make();
    ASSERT_EQ(view->model().contextMenu({b1.id}).front().title, "Allow it");
    view->performMenuAction({b1.id}, "change");
    EXPECT_EQ(view->rowTexts(), (QStringList{"Allowed (2)", "tracker.example.com:443", "firefox-esr"}))
        << "the same place in time order, in the other section";
    // The set is ordered by random ids, yet the copied lines must come out in the order of the
    // list. A decision for a destination copies as host and port, one for a whole program as the
    // program's path rather than its row title.
    view->performMenuAction({b1.id, a1.id}, "copy");
    EXPECT_EQ(QApplication::clipboard()->text(), "tracker.example.com:443\n/usr/bin/firefox-esr");
}

// The screen's controls as a person uses them: the filter's segments pick what is listed, and
// the row menu opened with the right button turns the decision under it around.
TEST_F(DecisionListViewTest, TheSegmentsAndTheRowMenuReachTheList) {
    store({b1, a1});
    auto view = make();
    view->show();
    auto* list = view->findChild<QListView*>("decisionList");
    // Looks the row up afresh by its exact text on each use, since every change can move rows. An
    // unknown text gives an invalid index, whose empty rectangle the callers' checks catch.
    auto rowOf = [&](const QString& text) {
        for (int r = 0; r < list->model()->rowCount(); ++r) {
            const auto index = list->model()->index(r, 0);
            if (index.data().toString() == text) return index;
        }
        return QModelIndex();
    };
    // Clicks the rows of those texts, the later ones with Ctrl, then the entry of that title in
    // the menu the right button opens on the last.
    auto chooseFromRowMenu = [&](const QStringList& texts, const QString& title) {
        // The plain first click replaces whatever an earlier case left selected; the Ctrl clicks
        // add to it.
        for (int i = 0; i < texts.size(); ++i) {
            const QRect row = list->visualRect(rowOf(texts[i]));
            ASSERT_TRUE(row.isValid()) << texts[i].toStdString();
            QTest::mouseClick(list->viewport(), Qt::LeftButton, i == 0 ? Qt::KeyboardModifiers() : Qt::ControlModifier, row.center());
        }
        const QPoint at = list->visualRect(rowOf(texts.back())).center();
        QContextMenuEvent click(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
        // Delivered synchronously, so the menu has to open without a blocking loop of its own, or
        // this call would not return to choose an entry.
        QApplication::sendEvent(list->viewport(), &click);
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_TRUE(menu);
        QAction* chosen = nullptr;
        for (auto* action : menu->actions()) {
            if (action->text() == title) chosen = action;
        }
        ASSERT_TRUE(chosen) << title.toStdString();
        ASSERT_TRUE(chosen->isEnabled());
        // Triggering from code does not close the popup. Left open, it would still be the active
        // popup when the next case looks for its menu.
        chosen->trigger();
        menu->close();
    };
    // A program on disk, so that the menu offers to show it.
    const auto toolPath = services.dir / "tool";
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before anything looks for it.
    std::ofstream(toolPath) << "#!/bin/sh\n";
    auto tool = decision("tool", Action::block, 5);
    tool.process = testing::program("tool", toolPath.string());
    tool.alertID = tool.process.id;
    testing::SharedFileManagerScope fileManager;
    // The cases run in order on one view and one store, and each starts from what the one before
    // left. Moving or dropping one changes the rows expected after it.
    struct Case {
        const char* name;
        std::function<void()> press;
        QStringList rows;
        std::function<void()> check = nullptr;
    };
    const Case cases[] = {
        {"the Allowed segment", [&] { QTest::mouseClick(view->findChild<QPushButton*>("filter-allowed"), Qt::LeftButton); },
         {"Allowed (1)", "firefox-esr"}},
        {"the Blocked segment", [&] { QTest::mouseClick(view->findChild<QPushButton*>("filter-blocked"), Qt::LeftButton); },
         {"Blocked (1)", "tracker.example.com:443"}},
        {"the All segment", [&] { QTest::mouseClick(view->findChild<QPushButton*>("filter-all"), Qt::LeftButton); },
         {"Blocked (1)", "tracker.example.com:443", "Allowed (1)", "firefox-esr"}},
        {"Allow it from the row menu",
         [&] {
             const QRect row = list->visualRect(rowOf("tracker.example.com:443"));
             QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center());
             QContextMenuEvent click(QContextMenuEvent::Mouse, row.center(), list->viewport()->mapToGlobal(row.center()));
             QApplication::sendEvent(list->viewport(), &click);
             auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
             ASSERT_TRUE(menu);
             ASSERT_EQ(menu->actions().front()->text(), "Allow it");
             menu->actions().front()->trigger();
             menu->close();
         },
         {"Allowed (2)", "tracker.example.com:443", "firefox-esr"}},
        // Another process writes the file: nothing in this one hears of it.
        {"shown again after another process changed the decisions",
         [&] {
             // Hidden first, because it is being shown again that makes the view read the file
             // anew.
             view->hide();
             const auto elsewhere = services.dir / "elsewhere.json";
             cg::InteractiveConnectionDecisionStore other(elsewhere);
             // Starts from the current decisions, b1 already turned to allowed, so the copied file
             // adds to them: two allowed plus b2 and the tool make four.
             auto decisions = services.store->decisions();
             decisions.push_back(b2);
             decisions.push_back(tool);
             ASSERT_FALSE(other.importDecisions(decisions));
             std::filesystem::copy_file(elsewhere, services.store->fileURL(), std::filesystem::copy_options::overwrite_existing);
             // Drains both queues to show that the change does not arrive by itself: the list
             // still has its heading and two rows.
             time.runAll();
             QApplication::processEvents();
             ASSERT_EQ(view->rowTexts().size(), 3) << "not yet read";
             view->show();
         },
         {"Blocked (2)", "198.51.100.23:443", "tool", "Allowed (2)", "tracker.example.com:443", "firefox-esr"}},
        // Only the blocked ones of the chosen rows turn; the allowed one stays allowed.
        {"Allow 2 Blocked from the row menu of three rows",
         [&] { chooseFromRowMenu({"198.51.100.23:443", "tool", "firefox-esr"}, "Allow 2 Blocked"); },
         {"Allowed (4)", "tracker.example.com:443", "firefox-esr", "198.51.100.23:443", "tool"}},
        {"Show in File Manager from the row menu", [&] { chooseFromRowMenu({"tool"}, "Show in File Manager"); },
         {"Allowed (4)", "tracker.example.com:443", "firefox-esr", "198.51.100.23:443", "tool"},
         [&] { EXPECT_EQ(fileManager.files->selected, std::vector<std::vector<std::string>>{{toolPath.string()}}); }},
        {"Delete from the row menu", [&] { chooseFromRowMenu({"tool"}, "Delete"); },
         {"Allowed (3)", "tracker.example.com:443", "firefox-esr", "198.51.100.23:443"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.press();
        QApplication::processEvents();
        EXPECT_EQ(view->rowTexts(), c.rows);
        if (c.check) c.check();
    }
}

// The filter's chosen segment differed from the others by 64 against 76 (dark) and 225 against
// 248 (light): which filter was on could hardly be seen. It stands 3:1 from the others, measured
// on the grabbed pixels beside its title, in both appearances and after a click moved it.
TEST_F(DecisionListViewTest, TheChosenFilterStandsOutFromTheOthers) {
    store({b1, a1, b2});
    for (auto appearance : {testing::Appearance::light, testing::Appearance::dark}) {
        SCOPED_TRACE(appearance == testing::Appearance::dark ? "dark" : "light");
        testing::setAppearance(appearance);
        // Made after the appearance is set, so each round measures a view built under that
        // appearance.
        auto view = make();
        view->show();
        QApplication::processEvents();
        auto* all = view->findChild<QPushButton*>(QStringLiteral("filter-all"));
        auto* blocked = view->findChild<QPushButton*>(QStringLiteral("filter-blocked"));
        auto* allowed = view->findChild<QPushButton*>(QStringLiteral("filter-allowed"));
        ASSERT_TRUE(all && blocked && allowed);
        const auto fill = [&](QPushButton* b) {
            // A point of the segment's face left of its centred title.
            const QImage shot = b->grab().toImage();
            return QColor(shot.pixel(6, b->height() / 2));
        };
        // A fresh view starts on All, so that segment is compared with an unchosen one. Equal
        // colours give a ratio of 1.
        EXPECT_GE(views::contrastRatio(fill(all), fill(blocked)), 3.0);
        QTest::mouseClick(allowed, Qt::LeftButton);
        QApplication::processEvents();
        EXPECT_TRUE(allowed->isChecked());
        EXPECT_GE(views::contrastRatio(fill(allowed), fill(all)), 3.0);
        // All has just lost the choice and must match Blocked, which never had it. Without this, a
        // segment that kept its highlight after the click could go unnoticed.
        EXPECT_LT(views::contrastRatio(fill(all), fill(blocked)), 1.3) << "the others look alike";
    }
    // The appearance outlasts this test's views, so it is put back for the tests that follow.
    testing::setAppearance(testing::Appearance::light);
}

}  // namespace
}  // namespace brenvik::views
