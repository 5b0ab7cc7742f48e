#pragma once
// The pure computations behind the world map: the arc from this computer to a region, the
// colour of an arc by its highlight level, the continent of a coordinate and the camera that
// frames a set of regions.

#include <vector>

#include "services/map_endpoint_model.h"

namespace brenvik::viewmodels {

struct GeoCoordinate {
    double latitude = 0;
    double longitude = 0;
    bool operator==(const GeoCoordinate&) const = default;
};

// Centre and distance in metres; heading and pitch stay 0 on our flat map but are kept so a
// camera reported by the view round-trips.
struct MapCamera {
    GeoCoordinate center;
    double distance = 0;
    double heading = 0;
    double pitch = 0;
    bool operator==(const MapCamera&) const = default;
};

struct ArcColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double opacity = 0;
    bool operator==(const ArcColor&) const = default;
};

enum class GeographicRegion { northAmerica, southAmerica, europe, africa, asia, oceania };

namespace map_geometry {

inline constexpr GeoCoordinate kOrigin{45.0, -35.0};
inline constexpr double kDefaultDistance = 150'000'000;
inline constexpr double kCloseDistance = 12'000'000;
inline constexpr double kWideDistance = 30'000'000;
inline constexpr double kSpanFactor = 2'000'000;
inline constexpr int kArcSegments = 128;
inline constexpr double kArcCurvature = 0.25;

inline MapCamera defaultCamera() { return {kOrigin, kDefaultDistance, 0, 0}; }

// n + 1 points from start to end, bowing north; longitudes normalised into −180 … 180, so an
// arc that takes the short way across the antimeridian jumps there (the view splits it).
std::vector<GeoCoordinate> arcPolyline(GeoCoordinate start, GeoCoordinate end, int segments = kArcSegments,
                                       double curvature = kArcCurvature);
ArcColor arcColor(double highlightLevel);
GeographicRegion classify(GeoCoordinate coordinate);
// The camera for selected endpoints; `spansContinents` is true when they lie in more than one.
MapCamera fitCamera(const std::vector<services::MapEndpointModel>& endpoints, bool spansContinents);

}  // namespace map_geometry
}  // namespace brenvik::viewmodels
