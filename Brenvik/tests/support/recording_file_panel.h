#pragma once
// The app's file panel in tests: it hands out the files and apps queued in it, in order (none
// left: the user cancelled), and records what it was asked.

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "services/file_panel.h"
#include "transfer/rule_file_import.h"

namespace brenvik::testing {

class RecordingFilePanel final : public services::FilePanel {
public:
    std::optional<std::filesystem::path> chooseFile(const cg::ImportFilePanelRequest& request) override {
        fileRequests.push_back(request);
        if (files.empty()) return std::nullopt;
        auto next = files.front();
        files.pop_front();
        return next;
    }
    std::optional<std::filesystem::path> chooseApp(const std::optional<std::string>& message) override {
        appMessages.push_back(message);
        if (apps.empty()) return std::nullopt;
        auto next = apps.front();
        apps.pop_front();
        return next;
    }
    std::deque<std::optional<std::filesystem::path>> files;
    std::deque<std::optional<std::filesystem::path>> apps;
    std::vector<cg::ImportFilePanelRequest> fileRequests;
    std::vector<std::optional<std::string>> appMessages;
};

}  // namespace brenvik::testing
