#include "foundation/app_icon_service.h"

#include <sys/stat.h>

#include <cstdlib>

namespace cg {

namespace {

constexpr const char* kFileManagerKey = "com.apple.finder";

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool isBlank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

}  // namespace

AppIconService& AppIconService::shared() {
    static AppIconService instance;
    return instance;
}

AppIconService::AppIconService(SystemUtility* utility) : utility_(utility) {}

SystemUtility& AppIconService::utility() const { return utility_ ? *utility_ : SystemUtility::shared(); }

std::optional<std::string> AppIconService::appBundlePath(const std::string& executablePath) {
    if (isBlank(executablePath)) return std::nullopt;
    std::size_t start = 0;
    while (true) {
        auto end = executablePath.find('/', start);
        auto length = end == std::string::npos ? std::string::npos : end - start;
        if (executablePath.substr(start, length).find(".app") != std::string::npos) {
            return executablePath.substr(0, end);
        }
        if (end == std::string::npos) return std::nullopt;
        start = end + 1;
    }
}

IconReference AppIconService::getAppIcon(const std::string& executablePath) {
    auto cached = cache_.withLock([&](const auto& cache) -> std::optional<IconReference> {
        auto it = cache.find(executablePath);
        if (it == cache.end()) return std::nullopt;
        return it->second;
    });
    if (cached) return *cached;
    // Looked up without the lock; a racing lookup of the same path only replaces an equal value.
    IconReference icon;
    if (auto support = getSupportFolderAppIcon(executablePath)) {
        icon = *support;
    } else {
        icon = utility().getIconForProcess(executablePath);
    }
    cache_.write([&](auto& cache) { cache[executablePath] = icon; });
    return icon;
}

std::optional<IconReference> AppIconService::getSupportFolderAppIcon(const std::string& executablePath) const {
    auto bundlePath = appBundlePath(executablePath);
    if (!bundlePath || bundlePath->size() < 4 || bundlePath->compare(bundlePath->size() - 4, 4, ".app") != 0) {
        return std::nullopt;
    }
    if (auto bundle = utility().findAppBundle(*bundlePath); bundle && bundleDeclaresIcon(*bundle)) return std::nullopt;

    std::vector<std::string> components;
    std::size_t start = 0;
    while (true) {
        auto end = bundlePath->find('/', start);
        components.push_back(bundlePath->substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::string vendor;
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (components[i] == "Application Support") {
            if (i + 1 >= components.size()) return std::nullopt;
            vendor = components[i + 1];
            break;
        }
    }
    if (vendor.empty()) return std::nullopt;

    std::string candidate = "/Applications/" + vendor + ".app";
    if (!exists(candidate)) {
        const char* home = std::getenv("HOME");
        candidate = std::string(home ? home : "") + "/Applications/" + vendor + ".app";
        if (!exists(candidate)) return std::nullopt;
    }
    return IconReference{IconReference::Kind::fileIcon, candidate};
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
