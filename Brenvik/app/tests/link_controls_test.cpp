// Every link a person presses opens its own page through the desktop: each row opens its window
// through the app's router, clicks the control and reads what reached the desktop. A link
// wired to another page, or to nothing, fails its row.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QToolButton>
#include <QTest>

#include <optional>

#include "recording_desktop.h"
#include "services/window_ids.h"
#include "shell_fixture.h"
#include "viewmodels/settings_models.h"
#include "views/settings/settings_window.h"

namespace brenvik::app {
namespace {

using testing::RecordingDesktop;
using testing::Shell;
using viewmodels::ProductPages;
using viewmodels::SettingsTab;
namespace id = services::window_id;

// The button whose caption starts with the text, or the card a screen reader names so.
QWidget* control(QWidget* root, const QString& caption) {
    // Buttons are searched first, so a button whose caption matches wins over a card with the same
    // accessible name.
    for (auto* button : root->findChildren<QAbstractButton*>()) {
        // Visibility is judged relative to root, so a control hidden inside it is skipped even
        // though findChildren still returns it.
        if (button->isVisibleTo(root) && button->text().startsWith(caption)) return button;
    }
    for (auto* widget : root->findChildren<QWidget*>()) {
        // The name must match in full here: a search for "Brenvik" passes over a card named
        // "Brenvik for macOS", which a prefix test would accept.
        if (widget->isVisibleTo(root) && widget->accessibleName() == caption) return widget;
    }
    return nullptr;
}

TEST(LinkControlsTest, EveryLinkOpensItsOwnPage) {
    Shell shell(true);
    shell.launchReady();
    auto desktop = std::make_shared<RecordingDesktop>();
    // The test and the app state share this one recorder, so what a click sends through
    // desktopActions can be read back from desktop->opened.
    shell.app->state().desktopActions = desktop;

    const auto page = [](const QString& url) { return url.toStdString(); };
    // An empty tab means the control is looked up in the whole window; a set tab requires the
    // window to be a SettingsWindow and limits the lookup to that tab's content.
    struct Case {
        const char* name;
        QString window;
        std::optional<SettingsTab> tab;
        QString control;
        std::string url;
    };
    const Case cases[] = {
        {"the permission window's privacy link", id::networkExtensionPermission, {}, "Privacy Policy",
         page(ProductPages::website() + "/privacy-policy")},
        {"the privacy tab's policy button", id::settings, SettingsTab::privacy, "View Privacy Policy",
         page(ProductPages::website() + "/privacy-policy")},
        {"the MCP tab's documentation link", id::settings, SettingsTab::mcp, "Learn more about MCP",
         page(ProductPages::website() + "/docs/features/mcp")},
        {"About's GitHub button", id::aboutView, {}, "GitHub", page(ProductPages::issueTracker())},
        {"About's Website button", id::aboutView, {}, "Website", page(ProductPages::website())},
        {"the macOS tile", id::settings, SettingsTab::moreApps, "Brenvik for macOS", "https://www.corvane.com/brenvik/macos"},
        {"the iOS tile", id::settings, SettingsTab::moreApps, "Brenvik for iOS", "https://apps.apple.com/app/brenvik"},
        {"the Android tile", id::settings, SettingsTab::moreApps, "Brenvik for Android",
         "https://play.google.com/store/apps/details?id=com.corvane.brenvik"},
        {"the Windows tile", id::settings, SettingsTab::moreApps, "Brenvik for Windows",
         "https://www.corvane.com/brenvik/windows"},
        {"the Linux tile", id::settings, SettingsTab::moreApps, "Brenvik for Linux", "https://www.corvane.com/brenvik/linux"},
        {"the first app row", id::settings, SettingsTab::moreApps, "Corvane Tidy", "https://www.corvane.com/tidy"},
        {"the second app row", id::settings, SettingsTab::moreApps, "Corvane Lens", "https://www.corvane.com/lens"},
        // The running app's own row shows "Installed", and still opens its page.
        {"this app's row", id::settings, SettingsTab::moreApps, "Brenvik", "https://www.corvane.com/brenvik"},
    };
    // All rows run against the same shell. A failed ASSERT leaves the test and skips the remaining
    // rows, while a wrong address only fails its EXPECT and the loop goes on.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first two rows expect the same address, so without this a dead button in the second
        // would pass on the entry left by the first.
        desktop->opened.clear();
        shell.app->router().openWindow(c.window);
        QWidget* window = shell.app->router().window(c.window);
        ASSERT_NE(window, nullptr);
        QWidget* root = window;
        if (c.tab) {
            auto* settings = qobject_cast<views::SettingsWindow*>(window);
            ASSERT_NE(settings, nullptr);
            QTest::mouseClick(settings->tabButton(*c.tab), Qt::LeftButton);
            // Narrowing root keeps captions elsewhere in the window, such as those on the tab
            // buttons, from matching.
            root = settings->tabContent(*c.tab);
        }
        QWidget* target = control(root, c.control);
        ASSERT_NE(target, nullptr) << c.control.toStdString();
        QTest::mouseClick(target, Qt::LeftButton);
        // Comparing the whole list demands exactly one opening: no entry, a second entry or a
        // different address each fail the row.
        EXPECT_EQ(desktop->opened, std::vector<std::string>{c.url});
    }
}

}  // namespace
}  // namespace brenvik::app
