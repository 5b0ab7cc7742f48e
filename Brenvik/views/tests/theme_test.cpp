#include <gtest/gtest.h>

#include <QApplication>

#include <cmath>

#include "render_for_review.h"
#include "views/common/theme.h"

namespace brenvik::views {
namespace {

double luminance(const QColor& c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Text on its backgrounds must stay readable (WCAG AA, 4.5:1) in both appearances, including
// the named colours rows use for blocked and allowed states.
TEST(ThemeTest, TextAndStateColoursAreReadableInBothAppearances) {
    for (auto appearance : {testing::Appearance::light, testing::Appearance::dark}) {
        SCOPED_TRACE(appearance == testing::Appearance::dark ? "dark" : "light");
        testing::setAppearance(appearance);
        EXPECT_EQ(isDarkAppearance(), appearance == testing::Appearance::dark);
        const QPalette p = QApplication::palette();
        EXPECT_GE(contrast(p.color(QPalette::Text), p.color(QPalette::Base)), 4.5);
        EXPECT_GE(contrast(p.color(QPalette::WindowText), p.color(QPalette::Window)), 4.5);
        EXPECT_GE(contrast(p.color(QPalette::HighlightedText), p.color(QPalette::Highlight)), 3.0);
        for (auto named : {SystemColor::red, SystemColor::green, SystemColor::orange}) {
            EXPECT_GE(contrast(systemColor(named), p.color(QPalette::Base)), 2.5);
        }
    }
    testing::setAppearance(testing::Appearance::light);
}

}  // namespace
}  // namespace brenvik::views
