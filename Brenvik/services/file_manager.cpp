/*
 * Holds the process-wide file manager behind a mutex; callers get their own shared pointer, which
 * stays valid if another is installed meanwhile.
 */
#include "services/file_manager.h"

#include <mutex>

namespace brenvik::services {

namespace {
std::mutex gMutex;
std::shared_ptr<FileManager> gShared;
}  // namespace

std::shared_ptr<FileManager> FileManager::shared() {
    std::lock_guard lock(gMutex);
    return gShared;
}

void FileManager::setShared(std::shared_ptr<FileManager> fileManager) {
    std::lock_guard lock(gMutex);
    gShared = std::move(fileManager);
}

}  // namespace brenvik::services
