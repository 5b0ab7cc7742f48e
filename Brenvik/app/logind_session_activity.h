#pragma once
// The user's session as systemd-logind sees it, on the system bus: the session of this process
// (else the one XDG_SESSION_ID names, else the user's display session), and every change of its
// Active property. Without a bus, a login manager or a session (containers, CI) it logs one
// debug line and never posts.

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

#include "services/session_activity.h"

class QDBusMessage;

namespace brenvik::app {

class LogindSessionActivity final : public QObject, public services::SessionActivityObservers {
    Q_OBJECT
public:
    // Starts looking the session up at once; the answers arrive on the event loop.
    static std::shared_ptr<LogindSessionActivity> create(QDBusConnection bus = QDBusConnection::systemBus());

    enum class State { lookingUp, watching, notWatched };
    State state() const { return state_; }
    // The session's object, once found.
    const QString& sessionPath() const { return sessionPath_; }
    // The session's Active property as last read; nothing until it was read.
    std::optional<bool> isActive() const { return active_; }

private slots:
    void propertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

private:
    explicit LogindSessionActivity(QDBusConnection bus);
    void start();
    void call(const QString& path, const QString& interface, const QString& method, const QVariantList& arguments,
              std::function<void(const QDBusMessage&)> reply, std::function<void(const QString&)> failed);
    void findBySessionID(const QString& reason);
    void findUserDisplaySession(const QString& reason);
    void watch(const QString& path);
    void readActive();
    void apply(bool active);
    void giveUp(const QString& reason);

    QDBusConnection bus_;
    QString sessionPath_;
    std::optional<bool> active_;
    State state_ = State::lookingUp;
};

}  // namespace brenvik::app
