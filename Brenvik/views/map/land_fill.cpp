#include "views/map/land_fill.h"
#include "views/map/byte_mul.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace brenvik::views {

void LandFill::begin(const QRect& clip) {
    clip_ = clip;
    stride_ = clip.width() + 2;
    // finish() leaves the sums at zero.
    const std::size_t size = static_cast<std::size_t>(stride_) * static_cast<std::size_t>(std::max(0, clip.height()));
    if (area_.size() < size) area_.assign(size, 0.f);
}

void LandFill::addRing(const QPolygonF& points, double scale, QPointF offset) {
    if (points.size() < 2) return;
    const QPointF shift = offset - QPointF(clip_.topLeft());
    QPointF previous = points.back() * scale + shift;
    for (const QPointF& p : points) {
        const QPointF next = p * scale + shift;
        addEdge(previous, next);
        previous = next;
    }
}

// An edge in clip pixels. What lies left of the clip counts at its left edge and what lies right
// of it at one past its right edge: the sums inside are unchanged.
void LandFill::addEdge(QPointF a, QPointF b) {
    const double height = clip_.height(), width = clip_.width();
    if (a.y() == b.y() || std::max(a.y(), b.y()) <= 0 || std::min(a.y(), b.y()) >= height) return;
    std::array<double, 4> cuts{0, 1, 1, 1};
    std::size_t n = 1;
    for (double edge : {0.0, width}) {
        if ((a.x() - edge) * (b.x() - edge) < 0) cuts[n++] = (edge - a.x()) / (b.x() - a.x());
    }
    if (n == 3 && cuts[2] < cuts[1]) std::swap(cuts[1], cuts[2]);
    cuts[n++] = 1;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const QPointF p = a + (b - a) * cuts[i], q = a + (b - a) * cuts[i + 1];
        QPointF from(std::clamp(p.x(), 0.0, width), p.y()), to(std::clamp(q.x(), 0.0, width), q.y());
        if (from.y() == to.y()) continue;
        const double direction = from.y() < to.y() ? 1 : -1;
        if (direction < 0) std::swap(from, to);
        const double slope = (to.x() - from.x()) / (to.y() - from.y());
        const double top = std::max(from.y(), 0.0);
        double x = from.x() + (top - from.y()) * slope;
        const int last = std::min(clip_.height(), static_cast<int>(std::ceil(to.y())));
        for (int row = static_cast<int>(std::floor(top)); row < last; ++row) {
            const double dy = std::min<double>(row + 1, to.y()) - std::max<double>(row, from.y());
            const double next = x + slope * dy;
            addRowPiece(row, x, next, dy * direction);
            x = next;
        }
    }
}

// What a piece of edge from x0 to x1 within one row adds to the row: its share of each pixel it
// crosses, and the rest of its height to the pixels right of it.
void LandFill::addRowPiece(int row, double xa, double xb, double d) {
    float* line = area_.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(stride_);
    // Stepped row by row, x can stray past the clip's edges by a rounding error.
    const double width = clip_.width();
    xa = std::clamp(xa, 0.0, width), xb = std::clamp(xb, 0.0, width);
    const double x0 = std::min(xa, xb), x1 = std::max(xa, xb);
    const double x0floor = std::floor(x0);
    const int x0i = static_cast<int>(x0floor);
    const double x1ceil = std::ceil(x1);
    const int x1i = static_cast<int>(x1ceil);
    if (x1i <= x0i + 1) {
        const double middle = 0.5 * (xa + xb) - x0floor;
        line[x0i] += static_cast<float>(d - d * middle);
        line[x0i + 1] += static_cast<float>(d * middle);
        return;
    }
    const double s = 1 / (x1 - x0);
    const double x0f = x0 - x0floor;
    const double a0 = 0.5 * s * (1 - x0f) * (1 - x0f);
    const double x1f = x1 - x1ceil + 1;
    const double am = 0.5 * s * x1f * x1f;
    line[x0i] += static_cast<float>(d * a0);
    if (x1i == x0i + 2) {
        line[x0i + 1] += static_cast<float>(d * (1 - a0 - am));
    } else {
        const double a1 = s * (1.5 - x0f);
        line[x0i + 1] += static_cast<float>(d * (a1 - a0));
        for (int xi = x0i + 2; xi < x1i - 1; ++xi) line[xi] += static_cast<float>(d * s);
        const double a2 = a1 + (x1i - x0i - 3) * s;
        line[x1i - 1] += static_cast<float>(d * (1 - a2 - am));
    }
    line[x1i] += static_cast<float>(d * am);
}

void LandFill::finish(QImage& image, QRgb land, QRgb sea) {
    // Every pixel is the sea with the land over it by some coverage: one of 256 colours.
    std::array<QRgb, 256> colours;
    const QRgb landPremultiplied = qPremultiply(land), seaPremultiplied = qPremultiply(sea);
    for (unsigned level = 0; level < 256; ++level) {
        const QRgb source = level == 255 ? landPremultiplied : byteMul(landPremultiplied, level);
        colours[level] = source + byteMul(seaPremultiplied, 255 - qAlpha(source));
    }
    const int width = clip_.width();
    for (int row = 0; row < clip_.height(); ++row) {
        float* line = area_.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(stride_);
        auto* pixels = reinterpret_cast<QRgb*>(image.scanLine(clip_.top() + row)) + clip_.left();
        float sum = 0;
        unsigned level = 0;
        for (int column = 0; column < width; ++column) {
            if (line[column] != 0) {
                sum += line[column];
                line[column] = 0;
                // Odd-even: covered by how far the winding lies from the nearest even number.
                float w = std::abs(sum);
                w -= 2 * static_cast<float>(static_cast<int>(w * 0.5f));
                const float cover = w > 1 ? 2 - w : w;
                level = std::min(255u, static_cast<unsigned>(cover * 255 + 0.5f));
            }
            pixels[column] = colours[level];
        }
        line[width] = line[width + 1] = 0;
    }
}

}  // namespace brenvik::views
