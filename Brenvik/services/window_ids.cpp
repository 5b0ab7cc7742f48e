/*
 * Holds the fixed table of the app's windows and finds an entry by its exact identifier.
 */
#include "services/window_ids.h"

namespace brenvik::services {

const std::array<WindowDescription, 6>& windowDescriptions() {
    // Built at the first call and kept, so pointers into it stay valid. An empty QSize() gives no
    // default size, and rows with five values leave closesFromKeyboard false: Escape and Ctrl+W
    // are not meant for those windows.
    static const std::array<WindowDescription, 6> descriptions = {{
        {window_id::settings, QStringLiteral("Settings"), QSize(), true, false, true},
        {window_id::mainWindow, QStringLiteral("Brenvik"), QSize(570, 680), false, true},
        {window_id::rulesWindow, QStringLiteral("Rules"), QSize(480, 640), false, false, true},
        {window_id::interactiveConnectionAlerts, QStringLiteral("Connection Approval"), QSize(480, 720), false, true},
        {window_id::networkExtensionPermission, QStringLiteral("Filter Service Permission"), QSize(800, 600), true,
         false},
        {window_id::aboutView, QStringLiteral("About Brenvik"), QSize(400, 400), true, true, true},
    }};
    return descriptions;
}

const WindowDescription* windowDescription(const QString& identifier) {
    for (const auto& description : windowDescriptions()) {
        if (description.identifier == identifier) return &description;
    }
    return nullptr;
}

}  // namespace brenvik::services
