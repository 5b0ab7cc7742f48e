#include "views/map/world_outline.h"

#include <QFile>
#include <QtDebug>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>
#include <vector>

// The resource lives in a static library: register it before the first read.
static void initMapResources() { Q_INIT_RESOURCE(map); }

namespace brenvik::views {

namespace {

constexpr char kMagic[8] = {'B', 'R', 'M', 'A', 'P', '1', '\0', '\0'};
// A ring of the 1:110m outline has at most a few hundred points; anything larger is damage.
constexpr quint32 kMaxRings = 100000;
constexpr quint32 kMaxPoints = 1000000;

bool readU32(const QByteArray& bytes, qsizetype& offset, quint32& out) {
    if (offset + 4 > bytes.size()) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData() + offset);
    out = quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
    offset += 4;
    return true;
}

bool readF32(const QByteArray& bytes, qsizetype& offset, float& out) {
    quint32 raw = 0;
    if (!readU32(bytes, offset, raw)) return false;
    std::memcpy(&out, &raw, sizeof out);
    return std::isfinite(out);
}

}  // namespace

QPointF mercatorUnit(double latitude, double longitude) {
    const double lat = std::clamp(latitude, -85.0, 85.0) * std::numbers::pi / 180.0;
    const double maxY = std::log(std::tan(std::numbers::pi / 4 + 85.0 * std::numbers::pi / 360.0));
    const double y = std::log(std::tan(std::numbers::pi / 4 + lat / 2));
    return {(longitude + 180.0) / 360.0, (maxY - y) / (2 * maxY)};
}

bool WorldOutline::load(const QByteArray& bytes) {
    path_ = QPainterPath();
    rings_.clear();
    ringCount_ = 0;
    if (bytes.size() < 12 || std::memcmp(bytes.constData(), kMagic, sizeof kMagic) != 0) return false;
    qsizetype offset = sizeof kMagic;
    quint32 rings = 0;
    if (!readU32(bytes, offset, rings) || rings > kMaxRings) return false;
    QPainterPath path;
    path.setFillRule(Qt::OddEvenFill);
    std::vector<Ring> loaded;
    for (quint32 r = 0; r < rings; ++r) {
        quint32 points = 0;
        if (!readU32(bytes, offset, points) || points > kMaxPoints || points < 3) return false;
        std::vector<std::pair<double, double>> ring;
        ring.reserve(points);
        for (quint32 i = 0; i < points; ++i) {
            float lon = 0, lat = 0;
            if (!readF32(bytes, offset, lon) || !readF32(bytes, offset, lat)) return false;
            ring.emplace_back(lat, lon);
        }
        // A ring that crosses the antimeridian (Chukotka, Fiji) is made continuous past ±180,
        // so it does not streak across the whole map; the map draws the copies beside the
        // world. A ring that goes all the way round (Antarctica) stays as it is.
        std::vector<double> unwrapped(ring.size());
        unwrapped[0] = ring[0].second;
        for (std::size_t i = 1; i < ring.size(); ++i) {
            double lon = ring[i].second;
            while (lon - unwrapped[i - 1] > 180) lon -= 360;
            while (lon - unwrapped[i - 1] < -180) lon += 360;
            unwrapped[i] = lon;
        }
        const bool closes = std::abs(unwrapped.back() - unwrapped.front()) <= 180;
        QPolygonF polygon;
        polygon.reserve(static_cast<qsizetype>(ring.size()) + 1);
        for (std::size_t i = 0; i < ring.size(); ++i) {
            const double lon = closes ? unwrapped[i] : ring[i].second;
            polygon << mercatorUnit(ring[i].first, lon);
        }
        path.addPolygon(polygon);
        path.closeSubpath();
        const QRectF bounds = polygon.boundingRect();
        loaded.push_back({std::move(polygon), bounds});
    }
    if (offset != bytes.size()) return false;
    path_ = path;
    rings_ = std::move(loaded);
    ringCount_ = int(rings);
    return true;
}

const WorldOutline& WorldOutline::shared() {
    static const WorldOutline outline = [] {
        initMapResources();
        WorldOutline o;
        QFile file(QStringLiteral(":/map/countries-110m.bin"));
        if (!file.open(QIODevice::ReadOnly) || !o.load(file.readAll())) qWarning() << "the map outline could not be read";
        return o;
    }();
    return outline;
}

}  // namespace brenvik::views
