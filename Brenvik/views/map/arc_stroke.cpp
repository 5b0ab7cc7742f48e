#include "views/map/arc_stroke.h"
#include "views/map/byte_mul.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace brenvik::views {

namespace {

struct Span {
    double lo = 1, hi = 0;
    bool empty() const { return lo > hi; }
};

struct Segment {
    QPointF a, b;
    double dx, dy, length2, length;
    double inverseDx, inverseDy, inverseLength2;  // zero for a zero
    Segment(QPointF from, QPointF to)
        : a(from), b(to), dx(to.x() - from.x()), dy(to.y() - from.y()), length2(dx * dx + dy * dy),
          length(std::sqrt(length2)), inverseDx(dx != 0 ? 1 / dx : 0), inverseDy(dy != 0 ? 1 / dy : 0),
          inverseLength2(length2 > 0 ? 1 / length2 : 0) {}
};

// The stretch of the row of height y within r of `centre`.
Span discRow(QPointF centre, double y, double r) {
    const double dy = y - centre.y();
    if (std::abs(dy) > r) return {};
    const double h = std::sqrt(r * r - dy * dy);
    return {centre.x() - h, centre.x() + h};
}

// The stretch of the row of height y within r of the segment and level with it (no nearer to
// either end than the end itself): part of what lies within r of the segment.
Span bandRow(const Segment& g, double y, double r) {
    if (g.length <= 0) return {};
    // Along the segment: 0 <= (x - ax) dx + (y - ay) dy <= length²; across it:
    // |(y - ay) dx - (x - ax) dy| <= r length.
    const double along = (y - g.a.y()) * g.dy, across = (y - g.a.y()) * g.dx;
    double lo = -1e300, hi = 1e300;
    if (g.dx != 0) {
        const double p = -along * g.inverseDx, q = (g.length2 - along) * g.inverseDx;
        lo = std::max(lo, std::min(p, q)), hi = std::min(hi, std::max(p, q));
    } else if (along < 0 || along > g.length2) {
        return {};
    }
    if (g.dy != 0) {
        const double p = (across - r * g.length) * g.inverseDy, q = (across + r * g.length) * g.inverseDy;
        lo = std::max(lo, std::min(p, q)), hi = std::min(hi, std::max(p, q));
    } else if (std::abs(across) > r * g.length) {
        return {};
    }
    return {g.a.x() + lo, g.a.x() + hi};
}

}  // namespace

void ArcStroke::cover(const QRect& clip, QPointF a, QPointF b, double radius, bool withEnd) {
    const Segment g(a, b);
    // A pixel is covered in proportion to how far its centre lies inside the stroke's edge,
    // over one pixel: fully from half a pixel in, not at all from half a pixel out.
    const double outer = radius + 0.5, inner = radius - 0.5;
    const double outer2 = outer * outer;
    const int top = std::max(clip.top(), static_cast<int>(std::ceil(std::min(a.y(), b.y()) - outer - 0.5)));
    const int bottom = std::min(clip.bottom(), static_cast<int>(std::floor(std::max(a.y(), b.y()) + outer - 0.5)));
    const int width = size_.width();
    for (int row = top; row <= bottom; ++row) {
        const double y = row + 0.5;
        // What lies within reach of the stroke is within reach of a segment's middle or of one
        // of the points: each segment measures its middle and its start, the last its end too.
        // The pixels nearest a point are measured once, not by both segments that meet there.
        Span reach = bandRow(g, y, outer);
        for (const Span& disc : {discRow(a, y, outer), withEnd ? discRow(b, y, outer) : Span{}}) {
            if (disc.empty()) continue;
            reach = reach.empty() ? disc : Span{std::min(reach.lo, disc.lo), std::max(reach.hi, disc.hi)};
        }
        if (reach.empty()) continue;
        const int left = std::max(clip.left(), static_cast<int>(std::ceil(reach.lo - 0.5)));
        const int right = std::min(clip.right(), static_cast<int>(std::floor(reach.hi - 0.5)));
        if (left > right) continue;
        const int local = row - clip.top();
        std::uint8_t* mask = coverage_.data() + static_cast<std::size_t>(local) * static_cast<std::size_t>(width) - clip.left();
        // Pixels whose centres lie half a pixel inside the edge are covered whole; only those
        // on the softened edge are measured.
        const Span full = inner > 0 ? bandRow(g, y, inner) : Span{};
        int fullLeft = right + 1, fullRight = right;
        if (!full.empty()) {
            fullLeft = std::max(left, static_cast<int>(std::ceil(full.lo - 0.5)));
            fullRight = std::min(right, static_cast<int>(std::floor(full.hi - 0.5)));
            if (fullLeft > fullRight) fullLeft = right + 1, fullRight = right;
        }
        const double ry = y - a.y();
        auto measure = [&](int from, int to) {
            for (int column = from; column <= to; ++column) {
                const double rx = column + 0.5 - a.x();
                const double t = std::clamp((rx * g.dx + ry * g.dy) * g.inverseLength2, 0.0, 1.0);
                const double ex = rx - t * g.dx, ey = ry - t * g.dy;
                const double d2 = ex * ex + ey * ey;
                if (d2 >= outer2) continue;
                const double c = std::min(1.0, outer - std::sqrt(d2));
                mask[column] = std::max(mask[column], static_cast<std::uint8_t>(c * 255 + 0.5));
            }
        };
        measure(left, fullLeft - 1);
        if (fullLeft <= fullRight) std::memset(mask + fullLeft, 255, static_cast<std::size_t>(fullRight - fullLeft + 1));
        measure(fullRight + 1, right);
        runs_.push_back({row, left, right});
    }
}

void ArcStroke::stroke(QImage& image, const QRect& area, const QPolygonF& points, double width, QRgb premultiplied) {
    const QRect clip = area & image.rect();
    if (clip.isEmpty() || points.isEmpty()) return;
    // The coverage is cleared as it is blended, so a larger buffer kept from before serves.
    size_ = clip.size();
    const std::size_t needed = static_cast<std::size_t>(size_.width()) * static_cast<std::size_t>(size_.height());
    if (coverage_.size() < needed) coverage_.assign(needed, 0);
    const double radius = width / 2;
    const QRectF reach = QRectF(clip).adjusted(-radius - 1, -radius - 1, radius + 1, radius + 1);
    auto segment = [&](QPointF a, QPointF b, bool last) {
        if (std::max(a.x(), b.x()) < reach.left() || std::min(a.x(), b.x()) > reach.right() ||
            std::max(a.y(), b.y()) < reach.top() || std::min(a.y(), b.y()) > reach.bottom()) {
            return;
        }
        cover(clip, a, b, radius, last);
    };
    if (points.size() == 1) segment(points[0], points[0], true);
    for (qsizetype i = 0; i + 1 < points.size(); ++i) segment(points[i], points[i + 1], i + 2 == points.size());

    // Runs of neighbouring segments overlap: a pixel already blended has no coverage left.
    const unsigned alpha = qAlpha(premultiplied);
    for (const Run& run : runs_) {
        std::uint8_t* mask = coverage_.data() + static_cast<std::size_t>(run.row - clip.top()) * static_cast<std::size_t>(size_.width()) - clip.left();
        auto* pixels = reinterpret_cast<QRgb*>(image.scanLine(run.row));
        for (int column = run.left; column <= run.right; ++column) {
            const unsigned m = mask[column];
            if (m == 0) continue;
            mask[column] = 0;
            const QRgb s = m == 255 ? premultiplied : byteMul(premultiplied, m);
            const unsigned sa = m == 255 ? alpha : qAlpha(s);
            pixels[column] = s + byteMul(pixels[column], 255 - sa);
        }
    }
    runs_.clear();
}

}  // namespace brenvik::views
