#pragma once
// The signature record of an executable or folder on disk. On Linux the "signature" is package
// integrity from dpkg (platform/codesign): valid means installed by a package and unmodified.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/protected.h"
#include "platform/codesign.h"

namespace cg {

struct CodeSignatureInfo {
    std::string path;
    bool isValid = false;
    std::int32_t statusCode = 0;
    std::string statusDescription;
    std::optional<std::string> signingIdentifier;  // package name
    std::optional<std::string> teamIdentifier;     // maintainer
    std::vector<std::string> authorities;          // archive origin

    // Installed from system packages and unmodified. Unlike a list of names, this needs a
    // valid result: authorities alone prove nothing.
    bool isAppleSigned() const;

    nlohmann::json toJSON() const;
    // None when a required key is missing or of the wrong type; unknown keys are ignored.
    static std::optional<CodeSignatureInfo> fromJSON(const nlohmann::json& json);

    bool operator==(const CodeSignatureInfo&) const = default;
};

class CodeSignatureInfoService {
public:
    explicit CodeSignatureInfoService(platform::PackageDatabase& database);
    static CodeSignatureInfoService& shared();

    // The cached record while the file at the path is still the one inspected, else a new one.
    CodeSignatureInfo inspect(const std::string& path);
    // Always inspects again and caches the result.
    CodeSignatureInfo inspectCurrent(const std::string& path);
    // The cached record for the path, when the file there is still the one inspected; never
    // inspects.
    std::optional<CodeSignatureInfo> cachedInfo(const std::string& path) const;

private:
    struct Entry {
        std::optional<platform::FileIdentity> identity;
        CodeSignatureInfo info;
    };
    CodeSignatureInfo read(const std::string& trimmedPath, std::optional<platform::FileIdentity>& identity);

    platform::PackageDatabase& database_;
    Protected<std::map<std::string, Entry>> cache_;
};

}  // namespace cg
