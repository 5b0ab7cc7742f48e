#include "app/desktop_actions.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>

namespace brenvik::app {

void QtDesktopActions::openURL(const std::string& url) {
    const QUrl address(QString::fromStdString(url));
    // Only web pages: an address from a list's metadata must not start a program.
    if (address.scheme() != QLatin1String("https") && address.scheme() != QLatin1String("http")) return;
    QDesktopServices::openUrl(address);
}

void QtDesktopActions::copyText(const std::string& text) { QGuiApplication::clipboard()->setText(QString::fromStdString(text)); }

}  // namespace brenvik::app
