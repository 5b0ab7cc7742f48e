// brenvik: the desktop app. Shows which programs connect where and edits the rules the filter
// host applies. One per desktop user: a second start hands its arguments to the first.

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/brenvik_app.h"
#include "app/single_instance.h"
#include "app/termination_signals.h"
#include "foundation/file_service.h"
#include "platform/bundles.h"
#include "services/qt_main_queue.h"
#include "views/common/symbol_icons.h"
#include "views/common/theme.h"

namespace {

bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// Qt aborts with a core dump when no display answers; a terminal without a graphical session
// deserves one plain line instead.
bool hasGraphicalSession(int argc, char** argv) {
    if (isSet("QT_QPA_PLATFORM") || isSet("DISPLAY") || isSet("WAYLAND_DISPLAY")) return true;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "-platform") return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (!hasGraphicalSession(argc, argv)) {
        std::fprintf(stderr, "brenvik: no graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set); start it from a desktop session\n");
        return 1;
    }
    cg::platform::setMainBundleIdentifier(std::string(cg::FileService::kMainAppBundleIdentifier));
    QApplication app(argc, argv);
    QApplication::setApplicationName("Brenvik");
    QApplication::setOrganizationDomain("corvane.com");
    QApplication::setDesktopFileName("com.corvane.CorvaneGuard");
    QApplication::setStyle(brenvik::views::createAppStyle());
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
