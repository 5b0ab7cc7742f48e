#include "views/map/arc_stroke.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace brenvik::views {

namespace {

// x * a / 255 in each channel, rounded as the raster paint engine does.
inline QRgb byteMul(QRgb x, unsigned a) {
    std::uint64_t t = ((std::uint64_t(x) | (std::uint64_t(x) << 24)) & 0x00ff00ff00ff00ffULL) * a;
    t = (t + ((t >> 8) & 0x00ff00ff00ff00ffULL) + 0x0080008000800080ULL) >> 8;
    t &= 0x00ff00ff00ff00ffULL;
    return static_cast<QRgb>(t) | static_cast<QRgb>(t >> 24);
}

struct Span {
    double lo = 1, hi = 0;
    bool empty() const { return lo > hi; }
    void hull(double a, double b) {
        if (a > b) return;
        if (empty()) {
            lo = a, hi = b;
        } else {
            lo = std::min(lo, a), hi = std::max(hi, b);
        }
    }
};

struct Segment {
    QPointF a, b;
    double dx, dy, length;
    Segment(QPointF from, QPointF to)
        : a(from), b(to), dx(to.x() - from.x()), dy(to.y() - from.y()), length(std::sqrt(dx * dx + dy * dy)) {}
};

// Where the row of height y meets the points within r of the segment (a capsule, so one
// stretch): the hull of what it meets of the two end discs and of the band between them.
Span capsuleRow(const Segment& g, double y, double r) {
    Span span;
    for (QPointF end : {g.a, g.b}) {
        const double dy = y - end.y();
        if (std::abs(dy) <= r) {
            const double h = std::sqrt(r * r - dy * dy);
            span.hull(end.x() - h, end.x() + h);
        }
    }
    if (g.length <= 0) return span;
    // Along the segment: 0 <= (x - ax) dx + (y - ay) dy <= length²; across it:
    // |(y - ay) dx - (x - ax) dy| <= r length.
    const double along = (y - g.a.y()) * g.dy, across = (y - g.a.y()) * g.dx;
    double lo = -1e300, hi = 1e300;
    if (g.dx != 0) {
        const double p = -along / g.dx, q = (g.length * g.length - along) / g.dx;
        lo = std::max(lo, std::min(p, q)), hi = std::min(hi, std::max(p, q));
    } else if (along < 0 || along > g.length * g.length) {
        return span;
    }
    if (g.dy != 0) {
        const double p = (across - r * g.length) / g.dy, q = (across + r * g.length) / g.dy;
        lo = std::max(lo, std::min(p, q)), hi = std::min(hi, std::max(p, q));
    } else if (std::abs(across) > r * g.length) {
        return span;
    }
    span.hull(g.a.x() + lo, g.a.x() + hi);
    return span;
}

}  // namespace

void ArcStroke::cover(const QRect& clip, QPointF a, QPointF b, double radius) {
    const Segment g(a, b);
    // A pixel is covered in proportion to how far its centre lies inside the stroke's edge,
    // over one pixel: fully from half a pixel in, not at all from half a pixel out.
    const double outer = radius + 0.5, inner = radius - 0.5;
    const int top = std::max(clip.top(), static_cast<int>(std::ceil(std::min(a.y(), b.y()) - outer - 0.5)));
    const int bottom = std::min(clip.bottom(), static_cast<int>(std::floor(std::max(a.y(), b.y()) + outer - 0.5)));
    const double dx = g.dx, dy = g.dy;
    const double length2 = g.length * g.length;
    const int width = size_.width();
    for (int row = top; row <= bottom; ++row) {
        const double y = row + 0.5;
        const Span reach = capsuleRow(g, y, outer);
        if (reach.empty()) continue;
        const int left = std::max(clip.left(), static_cast<int>(std::ceil(reach.lo - 0.5)));
        const int right = std::min(clip.right(), static_cast<int>(std::floor(reach.hi - 0.5)));
        if (left > right) continue;
        const Span full = inner > 0 ? capsuleRow(g, y, inner) : Span{};
        const int local = row - clip.top();
        std::uint8_t* mask = coverage_.data() + static_cast<std::size_t>(local) * static_cast<std::size_t>(width) - clip.left();
        for (int column = left; column <= right; ++column) {
            const double x = column + 0.5;
            if (!full.empty() && x >= full.lo && x <= full.hi) {
                mask[column] = 255;
                continue;
            }
            double t = length2 > 0 ? ((x - a.x()) * dx + (y - a.y()) * dy) / length2 : 0;
            t = std::clamp(t, 0.0, 1.0);
            const double ex = x - a.x() - t * dx, ey = y - a.y() - t * dy;
            const double d = std::sqrt(ex * ex + ey * ey);
            const double c = std::clamp(outer - d, 0.0, 1.0);
            const auto level = static_cast<std::uint8_t>(c * 255 + 0.5);
            mask[column] = std::max(mask[column], level);
        }
        rowLeft_[local] = std::min(rowLeft_[local], left);
        rowRight_[local] = std::max(rowRight_[local], right);
    }
}

void ArcStroke::stroke(QImage& image, const QRect& area, const QPolygonF& points, double width, QRgb premultiplied) {
    const QRect clip = area & image.rect();
    if (clip.isEmpty() || points.isEmpty()) return;
    if (size_ != clip.size()) {
        size_ = clip.size();
        coverage_.assign(static_cast<std::size_t>(size_.width()) * static_cast<std::size_t>(size_.height()), 0);
        rowLeft_.assign(static_cast<std::size_t>(size_.height()), INT_MAX);
        rowRight_.assign(static_cast<std::size_t>(size_.height()), INT_MIN);
    }
    const double radius = width / 2;
    const QRectF reach = QRectF(clip).adjusted(-radius - 1, -radius - 1, radius + 1, radius + 1);
    auto segment = [&](QPointF a, QPointF b) {
        if (std::max(a.x(), b.x()) < reach.left() || std::min(a.x(), b.x()) > reach.right() ||
            std::max(a.y(), b.y()) < reach.top() || std::min(a.y(), b.y()) > reach.bottom()) {
            return;
        }
        cover(clip, a, b, radius);
    };
    if (points.size() == 1) segment(points[0], points[0]);
    for (qsizetype i = 0; i + 1 < points.size(); ++i) segment(points[i], points[i + 1]);

    const unsigned alpha = qAlpha(premultiplied);
    for (int local = 0; local < size_.height(); ++local) {
        int& left = rowLeft_[static_cast<std::size_t>(local)];
        int& right = rowRight_[static_cast<std::size_t>(local)];
        if (left > right) continue;
        std::uint8_t* mask = coverage_.data() + static_cast<std::size_t>(local) * static_cast<std::size_t>(size_.width()) - clip.left();
        auto* pixels = reinterpret_cast<QRgb*>(image.scanLine(clip.top() + local));
        for (int column = left; column <= right; ++column) {
            const unsigned m = mask[column];
            if (m == 0) continue;
            mask[column] = 0;
            const QRgb s = m == 255 ? premultiplied : byteMul(premultiplied, m);
            const unsigned sa = m == 255 ? alpha : qAlpha(s);
            pixels[column] = s + byteMul(pixels[column], 255 - sa);
        }
        left = INT_MAX;
        right = INT_MIN;
    }
}

}  // namespace brenvik::views
