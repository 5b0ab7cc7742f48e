#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QStandardItemModel>
#include <QTableView>

#include "qt_test_support.h"
#include "render_for_review.h"
#include "views/traffic/traffic_popover_presenter.h"
#include "views/traffic/traffic_sparkline.h"

namespace brenvik::views {
namespace {

TEST(TrafficRowViewsTest, SparklineAndAccessory) {
    testing::VirtualMainQueue main;
    auto wall = std::make_shared<cg::platform::ManualWallClock>(1'700'000'000.0);
    services::TrafficMonitor monitor({wall, [](auto) { return cg::platform::BusSubscription{}; }});
    const auto scope = cg::TrafficScope::app("/usr/bin/curl");
    for (int s = 0; s < 56; s += 3) {
        cg::TrafficLiveBatch batch;
        batch.second = 1'700'000'000 - 56 + s;
        batch.counters[cg::TrafficSubject::app("/usr/bin/curl")] = {static_cast<std::uint64_t>(s * 9000), 40000};
        monitor.handleLiveBatch(batch);
    }
    testing::renderInBothAppearances(
        "traffic-row-accessory",
        [&] {
            auto* row = new QWidget;
            auto* layout = new QHBoxLayout(row);
            auto* idle = new TrafficRowAccessory(cg::TrafficScope::app("/usr/bin/nothing"), &monitor);
            auto* busy = new TrafficRowAccessory(scope, &monitor);
            busy->setShowTrafficPopover([] {});
            auto* selected = new TrafficSparklineView(scope, &monitor);
            selected->setOnSelection(true);
            selected->setAutoFillBackground(true);
            QPalette p = selected->palette();
            p.setColor(QPalette::Window, QColor(0x0A, 0x60, 0xD0));
            selected->setPalette(p);
            layout->addWidget(idle);
            layout->addWidget(busy);
            layout->addWidget(selected);
            return row;
        },
        [](QWidget& w) {
            auto accessories = w.findChildren<TrafficRowAccessory*>();
            ASSERT_EQ(accessories.size(), 2);
            EXPECT_FALSE(accessories[0]->isEnabled());  // no action: inert
            EXPECT_TRUE(accessories[1]->isEnabled());
            EXPECT_EQ(accessories[1]->toolTip(), "Show Bandwidth");
            EXPECT_EQ(accessories[0]->sparkline()->snapshot().recentActiveBars, 0);
        });
}

TEST(TrafficRowViewsTest, PresenterTogglesAndGuardsReopening) {
    testing::VirtualMainQueue main;
    QStandardItemModel model(3, 1);
    QTableView table;
    table.setModel(&model);
    table.resize(300, 200);
    table.show();
    TrafficPopoverPresenter presenter(main.clock());
    std::vector<std::optional<QVariant>> changes;
    presenter.onPresentedRowChange = [&](const std::optional<QVariant>& id) { changes.push_back(id); };
    int built = 0;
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

}  // namespace
}  // namespace brenvik::views
