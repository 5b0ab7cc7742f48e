/*
 * Runs LogindSessionActivity against a fake login manager on a private bus, checking how it finds
 * its session and reports changes of Active. The fake and the source each have their own
 * connection, so calls and signals cross a real bus daemon. Answers arrive through the Qt event
 * loop, so the tests wait with eventually() instead of asserting at once. A test sets the fake's
 * fields, calls serveLogind() and then startSource(); without serveLogind() the bus has no login
 * manager.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>

#include <memory>
#include <optional>
#include <vector>

#include "app/logind_session_activity.h"
#include "private_bus.h"

namespace brenvik::app {
namespace {

using Change = services::SessionActivityChange;

const QString kSessionPath = QStringLiteral("/org/freedesktop/login1/session/c7");
const QString kUserPath = QStringLiteral("/org/freedesktop/login1/user/_1000");
const QString kSession = QStringLiteral("org.freedesktop.login1.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// The parts of the login manager the source asks for, served on a private bus.
class FakeLogind final : public QDBusVirtualObject {
public:
    // These four fields steer the answers and are read anew on each call, so a test can change
    // them between two sources without registering the fake again.
    bool knowsPid = true;
    QString sessionID = QStringLiteral("c7");
    bool userHasDisplay = true;
    bool active = true;

    explicit FakeLogind(QDBusConnection bus) : bus_(std::move(bus)) {}

    // Dispatches on the member name, and for Get also on the property name; path and interface are
    // not looked at. Returning false leaves it to QtDBus to answer with an error.
    bool handleMessage(const QDBusMessage& m, const QDBusConnection& connection) override {
        const QString member = m.member();
        const auto args = m.arguments();
        auto reply = [&](const QVariantList& values) {
            auto answer = m.createReply();
            answer.setArguments(values);
            connection.send(answer);
        };
        auto fail = [&](const QString& name) { connection.send(m.createErrorReply(name, QStringLiteral("no"))); };
        if (member == QStringLiteral("GetSessionByPID")) {
            knowsPid ? reply({QVariant::fromValue(QDBusObjectPath(kSessionPath))})
                     : fail(QStringLiteral("org.freedesktop.login1.NoSessionForPID"));
        } else if (member == QStringLiteral("GetSession")) {
            // A missing argument reads as an empty string and gets the error. With sessionID "c7",
            // a call for "c99" fails with NoSuchSession.
            args.value(0).toString() == sessionID ? reply({QVariant::fromValue(QDBusObjectPath(kSessionPath))})
                                                  : fail(QStringLiteral("org.freedesktop.login1.NoSuchSession"));
        } else if (member == QStringLiteral("GetUser")) {
            reply({QVariant::fromValue(QDBusObjectPath(kUserPath))});
        } else if (member == QStringLiteral("Get") && args.value(1).toString() == QStringLiteral("Active")) {
            ++activeReads;
            reply({QVariant::fromValue(QDBusVariant(active))});
        } else if (member == QStringLiteral("Get") && args.value(1).toString() == QStringLiteral("Display")) {
            // Display is a structure of session id and object path. Without a display it carries
            // an empty id and "/", because D-Bus does not allow an empty object path.
            QDBusArgument display;
            display.beginStructure();
            display << (userHasDisplay ? QStringLiteral("c7") : QString())
                    << QDBusObjectPath(userHasDisplay ? kSessionPath : QStringLiteral("/"));
            display.endStructure();
            reply({QVariant::fromValue(QDBusVariant(QVariant::fromValue(display)))});
        } else {
            return false;
        }
        return true;
    }
    QString introspect(const QString&) const override { return {}; }

    // The session's Active changes; logind sends the new value, or only says it changed.
    void setActive(bool value, bool valueInSignal = true, const QString& interface = kSession) {
        // Stored before the signal goes out, so a source that reads Active again after an
        // invalidation gets the new value.
        active = value;
        auto signal = QDBusMessage::createSignal(kSessionPath, kProperties, QStringLiteral("PropertiesChanged"));
        QVariantMap changed;
        QStringList invalidated;
        if (valueInSignal) {
            changed.insert(QStringLiteral("Active"), value);
        } else {
            invalidated << QStringLiteral("Active");
        }
        // PropertiesChanged carries its arguments in this order: interface, changed values, names
        // of properties whose value is not included.
        signal << interface << changed << invalidated;
        bus_.send(signal);
    }

    // Lets a test prove that Active was not read when no session was found.
    int activeReads = 0;

private:
    QDBusConnection bus_;
};

// Handles events until the condition holds or five seconds have passed. The condition is tested
// before the deadline, so one that already holds returns without handling events.
template <typename Condition>
bool eventually(Condition condition) {
    QDeadlineTimer deadline(5000);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

class LogindSessionActivityTest : public ::testing::Test {
protected:
    void SetUp() override {
        try {
            daemon = std::make_unique<cg::testing::PrivateBus>();
        } catch (const std::exception& e) {
            // Skipping returns from SetUp() with service still null; TearDown() runs all the same,
            // which is why it tests service.
            GTEST_SKIP() << "no private bus: " << e.what();
        }
        const QString address = QString::fromStdString(daemon->address());
        // The two names must differ: connectToBus() returns the existing connection for a name
        // already in use, and both sides would then share one.
        service = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, QStringLiteral("fake-logind")));
        client = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, QStringLiteral("logind-client")));
        ASSERT_TRUE(service->isConnected() && client->isConnected());
        logind = std::make_unique<FakeLogind>(*service);
    }
    void TearDown() override {
        // The source goes first, while its connection and the fake are still there.
        source.reset();
        if (service) {
            service->unregisterObject(QStringLiteral("/org/freedesktop/login1"), QDBusConnection::UnregisterTree);
            service.reset();
            client.reset();
            // QtDBus keeps connections by name. Without this, the next test's connectToBus() would
            // get the connection to this test's bus.
            QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind"));
            QDBusConnection::disconnectFromBus(QStringLiteral("logind-client"));
        }
        // The environment belongs to the whole process. A variable that was unset is removed
        // again, since putting back an empty value would leave it set.
        if (hadSessionID) {
            qputenv("XDG_SESSION_ID", previousSessionID);
        } else {
            qunsetenv("XDG_SESSION_ID");
        }
    }
    void serveLogind() {
        ASSERT_TRUE(service->registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), logind.get(),
                                                   QDBusConnection::SubPath));
        // The name is claimed after the object is registered, so whoever finds the service also
        // finds its objects.
        ASSERT_TRUE(service->registerService(QStringLiteral("org.freedesktop.login1")));
    }
    void startSource() {
        source = LogindSessionActivity::create(*client);
        resigned = source->addObserver(Change::didResignActive, [this] { changes.push_back(Change::didResignActive); });
        returned = source->addObserver(Change::didBecomeActive, [this] { changes.push_back(Change::didBecomeActive); });
    }

    // Member initializers run before SetUp() and the test body, so these two hold the environment
    // as it was before the test changed it.
    bool hadSessionID = qEnvironmentVariableIsSet("XDG_SESSION_ID");
    QByteArray previousSessionID = qgetenv("XDG_SESSION_ID");
    std::unique_ptr<cg::testing::PrivateBus> daemon;
    std::unique_ptr<QDBusConnection> service;
    std::unique_ptr<QDBusConnection> client;
    std::unique_ptr<FakeLogind> logind;
    std::shared_ptr<LogindSessionActivity> source;
    cg::ObserverToken resigned;
    cg::ObserverToken returned;
    std::vector<Change> changes;
};

TEST_F(LogindSessionActivityTest, FindsTheSessionAndPostsEachChangeOfActive) {
    struct Case {
        const char* name;
        bool knowsPid;
        const char* sessionID;  // XDG_SESSION_ID, null: unset
    };
    // Each case ends at the same session path by another route. In the last, GetSession rejects
    // "c99" and the user's Display leads to c7.
    const Case cases[] = {
        {"the process's own session", true, nullptr},
        {"outside a session: the one the environment names", false, "c7"},
        {"outside a session, no id: the user's display session", false, nullptr},
        {"outside a session, a stale id: the user's display session", false, "c99"},
    };
    serveLogind();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logind->knowsPid = c.knowsPid;
        // Set directly, with no signal: the previous case's source is gone, and the new one starts
        // from this value.
        logind->active = true;
        c.sessionID ? qputenv("XDG_SESSION_ID", c.sessionID) : qunsetenv("XDG_SESSION_ID");
        changes.clear();
        startSource();
        ASSERT_TRUE(eventually([&] { return source->isActive().has_value(); }));
        EXPECT_EQ(source->sessionPath(), kSessionPath);
        // Where the session stands at the start is no change.
        EXPECT_TRUE(changes.empty());

        logind->setActive(false);
        ASSERT_TRUE(eventually([&] { return changes.size() == 1; }));
        EXPECT_EQ(changes.back(), Change::didResignActive);
        // Another interface's Active, and the same value again, are no change.
        logind->setActive(true, true, QStringLiteral("org.freedesktop.login1.Seat"));
        // The Seat call also left the fake's field true; this one puts it back to false before the
        // last call sets it to true.
        logind->setActive(false);
        // logind may only say that Active changed: it is read again.
        logind->setActive(true, false);
        ASSERT_TRUE(eventually([&] { return changes.size() == 2; }));
        EXPECT_EQ(changes, (std::vector<Change>{Change::didResignActive, Change::didBecomeActive}));
        source.reset();
    }
}

TEST_F(LogindSessionActivityTest, WithoutALoginManagerOrASessionNothingIsWatched) {
    using State = LogindSessionActivity::State;
    // No login manager on the bus: every look-up fails and nothing is started in its place.
    startSource();
    // Waits for the look-up to end rather than for notWatched, so a wrong end state fails in the
    // next check instead of running into the deadline.
    ASSERT_TRUE(eventually([&] { return source->state() != State::lookingUp; }));
    EXPECT_EQ(source->state(), State::notWatched);

    // A login manager that knows no session for the user.
    serveLogind();
    // These three lines close each route: by process, by the user's display session and by the
    // environment's id.
    logind->knowsPid = false;
    logind->userHasDisplay = false;
    qunsetenv("XDG_SESSION_ID");
    startSource();
    ASSERT_TRUE(eventually([&] { return source->state() != State::lookingUp; }));
    EXPECT_EQ(source->state(), State::notWatched);
    EXPECT_TRUE(source->sessionPath().isEmpty());
    EXPECT_EQ(logind->activeReads, 0);

    // No bus at all.
    source = LogindSessionActivity::create(QDBusConnection(QStringLiteral("no-such-connection")));
    // No wait here: without a connection the state is expected to be settled when create()
    // returns.
    EXPECT_EQ(source->state(), State::notWatched);
    EXPECT_TRUE(changes.empty());
}

}  // namespace
}  // namespace brenvik::app
