#pragma once
// Icons for processes, rules and connection requests, looked up once per path and kept until
// clearCache(). The core deals in icon references only; the app turns them into images.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "foundation/protected.h"
#include "foundation/system_utility.h"

namespace cg {

class AppIconService {
public:
    static AppIconService& shared();
    // utility: where process icons come from (the shared SystemUtility when null).
    explicit AppIconService(SystemUtility* utility = nullptr);

    // Never fails: at worst the generic executable icon, which is cached like any other.
    IconReference getAppIcon(const std::string& executablePath);
    void clearCache();
    // The file manager's icon, standing for the system's own processes.
    IconReference getFinderAppIcon();

    // For a helper inside a vendor's support folder whose bundle declares no icon: the icon of
    // the vendor's app in /Applications or ~/Applications.
    std::optional<IconReference> getSupportFolderAppIcon(const std::string& executablePath) const;
    static bool bundleDeclaresIcon(const AppBundle& bundle) { return !bundle.iconName.empty(); }

    // The first path component that contains ".app", with everything before it; nothing when
    // no component does or the path is blank.
    static std::optional<std::string> appBundlePath(const std::string& executablePath);

private:
    SystemUtility& utility() const;

    SystemUtility* utility_;
    Protected<std::map<std::string, IconReference>> cache_;
};

}  // namespace cg
