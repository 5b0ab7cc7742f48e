/*
 * Sends all paths as file URIs in one asynchronous ShowItems call and returns without waiting. The
 * folder of the first path is worked out beforehand, for use when the call cannot be made or
 * fails.
 */
#include "app/desktop_file_manager.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QStringList>
#include <QUrl>

namespace brenvik::app {

void DesktopFileManager::selectFiles(const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    QStringList uris;
    for (const auto& path : paths) uris << QUrl::fromLocalFile(QString::fromStdString(path)).toString();
    // For /a/x.txt and /b/y.txt both URIs are sent, but the fallback opens only /a.
    const QUrl folder = QUrl::fromLocalFile(QFileInfo(QString::fromStdString(paths.front())).absolutePath());
    auto message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
                                                  QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes a startup id after the URIs, so both arguments must be present to match its
    // signature.
    message << uris << QString();
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        QDesktopServices::openUrl(folder);
        return;
    }
    // The watcher has no parent and outlives this call, so it deletes itself once the reply is in.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message), nullptr);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [folder](QDBusPendingCallWatcher* call) {
        if (call->isError()) QDesktopServices::openUrl(folder);
        call->deleteLater();
    });
}

}  // namespace brenvik::app
