// The app against the filter host's states: what it shows and what it asks of the system.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>

#include <filesystem>
#include <fstream>

#include "app/brenvik_app.h"
#include "app/status_menu_controller.h"
#include "policy/connection_policy_service.h"
#include "fake_system_extensions.h"
#include "qt_test_support.h"
#include "render_for_review.h"
#include "services/window_ids.h"
#include "temp_dir.h"

namespace brenvik::app {
namespace {

using namespace std::chrono_literals;
namespace id = services::window_id;
using Kind = cg::ExtensionRequestKind;

class NeverQuit final : public services::QuitConfirmation {
public:
    bool confirmQuitAndSwitchToAllowAll() override {
        ++asked;
        return false;
    }
    int asked = 0;
};

void writeBundle(const std::filesystem::path& bundle, const std::string& build) {
    std::filesystem::create_directories(bundle / "Contents");
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
           "<key>CFBundleVersion</key><string>" << build << "</string>"
           "<key>CFBundleShortVersionString</key><string>1.0</string></dict></plist>";
}

struct App {
    testing::VirtualMainQueue main;
    cg::testing::TempDir dir;
    std::shared_ptr<cg::testing::FakeExtensionManager> extensions = std::make_shared<cg::testing::FakeExtensionManager>();
    std::shared_ptr<cg::testing::FakeFilterManager> filter = std::make_shared<cg::testing::FakeFilterManager>();
    bool hostRunning = false;
    std::optional<std::string> storedBuild;
    std::shared_ptr<cg::NetworkExtensionService> service;
    std::shared_ptr<NeverQuit> quitQuestion = std::make_shared<NeverQuit>();
    int exits = 0;
    std::unique_ptr<BrenvikApp> app;

    explicit App(const std::string& carriedBuild = "7") {
        writeBundle(dir.path() / "host.systemextension", carriedBuild);
        cg::NetworkExtensionService::Environment env;
        env.extensionManager = extensions;
        env.filterManager = filter;
        env.isExtensionProcessRunning = [this] { return hostRunning; };
        env.embeddedExtensionBundlePath = dir.path() / "host.systemextension";
        env.loadLastInstalledBuildNumber = [this] { return storedBuild; };
        env.storeLastInstalledBuildNumber = [this](std::optional<std::string> b) { storedBuild = std::move(b); };
        // The delegate hears the status changes on the app's centre: the tray icon follows them.
        env.notificationCenter = cg::NotificationCenter::defaultCenter();
        service = cg::NetworkExtensionService::create(std::move(env));
        BrenvikApp::Options options;
        options.arguments = {"brenvik"};
        options.networkExtensionService = service;
        options.quitConfirmation = quitQuestion;
        options.exitApplication = [this] { ++exits; };
        app = std::make_unique<BrenvikApp>(std::move(options));
    }
    ~App() {
        app.reset();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // The system describes the filter host (none: not installed); a save of the filter
    // configuration gets saveAnswer (none: allowed).
    void describe(std::vector<cg::ExtensionProperties> records, std::optional<cg::PlatformError> saveAnswer = std::nullopt) {
        extensions->delegate()->requestFoundProperties(extensions->last().request, records);
        if (filter->pendingLoads.size()) filter->answerLoad();
        main.runAll();
        if (filter->pendingSaves.size()) filter->answerSave(saveAnswer);
        main.advance(1s);
    }
    bool isOpen(const QString& identifier) {
        QWidget* window = app->router().window(identifier);
        return window && window->isVisible();
    }
};

cg::ExtensionProperties host(bool enabled, std::string build = "7") {
    cg::ExtensionProperties p;
    p.bundleIdentifier = cg::kNetworkExtensionIdentifier;
    p.bundleVersion = std::move(build);
    p.bundleShortVersion = "1.0";
    p.isEnabled = enabled;
    return p;
}

// A running host whose filter the app could not switch on (no polkit, no agent, or the person
// declined) left the app with no window at all; one that already filtered was saved again.
TEST(LaunchStatesTest, WhatTheAppShowsAndRequestsForEachFilterHostState) {
    const cg::FilterConfiguration off;
    cg::FilterConfiguration onByRoot;  // "Enabled" alone, as root may have set it
    onByRoot.isEnabled = true;
    const cg::PlatformError refused{"org.freedesktop.DBus.Error.AccessDenied", "Not authorized"};
    struct Case {
        const char* name;
        std::vector<cg::ExtensionProperties> records;
        bool running;
        cg::FilterConfiguration hostHolds;
        std::optional<cg::PlatformError> saveAnswer;
        bool mainWindow;
        bool permissionWindow;
        bool ready;
        std::size_t activations;  // after the start-up re-install check
        std::size_t saves;
    };
    const Case cases[] = {
        {"absent", {}, false, off, std::nullopt, false, true, false, 0, 0},
        {"disabled", {host(false)}, false, off, std::nullopt, false, true, false, 0, 0},
        {"running", {host(true)}, true, off, std::nullopt, true, false, true, 0, 1},
        {"outdated", {host(true, "5")}, true, off, std::nullopt, true, false, true, 1, 1},
        {"switching on refused", {host(true)}, true, off, refused, true, false, false, 0, 1},
        {"already filtering", {host(true)}, true, onByRoot, std::nullopt, true, false, true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        App a;
        a.hostRunning = c.running;
        a.filter->config = c.hostHolds;
        a.app->finishLaunching();
        a.describe(c.records, c.saveAnswer);
        EXPECT_EQ(a.isOpen(id::mainWindow), c.mainWindow);
        EXPECT_EQ(a.isOpen(id::networkExtensionPermission), c.permissionWindow);
        EXPECT_EQ(a.service->isExtensionReady(), c.ready);
        EXPECT_EQ(a.filter->saved.size(), c.saves);
        if (c.saves) {
            EXPECT_TRUE(a.filter->saved.back().isEnabled);
        }
        a.main.advance(3s);
        EXPECT_EQ(a.extensions->count(Kind::activation), c.activations);
    }
}

TEST(LaunchStatesTest, AFailedRequestIsShownOnThePermissionWindow) {
    App a;
    a.app->finishLaunching();
    a.extensions->delegate()->requestDidFail(a.extensions->last().request, {"denied", "Authorization was denied"});
    a.main.runAll();
    EXPECT_TRUE(a.isOpen(id::networkExtensionPermission));
    EXPECT_TRUE(a.app->showNetworkExtensionErrorAlert());
    QMessageBox* alert = a.app->presentedDialog(BrenvikApp::kNetworkExtensionErrorAlert);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->informativeText(), "Extension request failed: Authorization was denied");
    testing::renderForReview(*alert, "network-extension-error-alert");
}

TEST(LaunchStatesTest, UninstallDialogsWaitForTheMainWindowAndCancelChangesNothing) {
    App a;
    a.hostRunning = true;
    a.app->finishLaunching();
    a.app->setUninstallNetworkExtensionConfirmation(true);
    EXPECT_EQ(a.app->presentedDialog(BrenvikApp::kUninstallNetworkExtensionDialog), nullptr);
    a.describe({host(true)});
    ASSERT_TRUE(a.isOpen(id::mainWindow));
    QMessageBox* dialog = a.app->presentedDialog(BrenvikApp::kUninstallNetworkExtensionDialog);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->text(), "Uninstall Filter Service");
    const auto buttons = dialog->buttons();
    ASSERT_EQ(buttons.size(), 2);
    testing::renderInBothAppearances("uninstall-network-extension-dialog", [&] {
        auto* copy = new QMessageBox(QMessageBox::Warning, dialog->text(), dialog->text());
        copy->setInformativeText(dialog->informativeText());
        for (auto* b : buttons) copy->addButton(b->text(), dialog->buttonRole(b));
        return copy;
    });

    auto press = [&](const QString& text) {
        for (auto* b : dialog->buttons()) {
            if (b->text() == text) b->click();
        }
    };
    press("Cancel");
    EXPECT_FALSE(a.app->uninstallNetworkExtensionConfirmation());
    EXPECT_EQ(a.extensions->count(Kind::deactivation), 0u);

    a.app->setUninstallNetworkExtensionConfirmation(true);
    dialog = a.app->presentedDialog(BrenvikApp::kUninstallNetworkExtensionDialog);
    ASSERT_NE(dialog, nullptr);
    press("Uninstall");
    EXPECT_FALSE(a.app->uninstallNetworkExtensionConfirmation());
    EXPECT_EQ(a.extensions->count(Kind::deactivation), 1u);
    EXPECT_EQ(a.service->networkExtensionStatus().kind(), cg::NetworkExtensionStatus::Case::uninstalling);
}

// The tray's "Quit Brenvik" used to end the event loop itself, skipping the quit policy: in
// Require Approval held connections were left with nobody to answer them.
TEST(LaunchStatesTest, TheTrayQuitGoesThroughTheQuitPolicy) {
    struct Case {
        const char* name;
        cg::ConnectionHandlingMode mode;
        int asked;
        int exits;
    };
    const Case cases[] = {
        {"allow all quits at once", cg::ConnectionHandlingMode::allowAll, 0, 1},
        {"require approval asks and stays when kept", cg::ConnectionHandlingMode::askUnknown, 1, 0},
    };
    auto& policy = cg::ConnectionPolicyService::shared();
    const auto before = policy.mode();
    App a;
    a.hostRunning = true;
    a.app->finishLaunching();
    a.describe({host(true)});
    ASSERT_TRUE(a.service->isExtensionReady());
    QMenu* menu = a.app->state().statusMenu->menu();
    ASSERT_NE(menu, nullptr);
    QAction* quit = nullptr;
    for (auto* action : menu->actions()) {
        if (action->text() == "Quit Brenvik") quit = action;
    }
    ASSERT_NE(quit, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        policy.setMode(c.mode);
        const int asked = a.quitQuestion->asked, exits = a.exits;
        quit->trigger();
        a.main.runAll();
        EXPECT_EQ(a.quitQuestion->asked - asked, c.asked);
        EXPECT_EQ(a.exits - exits, c.exits);
        EXPECT_EQ(policy.mode(), c.mode);
    }
    policy.setMode(before);
}

}  // namespace
}  // namespace brenvik::app
