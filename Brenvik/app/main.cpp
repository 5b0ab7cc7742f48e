// brenvik: the desktop app. Shows which programs connect where and edits the rules the filter
// host applies. One per desktop user: a second start hands its arguments to the first.

#include <QApplication>
#include <QStyleFactory>
#include <QTimer>

#include <cstdlib>

#include "app/brenvik_app.h"
#include "app/single_instance.h"
#include "app/termination_signals.h"
#include "foundation/app_config.h"
#include "foundation/file_service.h"
#include "platform/bundles.h"
#include "services/qt_main_queue.h"
#include "views/common/symbol_icons.h"

int main(int argc, char** argv) {
    cg::platform::setMainBundleIdentifier(std::string(cg::FileService::kMainAppBundleIdentifier));
    QApplication app(argc, argv);
    QApplication::setApplicationName("Brenvik");
    QApplication::setOrganizationDomain("corvane.com");
    QApplication::setDesktopFileName("com.corvane.CorvaneGuard");
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    // The app lives on without windows (tray icon, background mode); it quits by its quit policy.
    QApplication::setQuitOnLastWindowClosed(false);

    brenvik::app::SingleInstance instance;
    switch (instance.claim(QApplication::arguments())) {
        case brenvik::app::SingleInstance::Role::handedOver: return 0;
        case brenvik::app::SingleInstance::Role::failed:
            // Without the socket a second start cannot reach us; run all the same.
        case brenvik::app::SingleInstance::Role::primary: break;
    }

    brenvik::services::QtMainQueue::install(&app);
    QApplication::setWindowIcon(brenvik::views::symbolIcon("shield.lefthalf.filled"));

    brenvik::app::BrenvikApp::Options options;
    options.arguments = QApplication::arguments();
    options.isDesignTimePreview = cg::AppRuntimeEnvironment::isXcodePreview();
    // The delegate has decided: exit() ends the loop even where a hidden window would refuse the
    // close that quit() asks of every window first (a launch for automation shows none).
    options.exitApplication = [] { QCoreApplication::exit(0); };
    brenvik::app::BrenvikApp shell(std::move(options));

    QObject::connect(&instance, &brenvik::app::SingleInstance::argumentsReceived, &shell,
                     [&shell](const QStringList& arguments) {
                         // An automation client only needs the app running; anyone else asked to see it.
                         if (!arguments.contains(QStringLiteral("--automation-launch"))) shell.delegate().reopenMainWindow();
                     });
    brenvik::app::TerminationSignals terminationSignals([&shell](int) {
        shell.delegate().requestTermination(brenvik::services::TerminationOrigin::signal);
    });
    QTimer::singleShot(0, &shell, [&shell] { shell.finishLaunching(); });
    return app.exec();
}
