#pragma once
// Web pages in the browser, text on the clipboard.

#include "services/desktop_actions.h"

namespace brenvik::app {

class QtDesktopActions final : public services::DesktopActions {
public:
    void openURL(const std::string& url) override;
    void copyText(const std::string& text) override;
};

}  // namespace brenvik::app
