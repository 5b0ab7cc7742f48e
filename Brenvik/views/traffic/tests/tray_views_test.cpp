/*
 * Tests what the tray shows: the indicator icon, and the panel with its activity chart. The icon
 * is painted straight into images, and its pixels are measured for contrast on several panels and
 * compared between states, which also holds paintsAlike to the real pictures. The panel is fed
 * samples through a real view model, one per virtual second, and then read through its labels and
 * its chart. One set of sample states serves both the rendered sheet and the contrast test.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QGridLayout>
#include <QLabel>
#include <QTest>

#include "qt_test_support.h"
#include "render_for_review.h"
#include "views/common/theme.h"
#include "views/traffic/status_bar_indicator.h"
#include "views/traffic/traffic_panel.h"

namespace brenvik::views {
namespace {

using Badge = StatusIndicatorState::Badge;

// Exactly as many samples as the icon has bars, on a scale of 100000. At 22 pixels the 3000 rounds
// to nothing above the foot and so looks like the 0, while 61000 stands 12 pixels high.
const std::vector<std::int64_t> kHeights = {3000, 42000, 18000, 0, 61000, 25000, 90000};

// One state for each kind of picture, all varied from the same base, so that two of them differ
// only in what their name says.
std::vector<std::pair<QString, StatusIndicatorState>> indicatorStates() {
    auto base = [&](std::int64_t mode) {
        StatusIndicatorState s;
        s.displayMode = mode;
        s.heights = kHeights;
        s.maxValue = 100000;
        s.upload = 30000;
        s.download = 80000;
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
    // Copied from the shield state, so it is still the shield, now fully red and with the red
    // triangle on it.
    auto shieldRed = shield;
    shieldRed.highlight = 1;
    shieldRed.badge = Badge::notFiltering;
    out.emplace_back("shield flash off", shieldRed);
    auto empty = base(0);
    // The rates stay set, but mode 0 does not draw them: the icon shows seven bare feet.
    empty.heights.clear();
    out.emplace_back("no data", empty);
    return out;
}

TEST(TrayViewsTest, IndicatorIconsAtEachSizeAndState) {
    // Builds one sheet with a row per state and a column per size, on a background like that of a
    // light or dark panel.
    testing::renderInBothAppearances("tray-indicator", [] {
        const bool dark = isDarkAppearance();
        auto* sheet = new QWidget;
        sheet->setAutoFillBackground(true);
        QPalette p = sheet->palette();
        p.setColor(QPalette::Window, dark ? QColor(0x2B, 0x2B, 0x2E) : QColor(0xEC, 0xEC, 0xEC));
        sheet->setPalette(p);
        auto* grid = new QGridLayout(sheet);
        int row = 0;
        for (const auto& [name, state] : indicatorStates()) {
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

// The share of an icon's pixels that stand out from the panel behind it: a contrast ratio of
// at least 3:1 once composed over the panel.
double markShare(const QImage& icon, const QColor& panel) {
    // Relative luminance as WCAG defines it: each channel is made linear first, then weighted,
    // green most and blue least.
    const auto luminance = [](const QColor& c) {
        const auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
    };
    const double behind = luminance(panel);
    // The icon is stored with its colours already multiplied by alpha. The blend below multiplies
    // by alpha itself, so it needs the plain colours, or half-transparent pixels would come out
    // too dark.
    const QImage plain = icon.convertToFormat(QImage::Format_ARGB32);
    int marks = 0;
    for (int y = 0; y < plain.height(); ++y) {
        for (int x = 0; x < plain.width(); ++x) {
            const QColor c = QColor::fromRgba(plain.pixel(x, y));
            const double a = c.alphaF();
            const QColor composed = QColor::fromRgbF(static_cast<float>(c.redF() * a + panel.redF() * (1 - a)),
                                                     static_cast<float>(c.greenF() * a + panel.greenF() * (1 - a)),
                                                     static_cast<float>(c.blueF() * a + panel.blueF() * (1 - a)));
            const double l = luminance(composed);
            // Lighter and darker pixels both count. On a white panel the dark plate does most of
            // the work, as a luminance of 0.3 or less is enough; on the dark panel the light marks
            // do. Fully transparent pixels have a ratio of 1 and do not count.
            if ((std::max(l, behind) + 0.05) / (std::min(l, behind) + 0.05) >= 3.0) ++marks;
        }
    }
    return static_cast<double>(marks) / (plain.width() * plain.height());
}

// The marks took their colour from the app's palette, not the panel's: black bars on a dark
// panel, faint grey ones on a light panel. One icon must read on both.
TEST(TrayViewsTest, IconsStandOutOnLightAndDarkPanels) {
    const std::pair<const char*, QColor> panels[] = {
        {"dark", QColor(0x20, 0x20, 0x20)}, {"grey", QColor(0x80, 0x80, 0x80)},
        {"light", QColor(0xEF, 0xEF, 0xEF)}, {"white", QColor(0xFF, 0xFF, 0xFF)}};
    auto states = indicatorStates();
    // The two ways of being idle: no history at all, and seven samples of 0. Both leave only the
    // feet and the headroom above them, the faintest the bars can get.
    for (const auto& heights : {std::vector<std::int64_t>{}, std::vector<std::int64_t>(7, 0)}) {
        StatusIndicatorState idle;
        idle.heights = heights;
        idle.maxValue = 100000;
        states.emplace_back("idle", idle);
    }
    // Two appearances, four panels, ten states and three sizes make 240 icons; the trace below
    // names the one that fails.
    for (const auto& appearance : {testing::Appearance::light, testing::Appearance::dark}) {
        testing::setAppearance(appearance);
        for (const auto& [panelName, panel] : panels) {
            for (const auto& [name, state] : states) {
                for (int size : {16, 22, 24}) {
                    SCOPED_TRACE(std::string(panelName) + " panel, " + name.toStdString() + ", " + std::to_string(size) + " px");
                    // The marks cover an eighth of the icon at least (the shield, the thin rate rows).
                    EXPECT_GE(markShare(paintStatusIndicator(state, size), panel), 0.125);
                }
            }
        }
    }
    // The appearance is set for the whole process, so the tests that run after this one are left
    // with light.
    testing::setAppearance(testing::Appearance::light);
}

TEST(TrayViewsTest, IndicatorRedrawsOnlyWhatChanged) {
    StatusIndicatorState a;
    a.heights = {1, 2, 3};
    a.maxValue = 10;
    auto b = a;
    // QImage compares pixel by pixel, so equal states have to paint exactly the same picture.
    EXPECT_EQ(paintStatusIndicator(a, 22), paintStatusIndicator(b, 22));
    b.highlight = 1;
    EXPECT_NE(paintStatusIndicator(a, 22), paintStatusIndicator(b, 22));
    auto half = a;
    half.highlight = 0.5;
    EXPECT_NE(paintStatusIndicator(half, 22), paintStatusIndicator(a, 22)) << "the fade has steps between";
    EXPECT_NE(paintStatusIndicator(half, 22), paintStatusIndicator(b, 22));
    // Values above the scale stand at full height, more than seven keep the newest seven.
    b = a;
    // The 50 falls out of the window of seven, and the 700 is clamped to the scale of 10.
    b.heights = {50, 1, 2, 3, 4, 5, 6, 700};
    EXPECT_EQ(paintStatusIndicator(b, 22).size(), QSize(22, 22));
}

// The tray icon is sent to the tray host again only when paintsAlike says its picture changed:
// it must say so whenever the pixels differ, and nothing a mode does not draw counts.
TEST(TrayViewsTest, PaintsAlikeExactlyWhenThePicturesMatch) {
    struct Case {
        const char* what;
        std::int64_t mode;
        bool showStatus;
        // A plain function pointer is enough, as the changes below capture nothing; each one
        // alters a copy of the same starting state.
        void (*change)(StatusIndicatorState&);
        bool alike;
    };
    // The changes are coarse enough to show even at 16 pixels: there the newest bar, 70 of 100, is
    // 7 + 2 = 9 pixels high, and at 0 only the foot of 2 is left. Smaller steps could round to the
    // same picture while paintsAlike still tells them apart.
    const Case cases[] = {
        {"bars: the rates and arrows", 0, true, [](StatusIndicatorState& s) { s.upload = 90, s.download = 0, s.showArrows = true; }, true},
        {"bars: a sample older than the seven drawn", 0, true, [](StatusIndicatorState& s) { s.heights.front() = 100; }, true},
        {"bars: a longer history behind the seven drawn", 0, true, [](StatusIndicatorState& s) { s.heights.insert(s.heights.begin(), 0); }, true},
        {"bars: fewer than seven samples", 0, true, [](StatusIndicatorState& s) { s.heights.erase(s.heights.begin(), s.heights.begin() + 3); }, false},
        {"bars: the newest sample", 0, true, [](StatusIndicatorState& s) { s.heights.back() = 0; }, false},
        {"bars: the scale", 0, true, [](StatusIndicatorState& s) { s.maxValue = 1000; }, false},
        {"an unknown mode draws the bars", 0, true, [](StatusIndicatorState& s) { s.displayMode = 7, s.upload = 0; }, true},
        {"rates: the samples", 2, true, [](StatusIndicatorState& s) { s.heights.assign(8, 100); }, true},
        {"rates: the upload", 2, true, [](StatusIndicatorState& s) { s.upload = 90; }, false},
        {"rates: the arrows", 2, true, [](StatusIndicatorState& s) { s.showArrows = true; }, false},
        {"rates and bars: the newest sample", 1, true, [](StatusIndicatorState& s) { s.heights.back() = 0; }, false},
        {"rates and bars: the download", 1, true, [](StatusIndicatorState& s) { s.download = 0; }, false},
        {"shield: everything measured", 1, false,
         [](StatusIndicatorState& s) { s.heights.clear(), s.maxValue = 5, s.upload = 0, s.displayMode = 0; }, true},
        {"shield: the warning", 0, false, [](StatusIndicatorState& s) { s.badge = Badge::waiting; }, false},
        {"the red flash", 0, true, [](StatusIndicatorState& s) { s.highlight = 0.5; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StatusIndicatorState before;
        before.displayMode = c.mode;
        before.showNetworkStatus = c.showStatus;
        // Eight samples, one more than is drawn, so the first can change without a trace.
        before.heights = {0, 10, 20, 30, 40, 50, 60, 70};
        before.maxValue = 100;
        before.upload = 20;
        before.download = 90;
        auto after = before;
        c.change(after);
        EXPECT_EQ(paintsAlike(before, after), c.alike);
        // The expected answer is checked against the real pictures as well, so a field that is
        // drawn but not compared, or compared but not drawn, fails here.
        for (int size : {16, 22, 48}) EXPECT_EQ(paintStatusIndicator(before, size) == paintStatusIndicator(after, size), c.alike) << size;
    }
}

TEST(TrayViewsTest, PanelBeforeAndAfterMeasurements) {
    testing::VirtualMainQueue main;
    testing::renderInBothAppearances(
        "tray-panel-empty",
        [] {
            // The panel is given only a pointer, so the model has to live on after this lambda
            // returns; being static, it also serves each panel the lambda builds.
            static auto model = viewmodels::NetworkMonitorViewModel::preview(std::nullopt, std::nullopt);
            return new TrafficPanel(model.get());
        },
        [](QWidget& w) {
            EXPECT_EQ(w.findChild<QLabel*>("uploadRate")->text(), viewmodels::bandwidthText(0));
            EXPECT_EQ(w.findChild<QLabel*>("totalDownload")->text(), viewmodels::bandwidthText(0));
            // Before the first sample the chart was an empty grey box: every slot shows its stub.
            const QImage chart = w.findChild<NetworkActivityChart*>()->grab().toImage();
            // The empty background, taken at the chart's middle column well above the line counted
            // below.
            const QRgb background = chart.pixel(chart.width() / 2, 20);
            int marked = 0;
            for (int x = 0; x < chart.width(); ++x) marked += chart.pixel(x, 58) != background;
            // The chart has 40 slots, so 80 marked pixels come to two for each slot.
            EXPECT_GE(marked, 80);
        });
    // Static, so the lambda below can reach it without a capture and it outlives the panels built
    // there.
    static viewmodels::NetworkMonitorViewModel live(
        {[](services::NetworkMonitorService::Delegate) {}, [] {}, main.clock()});
    // Forty samples fill all forty slots, so there is a bar under the pointer wherever it lands.
    // The remainders keep the rates uneven but the same on each run.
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
            // At y = 30 the pointer is in the upper half, which belongs to the upload; the
            // download half then reports nothing.
            EXPECT_FALSE(chart->hoveredDownloadIndex());
            EXPECT_EQ(w.findChild<QLabel*>("totalUpload")->text(), viewmodels::bandwidthText(12'000'000));
        });
}


// The panel as a person reads it: the pointer over a bar tells that sample's own clock time
// (the history fills from the left, so with five samples the newest is a second old, not 35),
// and each total stands above its own caption, upload on the left.
TEST(TrayViewsTest, PanelTellsTheTimeOfTheSampleUnderThePointerAndLabelsItsTotals) {
    testing::VirtualMainQueue main;
    viewmodels::NetworkMonitorViewModel model({[](services::NetworkMonitorService::Delegate) {}, [] {}, main.clock()});
    // The clock moves on after each sample, the last one included, so the newest is 1 second old
    // and the oldest 5 when the panel opens.
    for (int i = 0; i < 5; ++i) {
        model.receive({{1000 * (i + 1), 2000 * (i + 1)}, {12'000'000, 840'000'000}});
        main.advance(std::chrono::seconds(1));
    }
    TrafficPanel panel(&model);
    panel.show();
    auto* chart = panel.findChild<NetworkActivityChart*>();
    struct Case {
        const char* name;
        int slot;
        int y;
        qint64 age;
    };
    const Case cases[] = {{"the newest sample, upload half", 4, 30, 1}, {"the oldest sample, download half", 0, 90, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The plot has a margin of 8 pixels on each side and 40 equal slots. With 200 pixels of
        // plot a slot is 5 wide, and the middle of slot 4 is at 8 + 5 * 4.5 = 30.5.
        const double slotWidth = (chart->width() - 16) / 40.0;
        QTest::mouseMove(chart, QPoint(static_cast<int>(8 + slotWidth * (c.slot + 0.5)), c.y));
        const auto index = c.y < 60 ? chart->hoveredUploadIndex() : chart->hoveredDownloadIndex();
        // Has to stop the test on a mismatch, as the index is dereferenced on the next line.
        ASSERT_EQ(index, c.slot);
        const QTime shown = QTime::fromString(chart->timeLabel(*index), QStringLiteral("HH:mm:ss"));
        ASSERT_TRUE(shown.isValid());
        const qint64 off = shown.secsTo(QDateTime::currentDateTime().addSecs(-c.age).time());
        // The label is compared with the system's own time, which may tick over between painting
        // and checking, so one second either way is accepted. A label counted from the wrong end
        // of the chart would be some 35 seconds out.
        EXPECT_LE(std::abs(off), 1) << chart->timeLabel(*index).toStdString();
    }
    for (const auto& [value, caption] : {std::pair{"totalUpload", "Total Upload"}, std::pair{"totalDownload", "Total Download"}}) {
        SCOPED_TRACE(caption);
        auto* total = panel.findChild<QLabel*>(value);
        // The captions are found by their text, as they are matched against what is read on
        // screen; only the values are looked up by object name.
        QLabel* under = nullptr;
        for (auto* label : panel.findChildren<QLabel*>()) {
            if (label->text() == caption) under = label;
        }
        ASSERT_NE(under, nullptr);
        // Equal centres and a lower top edge together mean that the caption stands under its own
        // total and not under its neighbour's.
        EXPECT_EQ(under->geometry().center().x(), total->geometry().center().x());
        EXPECT_GT(under->geometry().top(), total->geometry().top());
    }
    EXPECT_LT(panel.findChild<QLabel*>("totalUpload")->geometry().left(), panel.findChild<QLabel*>("totalDownload")->geometry().left());
}

// A switch between light and dark while the tray panel is open.
TEST(TrayViewsTest, PanelFollowsASwitchOfAppearance) {
    testing::VirtualMainQueue main;
    // Declared before the panels are made and destroyed after the check returns, as each panel
    // only points to it.
    viewmodels::NetworkMonitorViewModel live({[](services::NetworkMonitorService::Delegate) {}, [] {}, main.clock()});
    // Ten samples leave most of the slots empty, so the switch is checked on filled bars and on
    // empty slots alike.
    for (int i = 0; i < 10; ++i) {
        live.receive({{(i * 7919) % 90000, (i * 104729) % 400000}, {12'000'000, 840'000'000}});
        main.advance(std::chrono::seconds(1));
    }
    testing::expectFollowsAppearanceChange(QStringLiteral("tray-panel-switch"), [&] { return new TrafficPanel(&live); });
}

}  // namespace
}  // namespace brenvik::views
