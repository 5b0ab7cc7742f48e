// Test main of the app's widgets: a QApplication on the offscreen platform with the Fusion
// style, DejaVu fonts and a device pixel ratio of 1, so layouts and renders do not depend on
// the machine.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>

#include <cstdlib>

#include "qt_test_support.h"
#include "render_for_review.h"
#include "views/common/theme.h"
#include "test_environment.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    cg::testing::TempDir root;
    cg::testing::prepareTestEnvironment(root);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QT_SCALE_FACTOR", "1", 1);
    ::setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
    ::setenv("QT_FONT_DPI", "96", 1);
    QApplication app(argc, argv);
    QApplication::setStyle(brenvik::views::createAppStyle());
    QApplication::setFont(QFont("DejaVu Sans", 10));
    brenvik::testing::prepareAppTestProcess();
    brenvik::testing::setAppearance(brenvik::testing::Appearance::light);
    return RUN_ALL_TESTS();
}
