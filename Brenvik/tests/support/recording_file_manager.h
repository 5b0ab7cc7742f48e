#pragma once
// The file manager in tests: it records each set of files it was asked to show, and is the
// shared one while a test holds it.

#include <memory>
#include <string>
#include <vector>

#include "services/file_manager.h"

namespace brenvik::testing {

class RecordingFileManager final : public services::FileManager {
public:
    void selectFiles(const std::vector<std::string>& paths) override { selected.push_back(paths); }
    std::vector<std::vector<std::string>> selected;
};

// Makes a recorder the shared file manager for as long as it lives, then puts back the one before.
class SharedFileManagerScope {
public:
    SharedFileManagerScope() : previous_(services::FileManager::shared()) { services::FileManager::setShared(files); }
    ~SharedFileManagerScope() { services::FileManager::setShared(previous_); }
    SharedFileManagerScope(const SharedFileManagerScope&) = delete;
    SharedFileManagerScope& operator=(const SharedFileManagerScope&) = delete;

    std::shared_ptr<RecordingFileManager> files = std::make_shared<RecordingFileManager>();

private:
    std::shared_ptr<services::FileManager> previous_;
};

}  // namespace brenvik::testing
