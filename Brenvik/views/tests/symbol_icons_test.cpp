#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>

#include <algorithm>
#include <cstdlib>

#include "views/common/symbol_icons.h"

namespace brenvik::views {
namespace {

// Every symbol name the screens draw. A screen that starts using a new name adds it here and
// to the registry; a name missing from the registry would draw as an empty space.
const char* const kSymbolNamesInUse[] = {
    "app",
    "app.badge",
    "app.dashed",
    "apple.logo",
    "arrow.clockwise",
    "arrow.down",
    "arrow.down.circle.fill",
    "arrow.down.doc",
    "arrow.down.right.and.arrow.up.left",
    "arrow.up",
    "arrow.up.circle.fill",
    "arrow.up.left.and.arrow.down.right",
    "arrow.up.right",
    "arrow.up.right.square",
    "arrow.uturn.backward",
    "chart.bar.xaxis",
    "checkmark",
    "checkmark.circle",
    "checkmark.circle.fill",
    "checkmark.seal.fill",
    "checkmark.shield",
    "checkmark.shield.fill",
    "checkmark.square.fill",
    "chevron.down",
    "chevron.left",
    "chevron.left.circle.fill",
    "chevron.left.forwardslash.chevron.right",
    "chevron.right",
    "circle",
    "circle.fill",
    "clock",
    "clock.fill",
    "cursorarrow.click",
    "doc.on.doc",
    "doc.text",
    "ellipsis.circle",
    "exclamationmark.circle.fill",
    "exclamationmark.triangle.fill",
    "folder",
    "gear",
    "gearshape.2.fill",
    "globe",
    "hand.raised",
    "hand.raised.circle",
    "hand.raised.fill",
    "hand.raised.slash",
    "hand.raised.slash.fill",
    "hand.raised.square.on.square",
    "info.circle",
    "info.circle.fill",
    "largecircle.fill.circle",
    "line.3.horizontal.decrease",
    "link",
    "list.bullet.rectangle",
    "list.bullet.rectangle.portrait",
    "list.bullet.rectangle.portrait.fill",
    "location.fill",
    "macbook.gen1",
    "macmini",
    "macwindow",
    "magnifyingglass",
    "map",
    "map.fill",
    "minus",
    "network",
    "network.badge.shield.half.filled",
    "network.slash",
    "number",
    "pause.circle",
    "person",
    "play.circle",
    "play.circle.fill",
    "plus",
    "plus.circle",
    "questionmark.circle",
    "questionmark.circle.fill",
    "questionmark.diamond.fill",
    "safari",
    "shield",
    "shield.checkered",
    "shield.lefthalf.filled",
    "shield.lefthalf.filled.badge.checkmark",
    "shield.slash",
    "signature",
    "square",
    "square.and.arrow.down",
    "square.and.arrow.up",
    "square.grid.2x2.fill",
    "terminal",
    "trash",
    "waveform.path.ecg",
    "wifi",
    "xmark.circle.fill",
    "xmark.octagon",
    "xmark.octagon.fill",
};

int paintedPixels(const QPixmap& pixmap, const QColor& colour) {
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.alpha() > 128 && std::abs(pixel.red() - colour.red()) < 40 &&
                std::abs(pixel.green() - colour.green()) < 40 && std::abs(pixel.blue() - colour.blue()) < 40) {
                ++count;
            }
        }
    }
    return count;
}

TEST(SymbolIconsTest, EveryNameInUseDrawsInTheRequestedColour) {
    const QColor tint(220, 30, 40);
    for (const char* name : kSymbolNamesInUse) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(hasSymbol(name));
        const QPixmap pixmap = symbolPixmap(name, 32, tint);
        ASSERT_FALSE(pixmap.isNull());
        EXPECT_EQ(pixmap.size(), QSize(32, 32));
        // A missing resource or an unreplaced colour leaves no pixel in the tint.
        EXPECT_GT(paintedPixels(pixmap, tint), 10);
        EXPECT_FALSE(symbolIcon(name).isNull());
    }
}

TEST(SymbolIconsTest, FilledCircleCoversMoreThanItsOutline) {
    const QColor tint(Qt::black);
    EXPECT_GT(paintedPixels(symbolPixmap("circle.fill", 32, tint), tint),
              2 * paintedPixels(symbolPixmap("circle", 32, tint), tint));
}

// The outcome filter's filled octagon used to be the outline drawing, a look-alike of the search
// field's clear button beside it. Filled, its cross is cut out of the shape.
TEST(SymbolIconsTest, FilledOctagonIsFilledWithItsCrossCutOut) {
    const QColor tint(220, 30, 40);
    const QImage filled = symbolPixmap("xmark.octagon.fill", 48, tint).toImage();
    const QImage outline = symbolPixmap("xmark.octagon", 48, tint).toImage();
    const QImage clearButton = symbolPixmap("xmark.circle.fill", 48, tint).toImage();
    EXPECT_GT(paintedPixels(symbolPixmap("xmark.octagon.fill", 48, tint), tint), 2 * paintedPixels(symbolPixmap("xmark.octagon", 48, tint), tint));
    const QPoint insideTheShape(24, 10), onTheCross(24, 24);
    EXPECT_GT(filled.pixelColor(insideTheShape).alpha(), 200);
    EXPECT_EQ(outline.pixelColor(insideTheShape).alpha(), 0);
    EXPECT_EQ(clearButton.pixelColor(insideTheShape).alpha(), 0);
    EXPECT_LT(filled.pixelColor(onTheCross).alpha(), 50) << "the cross shows through";
    EXPECT_GT(outline.pixelColor(onTheCross).alpha(), 200);
}

// At the toolbar's 16 px the rounded octagon still read as a second circled cross beside the
// search field's clear button. Its corners are sharp and its sides on whole pixels, so its flat
// top shows where the circle's is one or two pixels wide.
TEST(SymbolIconsTest, FilledOctagonKeepsAFlatTopAtSixteenPixels) {
    // The longest run of solid pixels on the topmost row that has one.
    const auto flatTop = [](const QImage& image) {
        for (int y = 0; y < image.height(); ++y) {
            int run = 0, longest = 0;
            for (int x = 0; x < image.width(); ++x) {
                run = image.pixelColor(x, y).alpha() >= 230 ? run + 1 : 0;
                longest = std::max(longest, run);
            }
            if (longest > 0) return longest;
        }
        return 0;
    };
    const QColor tint(Qt::black);
    EXPECT_GE(flatTop(symbolPixmap("xmark.octagon.fill", 16, tint).toImage()), 6);
    EXPECT_LE(flatTop(symbolPixmap("xmark.circle.fill", 16, tint).toImage()), 4);
}

TEST(SymbolIconsTest, UnknownNameGivesNoIcon) {
    EXPECT_FALSE(hasSymbol("no.such.symbol"));
    EXPECT_TRUE(symbolPixmap("no.such.symbol", 16).isNull());
    EXPECT_TRUE(symbolIcon("no.such.symbol").isNull());
}

}  // namespace
}  // namespace brenvik::views
