// brenvik: the desktop app. Shows which programs connect where and edits the rules the filter
// host applies.

#include <QApplication>
#include <QLabel>
#include <QStyleFactory>

#include "foundation/file_service.h"
#include "platform/bundles.h"
#include "services/qt_main_queue.h"

int main(int argc, char** argv) {
    cg::platform::setMainBundleIdentifier(std::string(cg::FileService::kMainAppBundleIdentifier));
    QApplication app(argc, argv);
    QApplication::setApplicationName("Brenvik");
    QApplication::setDesktopFileName("com.corvane.CorvaneGuard");
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    brenvik::services::QtMainQueue::install(&app);

    QLabel window("Brenvik");
    window.setObjectName("mainWindow");
    window.resize(480, 320);
    window.show();
    return app.exec();
}
