/*
 * Builds the version pair once, on first use, from two build macros, or "Unknown" twice unless
 * both are defined.
 */
#include "services/app_version.h"

namespace brenvik::services {

const AppVersion& AppVersion::current() {
#if defined(BRENVIK_APP_VERSION) && defined(BRENVIK_APP_BUILD_NUMBER)
    static const AppVersion version{BRENVIK_APP_VERSION, BRENVIK_APP_BUILD_NUMBER};
#else
    static const AppVersion version{"Unknown", "Unknown"};
#endif
    return version;
}

}  // namespace brenvik::services
