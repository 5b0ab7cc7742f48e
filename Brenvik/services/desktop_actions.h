#pragma once
// What the app hands to the desktop: web pages opened in the browser and text put on the
// clipboard (files are shown through FileManager). The app implements it with the desktop's
// services; tests record the calls.

#include <string>
#include <vector>

namespace brenvik::services {

class DesktopActions {
public:
    virtual ~DesktopActions() = default;
    virtual void openURL(const std::string& url) = 0;
    // Replaces the clipboard's contents with the text.
    virtual void copyText(const std::string& text) = 0;
};

}  // namespace brenvik::services
