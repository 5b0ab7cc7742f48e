// The world map and the tray icon, drawn offscreen. Targets: a map frame with every region's arc
// under 8 ms (the region table has about 113 places, so every code the table knows is drawn: the
// most arcs the map can show), and the tray icon's once-a-second redraw under 1 ms. The map is
// measured repainting in place (pulses, selection, a window over it), drawn sharp afresh as when
// the camera comes to rest, while it is dragged and while it is zoomed with the wheel.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QWheelEvent>

#include "qt_test_support.h"
#include "views/map/map_view.h"
#include "views/traffic/status_bar_indicator.h"

namespace {

QApplication& app() {
    static int argc = 1;
    static char name[] = "traffic_views_bench";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication application(argc, argv);
    return application;
}

std::vector<std::string> everyRegionCode() {
    std::vector<std::string> codes = {"LCL"};
    for (char a = 'A'; a <= 'Z'; ++a) {
        for (char b = 'A'; b <= 'Z'; ++b) {
            codes.push_back(std::string{a, b});
            codes.push_back(std::string("US-") + a + b);
        }
    }
    return codes;
}

// The map at 1200 x 700 on a virtual main queue, showing the arcs of `codes`, laid out.
struct MapOnScreen {
    explicit MapOnScreen(std::vector<std::string> codes)
        : model(new brenvik::viewmodels::MapViewModel({cg::NotificationCenter::create(), cg::platform::mainQueue(), ""})),
          view(model, [codes = std::move(codes)] { return codes; }) {
        model->setParent(&view);
        view.resize(1200, 700);
        view.show();
        main.runAll();
    }
    brenvik::testing::VirtualMainQueue main;
    brenvik::viewmodels::MapViewModel* model;
    brenvik::views::MapView view;
    QImage frame{QSize(1200, 700), QImage::Format_ARGB32_Premultiplied};
};

void BM_MapFrameWithEveryArc(benchmark::State& state) {
    app();
    MapOnScreen map(std::getenv("MAP_EMPTY") ? std::vector<std::string>{} : everyRegionCode());
    map.model->setPosition({{30, 10}, 60'000'000, 0, 0});
    for (auto _ : state) {
        map.view.render(&map.frame);
        benchmark::DoNotOptimize(map.frame.bits());
    }
    state.counters["arcs"] = static_cast<double>(map.model->displayedEndpoints().size() + map.model->displayedStaticEndpoints().size());
}
BENCHMARK(BM_MapFrameWithEveryArc)->Unit(benchmark::kMillisecond);

// The sharp frame drawn when a zoom comes to rest: the scale differs from the last sharp frame's
// (by one device pixel per world, so the picture is all but the same), and the land and every
// arc in view are drawn afresh.
void BM_MapSharpFrameWithEveryArc(benchmark::State& state) {
    app();
    MapOnScreen map(everyRegionCode());
    int step = 0;
    for (auto _ : state) {
        map.model->setPosition({{30, 10}, (step++ % 2 == 0) ? 60'000'000.0 : 60'020'000.0, 0, 0});
        map.view.render(&map.frame);
        benchmark::DoNotOptimize(map.frame.bits());
    }
}
BENCHMARK(BM_MapSharpFrameWithEveryArc)->Unit(benchmark::kMillisecond);

// The same map while it is dragged: the camera moves between frames, so the land, the arcs and
// the markers are all drawn again.
void BM_MapFrameWhilePanning(benchmark::State& state) {
    app();
    MapOnScreen map(everyRegionCode());
    double longitude = 10;
    for (auto _ : state) {
        longitude += 0.5;
        map.model->setPosition({{30, longitude}, 60'000'000, 0, 0});
        map.view.render(&map.frame);
        benchmark::DoNotOptimize(map.frame.bits());
    }
}
BENCHMARK(BM_MapFrameWhilePanning)->Unit(benchmark::kMillisecond);

// The same map while the wheel zooms it in and out again, a small step a frame as a touchpad
// sends them: the camera's scale changes between frames.
void BM_MapFrameWhileZooming(benchmark::State& state) {
    app();
    MapOnScreen map(everyRegionCode());
    map.model->setPosition({{30, 10}, 60'000'000, 0, 0});
    map.view.render(&map.frame);
    map.main.advance(std::chrono::seconds(10));  // the map rests a moment first, as it does on screen
    int step = 0;
    for (auto _ : state) {
        // Twenty steps out, twenty in, about the pointer off centre; zooming out uncovers the edges.
        const int delta = (step++ / 20) % 2 == 0 ? -24 : 24;
        QWheelEvent wheel(QPointF(700, 300), QPointF(700, 300), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(&map.view, &wheel);
        map.view.render(&map.frame);
        benchmark::DoNotOptimize(map.frame.bits());
    }
}
BENCHMARK(BM_MapFrameWhileZooming)->Unit(benchmark::kMillisecond);

void BM_TrayIconRedraw(benchmark::State& state) {
    app();
    brenvik::views::StatusIndicatorState s;
    s.heights = {3000, 42000, 18000, 0, 61000, 25000, 90000};
    s.maxValue = 100000;
    std::int64_t tick = 0;
    for (auto _ : state) {
        s.heights[static_cast<std::size_t>(tick++ % 7)] += 1;  // a new sample each second
        // The icon sizes the tray controller adds on every redraw.
        for (int size : {16, 22, 24, 32, 48}) benchmark::DoNotOptimize(brenvik::views::paintStatusIndicator(s, size));
    }
}
BENCHMARK(BM_TrayIconRedraw)->Unit(benchmark::kMicrosecond);

}  // namespace
