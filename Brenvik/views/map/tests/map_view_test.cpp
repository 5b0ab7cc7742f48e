#include "views/map/map_view.h"

#include <gtest/gtest.h>

#include <QAbstractAnimation>
#include <QApplication>
#include <QCoreApplication>
#include <QImage>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>

#include "foundation/notification_names.h"
#include "qt_test_support.h"
#include "render_for_review.h"

namespace brenvik::views {
namespace {

using viewmodels::MapCamera;
using viewmodels::MapViewModel;
namespace geo = viewmodels::map_geometry;

const std::vector<std::string> kThirtyRegions = {"US", "CA", "MX", "GB", "FR", "DE", "IT", "ES", "NL", "BE",
                                                 "CH", "AT", "SE", "NO", "DK", "FI", "PL", "RU", "UA", "JP",
                                                 "CN", "IN", "AU", "NZ", "BR", "AR", "ZA", "EG", "SG", "KR"};

struct MapFixture {
    testing::VirtualMainQueue main;
    std::shared_ptr<cg::NotificationCenter> center = cg::NotificationCenter::create();

    MapView* make(std::vector<std::string> codes, const std::function<void(MapViewModel&, MapView&)>& then = {},
                  QSize size = {900, 520}) {
        auto* model = new MapViewModel({center, cg::platform::mainQueue(), ""});
        auto* view = new MapView(model, [codes] { return codes; });
        model->setParent(view);
        view->resize(size);
        view->show();
        main.runAll();
        if (then) then(*model, *view);
        main.runAll();
        return view;
    }
};

TEST(MapViewTest, RendersEmptyBusyAndSelectedMaps) {
    MapFixture f;
    testing::renderInBothAppearances(
        "map-no-data", [&] { return f.make({}); },
        [](QWidget& w) {
            auto& view = static_cast<MapView&>(w);
            EXPECT_EQ(view.camera(), geo::defaultCamera());
            EXPECT_TRUE(w.findChild<QToolButton*>("recenter"));
        });
    testing::renderInBothAppearances("map-30-regions", [&] { return f.make(kThirtyRegions); });
    // Framed on the Pacific so the arcs to New Zealand and Australia cross the antimeridian in view.
    testing::renderInBothAppearances("map-antimeridian", [&] {
        return f.make({"NZ", "AU", "JP"}, [](MapViewModel& model, MapView&) {
            model.moveCamera(-12, 178, 70'000'000, MapViewModel::CameraAnimation::none);
        });
    });
    // Mid-gesture: the wheel has zoomed out two steps and the last sharp frame is scaled, over the
    // whole world drawn small where it no longer reaches.
    testing::renderInBothAppearances("map-zooming-out", [&] {
        MapView* view = f.make(kThirtyRegions, [](MapViewModel& model, MapView&) { model.setPosition({{35, 20}, 40'000'000}); });
        view->grab();
        QWheelEvent wheel(QPointF(600, 200), QPointF(600, 200), QPoint(), QPoint(0, -240), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(view, &wheel);
        return view;
    });
    // Panned across the antimeridian in small steps, so drawn from scrolled layers and strips.
    testing::renderInBothAppearances("map-panned-antimeridian", [&] {
        return f.make({"NZ", "AU", "JP"}, [](MapViewModel& model, MapView& view) {
            for (double lon = 160; lon < 200; lon += 3) {
                model.setPosition({{-12, lon > 180 ? lon - 360 : lon}, 70'000'000});
                view.grab();
            }
        });
    });
    testing::renderInBothAppearances(
        "map-selected", [&] {
            return f.make(kThirtyRegions, [](MapViewModel& model, MapView&) {
                model.selectEndpoint("France", false);
                model.moveCamera(46.227638, 2.213749, 12'000'000, MapViewModel::CameraAnimation::none);
            });
        },
        [](QWidget& w) {
            auto& view = static_cast<MapView&>(w);
            EXPECT_EQ(view.camera().distance, 12'000'000);
            const QPointF france = view.project({46.227638, 2.213749});
            EXPECT_NEAR(france.x(), w.width() / 2.0, 1);
        });
}

// Pixels that differ by more than `tolerance` in some channel.
int differingPixels(const QImage& a, const QImage& b, int tolerance) {
    const QImage x = a.convertToFormat(QImage::Format_ARGB32), y = b.convertToFormat(QImage::Format_ARGB32);
    if (x.size() != y.size()) return x.width() * x.height();
    int count = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            const int d = std::max({std::abs(qRed(p[col]) - qRed(q[col])), std::abs(qGreen(p[col]) - qGreen(q[col])),
                                    std::abs(qBlue(p[col]) - qBlue(q[col])), std::abs(qAlpha(p[col]) - qAlpha(q[col]))});
            if (d > tolerance) ++count;
        }
    }
    return count;
}

constexpr QSize kSmall{320, 200};

// A small map of thirty regions whose arcs have finished their first pulse.
MapView* makeSmall(MapFixture& f, const MapCamera& camera) {
    MapView* view = f.make(kThirtyRegions, [&](MapViewModel& model, MapView&) { model.setPosition(camera); }, kSmall);
    f.main.advance(std::chrono::seconds(2));
    return view;
}

QImage freshDraw(MapFixture& f, const MapCamera& camera) {
    std::unique_ptr<MapView> view(makeSmall(f, camera));
    EXPECT_EQ(view->camera(), camera);
    return view->grab().toImage();
}

// A pan scrolls the cached land and arcs and draws only the strip it uncovers; where it comes to
// rest, the map must be the one a fresh view draws there.
// Only the pseudo-location the filter host can report is labelled: a relay it never reports
// was drawn on every map.
TEST(MapViewTest, OnlyTheLocalNetworkIsAlwaysLabelled) {
    MapFixture f;
    std::unique_ptr<MapView> view(f.make({}, {}, QSize(900, 520)));
    EXPECT_FALSE(view->nameCapsule("Local Network").isEmpty());
    EXPECT_TRUE(view->nameCapsule("Private Relay").isEmpty());
}

TEST(MapViewTest, PannedMapMatchesAFreshDraw) {
    MapFixture f;
    struct Case {
        const char* name;
        std::vector<MapCamera> steps;
    } cases[] = {
        {"east and west by a few pixels", {{{30, 10}, 60'000'000}, {{30, 10.5}, 60'000'000}, {{30, 9.7}, 60'000'000}}},
        {"east across the antimeridian", {{{-20, 176}, 40'000'000}, {{-20, 179.5}, 40'000'000}, {{-20, -178}, 40'000'000}}},
        {"west across the antimeridian, and up", {{{-20, -177}, 40'000'000}, {{-21, 178}, 40'000'000}}},
        {"diagonally, close in", {{{48, 5}, 12'000'000}, {{47.5, 6}, 12'000'000}, {{49, 4.2}, 12'000'000}}},
        {"farther than the widget in one step", {{{30, 10}, 30'000'000}, {{35, 60}, 30'000'000}}},
        {"whole world at the widest", {{{45, -35}, 150'000'000}, {{45, -20}, 150'000'000}, {{45, 170}, 150'000'000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<MapView> view(makeSmall(f, c.steps.front()));
        auto* model = view->findChild<MapViewModel*>();
        for (const auto& step : c.steps) {
            model->setPosition(step);
            view->grab();
        }
        // Antialiasing rounds a level or two apart where a strip was cut; anything out of place
        // or missing differs by far more.
        EXPECT_EQ(differingPixels(view->grab().toImage(), freshDraw(f, view->camera()), 3), 0);
    }
}

// While the wheel zooms, the last sharp frame is scaled (over the whole world drawn small where
// zooming out uncovers more); once the wheel rests the map is drawn sharp, as a fresh view would.
TEST(MapViewTest, ZoomedMapIsDrawnSharpOnceTheWheelRests) {
    MapFixture f;
    struct Case {
        const char* name;
        int wheel;
        bool rested;  // the whole world drawn small was made a band at a time, in the background
    } cases[] = {{"in", 240, false}, {"out, uncovering the edges", -240, false}, {"out, after resting", -240, true}};
    QImage movingOut;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<MapView> view(makeSmall(f, {{35, 20}, 40'000'000}));
        view->grab();
        if (c.rested) f.main.advance(std::chrono::seconds(10));
        QWheelEvent wheel(QPointF(200, 80), QPointF(200, 80), QPoint(), QPoint(0, c.wheel), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(view.get(), &wheel);
        const QImage moving = view->grab().toImage();
        const QImage fresh = freshDraw(f, view->camera());
        // Soft, but whole: no part of the widget is left undrawn or out of place.
        EXPECT_LT(differingPixels(moving, fresh, 48), kSmall.width() * kSmall.height() / 10);
        EXPECT_GT(differingPixels(moving, fresh, 0), 0);
        // Drawn in bands or at once, the world drawn small is the same.
        if (c.rested) {
            EXPECT_EQ(differingPixels(moving, movingOut, 3), 0);
        }
        if (c.wheel < 0 && !c.rested) movingOut = moving;
        f.main.advance(std::chrono::seconds(1));
        EXPECT_EQ(differingPixels(view->grab().toImage(), fresh, 0), 0);
    }
}

TEST(MapViewTest, ZoomButtonsAndHiding) {
    MapFixture f;
    std::unique_ptr<MapView> view(f.make({"DE"}));
    auto* model = view->findChild<MapViewModel*>();
    ASSERT_TRUE(model);
    EXPECT_TRUE(model->isMapViewActive());
    EXPECT_EQ(model->endpoints().size(), 1u);

    model->setCurrentDistance(100'000'000);
    view->findChild<QToolButton*>("zoomOut")->click();
    EXPECT_EQ(model->position().distance, 150'000'000);  // never beyond the whole world
    model->setCurrentDistance(150'000'000);
    view->findChild<QToolButton*>("zoomIn")->click();
    EXPECT_EQ(model->position().distance, 75'000'000);

    // Zooming in used to stop at 200 km; any distance above 0 may be asked for.
    for (const double distance : {100'000.0, 2'000.0}) {
        SCOPED_TRACE(distance);
        model->setCameraDistance(distance, MapViewModel::CameraAnimation::none);
        f.main.runAll();
        EXPECT_EQ(view->camera().distance, distance);
        EXPECT_EQ(model->currentDistance(), distance);
        EXPECT_FALSE(view->grab().isNull());
    }
    QWheelEvent wheel(QPointF(450, 260), view->mapToGlobal(QPointF(450, 260)), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(view.get(), &wheel);
    EXPECT_LT(view->camera().distance, 2'000) << "the wheel zooms further in too";
    EXPECT_GT(view->camera().distance, 0);

    // The recentre button brings back the whole world from wherever the map was taken.
    model->moveCamera(-33.9, 151.2, 40'000, MapViewModel::CameraAnimation::none);
    f.main.runAll();
    QTest::mouseClick(view->findChild<QToolButton*>("recenter"), Qt::LeftButton);
    EXPECT_EQ(model->position().center.latitude, 45.0);
    EXPECT_EQ(model->position().center.longitude, -35.0);
    EXPECT_EQ(model->position().distance, 150'000'000);
    EXPECT_EQ(model->positionAnimation(), MapViewModel::CameraAnimation::spring);

    view->hide();
    EXPECT_FALSE(model->isMapViewActive());
    EXPECT_TRUE(model->endpoints().empty());
}

// Drives Qt's animations by hand, so a fade is looked at without waiting for it.
class ManualAnimationDriver final : public QAnimationDriver {
public:
    ManualAnimationDriver() { install(); }
    ~ManualAnimationDriver() override { uninstall(); }
    void advanceBy(qint64 ms) {
        // An animation that was just started joins the timer over two turns of the event loop.
        for (int turn = 0; turn < 2; ++turn) {
            QCoreApplication::processEvents();
            advance();
        }
        now_ += ms;
        advance();
    }
    qint64 elapsed() const override { return now_; }

private:
    qint64 now_ = 0;
};

// Markers had no pressed look. A held name capsule turns from white at 18 % to the slate colour
// at 60 % in 0.15 s and back when let go; a held dot dims; a drag lets go of the marker.
TEST(MapViewTest, AHeldMarkerLooksPressed) {
    MapFixture f;
    ManualAnimationDriver time;
    std::unique_ptr<MapView> view(f.make({"FR", "DE"}, [](MapViewModel& model, MapView&) {
        model.moveCamera(46.227638, 2.213749, 12'000'000, MapViewModel::CameraAnimation::none);
    }));
    auto* model = view->findChild<MapViewModel*>();
    ASSERT_TRUE(model);
    const auto area = view->markerArea("France");
    ASSERT_TRUE(area);
    const QPoint at = area->center().toPoint();
    // A pixel of the capsule's fill beside its name.
    const QPoint fill(static_cast<int>(area->left() + 5), at.y());
    const QColor before = view->grab().toImage().pixelColor(fill);

    QTest::mousePress(view.get(), Qt::LeftButton, {}, at);
    EXPECT_EQ(view->pressedMarker(), "France");
    time.advanceBy(75);
    EXPECT_GT(view->markerPressLevel(), 0);
    EXPECT_LT(view->markerPressLevel(), 1) << "eased in, not at once";
    time.advanceBy(100);
    EXPECT_EQ(view->markerPressLevel(), 1);
    const QColor held = view->grab().toImage().pixelColor(fill);
    EXPECT_NE(held, before);
    testing::renderForReview(*view, "map-marker-pressed");

    QTest::mouseRelease(view.get(), Qt::LeftButton, {}, at);
    EXPECT_EQ(model->selectedEndpointName(), "France");
    time.advanceBy(200);
    EXPECT_EQ(view->markerPressLevel(), 0);
    EXPECT_FALSE(view->pressedMarker()) << "faded back, drawn with the others again";

    // A drag that starts on a marker pans the map and lets go of the marker.
    const QPoint germany = view->markerArea("Germany")->center().toPoint();
    QTest::mousePress(view.get(), Qt::LeftButton, {}, germany);
    EXPECT_EQ(view->pressedMarker(), "Germany");
    QTest::mouseMove(view.get(), germany + QPoint(40, 0));
    time.advanceBy(200);
    EXPECT_EQ(view->markerPressLevel(), 0);
    QTest::mouseRelease(view.get(), Qt::LeftButton, {}, germany + QPoint(40, 0));
    EXPECT_EQ(model->selectedEndpointName(), "France") << "a drag selects nothing";
}

// What a click on a marker does, the keyboard does too: Tab walks the markers in view from west
// to east, Return selects, and past the last marker the focus moves on.
TEST(MapViewTest, TheKeyboardWalksTheMarkersAndSelectsOne) {
    MapFixture f;
    std::unique_ptr<MapView> view(f.make({"JP", "US", "FR"}));
    auto* model = view->findChild<MapViewModel*>();
    ASSERT_TRUE(model);
    view->activateWindow();
    view->setFocus();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    ASSERT_TRUE(view->hasFocus());
    const QImage plain = view->grab().toImage();
    QTest::keyClick(view.get(), Qt::Key_Tab);
    const QImage ringed = view->grab().toImage();
    EXPECT_NE(ringed, plain);  // the reached marker shows a focus ring
    QTest::keyClick(view.get(), Qt::Key_Return);
    EXPECT_EQ(model->selectedEndpointName(), "United States");

    // Shift+Tab from the first marker leaves the markers; Tab comes back to the first, where
    // Return, as a click would, takes the selection away again.
    QTest::keyClick(view.get(), Qt::Key_Backtab);
    EXPECT_FALSE(view->hasFocus());
    view->setFocus();
    QTest::keyClick(view.get(), Qt::Key_Tab);
    QTest::keyClick(view.get(), Qt::Key_Return);
    EXPECT_FALSE(model->selectedEndpointName());

    // West to east: the United States, the local network in the Atlantic, France, Japan.
    for (int i = 0; i < 3; ++i) QTest::keyClick(view.get(), Qt::Key_Tab);
    QTest::keyClick(view.get(), Qt::Key_Space);
    EXPECT_EQ(model->selectedEndpointName(), "Japan");
    QTest::keyClick(view.get(), Qt::Key_Tab);
    EXPECT_FALSE(view->hasFocus());
}

}  // namespace
}  // namespace brenvik::views
