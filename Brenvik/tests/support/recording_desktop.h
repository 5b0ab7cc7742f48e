#pragma once
// The desktop in tests: it records the pages it was asked to open and the texts it was handed
// for the clipboard.

#include <string>
#include <vector>

#include "services/desktop_actions.h"

namespace brenvik::testing {

class RecordingDesktop final : public services::DesktopActions {
public:
    void openURL(const std::string& url) override { opened.push_back(url); }
    void copyText(const std::string& text) override { copied.push_back(text); }
    std::vector<std::string> opened;
    std::vector<std::string> copied;
};

}  // namespace brenvik::testing
