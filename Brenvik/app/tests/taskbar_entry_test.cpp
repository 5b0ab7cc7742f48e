// Whether the app has a taskbar entry, through the whole shell: at launch, when "No taskbar
// entry" changes, and when the user closes the last window; with and without a system tray.

#include <gtest/gtest.h>

#include <QSystemTrayIcon>

#include "app/status_menu_controller.h"
#include "automation/command_router.h"
#include "foundation/app_config.h"
#include "foundation/notification_names.h"
#include "services/general_settings.h"
#include "services/window_ids.h"
#include "shell_fixture.h"

namespace brenvik::app {
namespace {

namespace id = services::window_id;
using services::ActivationPolicy;
using brenvik::testing::Shell;

// The shared preferences the tests change, put back afterwards.
struct Preferences {
    cg::AppConfig& config = cg::AppConfig::shared();
    const bool hideDock = config.hideDockIcon();
    const bool showStatus = config.showStatusInMenuBar();
    const std::optional<bool> background = config.backgroundModeEnabled();
    Preferences(bool hide, bool status) {
        config.setHideDockIcon(hide);
        config.setShowStatusInMenuBar(status);
    }
    ~Preferences() {
        config.setHideDockIcon(hideDock);
        config.setShowStatusInMenuBar(showStatus);
        if (background) config.setBackgroundModeEnabled(*background);
    }
};

std::string updateSettings(Shell& shell, const std::string& arguments) {
    std::string text;
    // Through the controller, which makes its router when the server has not started.
    ::automation::AutomationCallRequest request;
    request.tool = "update_settings";
    request.arguments = automation::JSON::fromNlohmann(nlohmann::json::parse(arguments));
    request.client = "cli";
    shell.app->state().automationController->handleCall(
        request, [&text](::automation::AutomationCallResponse response) { text = response.text.value_or("?"); });
    shell.main.runUntil([&] { return !text.empty(); }, std::chrono::seconds(2));
    return text;
}

// "No taskbar entry" was applied before the tray icon existed, when the app still needed its
// entry: every launch kept one.
TEST(TaskbarEntryTest, LaunchHidesTheEntryOnlyWhenTheTrayIconIsThere) {
    struct Case {
        const char* name;
        bool tray, hideDock;
        ActivationPolicy expected;
    };
    const Case cases[] = {
        {"hidden by preference, tray", true, true, ActivationPolicy::accessory},
        {"shown by preference, tray", true, false, ActivationPolicy::regular},
        {"hidden by preference, no tray", false, true, ActivationPolicy::regular},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Preferences preferences(c.hideDock, true);
        Shell shell(c.tray);
        shell.launchReady();
        ASSERT_TRUE(shell.shown(id::mainWindow));
        EXPECT_TRUE(shell.app->state().statusMenu->hasStatusItem());
        EXPECT_EQ(shell.app->router().activationPolicy(), c.expected);
    }
}

// Turning "No taskbar entry" on while no tray icon existed (status display off) answered
// "taskbar entry hidden" and showed the icon, but the entry stayed: the icon came a turn late.
TEST(TaskbarEntryTest, TurningTheEntryOffPutsTheTrayIconUpFirst) {
    struct Case {
        const char* name;
        bool tray;
        ActivationPolicy expected;
        const char* answer;
    };
    const Case cases[] = {
        {"tray", true, ActivationPolicy::accessory, "Updated: taskbar entry hidden."},
        {"no tray", false, ActivationPolicy::regular, "Updated: taskbar entry kept: the desktop has no system tray."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Preferences preferences(false, false);
        Shell shell(c.tray);
        shell.launchReady();
        ASSERT_FALSE(shell.app->state().statusMenu->hasStatusItem());

        EXPECT_EQ(updateSettings(shell, R"({"hide_dock_icon": true})"), c.answer);
        EXPECT_TRUE(shell.app->state().statusMenu->hasStatusItem());
        EXPECT_EQ(shell.app->router().activationPolicy(), c.expected);

        // Back on: the entry returns and the icon stays.
        services::setHideDockIcon(false);
        EXPECT_EQ(shell.app->router().activationPolicy(), ActivationPolicy::regular);
        EXPECT_TRUE(shell.app->state().statusMenu->hasStatusItem());
    }
}

// The setters of the General settings announce each change, an unchanged value too, and the
// tray icon follows: the status display off keeps the icon, drawn as the shield.
TEST(TaskbarEntryTest, GeneralSettingsSettersAnnounceEveryChange) {
    Preferences preferences(false, true);
    Shell shell(true);
    shell.launchReady();
    auto center = cg::NotificationCenter::defaultCenter();
    std::vector<std::string> posted;
    std::vector<cg::ObserverToken> tokens;
    for (std::string_view name : {cg::notifications::DockIconPreferenceChangedNotification,
                                  cg::notifications::ShowStatusInMenuBarChangedNotification,
                                  cg::notifications::GeneralSettingsDidChangeNotification}) {
        tokens.push_back(center->addObserver(name, [&posted, name](const cg::Notification& n) {
            const bool* value = std::any_cast<bool>(&n.object);
            posted.push_back(std::string(name) + (value ? (*value ? " true" : " false") : ""));
        }));
    }
    services::setShowStatusInMenuBar(false);
    EXPECT_TRUE(shell.app->state().statusMenu->hasStatusItem());
    EXPECT_FALSE(shell.app->state().statusMenu->indicatorState().showNetworkStatus);
    services::setHideDockIcon(false);  // as it was
    EXPECT_EQ(posted, (std::vector<std::string>{"ShowStatusInMenuBarChangedNotification false",
                                                "GeneralSettingsDidChangeNotification",
                                                "DockIconPreferenceChangedNotification false",
                                                "GeneralSettingsDidChangeNotification"}));
    EXPECT_FALSE(cg::AppConfig::shared().showStatusInMenuBar());
    EXPECT_EQ(shell.app->router().activationPolicy(), ActivationPolicy::regular);
}

// Without a tray, closing the main window left the app running with nothing on the desktop.
TEST(TaskbarEntryTest, ClosingTheLastWindowWithoutATrayKeepsItsEntry) {
    struct Case {
        const char* name;
        bool tray;
        bool closed;
    };
    const Case cases[] = {
        {"tray: the icon leads back", true, true},
        {"no tray: minimised to its entry", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Preferences preferences(false, true);
        Shell shell(c.tray);
        shell.launchReady();
        QWidget* main = shell.shown(id::mainWindow);
        ASSERT_TRUE(main);
        main->close();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QWidget* still = shell.app->router().window(id::mainWindow);
        EXPECT_EQ(still == nullptr, c.closed);
        if (still) {
            EXPECT_TRUE(still->isMinimized());
        }
        EXPECT_EQ(shell.app->router().activationPolicy(), ActivationPolicy::regular);
    }

    // Another window still shown: closing one of two closes it, tray or not.
    Preferences preferences(false, true);
    Shell shell(false);
    shell.launchReady();
    shell.app->router().openWindow(id::aboutView);
    shell.app->router().window(id::aboutView)->close();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(shell.app->router().window(id::aboutView), nullptr);
    EXPECT_TRUE(shell.shown(id::mainWindow));
}

// A tray host started after the app (a panel that comes up late at login) left the taskbar entry
// of "No taskbar entry" in place until some window opened; a tray that goes must bring it back.
TEST(TaskbarEntryTest, ATrayThatComesOrGoesLaterMovesTheEntryWithoutAWindowOpening) {
    Preferences preferences(true, true);
    Shell shell(false);
    shell.launchReady();
    ASSERT_TRUE(shell.app->state().statusMenu->hasStatusItem());
    EXPECT_EQ(shell.app->router().activationPolicy(), ActivationPolicy::regular) << "no tray yet: the entry stays";

    shell.trayAvailable = true;
    shell.main.advance(std::chrono::seconds(3));
    EXPECT_EQ(shell.app->router().activationPolicy(), ActivationPolicy::accessory);

    shell.trayAvailable = false;
    shell.main.advance(std::chrono::seconds(3));
    EXPECT_EQ(shell.app->router().activationPolicy(), ActivationPolicy::regular);
}

}  // namespace
}  // namespace brenvik::app
