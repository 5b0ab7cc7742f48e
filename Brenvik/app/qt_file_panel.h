#pragma once
// The file panels of the rule screens and imports: a modal file dialog for one file.

#include <QFileDialog>
#include <QWidget>

#include <memory>

#include "services/file_panel.h"

namespace brenvik::app {

class QtFilePanel final : public services::FilePanel {
public:
    std::optional<std::filesystem::path> chooseFile(const cg::ImportFilePanelRequest& request) override;
    std::optional<std::filesystem::path> chooseApp(const std::optional<std::string>& message) override;

    // The folder programs are chosen from: installed programs live under /usr.
    static constexpr const char* programsFolder = "/usr/bin";

    // The dialog chooseApp shows, opened at `folder`: every folder, and of the files the
    // programs (executable regular files, also through a link).
    static std::unique_ptr<QFileDialog> makeAppDialog(const std::optional<std::string>& message, const QString& folder);
};

}  // namespace brenvik::app
