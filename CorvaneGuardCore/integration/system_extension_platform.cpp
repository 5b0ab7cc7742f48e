/*
 * Formats extension records and request results as text, and locates and reads the extension
 * bundle that belongs to the running program. The bundle path is worked out from where the
 * executable lies, and the versions come from the bundle's Info.plist. A file that cannot be read
 * or decoded gives no versions.
 */
#include "integration/system_extension_platform.h"

#include <unistd.h>

#include <climits>

#include "integration/property_list.h"
#include "platform/files.h"

namespace cg {

std::string ExtensionProperties::description() const {
    auto flag = [](bool b) { return b ? "true" : "false"; };
    return "<" + bundleIdentifier + " (" + bundleShortVersion + "/" + bundleVersion + ") isEnabled: " + flag(isEnabled) +
           ", isAwaitingUserApproval: " + flag(isAwaitingUserApproval) + ", isUninstalling: " + flag(isUninstalling) +
           ">";
}

std::string describe(const std::vector<ExtensionProperties>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += list[i].description();
    }
    return out + "]";
}

std::string describe(ExtensionRequestResult result) {
    return result == ExtensionRequestResult::completed ? "completed" : "willCompleteAfterReboot";
}

std::filesystem::path defaultEmbeddedExtensionBundlePath() {
    std::filesystem::path prefix = "/usr";
    char buffer[PATH_MAX];
    // readlink writes no terminator, so one byte is held back for the NUL added below.
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n > 0) {
        buffer[n] = '\0';
        // /opt/x/bin/app gives the folder /opt/x/bin and so the prefix /opt/x. If the link cannot
        // be read, the prefix stays /usr.
        auto bin = std::filesystem::path(buffer).parent_path();
        if (bin.has_parent_path()) prefix = bin.parent_path();
    }
    return prefix / "lib/brenvik/SystemExtensions" / (std::string(kNetworkExtensionIdentifier) + ".systemextension");
}

std::optional<ExtensionBundleVersions> readExtensionBundleVersions(const std::filesystem::path& bundle) {
    auto read = platform::readRegularFile(bundle / "Contents/Info.plist", 1u << 20);
    if (!read) return std::nullopt;
    try {
        PropertyList info = decodePropertyList(*read.bytes);
        if (!info.isDictionary()) return std::nullopt;
        ExtensionBundleVersions versions;
        // A key that is missing or not a string leaves its field unset, and the other is still
        // read.
        if (const auto* v = info.find("CFBundleVersion"); v && v->isString()) versions.bundleVersion = v->stringValue();
        if (const auto* v = info.find("CFBundleShortVersionString"); v && v->isString()) {
            versions.bundleShortVersion = v->stringValue();
        }
        return versions;
    } catch (const PropertyListError&) {
        return std::nullopt;
    }
}

}  // namespace cg
