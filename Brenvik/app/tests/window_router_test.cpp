#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QWindow>

#include "app/window_router.h"
#include "services/window_ids.h"

namespace brenvik::app {
namespace {

namespace id = services::window_id;

TEST(WindowRouterTest, OpensFocusesAndClosesWindowsById) {
    WindowRouter router;
    router.setAvailableArea([] { return QRect(0, 0, 1920, 1080); });
    int built = 0;
    router.registerWindow(id::rulesWindow, [&] {
        ++built;
        return new QLabel("rules");
    });
    router.openWindow(id::rulesWindow);
    QPointer<QWidget> rules = router.window(id::rulesWindow);
    ASSERT_TRUE(rules);
    EXPECT_TRUE(rules->isVisible());
    EXPECT_EQ(rules->objectName(), id::rulesWindow);
    EXPECT_EQ(rules->windowTitle(), "Rules");
    EXPECT_EQ(rules->size(), QSize(480, 640));

    // A second open focuses the same window, restoring it when minimised.
    rules->showMinimized();
    router.openWindow(id::rulesWindow);
    EXPECT_EQ(router.window(id::rulesWindow), rules.data());
    EXPECT_FALSE(rules->isMinimized());
    EXPECT_EQ(built, 1);

    router.registerWindow(id::aboutView, [] { return new QLabel("about"); });
    router.openWindow(id::aboutView);
    const auto windows = router.windows();
    ASSERT_GE(windows.size(), 2u);
    EXPECT_EQ(windows[0].identifier, id::aboutView);  // front first
    EXPECT_EQ(windows[1].identifier, id::rulesWindow);

    // Closing destroys it; the next open builds a new one.
    router.dismissWindow(id::rulesWindow);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(rules);
    EXPECT_EQ(router.window(id::rulesWindow), nullptr);
    router.dismissWindow(id::rulesWindow);  // closing a closed window does nothing
    router.openWindow(id::rulesWindow);
    EXPECT_EQ(built, 2);
}

// Each window deleted with the router took itself out of the table the router was walking, so some
// windows outlived it and the app state they point into (a crash when a later signal reached one).
TEST(WindowRouterTest, EveryOpenWindowGoesWithTheRouter) {
    std::vector<QPointer<QWidget>> windows;
    {
        WindowRouter router;
        router.setAvailableArea([] { return QRect(0, 0, 1920, 1080); });
        for (int i = 0; i < 32; ++i) {
            const QString identifier = QStringLiteral("window-%1").arg(i);
            router.registerWindow(identifier, [identifier] { return new QLabel(identifier); });
            router.openWindow(identifier);
            windows.emplace_back(router.window(identifier));
            ASSERT_TRUE(windows.back());
        }
    }
    for (const auto& window : windows) EXPECT_FALSE(window) << window->objectName().toStdString() << " outlived the router";
}

// Windows whose size was taller than the screen opened with their bottom out of reach; on a
// 1000-pixel-high screen the 800x600 permission window, placed by the window manager, opened
// at (2,419). Every window is given its place inside the area.
TEST(WindowRouterTest, EveryWindowOpensInsideTheScreensFreeArea) {
    for (const QRect area : {QRect(0, 32, 1024, 568), QRect(0, 0, 1600, 1000)})
    for (const auto& description : services::windowDescriptions()) {
        SCOPED_TRACE(description.identifier.toStdString());
        WindowRouter router;
        router.setAvailableArea([area] { return area; });
        router.registerWindow(description.identifier, [] {
            auto* window = new QLabel("content");
            window->setMinimumSize(200, 150);
            return window;
        });
        router.openWindow(description.identifier);
        QWidget* window = router.window(description.identifier);
        ASSERT_TRUE(window);
        EXPECT_TRUE(area.contains(window->geometry())) << window->geometry().x() << "," << window->geometry().y() << " "
                                                      << window->width() << "x" << window->height();
        EXPECT_LE(window->height(), area.height() - 40) << "room for the title bar";
        EXPECT_TRUE(window->testAttribute(Qt::WA_Moved)) << "placed by the app, not left to the window manager";
    }
}

TEST(WindowRouterTest, ActivationPolicyReachesOpenWindows) {
    WindowRouter router;
    router.registerWindow(id::mainWindow, [] { return new QLabel("main"); });
    router.openWindow(id::mainWindow);
    router.setActivationPolicy(services::ActivationPolicy::accessory);
    EXPECT_EQ(router.activationPolicy(), services::ActivationPolicy::accessory);
    // Without X11 (offscreen) the hint is skipped, and nothing else changes.
    EXPECT_TRUE(router.window(id::mainWindow)->isVisible());
}


// A window whose place was already chosen (the rules window placed beside the main window, say)
// keeps that place while it fits, and is pulled back inside the free area where it would not.
TEST(WindowRouterTest, AChosenPlaceIsKeptAndClampedIntoTheFreeArea) {
    const QRect area(0, 32, 1024, 568);
    struct Case {
        const char* name;
        QPoint chosen;
        QPoint expected;
    };
    const Case cases[] = {
        {"inside the area", {100, 80}, {100, 80}},
        {"past the right and bottom edges", {900, 500}, {1024 - 300, 32 + 568 - 40 - 200}},
        {"above and left of the area", {-50, 0}, {0, 32}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowRouter router;
        router.setAvailableArea([area] { return area; });
        router.registerWindow(id::rulesWindow, [&c] {
            auto* window = new QLabel("rules");
            window->resize(300, 200);
            window->move(c.chosen);
            return window;
        });
        router.openWindow(id::rulesWindow);
        QWidget* window = router.window(id::rulesWindow);
        ASSERT_TRUE(window);
        EXPECT_EQ(window->pos(), c.expected);
        EXPECT_EQ(window->size(), QSize(300, 200));
    }
}

// Under openbox the permission window took the focus back from the error alert it carried: the
// keyboard reached a window the alert blocks, and Return or Escape did nothing. A window that
// carries an open alert hands the focus to it.
TEST(WindowRouterTest, AWindowActivatedUnderItsAlertHandsTheFocusToTheAlert) {
    WindowRouter router;
    router.setAvailableArea([] { return QRect(0, 0, 1920, 1080); });
    router.registerWindow(id::networkExtensionPermission, [] { return new QLabel("permission"); });
    router.openWindow(id::networkExtensionPermission);
    QWidget* host = router.window(id::networkExtensionPermission);
    ASSERT_TRUE(host);
    for (int i = 0; i < 20 && QApplication::activeWindow() != host; ++i) QApplication::processEvents();
    // The alert maps while its window is still the focused one, as at start under openbox.
    auto* alert = new QMessageBox(QMessageBox::Warning, "Filter Service Error", "failed", QMessageBox::Ok);
    alert->setParent(host, Qt::Dialog);
    alert->setWindowModality(Qt::WindowModal);
    alert->setAttribute(Qt::WA_ShowWithoutActivating);
    alert->open();
    QLabel elsewhere("another program");
    elsewhere.show();
    elsewhere.activateWindow();
    for (int i = 0; i < 20 && QApplication::activeWindow() != &elsewhere; ++i) QApplication::processEvents();
    // The window manager focuses the window under the alert.
    host->windowHandle()->requestActivate();
    for (int i = 0; i < 20 && QApplication::activeWindow() != alert; ++i) QApplication::processEvents();
    EXPECT_EQ(QApplication::activeWindow(), alert);
    delete alert;
}

}  // namespace
}  // namespace brenvik::app
