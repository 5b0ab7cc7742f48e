#pragma once
// The running app's version: the release and the build number (the filter host reports the
// same build number, so the app can tell an outdated filter host).

#include <string>

namespace brenvik::services {

struct AppVersion {
    std::string appVersion;
    std::string buildNumber;

    static const AppVersion& current();
};

}  // namespace brenvik::services
