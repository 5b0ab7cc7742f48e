#include "views/map/land_fill.h"

#include <gtest/gtest.h>

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace brenvik::views {
namespace {

const QColor kSea(0x1B, 0x24, 0x30);
const QColor kLand(0xF1, 0xEE, 0xE6);
constexpr QSize kFillSize{100, 80};

QImage sea() {
    QImage image(kFillSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(kSea);
    return image;
}

QPolygonF circle(QPointF centre, double radius, int points, bool clockwise) {
    QPolygonF ring;
    for (int i = 0; i < points; ++i) {
        const double a = (clockwise ? -1 : 1) * 2 * 3.14159265358979 * i / points;
        ring << centre + radius * QPointF(std::cos(a), std::sin(a));
    }
    return ring;
}

// A continent that runs out of the picture on every side, a lake in it wound either way, an
// island in the lake, and a sliver of an island: the odd-even rule and the edges of the picture.
const std::vector<QPolygonF> kRings = {
    QPolygonF({QPointF(-40, 30), QPointF(60, -25), QPointF(140, 40), QPointF(70, 110), QPointF(8.3, 62.7)}),
    circle({45, 40}, 22, 40, true),
    circle({45, 40}, 8.5, 12, false),
    circle({80.25, 15.5}, 0.6, 6, false),
};

int worstDifference(const QImage& a, const QImage& b) {
    int worst = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
        }
    }
    return worst;
}

QImage filled(const std::vector<QRect>& parts, double scale, QPointF offset) {
    QImage image = sea();
    LandFill fill;
    for (const QRect& part : parts) {
        fill.begin(part);
        for (const auto& ring : kRings) fill.addRing(ring, scale, offset);
        fill.finish(image, kLand.rgba(), kSea.rgba());
    }
    return image;
}

// The land is filled as the painter fills the same rings odd-even, antialiased, to within the
// rounding of the edge's softening; a pixel missing or filled wrongly differs by far more.
TEST(LandFillTest, MatchesThePaintersOddEvenFill) {
    struct Case {
        const char* name;
        double scale;
        QPointF offset;
    } cases[] = {{"as given", 1, {}}, {"scaled and moved by fractions of a pixel", 1.37, {-12.6, -9.3}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QImage painted = sea();
        {
            QPainterPath land;
            land.setFillRule(Qt::OddEvenFill);
            for (const auto& ring : kRings) {
                land.addPolygon(ring);
                land.closeSubpath();
            }
            QPainter p(&painted);
            p.setRenderHint(QPainter::Antialiasing);
            p.translate(c.offset);
            p.scale(c.scale, c.scale);
            p.fillPath(land, kLand);
        }
        EXPECT_LE(worstDifference(painted, filled({QRect(QPoint(), kFillSize)}, c.scale, c.offset)), 6);
    }
}

// Filled in parts, as a pan fills the strips it uncovers, the land is the land filled at once.
TEST(LandFillTest, FilledInPartsEqualsFilledWhole) {
    const QImage whole = filled({QRect(QPoint(), kFillSize)}, 1, {});
    EXPECT_LE(worstDifference(whole, filled({QRect(0, 0, 37, 80), QRect(37, 0, 63, 41), QRect(37, 41, 63, 39)}, 1, {})), 1);
    EXPECT_GT(worstDifference(whole, sea()), 200);
}

}  // namespace
}  // namespace brenvik::views
