#include "platform/bundles.h"

#include <mutex>

namespace cg::platform {

namespace {
std::mutex gMutex;
std::string gIdentifier;
}  // namespace

void setMainBundleIdentifier(std::string identifier) {
    std::lock_guard lock(gMutex);
    gIdentifier = std::move(identifier);
}

std::string mainBundleIdentifier() {
    std::lock_guard lock(gMutex);
    return gIdentifier;
}

}  // namespace cg::platform
