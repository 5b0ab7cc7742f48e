#include "views/map/map_view.h"

#include <gtest/gtest.h>

#include <QToolButton>

#include "foundation/notification_names.h"
#include "qt_test_support.h"
#include "render_for_review.h"

namespace brenvik::views {
namespace {

using viewmodels::MapViewModel;
namespace geo = viewmodels::map_geometry;

const std::vector<std::string> kThirtyRegions = {"US", "CA", "MX", "GB", "FR", "DE", "IT", "ES", "NL", "BE",
                                                 "CH", "AT", "SE", "NO", "DK", "FI", "PL", "RU", "UA", "JP",
                                                 "CN", "IN", "AU", "NZ", "BR", "AR", "ZA", "EG", "SG", "KR"};

struct MapFixture {
    testing::VirtualMainQueue main;
    std::shared_ptr<cg::NotificationCenter> center = cg::NotificationCenter::create();

    MapView* make(std::vector<std::string> codes, const std::function<void(MapViewModel&, MapView&)>& then = {}) {
        auto* model = new MapViewModel({center, cg::platform::mainQueue(), ""});
        auto* view = new MapView(model, [codes] { return codes; });
        model->setParent(view);
        view->resize(900, 520);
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

    view->hide();
    EXPECT_FALSE(model->isMapViewActive());
    EXPECT_TRUE(model->endpoints().empty());
}

}  // namespace
}  // namespace brenvik::views
