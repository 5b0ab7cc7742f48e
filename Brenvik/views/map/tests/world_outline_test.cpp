/*
 * Probes the bundled outline at known places through the projection its rings were built with,
 * then feeds load hand-built bytes to show that a file is taken whole or not at all.
 */
#include <gtest/gtest.h>

#include <QByteArray>

#include "views/map/world_outline.h"

namespace brenvik::views {
namespace {

TEST(WorldOutlineTest, BundledOutlineCoversLandAndNotSea) {
    const auto& outline = WorldOutline::shared();
    ASSERT_GT(outline.ringCount(), 100);
    struct Case {
        const char* place;
        double latitude, longitude;
        bool land;
    } cases[] = {
        {"Germany", 51.0, 10.0, true},
        {"Brazil", -10.0, -55.0, true},
        {"Australia", -25.0, 134.0, true},
        {"North Atlantic (the app's origin point)", 45.0, -35.0, false},
        {"Pacific", 0.0, -150.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.place);
        // Longitude 10 gives x = (10 + 180) / 360, about 0.528, in the path's own unit square.
        EXPECT_EQ(outline.path().contains(mercatorUnit(c.latitude, c.longitude)), c.land);
    }
}

TEST(WorldOutlineTest, ProjectionClampsPolesAndWrapsNothing) {
    EXPECT_DOUBLE_EQ(mercatorUnit(0, -180).x(), 0.0);
    // x is linear in longitude, so 180 stays at 1 and a ring continued past it lands beyond.
    EXPECT_DOUBLE_EQ(mercatorUnit(0, 180).x(), 1.0);
    EXPECT_NEAR(mercatorUnit(0, 0).y(), 0.5, 1e-12);
    EXPECT_NEAR(mercatorUnit(85, 0).y(), 0.0, 1e-12);
    EXPECT_EQ(mercatorUnit(90, 0), mercatorUnit(85, 0));
    EXPECT_EQ(mercatorUnit(-90, 0), mercatorUnit(-85, 0));
}

TEST(WorldOutlineTest, DamagedFilesLeaveTheOutlineEmpty) {
    // The explicit length keeps the zero bytes, where a C string would end.
    QByteArray good("BRMAP1\0\0", 8);
    good.append(QByteArray("\x01\0\0\0\x03\0\0\0", 8));
    for (int i = 0; i < 6; ++i) good.append(QByteArray("\0\0\0\0", 4));
    WorldOutline outline;
    ASSERT_TRUE(outline.load(good));
    EXPECT_EQ(outline.ringCount(), 1);
    ASSERT_EQ(outline.rings().size(), 1u);
    EXPECT_EQ(outline.rings()[0].points.size(), 3);

    QByteArray hugeCount("BRMAP1\0\0\xff\xff\xff\xff", 12);
    QByteArray nan = good;
    // Offset 16, past the magic and both counts, is the first longitude; these little-endian bytes
    // are a NaN.
    nan.replace(16, 4, QByteArray("\0\0\xc0\x7f", 4));
    for (const QByteArray& bad : {QByteArray(), QByteArray("BRMAP2\0\0\0\0\0\0", 12), good.left(good.size() - 1),
                                  good + QByteArray(1, '\0'), hugeCount, nan}) {
        // load clears before it parses, so even the first failure drops the good ring.
        EXPECT_FALSE(outline.load(bad));
        EXPECT_EQ(outline.ringCount(), 0);
        EXPECT_TRUE(outline.path().isEmpty());
        EXPECT_TRUE(outline.rings().empty());
    }
}

}  // namespace
}  // namespace brenvik::views
