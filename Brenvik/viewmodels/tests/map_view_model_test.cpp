/*
 * Checks the map's geometry as plain functions, then the view model that uses it. Region codes
 * arrive through loadEndpoints or a notification, become named endpoints, and come out as arcs
 * narrowed by a region filter and by the selected marker. Selecting also posts the chosen codes
 * back through the notification center, and filter changes move the camera. Part of this work goes
 * through the main queue, so the tests drain it before they look at the results.
 */
#include "viewmodels/map_view_model.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "foundation/notification_names.h"
#include "qt_test_support.h"

namespace brenvik::viewmodels {
namespace {

namespace geo = map_geometry;
using services::MapEndpointModel;

// Compares to a millionth of a degree, since the expected points are worked out by hand and
// rounded. The label tells which case of a loop failed.
void expectNear(GeoCoordinate actual, GeoCoordinate expected, const char* what) {
    EXPECT_NEAR(actual.latitude, expected.latitude, 1e-6) << what;
    EXPECT_NEAR(actual.longitude, expected.longitude, 1e-6) << what;
}

TEST(MapArcTest, ArcsBowNorthAndTakeTheShortWayAcrossTheAntimeridian) {
    struct Case {
        const char* name;
        GeoCoordinate end;
        GeoCoordinate midpoint;  // point 64 of 129
    };
    // Halfway along, a quadratic curve is a quarter of each end plus half of the control point.
    // For the United States the control latitude is 42.414 + 0.25 × 63.5795 = 58.309, so the
    // midpoint is 0.25 × (45 + 39.828) + 0.5 × 58.309 = 50.3615.
    const Case cases[] = {
        {"United States", {39.828175, -98.5795}, {50.361525, -66.143271875}},
        {"Japan (east, dLon 173.25 is under 180)", {36.204824, 138.252924}, {62.2590275, 52.725859}},
        {"New Zealand (west across the antimeridian)", {-40.9006, 174.886}, {20.81395, -99.319425}},
    };
    for (const auto& c : cases) {
        auto arc = geo::arcPolyline(geo::kOrigin, c.end);
        ASSERT_EQ(arc.size(), 129u) << c.name;
        expectNear(arc.front(), geo::kOrigin, c.name);
        expectNear(arc[64], c.midpoint, c.name);
        expectNear(arc.back(), c.end, c.name);
        for (const auto& p : arc) {
            EXPECT_GE(p.longitude, -180) << c.name;
            EXPECT_LE(p.longitude, 180) << c.name;
        }
    }
    // The westward arc to New Zealand leaves −180 and comes back at +180: the view splits it there.
    auto nz = geo::arcPolyline(geo::kOrigin, {-40.9006, 174.886});
    bool jumped = false;
    // Two neighbouring points lie close together on the globe, so a difference above 180 can only
    // come from a longitude that was wrapped by 360.
    for (std::size_t i = 1; i < nz.size(); ++i) jumped |= std::abs(nz[i].longitude - nz[i - 1].longitude) > 180;
    EXPECT_TRUE(jumped);
}

TEST(MapArcTest, DegenerateArcAndNorthernLimit) {
    // With both ends equal the curve shrinks to a single point, and each point of the line must
    // stay there rather than become NaN or drift.
    for (const auto& p : geo::arcPolyline(geo::kOrigin, geo::kOrigin)) expectNear(p, geo::kOrigin, "same point");
    // Russia: the control latitude 88.34 is held at 85; with t = 0.5 the midpoint shows it.
    auto arc = geo::arcPolyline(geo::kOrigin, {61.52401, 105.318756}, 2, 0.25);
    EXPECT_NEAR(arc[1].latitude, 0.25 * 61.52401 + 0.5 * 85 + 0.25 * 45, 1e-9);
    EXPECT_NEAR(arc[1].longitude, 0.25 * 105.318756 + 0.5 * 31.0283755 + 0.25 * -35, 1e-6);
}

TEST(MapArcTest, ColourFollowsTheClampedHighlightLevel) {
    struct Case {
        double level;
        ArcColor expected;
    };
    const ArcColor base{94.0 / 255, 126.0 / 255, 158.0 / 255, 0.7};
    const ArcColor lit{90.0 / 255, 199.0 / 255, 94.0 / 255, 1.0};
    // Levels outside 0 to 1 are held at the nearer end and NaN counts as 0, so a bad level can't
    // produce a colour out of range. Level 0.5 is the plain average of both colours: red (94 + 90)
    // / 2 = 92 and opacity (0.7 + 1.0) / 2 = 0.85.
    const Case cases[] = {{0, base}, {-1, base}, {std::nan(""), base}, {1, lit}, {2, lit},
                          {0.5, {92.0 / 255, 162.5 / 255, 126.0 / 255, 0.85}}};
    for (const auto& c : cases) {
        auto got = geo::arcColor(c.level);
        EXPECT_NEAR(got.red, c.expected.red, 1e-9) << c.level;
        EXPECT_NEAR(got.green, c.expected.green, 1e-9) << c.level;
        EXPECT_NEAR(got.blue, c.expected.blue, 1e-9) << c.level;
        EXPECT_NEAR(got.opacity, c.expected.opacity, 1e-9) << c.level;
    }
}

TEST(MapCameraTest, ContinentsAndFraming) {
    struct Region {
        GeoCoordinate at;
        GeographicRegion expected;
    };
    // Several points sit near borders on purpose. At neighbouring longitudes in the Atlantic,
    // latitude 20 is Europe and latitude 10 is South America, and longitude −175 at latitude 60
    // still belongs to Asia.
    const Region regions[] = {
        {{39.828175, -98.5795}, GeographicRegion::northAmerica}, {{20.0, -25.0}, GeographicRegion::europe},
        {{10.0, -30.0}, GeographicRegion::southAmerica},        {{36.204824, 138.252924}, GeographicRegion::asia},
        {{-40.9006, 174.886}, GeographicRegion::oceania},       {{38.963745, 35.243322}, GeographicRegion::europe},
        {{23.885942, 45.079162}, GeographicRegion::africa},     {{60, -175}, GeographicRegion::asia},
    };
    for (const auto& r : regions) EXPECT_EQ(geo::classify(r.at), r.expected) << r.at.latitude << "," << r.at.longitude;

    MapEndpointModel france{"FR", "France", 46.227638, 2.213749};
    MapEndpointModel japan{"JP", "Japan", 36.204824, 138.252924};
    MapEndpointModel spain{"ES", "Spain", 40.463667, -3.74922};
    MapEndpointModel nearby{"XX", "Near", 47, 3};
    struct Framing {
        std::vector<MapEndpointModel> endpoints;
        bool spans;
        GeoCoordinate center;
        double distance;
    };
    // The center is the mean of the endpoints. The flag decides the distance: without it the
    // camera stays at 12,000,000 however far apart they are, and with it the wider span counts
    // 2,000,000 per degree. France to Japan spans 136.039175 degrees of longitude, which gives
    // 272,078,350.
    const Framing framings[] = {
        {{}, false, geo::kOrigin, 150'000'000},
        {{france}, false, {46.227638, 2.213749}, 12'000'000},
        {{france, japan}, true, {41.216231, 70.2333365}, 272'078'350},
        {{france, spain}, false, {43.3456525, -0.7677355}, 12'000'000},
        {{france, nearby}, true, {46.613819, 2.6068745}, 30'000'000},  // small span: the wide floor
    };
    for (const auto& f : framings) {
        auto camera = geo::fitCamera(f.endpoints, f.spans);
        expectNear(camera.center, f.center, "framing");
        EXPECT_NEAR(camera.distance, f.distance, 1e-3);
    }
}

// Records the region codes of every selection the model posts, so tests can check both what was
// announced and how often. The observer is declared after the list it appends to and is therefore
// destroyed before it.
class MapViewModelTest : public ::testing::Test {
protected:
    testing::VirtualMainQueue main;
    std::shared_ptr<cg::NotificationCenter> center = cg::NotificationCenter::create();
    std::unique_ptr<MapViewModel> model =
        std::make_unique<MapViewModel>(MapViewModel::Dependencies{center, cg::platform::mainQueue(), ""});
    std::vector<nlohmann::json> selections;
    cg::ObserverToken selectionObserver = center->addObserver(
        cg::notifications::MapEndpointSelectedNotification, [this](const cg::Notification& n) { selections.push_back(n.userInfo["regionCodes"]); });

    // Drains the main queue after posting, so whatever the notification set in motion there has
    // run when this returns.
    void post(std::string_view name, nlohmann::json userInfo = nlohmann::json::object()) {
        center->post(name, {}, std::move(userInfo));
        main.runAll();
    }
    std::vector<std::string> displayedNames() const {
        std::vector<std::string> out;
        for (const auto& e : model->displayedEndpoints()) out.push_back(e.endpoint.locationName);
        return out;
    }
    std::vector<std::string> staticNames() const {
        std::vector<std::string> out;
        for (const auto& e : model->displayedStaticEndpoints()) out.push_back(e.endpoint.locationName);
        return out;
    }
};

TEST_F(MapViewModelTest, NewRegionCodesAddEndpointsAndPulseEachNameOnce) {
    QSignalSpy highlights(model.get(), &MapViewModel::highlightRequested);
    // Four codes leave one endpoint: the unknown XX is dropped, and the repeated and lower-case
    // forms of US add neither a second endpoint nor a second highlight.
    post(cg::notifications::NewRegionCodesAvailableNotification, {{"regionCodes", {"US", "XX", "us", "US"}}});
    ASSERT_EQ(model->endpoints().size(), 1u);
    EXPECT_EQ(model->endpoints().at("US").locationName, "United States");
    ASSERT_EQ(highlights.count(), 1);
    EXPECT_EQ(highlights.at(0).at(0).toString(), "United States");
    EXPECT_EQ(displayedNames(), std::vector<std::string>{"United States"});
    EXPECT_EQ(model->displayedEndpoints()[0].polyline.size(), 129u);
    EXPECT_EQ(staticNames(), std::vector<std::string>{"Local Network"}) << "no relay the filter host never reports";

    // Not a list of text: ignored.
    post(cg::notifications::NewRegionCodesAvailableNotification, {{"regionCodes", "FR"}});
    EXPECT_EQ(model->endpoints().size(), 1u);
}

TEST_F(MapViewModelTest, FilterAndSelectionNarrowTheArcs) {
    model->loadEndpoints({"FR", "JP"});
    main.runAll();
    // The filter narrows the region arcs but leaves the static one in place. A selected marker is
    // stricter and hides the static arcs too, as the checks after selectEndpoint show.
    post(cg::notifications::MapSelectionChangedNotification, {{"selectedRegionCodes", {"FR"}}});
    EXPECT_EQ(displayedNames(), std::vector<std::string>{"France"});
    EXPECT_EQ(staticNames().size(), 1u);
    EXPECT_EQ(model->position().distance, 12'000'000);

    model->selectEndpoint("France", false);
    main.runAll();
    EXPECT_EQ(model->selectedEndpointName(), "France");
    EXPECT_EQ(displayedNames(), std::vector<std::string>{"France"});
    EXPECT_TRUE(staticNames().empty());
    ASSERT_EQ(selections.size(), 1u);
    EXPECT_EQ(selections.back(), nlohmann::json({"FR"}));

    // Tapping the selected marker clears everything and brings the camera home.
    model->selectEndpoint("France", true);
    main.runAll();
    EXPECT_FALSE(model->selectedEndpointName());
    EXPECT_TRUE(model->selectedRegionCodesFilter().empty());
    EXPECT_EQ(model->position(), geo::defaultCamera());
    EXPECT_EQ(selections.back(), nlohmann::json::array());
    EXPECT_EQ(displayedNames().size(), 2u);

    // Nothing selected: clearing posts nothing and leaves the camera alone.
    model->moveCamera(10, 20, 5'000'000);
    model->clearEndpointSelection();
    EXPECT_EQ(selections.size(), 2u);
    EXPECT_EQ(model->position().distance, 5'000'000);
}

TEST_F(MapViewModelTest, SelectingAPseudoRegionShowsOnlyItsArc) {
    // A pseudo-region is selected by name like any other endpoint, but the posted list of region
    // codes is empty.
    model->selectEndpoint("Local Network", false);
    main.runAll();
    EXPECT_TRUE(displayedNames().empty());
    EXPECT_EQ(staticNames(), std::vector<std::string>{"Local Network"});
    EXPECT_EQ(selections.back(), nlohmann::json::array());
}

TEST_F(MapViewModelTest, MapSelectionMovesTheCamera) {
    struct Case {
        nlohmann::json userInfo;
        MapCamera expected;
    };
    // An empty list, a missing key, PRL and ZZ all lead to the default camera. LCL has a place of
    // its own at 10, −30 and is framed like a single endpoint.
    const Case cases[] = {
        {{{"selectedRegionCodes", nlohmann::json::array()}}, geo::defaultCamera()},
        {nlohmann::json::object(), geo::defaultCamera()},
        {{{"selectedRegionCodes", {"LCL"}}}, {{10.0, -30.0}, 12'000'000, 0, 0}},
        {{{"selectedRegionCodes", {"PRL"}}}, geo::defaultCamera()},
        {{{"selectedRegionCodes", {"ZZ"}}}, geo::defaultCamera()},
    };
    for (const auto& c : cases) {
        // Moves the camera somewhere no case expects, so a default position afterwards was really
        // set and isn't left over from the round before.
        model->moveCamera(1, 2, 3);
        post(cg::notifications::MapSelectionChangedNotification, c.userInfo);
        EXPECT_EQ(model->position(), c.expected) << c.userInfo.dump();
    }
    // The last code stays in the filter even though it matches no endpoint.
    EXPECT_EQ(model->selectedRegionCodesFilter(), std::set<std::string>{"ZZ"});
    EXPECT_TRUE(displayedNames().empty());
}

TEST_F(MapViewModelTest, TimeRangeChangeAndDeactivationEmptyTheMap) {
    model->loadEndpoints({"DE", "FR"});
    main.runAll();
    // Watching starts after the load has been drained, so the single signal counted below belongs
    // to the time range change.
    QSignalSpy endpointsChanged(model.get(), &MapViewModel::endpointsChanged);
    post(cg::notifications::TimeIntervalChangedNotification);
    EXPECT_TRUE(model->endpoints().empty());
    EXPECT_EQ(endpointsChanged.count(), 1);

    model->setMapViewActive(true);
    model->loadEndpoints({"DE"});
    model->selectEndpoint("Germany", false);
    main.runAll();
    model->deactivate();
    main.runAll();
    EXPECT_FALSE(model->isMapViewActive());
    EXPECT_TRUE(model->endpoints().empty());
    EXPECT_TRUE(displayedNames().empty());
    EXPECT_EQ(staticNames().size(), 1u);
    // The one recorded entry comes from selecting Germany.
    EXPECT_EQ(selections.size(), 1u);  // deactivation posts nothing
}

TEST_F(MapViewModelTest, CameraReportsNotifyOnlyOnChange) {
    QSignalSpy distance(model.get(), &MapViewModel::currentDistanceChanged);
    QSignalSpy centerSpy(model.get(), &MapViewModel::currentCenterChanged);
    // The model already starts at this distance, so reporting it again is no change and stays
    // silent.
    model->setCurrentDistance(150'000'000);
    model->setCurrentCenter(geo::kOrigin);
    EXPECT_EQ(distance.count(), 0);
    EXPECT_EQ(centerSpy.count(), 1);  // the centre always notifies

    model->setCurrentCenter({10, 20});
    // Setting the distance keeps the center last reported by the view. Without that the camera
    // would jump back to an older position on zooming.
    model->setCameraDistance(75'000'000);
    EXPECT_EQ(model->position(), (MapCamera{{10, 20}, 75'000'000, 0, 0}));
}

TEST_F(MapViewModelTest, OverlappingAdditionsKeepEveryEndpoint) {
    // The main queue isn't drained between these calls, so three additions are under way together.
    // Each must merge into the endpoints present when it lands; replacing them from an earlier
    // copy would lose France or Japan.
    model->loadEndpoints({"FR"});
    model->loadEndpoints({"JP"});
    post(cg::notifications::NewRegionCodesAvailableNotification, {{"regionCodes", {"DE"}}});
    EXPECT_EQ(model->endpoints().size(), 3u);
    EXPECT_EQ(displayedNames().size(), 3u);
    EXPECT_EQ(model->pendingWork(), 0);
}

}  // namespace
}  // namespace brenvik::viewmodels
