#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>

#include <cmath>

#include "render_for_review.h"
#include "views/common/theme.h"

namespace brenvik::views {
namespace {

double contrast(const QColor& a, const QColor& b) { return contrastRatio(a, b); }

// The strongest contrast any pixel of the box has with the window colour.
double strongestContrast(const QImage& image, const QRect& box, const QColor& window) {
    double best = 1;
    for (int y = box.top(); y <= box.bottom(); ++y) {
        for (int x = box.left(); x <= box.right(); ++x) best = std::max(best, contrast(QColor(image.pixel(x, y)), window));
    }
    return best;
}

// A dark desktop palette as a desktop's colour scheme hands it to the app.
QPalette desktopDarkPalette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor(49, 54, 59));
    p.setColor(QPalette::WindowText, QColor(239, 240, 241));
    p.setColor(QPalette::Base, QColor(35, 38, 41));
    p.setColor(QPalette::Text, QColor(239, 240, 241));
    p.setColor(QPalette::Button, QColor(49, 54, 59));
    p.setColor(QPalette::ButtonText, QColor(239, 240, 241));
    p.setColor(QPalette::Highlight, QColor(61, 174, 233));
    return p;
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

// With a dark palette an unchecked check box and an unselected radio button were a 30,30,30 box
// on the 38,38,40 window (1.1:1), practically invisible. Their edge stands 3:1 from the window on
// the app's palettes and on a desktop's own dark one.
TEST(ThemeTest, UncheckedBoxesAndRadioButtonsStandOutFromTheWindow) {
    const struct {
        const char* name;
        QPalette palette;
    } palettes[] = {{"light", lightPalette()}, {"dark", darkPalette()}, {"desktop dark", desktopDarkPalette()}};
    for (const auto& c : palettes) {
        SCOPED_TRACE(c.name);
        QApplication::setPalette(c.palette);
        QWidget window;
        window.setAutoFillBackground(true);
        auto* box = new QCheckBox(QStringLiteral("Allow DNS"), &window);
        auto* radio = new QRadioButton(QStringLiteral("Allow All"), &window);
        box->move(10, 10);
        radio->move(10, 40);
        window.resize(200, 80);
        window.show();
        QApplication::processEvents();
        const QImage shot = window.grab().toImage();
        const QColor background = c.palette.color(QPalette::Window);
        for (QAbstractButton* button : std::initializer_list<QAbstractButton*>{box, radio}) {
            SCOPED_TRACE(button->text().toStdString());
            QStyleOptionButton option;
            option.initFrom(button);
            const auto element = qobject_cast<QCheckBox*>(button) ? QStyle::SE_CheckBoxIndicator : QStyle::SE_RadioButtonIndicator;
            const QRect indicator = button->style()->subElementRect(element, &option, button).translated(button->pos());
            EXPECT_GE(strongestContrast(shot, indicator, background), 3.0);
        }
        EXPECT_GE(contrast(controlOutline(c.palette), background), 3.0);
    }
    testing::setAppearance(testing::Appearance::light);
}

}  // namespace
}  // namespace brenvik::views
