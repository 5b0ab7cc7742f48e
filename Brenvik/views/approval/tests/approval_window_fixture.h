/*
 * Gives a test a view over a centre of its own, with the lookup queue, main queue and package
 * checks under the test's control. A test calls make, feeds alerts through show and calls settle
 * to let queued work and Qt events through before it looks at the result. The stores and queues
 * last for the whole test, while the centre is replaced by each make.
 */
#pragma once
// The approval window over a private centre, for the folder's tests; package checks answer from a
// table, are counted, and run when the test lets the lookup queue go.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>

#include "app_services_fixture.h"
#include "approval_records.h"
#include "qt_test_support.h"
#include "recording_host.h"
#include "render_for_review.h"
#include "views/approval/interactive_connection_alert_window_view.h"

namespace brenvik::views::testing_approval {

using Action = cg::InteractiveConnectionDecisionAction;
using testing::destination;
using testing::program;
using testing::waitingAlert;

inline cg::CodeSignatureInfo packagedSignature(const std::string& path) {
    return {path, true, 0, "Valid", std::string("curl"), std::string("Debian curl Maintainers <team+curl@tracker.debian.org>"), {"Debian"}};
}
// The file still has an owning package but fails the check, unlike notPackaged, where the package
// name is empty too.
inline cg::CodeSignatureInfo modified(const std::string& path) {
    return {path, false, -67061, "A file of the package was changed after it was installed", std::string("coreutils"), std::nullopt, {"Debian"}};
}
inline cg::CodeSignatureInfo notPackaged(const std::string& path) {
    return {path, false, -67062, "No installed package owns this file", std::nullopt, std::nullopt, {}};
}

class ApprovalWindowFixture : public ::testing::Test {
protected:
    // Replacing the centre destroys the earlier one, so a view from a previous call must not be
    // used after this.
    std::unique_ptr<InteractiveConnectionAlertWindowView> make() {
        // A fresh centre for each build, so both appearances show the same state.
        center = std::make_unique<services::InteractiveConnectionAlertCenter>(services::InteractiveConnectionAlertCenter::Services{
            services.store.get(), services.allowRules.get(), services.blockRules.get(), services.center, services.distributed,
            services.wallClock});
        InteractiveConnectionAlertWindowView::Options options;
        options.signatureProvider = [this](const std::string& path) { return provide(path); };
        options.lookupQueue = lookups;
        // Always true, so the until-quit entry does not depend on a real process.
        options.canBlockUntilQuit = [](const auto&) { return true; };
        auto view = std::make_unique<InteractiveConnectionAlertWindowView>(*center, options);
        view->resize(480, 720);
        return view;
    }
    cg::CodeSignatureInfo provide(const std::string& path) {
        ++signatureLookups;
        // The narrower prefix has to come first, or curl would be answered as modified. A path
        // such as "/usr/bin/curl-config" counts as curl too.
        if (path.rfind("/usr/bin/curl", 0) == 0) return packagedSignature(path);
        if (path.rfind("/usr/bin/", 0) == 0) return modified(path);
        return notPackaged(path);
    }
    // In this order, what a lookup posts to the main queue is still run by the same call. A lookup
    // queued by one of the later steps waits for the next settle.
    void settle() {
        lookups->runAll();
        time.runAll();
        QApplication::processEvents();
    }
    // A negative total stands for the number of alerts: two alerts give 2, while one alert with a
    // total of 5 reports 5.
    void show(const std::vector<cg::InteractiveConnectionAlert>& alerts, std::int64_t total = -1) {
        center->applySnapshot(alerts, total < 0 ? static_cast<std::int64_t>(alerts.size()) : total);
    }
    // Renders the window in both appearances; check runs on each build.
    void render(const QString& name, const std::function<void(InteractiveConnectionAlertWindowView&)>& prepare,
                const std::function<void(InteractiveConnectionAlertWindowView&)>& check) {
        testing::renderInBothAppearances(
            name,
            [&]() -> QWidget* {
                auto view = make();
                prepare(*view);
                view->show();
                settle();
                return view.release();
            },
            [&](QWidget& widget) { check(static_cast<InteractiveConnectionAlertWindowView&>(widget)); });
    }
    // A missing child is recorded as a failure but does not stop the test, so callers have to
    // handle null as text does.
    template <typename T = QWidget>
    static T* child(QWidget& root, const char* name) {
        auto* found = root.findChild<T*>(QString::fromLatin1(name));
        EXPECT_TRUE(found) << name;
        return found;
    }
    static QString text(QWidget& root, const char* name) {
        auto* label = child<QLabel>(root, name);
        return label ? label->text() : QString();
    }
    // A missing widget counts as not visible and is no failure, so this can also check that
    // something is absent.
    static bool visible(QWidget& root, const char* name) {
        QApplication::processEvents();  // widgets added to a shown layout appear on the next turn
        auto* w = root.findChild<QWidget*>(QString::fromLatin1(name));
        return w && w->isVisibleTo(&root);
    }

    testing::VirtualMainQueue time;
    testing::AppServices services;
    testing::RecordingHost host;
    // Declared after the services because it holds plain pointers to their stores: members are
    // destroyed in reverse order, so the centre goes first.
    std::unique_ptr<services::InteractiveConnectionAlertCenter> center;
    std::shared_ptr<cg::platform::ManualQueue> lookups = std::make_shared<cg::platform::ManualQueue>("lookups");
    // Adds up over all views made in one test; each test starts again at 0 with a new fixture.
    int signatureLookups = 0;
};

}  // namespace brenvik::views::testing_approval
