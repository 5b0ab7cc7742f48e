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

private:
    SystemUtility& utility() const;

    SystemUtility* utility_;
    Protected<std::map<std::string, IconReference>> cache_;
};

}  // namespace cg
