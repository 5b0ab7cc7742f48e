/*
 * Checks how AppDelegate answers a request to quit: end the app, drop to the background, or keep
 * running. A Delegate fixture wires the real delegate to recorders and to callbacks that read
 * plain fields, so a test sets the fields, sends a request, then reads the reply, the windows, the
 * questions asked and the mode that was set. The last test goes through the menu commands instead,
 * where virtual time has to be advanced before the app menu's request is decided.
 */
#include <gtest/gtest.h>

#include "foundation/notification_names.h"
#include "platform/bus.h"
#include "qt_test_support.h"
#include "recording_window_system.h"
#include "services/app_delegate.h"
#include "services/window_ids.h"

namespace brenvik::services {
namespace {

using namespace std::chrono_literals;
using Mode = cg::ConnectionHandlingMode;

// Stands in for the quit dialog: it counts the questions and gives the prepared answer at once,
// where true means quit and switch to Allow All. The default is false, so a test that forgets to
// set it gets a refusal.
class AnsweringConfirmation final : public QuitConfirmation {
public:
    bool confirmQuitAndSwitchToAllowAll() override {
        ++asked;
        return answer;
    }
    void showSwitchNotSaved(const std::string& message) override { notSaved.push_back(message); }
    bool answer = false;
    std::vector<std::string> notSaved;
    int asked = 0;
};

// The delegate over recorders: every dependency answers what the case says.
struct Delegate {
    // Declared first, so it is built before the delegate that queues work and destroyed after it.
    testing::VirtualMainQueue main;
    std::shared_ptr<testing::RecordingWindowSystem> windows = std::make_shared<testing::RecordingWindowSystem>();
    AdvanceService advance{{[] { return false; }, [] { return false; }, {}}};
    std::shared_ptr<cg::NotificationCenter> center = cg::NotificationCenter::create();
    std::shared_ptr<cg::DistributedNotificationCenter> distributed = std::make_shared<cg::DistributedNotificationCenter>(
        cg::platform::InMemoryBus::create()->connect(1000), cg::DistributedNotificationCenter::Options{});
    std::shared_ptr<AnsweringConfirmation> confirmation = std::make_shared<AnsweringConfirmation>();
    bool ready = true;
    bool terminateNow = false;
    Mode mode = Mode::allowAll;
    // Stays empty until setConnectionMode is called, which separates a mode that was not touched
    // from one set to allowAll.
    std::optional<Mode> modeSet;
    // Three states: on, off, and empty for a setting that was not stored.
    std::optional<bool> background = true;
    int exits = 0;
    int sheetsClosed = 0;
    cg::ObserverToken sheets;
    std::shared_ptr<AppDelegate> delegate;

    // The callbacks capture this and read the fields when called, so a test may change ready, mode
    // or background after construction. For the same reason a Delegate must stay at the address
    // where it was built.
    Delegate() {
        advance.setWindowSystem(windows);
        AppDelegate::Environment env;
        env.extensionStatus = [this] { return ready ? cg::NetworkExtensionStatus::installed() : cg::NetworkExtensionStatus::notInstalled(); };
        env.isExtensionReady = [this] { return ready; };
        env.advance = &advance;
        env.mainApp = MainApp::create({distributed, nullptr, [] {}, [] {}, [] {}, [] { return std::filesystem::path("/nonexistent/x"); }, [] { return 1; }, {}});
        env.center = center;
        env.distributed = distributed;
        env.connectionMode = [this] { return mode; };
        // Records the requested mode and reports success, but leaves mode itself as the test set
        // it.
        env.setConnectionMode = [this](Mode m, cg::SettingsFileError*) {
            modeSet = m;
            return true;
        };
        env.shouldTerminateNow = [this] { return terminateNow; };
        env.backgroundModeEnabled = [this] { return background; };
        env.hideDockIcon = [] { return false; };
        env.quitConfirmation = confirmation;
        env.exitApplication = [this] { ++exits; };
        delegate = AppDelegate::create(std::move(env));
        sheets = center->addObserver(cg::notifications::closeAllSheetsNotification,
                                     [this](const cg::Notification&) { ++sheetsClosed; });
    }
};

// The rows show an order of precedence. A filter host that is not ready, a session end or a signal
// terminates without a question. Next, askUnknown asks the user, and the answer decides whatever
// the mark or background mode says. In the other modes an immediate mark terminates, while a
// respectsBackgroundMode mark or no mark goes to the background if that setting is on and
// terminates if it is off or unset.
TEST(QuitPolicyTest, DecisionTable) {
    enum class Outcome { terminate, background, keepRunning };
    struct Case {
        const char* name;
        bool ready;
        Mode mode;
        std::optional<UserTerminationBehavior> pending;
        TerminationOrigin origin;
        std::optional<bool> background;
        bool answerQuit;
        Outcome outcome;
        bool asks;
    };
    const auto immediate = UserTerminationBehavior::immediate;
    const auto respects = UserTerminationBehavior::respectsBackgroundMode;
    const auto user = TerminationOrigin::user;
    const Case cases[] = {
        {"tray quit, allow all, background on", true, Mode::allowAll, immediate, user, true, false, Outcome::terminate, false},
        {"app menu quit, allow all, background on", true, Mode::allowAll, respects, user, true, false, Outcome::background, false},
        {"app menu quit, background off", true, Mode::blockAll, respects, user, false, false, Outcome::terminate, false},
        {"app menu quit, background unset counts as off", true, Mode::allowAll, respects, user, std::nullopt, false, Outcome::terminate, false},
        {"tray quit, require approval, keep running", true, Mode::askUnknown, immediate, user, true, false, Outcome::keepRunning, true},
        {"app menu quit, require approval, quit", true, Mode::askUnknown, respects, user, true, true, Outcome::terminate, true},
        {"log-out, require approval", true, Mode::askUnknown, std::nullopt, TerminationOrigin::sessionEnd, true, false, Outcome::terminate, false},
        {"signal, background on", true, Mode::allowAll, std::nullopt, TerminationOrigin::signal, true, false, Outcome::terminate, false},
        {"unmarked request, background on", true, Mode::allowAll, std::nullopt, user, true, false, Outcome::background, false},
        {"unmarked request, require approval", true, Mode::askUnknown, std::nullopt, user, true, false, Outcome::keepRunning, true},
        {"filter host not ready", false, Mode::askUnknown, respects, user, true, false, Outcome::terminate, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each row, because asked, sheetsClosed and modeSet carry over from one
        // request to the next.
        Delegate d;
        d.ready = c.ready;
        d.mode = c.mode;
        d.background = c.background;
        d.confirmation->answer = c.answerQuit;
        // One visible window gives the background outcome something to close.
        d.windows->windowList = {{window_id::mainWindow, "Brenvik", true, false}};
        d.delegate->setPendingUserTerminationBehavior(c.pending);
        const auto reply = d.delegate->applicationShouldTerminate(c.origin);
        // The reply alone cannot tell background from keepRunning, since neither is terminateNow.
        // The next two checks separate them: going to the background closes the main window and
        // switches to the accessory policy, while keepRunning leaves the window open.
        EXPECT_EQ(reply == TerminationReply::terminateNow, c.outcome == Outcome::terminate);
        EXPECT_EQ(d.windows->isOpen(window_id::mainWindow), c.outcome != Outcome::background);
        EXPECT_EQ(d.windows->policy == ActivationPolicy::accessory, c.outcome == Outcome::background);
        EXPECT_EQ(d.confirmation->asked, c.asks ? 1 : 0);
        // Only "Quit & Switch to Allow All" changes the mode, and only to Allow All.
        EXPECT_EQ(d.modeSet, c.asks && c.answerQuit ? std::optional<Mode>(Mode::allowAll) : std::nullopt);
        // Sheets close and the mark is used up whatever the outcome.
        EXPECT_EQ(d.sheetsClosed, 1);
        // If the mark survived, a later request from another source would be judged by it.
        EXPECT_FALSE(d.delegate->pendingUserTerminationBehavior());
    }
}

TEST(QuitPolicyTest, QuitImmediatelyAndALoggingOutSessionSkipTheQuestion) {
    Delegate d;
    d.mode = Mode::askUnknown;
    // Mode askUnknown would raise the question here, so terminateNow as the reply shows that this
    // flag is looked at first.
    d.terminateNow = true;
    d.delegate->setPendingUserTerminationBehavior(UserTerminationBehavior::respectsBackgroundMode);
    EXPECT_EQ(d.delegate->applicationShouldTerminate(TerminationOrigin::user), TerminationReply::terminateNow);

    Delegate session;
    // With the fixture's defaults, allowAll and background mode on, an unmarked user request is
    // answered with cancel. The log-out notice turns that into terminateNow until the session
    // becomes active again, as the last check shows.
    session.delegate->handleLogoutNotification();
    EXPECT_EQ(session.delegate->applicationShouldTerminate(TerminationOrigin::user), TerminationReply::terminateNow);
    session.delegate->handleSessionDidBecomeActive();
    EXPECT_FALSE(session.delegate->isUserLoggingOut());
    EXPECT_EQ(session.delegate->applicationShouldTerminate(TerminationOrigin::user), TerminationReply::cancel);
}

TEST(QuitPolicyTest, QuitCommandsMarkTheirRequestAndEndTheLoopOnlyWhenTerminating) {
    Delegate d;
    d.delegate->quitFromAppMenu();
    EXPECT_EQ(d.sheetsClosed, 1);
    d.main.advance(149ms);
    // Deciding a request closes the sheets as well, as the table test shows, so a count still at 1
    // after 149 ms means the decision has not been made. It falls due at 150 ms.
    EXPECT_EQ(d.sheetsClosed, 1);
    d.main.advance(1ms);
    // Background mode on: the app menu's Quit keeps the app in the background.
    EXPECT_EQ(d.exits, 0);
    EXPECT_EQ(d.windows->policy, ActivationPolicy::accessory);
    // Time is not advanced after this call, so the exit must have happened by the time it returns,
    // even with background mode on.
    d.delegate->quitFromStatusMenu();
    EXPECT_EQ(d.exits, 1);
}

}  // namespace
}  // namespace brenvik::services
