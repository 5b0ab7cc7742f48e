/*
 * Computes arcs, colours, regions and cameras from plain numbers, with no state kept between
 * calls. Coordinates are in degrees, and longitudes are handled as values that wrap at 180 when an
 * arc is drawn.
 */
#include "viewmodels/map_geometry.h"

#include <algorithm>
#include <cmath>

namespace brenvik::viewmodels::map_geometry {

std::vector<GeoCoordinate> arcPolyline(GeoCoordinate start, GeoCoordinate end, int segments, double curvature) {
    const double lat0 = start.latitude, lon0 = start.longitude, lat1 = end.latitude;
    double lon1 = end.longitude;
    double dLon = lon1 - lon0;
    // Picks the shorter way round: from -35 to 170 the difference is 205, so the end becomes -190
    // and the arc runs 155 degrees west.
    if (dLon > 180) {
        lon1 -= 360;
    } else if (dLon < -180) {
        lon1 += 360;
    }
    dLon = lon1 - lon0;
    const double dLat = lat1 - lat0;
    double d = std::hypot(dLon, dLat);
    // Avoids dividing by zero when both ends coincide; the negated test also catches NaN.
    if (!(d >= 0.000001)) d = 0.000001;
    // The control point of a quadratic curve. The absolute value makes the bend point north in
    // both directions: from (45, -35) to (45, 5) with curvature 0.25 it lies at latitude 55, and
    // the middle of the arc reaches 50.
    double controlLat = std::abs(dLon / d) * (curvature * d) + (lat0 + lat1) / 2;
    if (controlLat >= 85) {
        controlLat = 85;
    } else if (controlLat < -85) {
        controlLat = -85;
    }
    const double controlLon = (lon0 + lon1) / 2 - (dLat / d) * (curvature * d);

    const int n = std::max(segments, 1);
    std::vector<GeoCoordinate> points;
    points.reserve(static_cast<std::size_t>(n) + 1);
    for (int i = 0; i <= n; ++i) {
        const double t = static_cast<double>(i) / n;
        const double u = 1 - t;
        double lon = lon1 * t * t + controlLon * (2 * u * t) + lon0 * u * u;
        while (lon > 180) lon -= 360;
        while (lon < -180) lon += 360;
        const double lat = lat1 * t * t + controlLat * (2 * u * t) + lat0 * u * u;
        points.push_back({lat, lon});
    }
    return points;
}

ArcColor arcColor(double h) {
    // Clamping would let NaN through, since its comparisons are false.
    if (std::isnan(h)) h = 0;
    h = std::clamp(h, 0.0, 1.0);
    return {94.0 / 255 * (1 - h) + 90.0 / 255 * h, 126.0 / 255 * (1 - h) + 199.0 / 255 * h,
            158.0 / 255 * (1 - h) + 94.0 / 255 * h, 0.7 * (1 - h) + h};
}

// The boxes overlap and the first match wins: latitude 36, longitude 10 fits both Europe and
// Africa and gives Europe. Points outside the boxes are assigned by longitude alone.
GeographicRegion classify(GeoCoordinate c) {
    const double lat = c.latitude, lon = c.longitude;
    if (lat >= 15 && lat <= 85 && lon >= -170 && lon <= -50) return GeographicRegion::northAmerica;
    if (lat >= -60 && lat < 15 && lon >= -85 && lon <= -30) return GeographicRegion::southAmerica;
    if (lat >= 35 && lat <= 75 && lon >= -25 && lon <= 50) return GeographicRegion::europe;
    if (lat >= -40 && lat <= 38 && lon >= -20 && lon <= 55) return GeographicRegion::africa;
    if (lat >= -50 && lat <= 0 && lon >= 100 && lon <= 180) return GeographicRegion::oceania;
    if (lon >= 0) return GeographicRegion::asia;
    if (lon >= -180 && lon < -170) return GeographicRegion::asia;
    if (lon > -60) return GeographicRegion::europe;
    return GeographicRegion::northAmerica;
}

MapCamera fitCamera(const std::vector<services::MapEndpointModel>& endpoints, bool spansContinents) {
    if (endpoints.empty()) return defaultCamera();
    if (endpoints.size() == 1) {
        const auto& e = endpoints.front();
        return {{e.latitude, e.longitude}, spansContinents ? kWideDistance : kCloseDistance, 0, 0};
    }
    double minLat = endpoints.front().latitude, maxLat = minLat;
    double minLon = endpoints.front().longitude, maxLon = minLon;
    for (const auto& e : endpoints) {
        minLat = std::min(minLat, e.latitude);
        maxLat = std::max(maxLat, e.latitude);
        minLon = std::min(minLon, e.longitude);
        maxLon = std::max(maxLon, e.longitude);
    }
    const GeoCoordinate center{(minLat + maxLat) / 2, (minLon + maxLon) / 2};
    double distance = kCloseDistance;
    if (spansContinents) {
        // The wide distance is the minimum: 15 degrees gives exactly 30,000,000, and a larger span
        // of 60 degrees gives 120,000,000.
        const double s = kSpanFactor * std::max(maxLat - minLat, maxLon - minLon);
        distance = s >= kWideDistance ? s : kWideDistance;
    }
    return {center, distance, 0, 0};
}

}  // namespace brenvik::viewmodels::map_geometry
