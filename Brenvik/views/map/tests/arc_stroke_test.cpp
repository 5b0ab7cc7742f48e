#include "views/map/arc_stroke.h"

#include <gtest/gtest.h>

#include <QPainter>
#include <QPen>

namespace brenvik::views {
namespace {

const QColor kArc = QColor::fromRgbF(94.f / 255, 126.f / 255, 158.f / 255, 0.7f);
const QColor kGround(200, 215, 230);
constexpr QSize kSize{120, 90};

QImage ground() {
    QImage image(kSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(kGround);
    return image;
}

// Largest difference in any channel, and how many pixels differ by more than `tolerance`.
std::pair<int, int> compare(const QImage& a, const QImage& b, int tolerance) {
    int worst = 0, count = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            const int d = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q)),
                                    std::abs(qAlpha(p) - qAlpha(q))});
            worst = std::max(worst, d);
            if (d > tolerance) ++count;
        }
    }
    return {worst, count};
}

// Stroked directly, a line looks as the painter strokes it with round joins and caps: the same
// pixels covered, each blended once where the line's segments overlap, softened alike at the edge.
TEST(ArcStrokeTest, MatchesThePaintersRoundStroke) {
    struct Case {
        const char* name;
        QPolygonF line;
        double width;
    } cases[] = {
        {"level", QPolygonF({QPointF(10, 40.3), QPointF(110, 40.3)}), 5},
        {"steep, across the pixel grid", QPolygonF({QPointF(20.2, 5.7), QPointF(35.9, 84.1)}), 5},
        {"a curve of short segments", [] {
             QPolygonF curve;
             for (int i = 0; i <= 64; ++i) curve << QPointF(10 + i * 1.6, 80 - 70 * std::sin(i / 64.0 * 3.1));
             return curve;
         }(), 5},
        {"a sharp turn and a crossing", QPolygonF({QPointF(10, 10), QPointF(100, 70), QPointF(100, 20), QPointF(15, 60)}), 5},
        {"twice as wide, for a screen of two device pixels a point", QPolygonF({QPointF(5, 85), QPointF(60, 10), QPointF(115, 80)}), 10},
        {"a single point", QPolygonF({QPointF(60.5, 45.5)}), 5},
    };
    ArcStroke stroke;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QImage painted = ground();
        {
            QPainter p(&painted);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(QPen(kArc, c.width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            if (c.line.size() == 1) {
                p.drawPoint(c.line[0]);
            } else {
                p.drawPolyline(c.line);
            }
        }
        QImage direct = ground();
        stroke.stroke(direct, direct.rect(), c.line, c.width, qPremultiply(kArc.rgba64()).toArgb32());
        // The edge's softening is worked out differently (the painter's round joins of short
        // segments cover a pixel's edge a little more here and there): a few levels apart. A pixel
        // missing or out of place is some 70 levels off, and a patch blended twice some 20.
        const auto [worst, count] = compare(painted, direct, 12);
        EXPECT_LT(worst, 48);
        EXPECT_LE(count, 8);
    }
}

// Drawn in parts, as a pan draws the strips it uncovers, a stroke gives the pixels it gives at once.
TEST(ArcStrokeTest, StrokedInPartsEqualsStrokedWhole) {
    const QPolygonF line({QPointF(-30, 70), QPointF(40, 12.5), QPointF(80, 30), QPointF(150, 5)});
    const QRgb color = qPremultiply(kArc.rgba64()).toArgb32();
    ArcStroke stroke;
    QImage whole = ground();
    stroke.stroke(whole, whole.rect(), line, 5, color);
    QImage parts = ground();
    for (const QRect& part : {QRect(0, 0, 50, 90), QRect(50, 0, 70, 31), QRect(50, 31, 70, 59)}) {
        stroke.stroke(parts, part, line, 5, color);
    }
    EXPECT_EQ(compare(whole, parts, 0).second, 0);
    EXPECT_GT(compare(whole, ground(), 0).second, 0);
}

}  // namespace
}  // namespace brenvik::views
