#pragma once
// The app's file-open panel: one file, no folders, run modally on the main thread. The app
// shows a file dialog; tests answer from a recorder.

#include <filesystem>
#include <optional>
#include <string>

#include "transfer/rule_file_import.h"

namespace brenvik::services {

class FilePanel : public cg::ImportFilePanel {
public:
    // A program for a rule, starting in the installed programs' folder; the message, when
    // given, says what it is for. Nothing when the user cancels.
    virtual std::optional<std::filesystem::path> chooseApp(const std::optional<std::string>& message) = 0;
};

}  // namespace brenvik::services
