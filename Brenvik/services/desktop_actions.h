#pragma once
// What the app hands to the desktop: web pages opened in the browser, files shown in the file
// manager, text put on the clipboard. The app implements it with the desktop's services;
// tests record the calls.

#include <string>
#include <vector>

namespace brenvik::services {

class DesktopActions {
public:
    virtual ~DesktopActions() = default;
    virtual void openURL(const std::string& url) = 0;
    // Opens file manager windows that select the files.
    virtual void revealInFileManager(const std::vector<std::string>& paths) = 0;
    // Replaces the clipboard's contents with the text.
    virtual void copyText(const std::string& text) = 0;
};

}  // namespace brenvik::services
