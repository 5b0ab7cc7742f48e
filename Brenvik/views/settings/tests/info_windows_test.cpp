// The About window's version and copy confirmation, the permission screen's button by status
// and the setup guide's step button, status line and installed-location alert; all grabbed in
// both appearances.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "foundation/notification_names.h"
#include "qt_test_support.h"
#include "render_for_review.h"
#include "views/settings/info_windows.h"

namespace brenvik::views {
namespace {

using Status = cg::NetworkExtensionStatus;

TEST(InfoWindowsTest, AboutShowsTheVersionAndCopiesItWithATwoSecondConfirmation) {
    testing::VirtualMainQueue time;
    testing::renderInBothAppearances("about-window", [] {
        return new AboutView(std::make_shared<viewmodels::AboutModel>("1.0.0", "42"), {}, {});
    });

    std::vector<QString> copied;
    AboutView about(std::make_shared<viewmodels::AboutModel>("Unknown", "7"), {},
                    [&](const QString& text) { copied.push_back(text); });
    EXPECT_EQ(about.versionLabel()->text(), "Version Unknown (Build 7)");
    about.copyButton()->click();
    EXPECT_EQ(copied, std::vector<QString>{"Brenvik vUnknown (Build 7)"});
    EXPECT_TRUE(about.model().isButtonCopied());
    time.advance(std::chrono::seconds(1));
    about.copyButton()->click();  // a second press schedules its own reset; the first still ends it
    time.advance(std::chrono::seconds(1));
    EXPECT_FALSE(about.model().isButtonCopied());
}

struct FakeSetup {
    Status status = Status::notInstalled();
    std::vector<std::function<void()>> observers;
    int installs = 0;
    int quits = 0;
    bool inside = true;
    std::shared_ptr<cg::NotificationCenter> center = cg::NotificationCenter::create();

    ExtensionSetup setup() {
        ExtensionSetup s;
        s.status = [this] { return status; };
        s.observe = [this](std::function<void()> f) -> std::function<void()> {
            observers.push_back(std::move(f));
            return [] {};
        };
        s.install = [this] {
            ++installs;
            set(Status::isCheckingStatus());
        };
        s.isInstalledInsideApplicationsFolder = [this] { return inside; };
        s.quitAppImmediately = [this] { ++quits; };
        s.center = center;
        return s;
    }
    void set(Status s) {
        status = std::move(s);
        for (auto& f : observers) f();
    }
};

TEST(InfoWindowsTest, PermissionScreenButtonFollowsTheStatus) {
    struct Case {
        Status status;
        const char* caption;
    };
    const Case cases[] = {
        {Status::needsUserApproval(), "Show me step-by-step guide"},
        {Status::installed(), "Setup Complete"},
        {Status::notInstalled(), "Get Started"},
        {Status::error("boom"), "Get Started"},
        {Status::unknown(), "Get Started"},
        {Status::isCheckingStatus(), "Get Started"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caption);
        FakeSetup fake;
        fake.status = c.status;
        NetworkExtensionPermissionView view(fake.setup());
        EXPECT_EQ(view.actionButton()->text(), c.caption);
    }
    FakeSetup fake;
    testing::renderInBothAppearances("permission-screen", [&] { return new NetworkExtensionPermissionView(fake.setup()); });

    NetworkExtensionPermissionView view(fake.setup());
    view.show();
    view.actionButton()->click();
    ASSERT_TRUE(view.showStepByStepGuide());
    fake.set(Status::needsUserApproval());
    EXPECT_EQ(view.actionButton()->text(), "Show me step-by-step guide") << "the caption follows under the sheet";
    EXPECT_TRUE(view.showStepByStepGuide());
    fake.center->post(cg::notifications::closeAllSheetsNotification);
    QCoreApplication::processEvents();
    EXPECT_FALSE(view.guide() && view.guide()->isVisible());

    fake.set(Status::installed());
    view.actionButton()->click();
    EXPECT_FALSE(view.guide() && view.guide()->isVisible()) << "Setup Complete opens nothing";
}

TEST(InfoWindowsTest, GuideInstallsFromTheInstalledLocationOnlyAndShowsItsStatus) {
    struct Case {
        Status status;
        const char* button;
        const char* line;
    };
    const Case cases[] = {
        // The package installs the unit: a stopped, disabled one read "not installed".
        {Status::notInstalled(), "Install Filter Service", "Filter service not running"},
        {Status::unknown(), "Install Filter Service", "Waiting for user approval..."},
        // A failed start (no authentication agent, refused, the job failed) waited "for user
        // approval" for good; the line says why and what to do.
        {Status::error("Starting the filter service needs an administrator's password."), "Install Filter Service",
         "Starting the filter service needs an administrator's password."},
        {Status::installed(), "Start Filter Service", "Waiting for user approval..."},
        {Status::needsUserApproval(), "Start Filter Service", "Waiting for user approval..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        FakeSetup fake;
        fake.status = c.status;
        UserApprovalGuideView guide(fake.setup());
        EXPECT_EQ(guide.stepOneButton()->text(), c.button);
        EXPECT_EQ(guide.statusLabel()->text(), c.line);
    }

    FakeSetup fake;
    testing::renderInBothAppearances("setup-guide", [&] { return new UserApprovalGuideView(fake.setup()); });
    FakeSetup noAgent;
    noAgent.status = Status::error(cg::filterServiceRequestFailureMessage(
        {"org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", "Interactive authentication required."},
        cg::ExtensionRequestKind::activation));
    testing::renderInBothAppearances("setup-guide-no-authentication-agent",
                                     [&] { return new UserApprovalGuideView(noAgent.setup()); });
    UserApprovalGuideView guide(fake.setup());
    guide.stepOneButton()->click();
    EXPECT_EQ(fake.installs, 1);
    EXPECT_EQ(guide.stepOneButton()->text(), "Start Filter Service") << "checking turns it into the waiting button";

    // In the waiting group the button starts the filter service from wherever the app runs: the
    // installed-location check belongs to installing, and the group is read at the click.
    FakeSetup waiting;
    waiting.status = Status::installed();
    waiting.inside = false;
    UserApprovalGuideView start(waiting.setup());
    ASSERT_EQ(start.stepOneButton()->text(), "Start Filter Service");
    QTest::mouseClick(start.stepOneButton(), Qt::LeftButton);
    EXPECT_EQ(waiting.installs, 1);
    EXPECT_FALSE(start.applicationsFolderAlert());

    // Run from outside the installed location: the alert, nothing installed, its button quits.
    FakeSetup outside;
    outside.inside = false;
    UserApprovalGuideView elsewhere(outside.setup());
    elsewhere.stepOneButton()->click();
    EXPECT_EQ(outside.installs, 0);
    auto* alert = qobject_cast<QMessageBox*>(elsewhere.applicationsFolderAlert());
    ASSERT_NE(alert, nullptr);
    ASSERT_EQ(alert->buttons().size(), 1);
    auto* quit = alert->buttons().first();
    // The caption shows its ampersand; it was taken as a mnemonic and read "I understand _quit app".
    EXPECT_TRUE(QKeySequence::mnemonic(quit->text()).isEmpty()) << quit->text().toStdString();
    EXPECT_EQ(quit->text().replace(QStringLiteral("&&"), QStringLiteral("&")), "I understand & quit app");
    // Escape pressed the only button and quit the app.
    QTest::keyClick(alert, Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_EQ(outside.quits, 0);
    ASSERT_TRUE(elsewhere.applicationsFolderAlert());
    EXPECT_TRUE(alert->isVisible());
    quit->click();
    EXPECT_EQ(outside.quits, 1);
}

}  // namespace
}  // namespace brenvik::views
