#pragma once
// The whole app shell (BrenvikApp) over a fake filter host controller, on virtual time, with a
// desktop that has a system tray or not.

#include <QApplication>

#include <filesystem>
#include <fstream>

#include "app/brenvik_app.h"
#include "fake_system_extensions.h"
#include "qt_test_support.h"
#include "temp_dir.h"

namespace brenvik::testing {

using namespace std::chrono_literals;

class CountingQuitQuestion final : public services::QuitConfirmation {
public:
    bool confirmQuitAndSwitchToAllowAll() override {
        ++asked;
        return false;
    }
    void showSwitchNotSaved(const std::string&) override {}
    int asked = 0;
};

// What a button or a menu entry draws for its text: "&&" is an '&', a single '&' marks the next letter.
inline QString shownText(const QString& text) {
    QString shown;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&')) {
            if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&')) shown += text[++i];
            continue;
        }
        shown += text[i];
    }
    return shown;
}

inline cg::ExtensionProperties runningHost() {
    cg::ExtensionProperties p;
    p.bundleIdentifier = cg::kNetworkExtensionIdentifier;
    p.bundleVersion = "7";
    p.bundleShortVersion = "1.0";
    p.isEnabled = true;
    return p;
}

struct Shell {
    VirtualMainQueue main;
    cg::testing::TempDir dir;
    std::shared_ptr<cg::testing::FakeExtensionManager> extensions = std::make_shared<cg::testing::FakeExtensionManager>();
    std::shared_ptr<cg::testing::FakeFilterManager> filter = std::make_shared<cg::testing::FakeFilterManager>();
    std::shared_ptr<cg::NetworkExtensionService> service;
    std::shared_ptr<CountingQuitQuestion> quitQuestion = std::make_shared<CountingQuitQuestion>();
    bool trayAvailable;
    int exits = 0;
    std::unique_ptr<app::BrenvikApp> app;

    // quitAnswer: who answers the Require Approval quit question (null: a counter that keeps running).
    explicit Shell(bool withTray, QStringList arguments = {"brenvik"}, std::shared_ptr<services::QuitConfirmation> quitAnswer = nullptr)
        : trayAvailable(withTray) {
        std::filesystem::create_directories(dir.path() / "host.systemextension/Contents");
        std::ofstream(dir.path() / "host.systemextension/Contents/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
               "<key>CFBundleVersion</key><string>7</string>"
               "<key>CFBundleShortVersionString</key><string>1.0</string></dict></plist>";
        cg::NetworkExtensionService::Environment env;
        env.extensionManager = extensions;
        env.filterManager = filter;
        env.isExtensionProcessRunning = [] { return true; };
        env.embeddedExtensionBundlePath = dir.path() / "host.systemextension";
        env.loadLastInstalledBuildNumber = [] { return std::optional<std::string>("7"); };
        env.storeLastInstalledBuildNumber = [](std::optional<std::string>) {};
        // The shell hears the status changes where the app does.
        env.notificationCenter = cg::NotificationCenter::defaultCenter();
        service = cg::NetworkExtensionService::create(std::move(env));
        app::BrenvikApp::Options options;
        options.arguments = std::move(arguments);
        options.networkExtensionService = service;
        options.quitConfirmation = quitAnswer ? std::move(quitAnswer) : quitQuestion;
        options.exitApplication = [this] { ++exits; };
        options.trayAvailable = [this] { return trayAvailable; };
        app = std::make_unique<app::BrenvikApp>(std::move(options));
    }
    ~Shell() {
        app.reset();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Launches against a running filter host that filters, and lets the main window open.
    void launchReady() {
        app->finishLaunching();
        extensions->delegate()->requestFoundProperties(extensions->last().request, {runningHost()});
        if (filter->pendingLoads.size()) filter->answerLoad();
        main.runAll();
        if (filter->pendingSaves.size()) filter->answerSave(std::nullopt);
        main.advance(1s);
    }
    QWidget* shown(const QString& identifier) {
        QWidget* window = app->router().window(identifier);
        return window && window->isVisible() ? window : nullptr;
    }
};

}  // namespace brenvik::testing
