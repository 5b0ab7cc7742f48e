/*
 * Finds a login session through a chain of asynchronous D-Bus calls, where an error reply starts
 * the next lookup and a successful one leads to watch(). From there the Active property reaches
 * apply() by two ways, an explicit read and the change signal, and apply() posts only real
 * changes. giveUp() ends the chain for good: nothing here starts it again.
 */
#include "app/logind_session_activity.h"

#include <unistd.h>

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QPointer>

#include "foundation/logger.h"

namespace brenvik::app {

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
// The session and user interfaces are not called directly: their names are passed as arguments to
// Properties.Get, to say whose property is wanted.
const QString kSession = QStringLiteral("org.freedesktop.login1.Session");
const QString kUser = QStringLiteral("org.freedesktop.login1.User");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// Gives an empty path when the reply has no arguments or its first one is not an object path;
// callers treat that as nothing found.
QString objectPathIn(const QDBusMessage& reply) {
    if (reply.arguments().isEmpty()) return {};
    return reply.arguments().constFirst().value<QDBusObjectPath>().path();
}

// Properties.Get wraps its result in a D-Bus variant, which is unwrapped here. An empty reply
// gives an invalid QVariant, which fails the callers' type checks.
QVariant propertyIn(const QDBusMessage& reply) {
    if (reply.arguments().isEmpty()) return {};
    return reply.arguments().constFirst().value<QDBusVariant>().variant();
}

}  // namespace

std::shared_ptr<LogindSessionActivity> LogindSessionActivity::create(QDBusConnection bus) {
    // The constructor is private, so std::make_shared cannot reach it.
    std::shared_ptr<LogindSessionActivity> source(new LogindSessionActivity(std::move(bus)));
    source->start();
    return source;
}

LogindSessionActivity::LogindSessionActivity(QDBusConnection bus) : bus_(std::move(bus)) {}

void LogindSessionActivity::start() {
    if (!bus_.isConnected()) {
        giveUp(QStringLiteral("no system bus"));
        return;
    }
    // The cast matters: the method takes an unsigned 32-bit number, and a plain pid_t would be
    // sent as a signed one and not match. Only an error moves on to the next lookup; a reply
    // without a usable path ends in giveUp().
    call(kManagerPath, kManager, QStringLiteral("GetSessionByPID"), {QVariant::fromValue(static_cast<uint>(::getpid()))},
         [this](const QDBusMessage& reply) { watch(objectPathIn(reply)); },
         [this](const QString& error) { findBySessionID(error); });
}

// Exactly one of the two callbacks runs for a finished call, from the event loop. The watcher is a
// child of this object, so calls still pending at destruction are dropped and callbacks may
// capture this.
void LogindSessionActivity::call(const QString& path, const QString& interface, const QString& method,
                                 const QVariantList& arguments, std::function<void(const QDBusMessage&)> reply,
                                 std::function<void(const QString&)> failed) {
    auto message = QDBusMessage::createMethodCall(kService, path, interface, method);
    message.setArguments(arguments);
    // Never start a login manager that is not running.
    message.setAutoStartService(false);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [reply = std::move(reply), failed = std::move(failed)](QDBusPendingCallWatcher* call) {
                // Deferred, because the watcher is still emitting the signal being handled.
                call->deleteLater();
                const QDBusMessage answer = call->reply();
                if (answer.type() == QDBusMessage::ErrorMessage) {
                    failed(answer.errorName() + QStringLiteral(": ") + answer.errorMessage());
                } else {
                    reply(answer);
                }
            });
}

// The reason is the error of the lookup before. It is carried on only when there is no id to try;
// otherwise the error of GetSession takes its place.
void LogindSessionActivity::findBySessionID(const QString& reason) {
    // Started outside a session (a user service): the session the environment names.
    const QString id = qEnvironmentVariable("XDG_SESSION_ID");
    if (id.isEmpty()) {
        findUserDisplaySession(reason);
        return;
    }
    call(kManagerPath, kManager, QStringLiteral("GetSession"), {id},
         [this](const QDBusMessage& reply) { watch(objectPathIn(reply)); },
         [this](const QString& error) { findUserDisplaySession(error); });
}

// Last resort, in two steps: the user's object first, then its Display property. If the first step
// fails, the log line joins the earlier reason and the new error with a semicolon.
void LogindSessionActivity::findUserDisplaySession(const QString& reason) {
    call(kManagerPath, kManager, QStringLiteral("GetUser"), {QVariant::fromValue(static_cast<uint>(::getuid()))},
         [this](const QDBusMessage& reply) {
             const QString user = objectPathIn(reply);
             if (user.isEmpty()) {
                 giveUp(QStringLiteral("no user object"));
                 return;
             }
             call(user, kProperties, QStringLiteral("Get"), {kUser, QStringLiteral("Display")},
                  [this](const QDBusMessage& answer) {
                      // Display is (so): the session's id and object, "/" when the user has none.
                      QString id;
                      // Stays empty if the value does not arrive as a structure, and watch() then
                      // gives up.
                      QDBusObjectPath path;
                      const auto value = propertyIn(answer);
                      if (value.canConvert<QDBusArgument>()) {
                          // Being const selects the reading form of beginStructure(); the other
                          // form is for writing.
                          const auto argument = value.value<QDBusArgument>();
                          argument.beginStructure();
                          // The id is not used, but fields are read in order, so it has to be
                          // taken out before the path.
                          argument >> id >> path;
                          argument.endStructure();
                      }
                      watch(path.path());
                  },
                  [this](const QString& error) { giveUp(error); });
         },
         [this, reason](const QString& error) { giveUp(reason + QStringLiteral("; ") + error); });
}

// Every successful lookup ends here, and both an empty path and "/" mean that there is no session.
void LogindSessionActivity::watch(const QString& path) {
    if (path.isEmpty() || path == QStringLiteral("/")) {
        giveUp(QStringLiteral("no session"));
        return;
    }
    sessionPath_ = path;
    state_ = State::watching;
    // Subscribing comes before reading, so a change between the two is not missed. The slot's
    // parameter types must match the signal's arguments (interface name, changed values,
    // invalidated names), or the connection fails.
    if (!bus_.connect(kService, path, kProperties, QStringLiteral("PropertiesChanged"), this,
                      SLOT(propertiesChanged(QString, QVariantMap, QStringList)))) {
        giveUp(QStringLiteral("cannot watch ") + path + QStringLiteral(": ") + bus_.lastError().message());
        return;
    }
    readActive();
}

// If the read fails, the last known value and the watching state stay, and later change signals
// are still handled.
void LogindSessionActivity::readActive() {
    call(sessionPath_, kProperties, QStringLiteral("Get"), {kSession, QStringLiteral("Active")},
         [this](const QDBusMessage& reply) {
             const auto value = propertyIn(reply);
             // A value of another type is ignored; converting it could yield false and look like a
             // session going inactive.
             if (value.typeId() == QMetaType::Bool) apply(value.toBool());
         },
         [](const QString& error) {
             cg::Logger::debug([&] { return "Session activity: cannot read Active: " + error.toStdString(); });
         });
}

void LogindSessionActivity::propertiesChanged(const QString& interface, const QVariantMap& changed,
                                              const QStringList& invalidated) {
    // The object announces changes of all its interfaces through this one signal.
    if (interface != kSession) return;
    const auto active = changed.constFind(QStringLiteral("Active"));
    if (active != changed.constEnd()) {
        if (active->typeId() == QMetaType::Bool) apply(active->toBool());
    } else if (invalidated.contains(QStringLiteral("Active"))) {
        // Invalidated properties are announced by name without a value, so the new one has to be
        // fetched.
        readActive();
    }
}

// With readings true, true, false, true, the first only sets the baseline, the second is no
// change, the third posts didResignActive and the fourth didBecomeActive. The stored value is
// updated before posting, so an observer that asks isActive() sees the new state.
void LogindSessionActivity::apply(bool active) {
    const auto previous = std::exchange(active_, active);
    // The first reading is where the session stands, not a change.
    if (!previous || *previous == active) return;
    post(active ? services::SessionActivityChange::didBecomeActive : services::SessionActivityChange::didResignActive);
}

// Also undoes what watch() set when subscribing fails, so sessionPath() is never left naming a
// session that is not watched.
void LogindSessionActivity::giveUp(const QString& reason) {
    sessionPath_.clear();
    state_ = State::notWatched;
    cg::Logger::debug([&] { return "Session activity: not watched (" + reason.toStdString() + ")"; });
}

}  // namespace brenvik::app
