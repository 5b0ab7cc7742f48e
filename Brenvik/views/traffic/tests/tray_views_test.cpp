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
    flash.highlight = 1;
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
    shieldRed.highlight = 1;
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

// The share of an icon's pixels that stand out from the panel behind it (a luminance step of
// at least a quarter once composed over the panel).
double markShare(const QImage& icon, const QColor& panel) {
    const auto luminance = [](const QColor& c) { return 0.2126 * c.redF() + 0.7152 * c.greenF() + 0.0722 * c.blueF(); };
    const QImage plain = icon.convertToFormat(QImage::Format_ARGB32);
    int marks = 0;
    for (int y = 0; y < plain.height(); ++y) {
        for (int x = 0; x < plain.width(); ++x) {
            const QColor c = QColor::fromRgba(plain.pixel(x, y));
            const double a = c.alphaF();
            const QColor composed = QColor::fromRgbF(static_cast<float>(c.redF() * a + panel.redF() * (1 - a)),
                                                     static_cast<float>(c.greenF() * a + panel.greenF() * (1 - a)),
                                                     static_cast<float>(c.blueF() * a + panel.blueF() * (1 - a)));
            if (std::abs(luminance(composed) - luminance(panel)) >= 0.25) ++marks;
        }
    }
    return static_cast<double>(marks) / (plain.width() * plain.height());
}

// At tray sizes the idle bars were faint grey stripes on either panel.
TEST(TrayViewsTest, IdleBarsStandOutOnLightAndDarkPanels) {
    struct Case {
        const char* name;
        bool darkPanel;
        QColor panel;
        int size;
    };
    const Case cases[] = {
        {"dark panel, 22 px", true, QColor(0x2B, 0x2B, 0x2E), 22}, {"dark panel, 24 px", true, QColor(0x30, 0x30, 0x30), 24},
        {"light panel, 22 px", false, QColor(0xEC, 0xEC, 0xEC), 22}, {"light panel, 24 px", false, QColor(0xD6, 0xD6, 0xD6), 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& heights : {std::vector<std::int64_t>{}, std::vector<std::int64_t>(7, 0)}) {
            StatusIndicatorState idle;
            idle.heights = heights;
            idle.maxValue = 100000;
            idle.darkPanel = c.darkPanel;
            EXPECT_GE(markShare(paintStatusIndicator(idle, c.size), c.panel), 0.25);
        }
    }
}

TEST(TrayViewsTest, IndicatorRedrawsOnlyWhatChanged) {
    StatusIndicatorState a;
    a.heights = {1, 2, 3};
    a.maxValue = 10;
    auto b = a;
    EXPECT_EQ(paintStatusIndicator(a, 22), paintStatusIndicator(b, 22));
    b.highlight = 1;
    EXPECT_NE(paintStatusIndicator(a, 22), paintStatusIndicator(b, 22));
    auto half = a;
    half.highlight = 0.5;
    EXPECT_NE(paintStatusIndicator(half, 22), paintStatusIndicator(a, 22)) << "the fade has steps between";
    EXPECT_NE(paintStatusIndicator(half, 22), paintStatusIndicator(b, 22));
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
            // Before the first sample the chart was an empty grey box: every slot shows its stub.
            const QImage chart = w.findChild<NetworkActivityChart*>()->grab().toImage();
            const QRgb background = chart.pixel(chart.width() / 2, 20);
            int marked = 0;
            for (int x = 0; x < chart.width(); ++x) marked += chart.pixel(x, 58) != background;
            EXPECT_GE(marked, 80);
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
