#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include "views/activity/activity_panel.h"
#include "views/activity/activity_table_view.h"
#include "views/activity/main_window.h"
#include "views/activity/tests/main_window_world.h"
#include "views/traffic/traffic_popover_presenter.h"

namespace brenvik::views {
namespace {

using testing::MainWindowWorld;

QRect global(const QWidget& widget, const QRect& rect) { return {widget.mapToGlobal(rect.topLeft()), rect.size()}; }

// A row's traffic button pressed in a shown main window: the bandwidth popover opens right of
// the row, or left of the button when the row leaves no room on its right, and stays on the
// screen. A window as wide as the screen had it open in the screen's top-left corner, and one
// reaching the screen's right edge had it past that edge.
TEST(TrafficPopoverPlacementTest, OpensBesideTheRowsButtonInsideTheScreen) {
    cg::fixture::ActivityFixtureOptions options;
    options.flowCount = 60;
    options.appCount = 4;
    options.systemProgramCount = 3;
    MainWindowWorld w(options);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    enum class Side { rightOfRow, leftOfButton };
    struct Case {
        const char* name;
        QRect window;
        Side side;
    };
    const Case cases[] = {
        {"as wide as the screen", area, Side::leftOfButton},
        {"wide, a little in from the edges", area.adjusted(30, 40, -12, -20), Side::leftOfButton},
        {"narrow, partly past the screen's left", QRect(area.left() - 250, area.top() + 60, 500, 450), Side::rightOfRow},
        {"narrow, at the screen's right", QRect(area.right() + 1 - 500, area.top() + 60, 500, 450), Side::leftOfButton},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = w.environment();
        env.clock = w.world.main.clock();
        MainWindow window(env);
        window.show();
        w.world.main.advance(std::chrono::seconds(1));  // its sizing on first showing
        window.setGeometry(c.window);
        QApplication::processEvents();
        auto* view = window.panel()->tableView();
        // Another row each time: a row whose popover has just closed does not open again at once.
        QModelIndex index;
        for (int seen = 0, i = 0; i < view->treeModel()->rowCount() && !index.isValid(); ++i) {
            const QModelIndex candidate = view->treeModel()->index(i, 0);
            if (!view->trafficButtonRect(candidate).isEmpty() && seen++ == row) index = candidate;
        }
        ++row;
        ASSERT_TRUE(index.isValid());
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->trafficButtonRect(index).center());
        w.world.main.advance(std::chrono::milliseconds(50));
        QWidget* popover = TrafficPopoverPresenter::shared().popover();
        ASSERT_TRUE(popover && popover->isVisible());

        // Where it was put: moving a window places its frame, and this test platform gives every
        // window, popups too, a frame that X11 popups do not have.
        const QRect frame(popover->windowHandle()->framePosition(), popover->size());
        const QRect button = global(*view->viewport(), view->trafficButtonRect(index));
        const QRect rowShown = global(*view->viewport(), view->visualRect(index).intersected(view->viewport()->rect()));
        EXPECT_TRUE(area.contains(frame.topLeft()) && frame.right() <= area.right()) << frame.left() << ", " << frame.top();
        EXPECT_TRUE(frame.bottom() <= area.bottom() || frame.top() == area.top()) << "taller than the screen: from its top";
        // Level with the row, a few pixels from its end or from the button.
        EXPECT_TRUE(frame.top() <= rowShown.bottom() && frame.bottom() >= rowShown.top());
        if (c.side == Side::rightOfRow) {
            EXPECT_GT(frame.left(), rowShown.right());
            EXPECT_LE(frame.left() - rowShown.right(), 8);
        } else {
            EXPECT_LT(frame.right(), button.left());
            EXPECT_LE(button.left() - frame.right(), 8);
        }
        popover->close();
    }
}

}  // namespace
}  // namespace brenvik::views
