#pragma once
// Fills the map's land straight into an image, odd-even, antialiased by the area each pixel has
// inside the rings: every edge adds what it covers of each row to a running sum along the row,
// once. QPainter's rasterizer walks the whole outline again for each of many bands of rows when
// the outline is as long as the world's coasts, which made the land most of a sharp frame.

#include <QImage>
#include <QPolygonF>
#include <QRect>

#include <vector>

namespace brenvik::views {

class LandFill {
public:
    // Starts a fill of the device pixels `clip`.
    void begin(const QRect& clip);
    // Adds a closed ring, its points mapped to device pixels by `scale` then `offset`.
    void addRing(const QPolygonF& points, double scale, QPointF offset);
    // Sets the clip of `image` (ARGB32 premultiplied) to `sea` with `land` over it by the area
    // covered, odd-even.
    void finish(QImage& image, QRgb land, QRgb sea);

private:
    void addEdge(QPointF a, QPointF b);
    void addRowPiece(int row, double x0, double x1, double dy);

    QRect clip_;
    int stride_ = 0;
    std::vector<float> area_;  // per pixel of the clip and two more a row: the change of the row's sum
};

}  // namespace brenvik::views
