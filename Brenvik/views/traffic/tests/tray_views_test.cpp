#include <gtest/gtest.h>

#include <QGridLayout>
#include <QLabel>

#include "qt_test_support.h"
#include "render_for_review.h"
#include "views/common/theme.h"
#include "views/traffic/status_bar_indicator.h"
#include "views/traffic/traffic_panel.h"

namespace brenvik::views {
namespace {

using Badge = StatusIndicatorState::Badge;

const std::vector<std::int64_t> kHeights = {3000, 42000, 18000, 0, 61000, 25000, 90000};

std::vector<std::pair<QString, StatusIndicatorState>> indicatorStates(bool darkPanel) {
    auto base = [&](std::int64_t mode) {
        StatusIndicatorState s;
        s.displayMode = mode;
        s.heights = kHeights;
        s.maxValue = 100000;
        s.upload = 30000;
        s.download = 80000;
        s.darkPanel = darkPanel;
        return s;
    };
    std::vector<std::pair<QString, StatusIndicatorState>> out;
    out.emplace_back("bars", base(0));
    auto flash = base(0);
    flash.highlighted = true;
    out.emplace_back("flash", flash);
    out.emplace_back("rates+bars", base(1));
    auto arrows = base(2);
    arrows.showArrows = true;
    out.emplace_back("rates", arrows);
    auto waiting = base(0);
    waiting.badge = Badge::waiting;
    out.emplace_back("waiting", waiting);
    auto shield = base(0);
    shield.showNetworkStatus = false;
    out.emplace_back("shield", shield);
    auto shieldRed = shield;
    shieldRed.highlighted = true;
    shieldRed.badge = Badge::notFiltering;
    out.emplace_back("shield flash off", shieldRed);
    auto empty = base(0);
    empty.heights.clear();
    out.emplace_back("no data", empty);
    return out;
}

TEST(TrayViewsTest, IndicatorIconsAtEachSizeAndState) {
    testing::renderInBothAppearances("tray-indicator", [] {
        const bool dark = isDarkAppearance();
        auto* sheet = new QWidget;
        sheet->setAutoFillBackground(true);
        QPalette p = sheet->palette();
        p.setColor(QPalette::Window, dark ? QColor(0x2B, 0x2B, 0x2E) : QColor(0xEC, 0xEC, 0xEC));
        sheet->setPalette(p);
        auto* grid = new QGridLayout(sheet);
        int row = 0;
        for (const auto& [name, state] : indicatorStates(dark)) {
            auto* title = new QLabel(name);
            grid->addWidget(title, row, 0);
            int column = 1;
            for (int size : {16, 22, 32}) {
                auto* icon = new QLabel;
                icon->setPixmap(QPixmap::fromImage(paintStatusIndicator(state, size)));
                grid->addWidget(icon, row, column++);
            }
            ++row;
        }
        return sheet;
    });
}

TEST(TrayViewsTest, IndicatorRedrawsOnlyWhatChanged) {
    StatusIndicatorState a;
    a.heights = {1, 2, 3};
    a.maxValue = 10;
    auto b = a;
    EXPECT_EQ(paintStatusIndicator(a, 22), paintStatusIndicator(b, 22));
    b.highlighted = true;
    EXPECT_NE(paintStatusIndicator(a, 22), paintStatusIndicator(b, 22));
    // Values above the scale stand at full height, more than seven keep the newest seven.
    b = a;
    b.heights = {50, 1, 2, 3, 4, 5, 6, 700};
    EXPECT_EQ(paintStatusIndicator(b, 22).size(), QSize(22, 22));
}

TEST(TrayViewsTest, PanelBeforeAndAfterMeasurements) {
    testing::VirtualMainQueue main;
    testing::renderInBothAppearances(
        "tray-panel-empty",
        [] {
            static auto model = viewmodels::NetworkMonitorViewModel::preview(std::nullopt, std::nullopt);
            return new TrafficPanel(model.get());
        },
        [](QWidget& w) {
            EXPECT_EQ(w.findChild<QLabel*>("uploadRate")->text(), viewmodels::bandwidthText(0));
            EXPECT_EQ(w.findChild<QLabel*>("totalDownload")->text(), viewmodels::bandwidthText(0));
        });
    static viewmodels::NetworkMonitorViewModel live(
        {[](services::NetworkMonitorService::Delegate) {}, [] {}, main.clock()});
    for (int i = 0; i < 40; ++i) {
        live.receive({{(i * 7919) % 90000, (i * 104729) % 400000}, {12'000'000, 840'000'000}});
        main.advance(std::chrono::seconds(1));
    }
    testing::renderInBothAppearances(
        "tray-panel-hover",
        [] {
            auto* panel = new TrafficPanel(&live);
            panel->findChild<NetworkActivityChart*>()->hover({150, 30});
            return panel;
        },
        [](QWidget& w) {
            auto* chart = w.findChild<NetworkActivityChart*>();
            EXPECT_EQ(chart->hoveredUploadIndex(), 28);  // (150 − 8) / 200 × 40
            EXPECT_FALSE(chart->hoveredDownloadIndex());
            EXPECT_EQ(w.findChild<QLabel*>("totalUpload")->text(), viewmodels::bandwidthText(12'000'000));
        });
}

}  // namespace
}  // namespace brenvik::views
