#pragma once
// Strokes the map's arcs straight into an image. A line stroked with round joins and caps is
// every point within half its width of the line, so each pixel's coverage follows from its
// centre's distance to the nearest segment. QPainter makes and fills an outline instead: for a
// long thick line it walks the outline again for each of many bands of rows and hands its spans
// to other threads, several times the work of the line's own pixels.

#include <QImage>
#include <QPolygonF>
#include <QRect>

#include <cstdint>
#include <vector>

namespace brenvik::views {

class ArcStroke {
public:
    // Blends `premultiplied` over `image` (ARGB32 premultiplied) where the polyline `points`, in
    // device pixels, stroked `width` wide, covers a pixel of `clip`. Each pixel is blended once
    // however many segments reach it, as one stroke.
    void stroke(QImage& image, const QRect& clip, const QPolygonF& points, double width, QRgb premultiplied);

private:
    void cover(const QRect& clip, QPointF a, QPointF b, double radius, bool withEnd);

    std::vector<std::uint8_t> coverage_;  // one byte a pixel of the clip, zero between strokes
    QSize size_;                          // of the clip being drawn
    struct Run {
        int row, left, right;
    };
    std::vector<Run> runs_;  // what the stroke being drawn covers, a stretch of a row a segment
};

}  // namespace brenvik::views
