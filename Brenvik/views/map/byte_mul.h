#pragma once
// Premultiplied pixel arithmetic shared by the map's own rasterizers.

#include <QRgb>

#include <cstdint>

namespace brenvik::views {

// x * a / 255 in each channel, rounded as the raster paint engine does.
inline QRgb byteMul(QRgb x, unsigned a) {
    std::uint64_t t = ((std::uint64_t(x) | (std::uint64_t(x) << 24)) & 0x00ff00ff00ff00ffULL) * a;
    t = (t + ((t >> 8) & 0x00ff00ff00ff00ffULL) + 0x0080008000800080ULL) >> 8;
    t &= 0x00ff00ff00ff00ffULL;
    return static_cast<QRgb>(t) | static_cast<QRgb>(t >> 24);
}

}  // namespace brenvik::views
