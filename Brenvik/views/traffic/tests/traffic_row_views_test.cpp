/*
 * Tests the small traffic parts that belong to a table row: the sparkline, and the presenter that
 * opens a popover beside the row. The sparkline is fed by a real monitor and painted in three
 * states on one widget. The presenter runs on a virtual clock, so its pause before reopening a row
 * passes without waiting. Its placement rule is checked separately as plain geometry, with no
 * window involved.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPainter>
#include <QStandardItemModel>
#include <QTableView>

#include "qt_test_support.h"
#include "render_for_review.h"
#include "services/traffic_monitor.h"
#include "views/common/theme.h"
#include "views/traffic/traffic_popover_presenter.h"
#include "views/traffic/traffic_sparkline.h"

namespace brenvik::views {
namespace {

// The row sparkline as the table's delegate paints it: idle, busy, and on a selected row.
TEST(TrafficRowViewsTest, Sparklines) {
    testing::VirtualMainQueue main;
    auto wall = std::make_shared<cg::platform::ManualWallClock>(1'700'000'000.0);
    services::TrafficMonitor monitor({wall, [](auto) { return cg::platform::BusSubscription{}; }});
    const auto scope = cg::TrafficScope::app("/usr/bin/curl");
    // Nineteen batches, one in every third second, from 56 to 2 seconds before the clock's time.
    // The first count climbs from 0 to 486,000 while the second stays at 40,000, so the two parts
    // of the sparkline have different shapes.
    for (int s = 0; s < 56; s += 3) {
        cg::TrafficLiveBatch batch;
        batch.second = 1'700'000'000 - 56 + s;
        batch.counters[cg::TrafficSubject::app("/usr/bin/curl")] = {static_cast<std::uint64_t>(s * 9000), 40000};
        monitor.handleLiveBatch(batch);
    }
    // No batch names this program, so its snapshot is empty although the monitor holds traffic.
    const auto idle = monitor.sparkline(cg::TrafficScope::app("/usr/bin/nothing"), kSparklineBars, kSparklineSecondsPerBar);
    const auto busy = monitor.sparkline(scope, kSparklineBars, kSparklineSecondsPerBar);
    EXPECT_EQ(viewmodels::traffic_presentation::sparklineActivityText(idle), "Idle");
    EXPECT_EQ(viewmodels::traffic_presentation::sparklineActivityText(busy), "Active");

    // Stands in for the table's delegate: three sparklines side by side, 4 pixels from the top of
    // a 24-pixel row.
    class Row final : public QWidget {
    public:
        Row(cg::TrafficSparklineSnapshot idle, cg::TrafficSparklineSnapshot busy) : idle_(std::move(idle)), busy_(std::move(busy)) {
            setFixedSize(180, 24);
        }

    protected:
        void paintEvent(QPaintEvent*) override {
            QPainter p(this);
            const auto area = [](int x) { return QRectF(x, 4, kSparklineSize.width(), kSparklineSize.height()); };
            paintTrafficSparkline(p, area(4), idle_, false, 0, systemColor(SystemColor::label));
            paintTrafficSparkline(p, area(64), busy_, false, 0.5, systemColor(SystemColor::label));
            // The selection colour has to go down before the third sparkline, or it would cover
            // it.
            p.fillRect(QRect(120, 0, 60, 24), QColor(0x0A, 0x60, 0xD0));
            paintTrafficSparkline(p, area(126), busy_, true, 0, systemColor(SystemColor::label));
        }

    private:
        cg::TrafficSparklineSnapshot idle_, busy_;
    };
    testing::renderInBothAppearances("traffic-row-sparklines", [&] { return new Row(idle, busy); });
}

TEST(TrafficRowViewsTest, PresenterTogglesAndGuardsReopening) {
    testing::VirtualMainQueue main;
    QStandardItemModel model(3, 1);
    QTableView table;
    table.setModel(&model);
    table.resize(300, 200);
    table.show();
    // The presenter measures its pause on this clock, which moves only when the test advances it.
    TrafficPopoverPresenter presenter(main.clock());
    std::vector<std::optional<QVariant>> changes;
    presenter.onPresentedRowChange = [&](const std::optional<QVariant>& id) { changes.push_back(id); };
    int built = 0;
    // Counts how often content is really built, which tells a refused press from a popover that
    // was built and closed again.
    auto content = [&] {
        ++built;
        return new QLabel(QStringLiteral("popover"));
    };
    presenter.togglePopover(QStringLiteral("a"), &table, model.index(0, 0), content);
    ASSERT_TRUE(presenter.popover());
    EXPECT_EQ(presenter.presentedRowID(), QVariant(QStringLiteral("a")));
    // Another row: the first closes silently and the second opens at once.
    presenter.togglePopover(QStringLiteral("b"), &table, model.index(1, 0), content);
    EXPECT_EQ(presenter.presentedRowID(), QVariant(QStringLiteral("b")));
    EXPECT_EQ(built, 2);
    // The same row again closes it; right after, the same row opens nothing.
    presenter.togglePopover(QStringLiteral("b"), &table, model.index(1, 0), content);
    EXPECT_FALSE(presenter.presentedRowID());
    presenter.togglePopover(QStringLiteral("b"), &table, model.index(1, 0), content);
    // No time has passed on the virtual clock since the close, so this press falls into the pause;
    // 350 ms later the same press opens the popover.
    EXPECT_FALSE(presenter.popover());
    main.clock()->advance(std::chrono::milliseconds(350));
    presenter.togglePopover(QStringLiteral("b"), &table, model.index(1, 0), content);
    EXPECT_TRUE(presenter.popover());
    EXPECT_EQ(built, 3);
    // No row and no current row: nothing opens.
    presenter.togglePopover(QStringLiteral("c"), &table, QModelIndex(), content);
    EXPECT_EQ(built, 3);
    EXPECT_EQ(changes.size(), 4u);  // a, b, none, b
}

// Where a 400 x 300 popover goes for a row and its button on the screen's free area.
TEST(TrafficRowViewsTest, PopoverPlacementBesideTheRowOrItsButton) {
    const QSize size(400, 300);
    // The lower area is 560 high: too little for 300 pixels plus a gap above or below a button
    // near its middle.
    const QRect tall(0, 0, 1000, 800), low(0, 0, 1000, 560);
    struct Case {
        const char* name;
        QRect area, row, button;
        QPoint expected;
    };
    // The gap is 4 pixels: a row ending at 500 puts the popover at 504, and a button at 760 puts
    // it at 760 - 4 - 400 = 356. Centring uses QRect's integer centre: a row from 300 to 339 has
    // its centre at 319, and 319 - 150 = 169. In the last case the button has 300 pixels on its
    // left and 660 on its right, so the popover goes right, to 344.
    const Case cases[] = {
        {"room right of the row: there, centred on the row", tall, {100, 300, 400, 40}, {400, 308, 40, 24}, {504, 169}},
        {"no room right of the row: left of the button", tall, {100, 300, 800, 40}, {760, 308, 40, 24}, {356, 169}},
        {"near the screen's top: moved down into it", tall, {100, 20, 800, 40}, {760, 28, 40, 24}, {356, 0}},
        {"no room on either side: below the button", tall, {0, 100, 1000, 40}, {300, 108, 40, 24}, {119, 136}},
        {"nor below: above it", tall, {0, 700, 1000, 40}, {300, 708, 40, 24}, {119, 404}},
        {"no room anywhere: the button's wider side, inside the screen", low, {0, 250, 1000, 40}, {300, 258, 40, 24}, {344, 119}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QRect frame = TrafficPopoverPresenter::placeBeside(c.row, c.button, size, c.area);
        EXPECT_EQ(frame.topLeft(), c.expected);
        // Placement only moves the popover; even in the cramped case it keeps its full size.
        EXPECT_EQ(frame.size(), size);
    }
}

}  // namespace
}  // namespace brenvik::views
