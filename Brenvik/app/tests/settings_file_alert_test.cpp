/*
 * Checks the alert for a settings file that could not be read: what the box shows in both
 * appearances, and which callbacks its buttons run.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>

#include "app/settings_file_alert.h"
#include "render_for_review.h"

namespace brenvik::app {
namespace {

const services::SettingsFileAlert kAlert = services::SettingsFileNotice::alertFor(
    "/home/ada/.local/share/com.corvane.CorvaneGuard/appsettings.unreadable-20261216T201500Z");

// Compares the whole text and returns null when no button has it, so a renamed button fails the
// caller's check.
QAbstractButton* buttonTitled(QMessageBox& box, const QString& text) {
    for (auto* button : box.buttons()) {
        if (button->text() == text) return button;
    }
    return nullptr;
}

TEST(SettingsFileAlertTest, SaysWhatHappenedAndWhereTheCopyIs) {
    testing::renderInBothAppearances(
        "settings-file-moved-aside", [] { return SettingsFileAlertBox::makeBox(kAlert); },
        [](QWidget& widget) {
            auto& box = static_cast<QMessageBox&>(widget);
            EXPECT_EQ(box.text(), "Your Settings Could Not Be Read");
            // Zero-width spaces (U+200B) are taken out first, so the path matches even where the
            // box has break points in it.
            EXPECT_TRUE(QString(box.informativeText()).remove(QChar(0x200B)).contains(QString::fromStdString(kAlert.keptCopy)));
            EXPECT_EQ(box.textFormat(), Qt::PlainText);
            EXPECT_TRUE(buttonTitled(box, "Show in File Manager"));
            EXPECT_TRUE(buttonTitled(box, "OK"));
        });
}

// Either button must report closing exactly once, and only the first also asks for the copy: shown
// 1 and closed 1 for it, 0 and 1 for OK.
TEST(SettingsFileAlertTest, ButtonsShowTheCopyOrJustClose) {
    for (const QString button : {"Show in File Manager", "OK"}) {
        SCOPED_TRACE(button.toStdString());
        SettingsFileAlertBox alerts;
        int shown = 0, closed = 0;
        alerts.showSettingsFileAlert(kAlert, [&] { ++shown; }, [&] { ++closed; });
        ASSERT_TRUE(alerts.presented());
        auto* pressed = buttonTitled(*alerts.presented(), button);
        ASSERT_TRUE(pressed);
        pressed->click();
        EXPECT_EQ(shown, button == "OK" ? 0 : 1);
        EXPECT_EQ(closed, 1);
    }
}

}  // namespace
}  // namespace brenvik::app
