/*
 * Turns the package database's verdict on a path into a CodeSignatureInfo, converts that record to
 * and from JSON, and remembers it per path. A lookup trims the path, compares the file's present
 * identity with the one stored beside the record, and asks the database again only if they differ.
 * inspect falls through to inspectCurrent on a miss, while cachedInfo stops there. The cache is
 * shared between threads and is reached only through its lock.
 */
#include "integration/code_signature_info.h"

#include "integration/internet_access_policy.h"

namespace cg {

namespace st = platform::codesign_status;

// isValid alone is not enough. read sets it from the validity check, while statusCode may still
// carry a failure to read the signing details; such a record is valid but gives false here.
bool CodeSignatureInfo::isAppleSigned() const {
    return isValid && statusCode == st::ok && signingIdentifier.has_value() && !authorities.empty();
}

nlohmann::json CodeSignatureInfo::toJSON() const {
    nlohmann::json json = {
        {"path", path},
        {"isValid", isValid},
        {"statusCode", statusCode},
        {"statusDescription", statusDescription},
        {"authorities", authorities},
    };
    // An absent identifier is left out rather than written as null; fromJSON takes both forms as
    // absent.
    if (signingIdentifier) json["signingIdentifier"] = *signingIdentifier;
    if (teamIdentifier) json["teamIdentifier"] = *teamIdentifier;
    return json;
}

std::optional<CodeSignatureInfo> CodeSignatureInfo::fromJSON(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    auto has = [&](const char* key) { return json.contains(key); };
    // Each has() must come before the matching json[key]: on a const object, operator[] with a
    // missing key is undefined behaviour.
    if (!has("path") || !json["path"].is_string() || !has("isValid") || !json["isValid"].is_boolean() ||
        !has("statusCode") || !json["statusCode"].is_number_integer() || !has("statusDescription") ||
        !json["statusDescription"].is_string() || !has("authorities") || !json["authorities"].is_array()) {
        return std::nullopt;
    }
    // Read as 64 bits first, so that 2147483648 is refused instead of turning negative in the
    // 32-bit field.
    auto code = json["statusCode"].get<std::int64_t>();
    if (code < INT32_MIN || code > INT32_MAX) return std::nullopt;
    CodeSignatureInfo info;
    info.path = json["path"].get<std::string>();
    info.isValid = json["isValid"].get<bool>();
    info.statusCode = static_cast<std::int32_t>(code);
    info.statusDescription = json["statusDescription"].get<std::string>();
    for (const auto& authority : json["authorities"]) {
        // One entry of another type rejects the whole record, so a caller never gets a shortened
        // authority list.
        if (!authority.is_string()) return std::nullopt;
        info.authorities.push_back(authority.get<std::string>());
    }
    for (const char* key : {"signingIdentifier", "teamIdentifier"}) {
        if (!has(key) || json[key].is_null()) continue;
        if (!json[key].is_string()) return std::nullopt;
        (std::string_view(key) == "signingIdentifier" ? info.signingIdentifier : info.teamIdentifier) = json[key].get<std::string>();
    }
    return info;
}

// Only a reference is kept, so the database must outlive the service.
CodeSignatureInfoService::CodeSignatureInfoService(platform::PackageDatabase& database) : database_(database) {}

CodeSignatureInfoService& CodeSignatureInfoService::shared() {
    // Never destroyed: lookups on worker threads may still run while the process exits.
    static auto* instance = new CodeSignatureInfoService(platform::PackageDatabase::system());
    return *instance;
}

namespace {
// The answer for a path that is empty or all white space. It carries the path as given, untrimmed,
// and is not cached.
CodeSignatureInfo blankPathInfo(const std::string& path) {
    CodeSignatureInfo info;
    info.path = path;
    info.isValid = false;
    info.statusCode = st::invalidParameter;
    info.statusDescription = "No executable path";
    return info;
}
}  // namespace

CodeSignatureInfo CodeSignatureInfoService::read(const std::string& trimmedPath,
                                                 std::optional<platform::FileIdentity>& identity) {
    CodeSignatureInfo info;
    info.path = trimmedPath;
    platform::PackageCodeCheck check = database_.check(trimmedPath);
    // Taken from the check itself and set before the early return, so a failed check is also
    // cached against the file it looked at.
    identity = check.identity;
    if (check.createStatus != st::ok) {
        info.isValid = false;
        info.statusCode = check.createStatus;
        info.statusDescription = platform::codeSignStatusMessage(check.createStatus).value_or("Unable to read code signature");
        return info;
    }
    const std::int32_t validity = check.validityStatus;
    const std::int32_t signingInfo = check.infoStatus;
    if (check.info) {
        info.authorities = check.info->authorities;
        info.signingIdentifier = check.info->identifier;
        info.teamIdentifier = check.info->teamIdentifier;
    }
    // A validity failure hides the signing-info status; the latter shows only when validity is ok.
    // The description is then derived from whichever code won.
    info.statusCode = validity != st::ok ? validity : signingInfo;
    info.statusDescription = platform::codeSignStatusMessage(info.statusCode).value_or("Unknown status");
    info.isValid = validity == st::ok;
    return info;
}

CodeSignatureInfo CodeSignatureInfoService::inspect(const std::string& path) {
    std::string trimmed = trimmedText(path);
    if (trimmed.empty()) return blankPathInfo(path);
    auto current = platform::fileIdentity(trimmed);
    auto cached = cache_.withLock([&](const auto& cache) -> std::optional<CodeSignatureInfo> {
        auto it = cache.find(trimmed);
        // A replaced file gives a different identity and so counts as a miss. An entry stored
        // without an identity matches only if there is none now either.
        if (it == cache.end() || !(it->second.identity == current)) return std::nullopt;
        return it->second.info;
    });
    if (cached) return *cached;
    // The lock is already released here. Two threads may both miss and both inspect; each gets its
    // own result and the later write stays in the cache.
    return inspectCurrent(path);
}

CodeSignatureInfo CodeSignatureInfoService::inspectCurrent(const std::string& path) {
    std::string trimmed = trimmedText(path);
    if (trimmed.empty()) return blankPathInfo(path);
    std::optional<platform::FileIdentity> identity;
    // The database is read before the lock is taken, so a slow check does not hold up lookups of
    // other paths.
    CodeSignatureInfo info = read(trimmed, identity);
    // The key is the trimmed path, so the same path with and without outer spaces shares one
    // entry. A new result replaces the old one.
    cache_.write([&](auto& cache) { cache[trimmed] = Entry{identity, info}; });
    return info;
}

std::optional<CodeSignatureInfo> CodeSignatureInfoService::cachedInfo(const std::string& path) const {
    std::string trimmed = trimmedText(path);
    if (trimmed.empty()) return std::nullopt;
    // The file is still looked at on disk to compare identities, though the package database is
    // not consulted.
    auto current = platform::fileIdentity(trimmed);
    return cache_.withLock([&](const auto& cache) -> std::optional<CodeSignatureInfo> {
        auto it = cache.find(trimmed);
        if (it == cache.end() || !(it->second.identity == current)) return std::nullopt;
        return it->second.info;
    });
}

}  // namespace cg
