#pragma once
// Finds, verifies, parses and localises the internet-access policy an app bundle declares, and
// remembers the outcome per bundle while a fingerprint of the bundle's files stays the same.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/protected.h"
#include "integration/internet_access_policy.h"
#include "platform/dispatch.h"

namespace cg {

class InternetAccessPolicyLookupService {
public:
    // True when the bundle at the path is validly signed (installed from system packages and
    // unmodified). Called on the lookup queue's threads.
    using SignatureValidator = std::function<bool(const std::string& bundlePath)>;
    // The user's preferred languages, most preferred first (e.g. "de-DE", "en").
    using PreferredLanguages = std::function<std::vector<std::string>()>;
    using Completion = std::function<void(std::optional<InternetAccessPolicy>)>;

    struct FileFingerprint {
        bool exists = false;
        std::optional<std::int64_t> modificationDate;  // nanoseconds since 1970
        std::optional<std::uint64_t> size;
        std::optional<std::uint64_t> fileNumber;
        bool operator==(const FileFingerprint&) const = default;
    };

    struct BundleFingerprint {
        FileFingerprint bundle;
        FileFingerprint infoPlist;
        FileFingerprint resourcesDirectory;
        FileFingerprint executable;
        FileFingerprint codeResources;
        FileFingerprint policy;
        std::optional<std::string> localizationPath;
        FileFingerprint localization;
        bool operator==(const BundleFingerprint&) const = default;
    };

    struct PolicySource {
        std::filesystem::path policyURL;
        std::optional<std::filesystem::path> localizationURL;
        std::string appName;
        BundleFingerprint fingerprint;
    };

    struct LookupResult {
        std::optional<InternetAccessPolicy> policy;  // none: missing
        bool operator==(const LookupResult&) const = default;
    };

    struct CachedLookup {
        BundleFingerprint fingerprint;
        LookupResult result;
    };

    InternetAccessPolicyLookupService(SignatureValidator signatureValidator, InternetAccessPolicyParser parser,
                                      std::shared_ptr<platform::Queue> lookupQueue,
                                      PreferredLanguages preferredLanguages = systemPreferredLanguages);

    // Validates with the shared code-signature service, on a concurrent utility queue.
    static InternetAccessPolicyLookupService& shared();

    // Looks the bundle's policy up off the caller's thread and hands the result to completion on
    // resumeOn (the main queue when null). Never fails: none means no usable policy.
    void policy(std::optional<std::string> appBundlePath, Completion completion,
                std::shared_ptr<platform::Queue> resumeOn = nullptr);

    // The cache key of a bundle path: trimmed, absolute, links resolved, standardised, without a
    // trailing separator. None for a null or blank path.
    static std::optional<std::string> bundleKey(const std::optional<std::string>& appBundlePath);

    // The lookup itself, on the calling thread.
    std::optional<InternetAccessPolicy> lookup(const std::string& key);

    PolicySource makeSource(const std::string& key) const;
    static FileFingerprint fileFingerprint(const std::optional<std::filesystem::path>& path);

    // The available localisations that best match the preferred languages, best first.
    static std::vector<std::string> preferredLocalizations(const std::vector<std::string>& available,
                                                           const std::vector<std::string>& preferred);
    // From LANGUAGE, LC_ALL, LC_MESSAGES and LANG, in that order of precedence.
    static std::vector<std::string> systemPreferredLanguages();

    static InternetAccessPolicy localized(const InternetAccessPolicy& policy,
                                          const std::map<std::string, std::string>& table, const std::string& appName);

    std::optional<CachedLookup> cachedLookup(const std::string& key) const;

private:
    struct LoadAttempt {
        bool retry = false;
        LookupResult result;
    };
    LoadAttempt loadAttempt(const std::string& key, const PolicySource& source);

    SignatureValidator signatureValidator_;
    InternetAccessPolicyParser parser_;
    std::shared_ptr<platform::Queue> lookupQueue_;
    PreferredLanguages preferredLanguages_;
    Protected<std::map<std::string, CachedLookup>> cache_;
};

}  // namespace cg
