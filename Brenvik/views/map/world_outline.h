#pragma once
// The country outlines drawn under the map: read once from the app's resources and projected
// to Web Mercator, clamped to ±85° of latitude.

#include <QPainterPath>
#include <QPointF>
#include <QPolygonF>
#include <QRectF>
#include <QString>

#include <vector>

namespace brenvik::views {

// Web Mercator in unit space: x in [0, 1) from longitude −180 to 180, y in [0, 1] from
// latitude +85 (top) to −85 (bottom). Latitudes beyond ±85 are clamped.
QPointF mercatorUnit(double latitude, double longitude);

class WorldOutline {
public:
    // The outline of the bundled file, loaded on first use. Empty when the file is damaged.
    static const WorldOutline& shared();
    // Reads the outline format (see resources/map/convert_world_atlas.py); false on a damaged
    // or truncated file, leaving the outline empty.
    bool load(const QByteArray& bytes);

    struct Ring {
        QPolygonF points;  // Mercator unit space; the last point joins the first
        QRectF bounds;
    };

    int ringCount() const { return ringCount_; }
    // All rings as one path in Mercator unit space, filled with the odd-even rule.
    const QPainterPath& path() const { return path_; }
    // The same rings one by one, so a part of the map draws only those that reach it.
    const std::vector<Ring>& rings() const { return rings_; }

private:
    QPainterPath path_;
    std::vector<Ring> rings_;
    int ringCount_ = 0;
};

}  // namespace brenvik::views
