#pragma once
// "Show in File Manager" on the desktop: the file manager's D-Bus interface selects the files;
// where no file manager answers, the folder of the first file opens.

#include "services/file_manager.h"

namespace brenvik::app {

class DesktopFileManager final : public services::FileManager {
public:
    void selectFiles(const std::vector<std::string>& paths) override;
};

}  // namespace brenvik::app
