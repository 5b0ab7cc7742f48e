#include "foundation/app_icon_service.h"

namespace cg {

namespace {

constexpr const char* kFileManagerKey = "com.apple.finder";

}  // namespace

AppIconService& AppIconService::shared() {
    static AppIconService instance;
    return instance;
}

AppIconService::AppIconService(SystemUtility* utility) : utility_(utility) {}

SystemUtility& AppIconService::utility() const { return utility_ ? *utility_ : SystemUtility::shared(); }

IconReference AppIconService::getAppIcon(const std::string& executablePath) {
    auto cached = cache_.withLock([&](const auto& cache) -> std::optional<IconReference> {
        auto it = cache.find(executablePath);
        if (it == cache.end()) return std::nullopt;
        return it->second;
    });
    if (cached) return *cached;
    // Looked up without the lock; a racing lookup of the same path only replaces an equal value.
    const IconReference icon = utility().getIconForProcess(executablePath);
    cache_.write([&](auto& cache) { cache[executablePath] = icon; });
    return icon;
}

IconReference AppIconService::getFinderAppIcon() {
    auto cached = cache_.withLock([](const auto& cache) -> std::optional<IconReference> {
        auto it = cache.find(kFileManagerKey);
        if (it == cache.end()) return std::nullopt;
        return it->second;
    });
    if (cached) return *cached;
    // Every desktop's icon theme names its file manager this way.
    IconReference icon{IconReference::Kind::themeIcon, "system-file-manager"};
    cache_.write([&](auto& cache) { cache[kFileManagerKey] = icon; });
    return icon;
}

void AppIconService::clearCache() { cache_.set({}); }

}  // namespace cg
