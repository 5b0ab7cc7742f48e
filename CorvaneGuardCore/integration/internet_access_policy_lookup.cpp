/*
 * Turns a bundle path into the policy that bundle declares, localised and ready to show, or into
 * nothing. The path becomes a canonical key on the caller's thread; the disk work then runs on the
 * lookup queue and the result goes to the queue the caller chose. Each lookup rebuilds a
 * fingerprint of the bundle's files and reuses the remembered result only if it is equal.
 * Otherwise the files are read, fingerprinted again, checked for a valid signature, parsed and
 * localised, in that order. The cache is the only member that changes after construction, and
 * lookups on several threads share it through its locking wrapper.
 */
#include "integration/internet_access_policy_lookup.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <thread>

#include "foundation/logger.h"
#include "integration/code_signature_info.h"
#include "platform/files.h"

namespace cg {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxInfoPlistBytes = 1u << 20;
constexpr std::uint64_t kMaxTableBytes = 4u << 20;
constexpr const char* kPolicyFileName = "InternetAccessPolicy.plist";
constexpr const char* kTableFileName = "InternetAccessPolicy.strings";

// Uses lstat, so a link counts as present even when its target is missing, and such a table ends
// the search in makeSource.
bool lexists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// The search resumes after the inserted text, so a replacement that itself contains the pattern is
// not expanded again and cannot loop. The pattern must not be empty, since an empty one matches at
// every position.
std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
    std::size_t pos = 0;
    while ((pos = text.find(what, pos)) != std::string::npos) {
        text.replace(pos, what.size(), with);
        pos += with.size();
    }
    return text;
}

// A null dictionary, a missing key and a value of another type all give none, so callers need no
// check of their own.
std::optional<std::string> stringEntry(const PropertyList* info, const char* key) {
    if (!info) return std::nullopt;
    const PropertyList* value = info->find(key);
    if (!value || !value->isString()) return std::nullopt;
    return value->stringValue();
}

// "de_DE.UTF-8@euro" → "de-de"; legacy folder names → their language code.
std::string normalizedLanguage(std::string tag) {
    auto cut = tag.find_first_of(".@");
    if (cut != std::string::npos) tag.erase(cut);
    std::replace(tag.begin(), tag.end(), '_', '-');
    std::transform(tag.begin(), tag.end(), tag.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Keys are lower case because the lookup follows the lower-casing: "C.UTF-8" is cut to "C",
    // becomes "c" and ends as "en".
    static const std::map<std::string, std::string> kLegacy = {
        {"english", "en"}, {"german", "de"}, {"french", "fr"}, {"japanese", "ja"},
        {"spanish", "es"}, {"italian", "it"}, {"dutch", "nl"}, {"c", "en"}, {"posix", "en"},
    };
    auto legacy = kLegacy.find(tag);
    return legacy != kLegacy.end() ? legacy->second : tag;
}

// "zh-hant-tw" gives "zh". Without a hyphen find returns npos and the whole tag is kept.
std::string languagePart(const std::string& normalized) { return normalized.substr(0, normalized.find('-')); }

}  // namespace

InternetAccessPolicyLookupService::InternetAccessPolicyLookupService(SignatureValidator signatureValidator,
                                                                     InternetAccessPolicyParser parser,
                                                                     std::shared_ptr<platform::Queue> lookupQueue,
                                                                     PreferredLanguages preferredLanguages)
    : signatureValidator_(std::move(signatureValidator)), parser_(parser), lookupQueue_(std::move(lookupQueue)),
      preferredLanguages_(std::move(preferredLanguages)) {}

InternetAccessPolicyLookupService& InternetAccessPolicyLookupService::shared() {
    // hardware_concurrency() may return 0 when the count is unknown; the lower bound still gives
    // two threads then, while 8 gives four.
    static InternetAccessPolicyLookupService instance(
        [](const std::string& bundlePath) { return CodeSignatureInfoService::shared().inspectCurrent(bundlePath).isValid; },
        InternetAccessPolicyParser(),
        std::make_shared<platform::ConcurrentQueue>("com.corvane.corvaneguardcore.internet-access-policy-lookup",
                                                    std::max(2u, std::thread::hardware_concurrency() / 2)));
    return instance;
}

std::optional<std::string> InternetAccessPolicyLookupService::bundleKey(const std::optional<std::string>& appBundlePath) {
    if (!appBundlePath) return std::nullopt;
    std::string trimmed = trimmedText(*appBundlePath);
    if (trimmed.empty()) return std::nullopt;
    std::error_code ec;
    fs::path path = fs::absolute(trimmed, ec);
    if (ec) return std::nullopt;
    // weakly_canonical accepts a path whose tail does not exist, so a missing bundle still gets a
    // key. If resolving fails, the absolute path serves instead.
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec) resolved = path;
    // Normalising keeps a trailing separator, which would give "/opt/A.app/" and "/opt/A.app"
    // separate cache entries. The size test below leaves the root path "/" whole.
    std::string key = resolved.lexically_normal().string();
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

void InternetAccessPolicyLookupService::policy(std::optional<std::string> appBundlePath, Completion completion,
                                               std::shared_ptr<platform::Queue> resumeOn) {
    if (!resumeOn) resumeOn = platform::mainQueue();
    auto key = bundleKey(appBundlePath);
    if (!key) {
        // Even with no usable path the completion is posted, not called directly, so callers see
        // the same asynchronous order in both cases.
        resumeOn->async([completion = std::move(completion)] { completion(std::nullopt); });
        return;
    }
    // The task holds a plain this pointer, so the service must outlive its queued lookups.
    lookupQueue_->async([this, key = *key, completion = std::move(completion), resumeOn]() mutable {
        auto result = lookup(key);
        resumeOn->async([completion = std::move(completion), result = std::move(result)] { completion(result); });
    });
}

std::optional<InternetAccessPolicy> InternetAccessPolicyLookupService::lookup(const std::string& key) {
    // A second attempt is made only if the bundle changed while it was being read. If it changes
    // again, the answer is none and nothing is cached, so the next call starts afresh.
    for (int attempt = 0; attempt < 2; ++attempt) {
        PolicySource source = makeSource(key);
        if (auto cached = cachedLookup(key); cached && cached->fingerprint == source.fingerprint) {
            return cached->result.policy;
        }
        LoadAttempt loaded = loadAttempt(key, source);
        if (!loaded.retry) {
            // Results without a policy are stored too, so a bundle that has none is not loaded
            // again until its fingerprint changes. The stored fingerprint is the one taken before
            // the read, which loadAttempt found unchanged afterwards.
            cache_.write([&](auto& cache) { cache[key] = CachedLookup{source.fingerprint, loaded.result}; });
            return loaded.result.policy;
        }
    }
    return std::nullopt;
}

std::optional<InternetAccessPolicyLookupService::CachedLookup> InternetAccessPolicyLookupService::cachedLookup(
    const std::string& key) const {
    // Returns a copy, so the caller can compare fingerprints after the lock is released.
    return cache_.withLock([&](const auto& cache) -> std::optional<CachedLookup> {
        auto it = cache.find(key);
        if (it == cache.end()) return std::nullopt;
        return it->second;
    });
}

InternetAccessPolicyLookupService::FileFingerprint InternetAccessPolicyLookupService::fileFingerprint(
    const std::optional<fs::path>& path) {
    // A null path or a failed lstat leaves the default value. Two missing files therefore compare
    // equal, and a file that appears or vanishes changes the fingerprint.
    FileFingerprint fingerprint;
    if (!path) return fingerprint;
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) return fingerprint;
    fingerprint.exists = true;
    // Seconds are widened before the multiplication; 2 s and 5 ns become 2000000005.
    fingerprint.modificationDate = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    fingerprint.size = static_cast<std::uint64_t>(st.st_size);
    fingerprint.fileNumber = static_cast<std::uint64_t>(st.st_ino);
    return fingerprint;
}

InternetAccessPolicyLookupService::PolicySource InternetAccessPolicyLookupService::makeSource(const std::string& key) const {
    const fs::path bundle(key);
    const fs::path infoPath = bundle / "Contents/Info.plist";
    // An Info.plist that is unreadable, malformed or not a dictionary is not an error here: the
    // development region and executable are then unknown and the app name falls back to a generic
    // one.
    std::optional<PropertyList> info;
    if (auto read = platform::readRegularFile(infoPath, kMaxInfoPlistBytes)) {
        try {
            PropertyList decoded = decodePropertyList(*read.bytes);
            if (decoded.isDictionary()) info = std::move(decoded);
        } catch (const PropertyListError&) {
        }
    }
    const PropertyList* infoDict = info ? &*info : nullptr;
    const fs::path resources = bundle / "Contents/Resources";

    PolicySource source;
    source.policyURL = resources / kPolicyFileName;

    // Localisation table.
    std::vector<std::string> available;
    {
        std::error_code ec;
        // The error_code forms keep a missing or unreadable Resources directory from throwing; the
        // loop ends with what it has found so far.
        for (fs::directory_iterator it(resources, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (name.empty() || name[0] == '.') continue;
            if (it->path().extension() == ".lproj") available.push_back(it->path().stem().string());
        }
        // Directory order is arbitrary; a sorted list keeps the choice stable between calls.
        std::sort(available.begin(), available.end());
    }
    // Candidates run from best to last resort: preferred languages, development region, Base, then
    // everything available. With Base, de and fr present, "de-DE" preferred and region "en", the
    // order is de, en, Base, Base, de, fr. Repeats do no harm because the first folder holding a
    // table wins.
    std::vector<std::string> candidates = preferredLocalizations(available, preferredLanguages_ ? preferredLanguages_() : std::vector<std::string>{});
    if (auto region = stringEntry(infoDict, "CFBundleDevelopmentRegion"); region && !region->empty()) {
        candidates.push_back(*region);
    }
    candidates.push_back("Base");
    candidates.insert(candidates.end(), available.begin(), available.end());
    for (const auto& candidate : candidates) {
        fs::path table = resources / (candidate + ".lproj") / kTableFileName;
        if (lexists(table)) {
            source.localizationURL = table;
            break;
        }
    }
    // A table lying directly in Resources is used only when no .lproj folder has one.
    if (!source.localizationURL && lexists(resources / kTableFileName)) source.localizationURL = resources / kTableFileName;

    std::optional<fs::path> executable;
    if (auto name = stringEntry(infoDict, "CFBundleExecutable")) executable = bundle / "Contents/MacOS" / *name;
    if (auto display = stringEntry(infoDict, "CFBundleDisplayName")) {
        source.appName = *display;
    } else if (auto name = stringEntry(infoDict, "CFBundleName")) {
        source.appName = *name;
    } else {
        source.appName = "the app";
    }

    auto& fp = source.fingerprint;
    fp.bundle = fileFingerprint(bundle);
    fp.infoPlist = fileFingerprint(infoPath);
    fp.resourcesDirectory = fileFingerprint(resources);
    fp.executable = fileFingerprint(executable);
    fp.codeResources = fileFingerprint(bundle / "Contents/_CodeSignature/CodeResources");
    fp.policy = fileFingerprint(source.policyURL);
    // The chosen path is part of the fingerprint, so a change of preferred language that selects
    // another table invalidates the cached text even though no file was touched.
    if (source.localizationURL) fp.localizationPath = source.localizationURL->string();
    fp.localization = fileFingerprint(source.localizationURL);
    return source;
}

InternetAccessPolicyLookupService::LoadAttempt InternetAccessPolicyLookupService::loadAttempt(const std::string& key,
                                                                                               const PolicySource& source) {
    LoadAttempt attempt;
    const auto& fp = source.fingerprint;
    // The untouched attempt means "no policy, do not retry", which lookup caches as a final
    // answer.
    if (!fp.bundle.exists || !fp.infoPlist.exists || !fp.policy.exists) return attempt;

    auto policyBytes = platform::readRegularFile(source.policyURL, InternetAccessPolicyParser::kMaxFileBytes);
    if (!policyBytes) return attempt;
    std::optional<std::string> tableBytes;
    if (source.localizationURL) {
        if (auto read = platform::readRegularFile(*source.localizationURL, kMaxTableBytes)) tableBytes = std::move(*read.bytes);
    }

    // The fingerprint is rebuilt after the reads. If it differs, the bytes may belong to another
    // state of the bundle than the source describes, for instance during an update, so they are
    // dropped and lookup tries again.
    if (!(makeSource(key).fingerprint == fp)) {
        attempt.retry = true;
        return attempt;
    }

    // A missing validator counts as a failed validation. The check comes before parsing, so the
    // policy of a bundle that fails it is never parsed or shown.
    if (!signatureValidator_ || !signatureValidator_(key)) {
        Logger::error("Ignoring Internet Access Policy from an invalidly signed bundle at " + key);
        return attempt;
    }

    InternetAccessPolicy parsed;
    try {
        parsed = parser_.parse(*policyBytes.bytes);
    } catch (const std::exception& e) {
        Logger::error("Unable to parse Internet Access Policy at " + source.policyURL.string() + ": " + e.what());
        return attempt;
    }

    std::map<std::string, std::string> table;
    // The table is optional: if it is unreadable or malformed the map stays empty and the policy
    // keeps its own wording.
    if (tableBytes) {
        try {
            if (auto strings = stringsTable(decodePropertyList(*tableBytes))) table = std::move(*strings);
        } catch (const PropertyListError&) {
        }
    }
    attempt.result.policy = localized(parsed, table, source.appName);
    return attempt;
}

InternetAccessPolicy InternetAccessPolicyLookupService::localized(const InternetAccessPolicy& policy,
                                                                  const std::map<std::string, std::string>& table,
                                                                  const std::string& appName) {
    // The text written in the policy is itself the table key. The app name is filled in after the
    // lookup, so keys must contain the literal %APPNAME%; with no entry, "%APPNAME% syncs" for an
    // app called Foo becomes "Foo syncs".
    auto localize = [&](const std::string& text) {
        auto it = table.find(text);
        return replaceAll(it != table.end() ? it->second : text, "%APPNAME%", appName);
    };
    InternetAccessPolicy out = policy;
    out.applicationDescription = localize(policy.applicationDescription);
    for (auto& connection : out.connections) {
        connection.purpose = localize(connection.purpose);
        if (connection.denyConsequences) connection.denyConsequences = localize(*connection.denyConsequences);
    }
    for (auto& service : out.services) service.purpose = localize(service.purpose);
    return out;
}

std::vector<std::string> InternetAccessPolicyLookupService::preferredLocalizations(
    const std::vector<std::string>& available, const std::vector<std::string>& preferred) {
    // The first preferred language with any match decides, and later ones are not consulted. With
    // de, de-AT and en available and "de-AT", "en" preferred, the result is de-AT, de. Names keep
    // their original spelling because makeSource builds folder paths from them.
    for (const auto& wanted : preferred) {
        std::string want = normalizedLanguage(wanted);
        if (want.empty()) continue;
        std::vector<std::string> exact, sameLanguage;
        for (const auto& name : available) {
            std::string have = normalizedLanguage(name);
            if (have == want) {
                exact.push_back(name);
            } else if (languagePart(have) == languagePart(want)) {
                sameLanguage.push_back(name);
            }
        }
        if (exact.empty() && sameLanguage.empty()) continue;
        exact.insert(exact.end(), sameLanguage.begin(), sameLanguage.end());
        return exact;
    }
    return {};
}

std::vector<std::string> InternetAccessPolicyLookupService::systemPreferredLanguages() {
    std::vector<std::string> languages;
    auto env = [](const char* name) -> std::string {
        const char* v = std::getenv(name);
        return v ? std::string(v) : std::string();
    };
    std::string list = env("LANGUAGE");
    std::string locale = env("LC_ALL");
    if (locale.empty()) locale = env("LC_MESSAGES");
    if (locale.empty()) locale = env("LANG");
    // LANGUAGE is honoured only with a real locale, as gettext does.
    if (!list.empty() && locale != "C" && locale != "POSIX") {
        std::size_t start = 0;
        // Splits at colons and skips empty items. LANGUAGE "de::en" with LANG "de_DE.UTF-8" gives
        // de, en, de_DE.UTF-8, the locale itself coming last.
        while (start <= list.size()) {
            auto end = list.find(':', start);
            std::string item = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!item.empty()) languages.push_back(item);
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    if (!locale.empty()) languages.push_back(locale);
    // Guarantees at least one entry when the environment names no language.
    if (languages.empty()) languages.push_back("en");
    return languages;
}

}  // namespace cg
