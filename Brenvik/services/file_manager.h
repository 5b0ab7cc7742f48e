#pragma once
// Showing files in the desktop's file manager ("Show in File Manager"). The app installs the
// implementation (the file manager's D-Bus interface, else the folder opened); tests install a
// recorder. Without one nothing happens.

#include <memory>
#include <string>
#include <vector>

namespace brenvik::services {

class FileManager {
public:
    virtual ~FileManager() = default;
    // Opens a file manager window with the files selected.
    virtual void selectFiles(const std::vector<std::string>& paths) = 0;

    static std::shared_ptr<FileManager> shared();
    static void setShared(std::shared_ptr<FileManager> fileManager);
};

}  // namespace brenvik::services
