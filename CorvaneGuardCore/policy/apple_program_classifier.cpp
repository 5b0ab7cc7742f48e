/*
 * Answers whether a path names a system program by joining a location test with a package test,
 * and caches the result per path. A question first tries the cache entry by age, then by the
 * file's identity, and only then runs an inspection. Two mutexes split the work: one guards the
 * cache for short moments, the other is held through a whole inspection. Where both are needed,
 * the inspection mutex is taken first, and that order must stay.
 */
#include "policy/apple_program_classifier.h"

#include <system_error>

#include "flow/process.h"

namespace cg {

namespace fs = std::filesystem;

PackageAppleProgramInspector::PackageAppleProgramInspector(platform::PackageDatabase& database) : database_(database) {}

bool PackageAppleProgramInspector::isAppleLocationCandidate(const std::string& path) {
    std::error_code ec;
    if (!fs::exists(path, ec) || ec) return false;
    const std::string root = database_.root().string();
    std::string_view relative = path;
    if (root != "/") {
        // The character after the root must be a slash: beneath "/tmp/r", "/tmp/r/usr/bin/x" is
        // judged as "/usr/bin/x", while "/tmp/rx/usr/bin/x" is refused.
        if (relative.size() <= root.size() || relative.compare(0, root.size(), root) != 0 || relative[root.size()] != '/') {
            return false;
        }
        relative.remove_prefix(root.size());
    }
    return platform::isSystemLocation(relative);
}

bool PackageAppleProgramInspector::hasValidAppleSignature(const std::string& path) {
    return database_.isInstalledFromSystemPackages(path);
}

AppleProgramClassifier& AppleProgramClassifier::shared() {
    // Allocated once and not deleted, so it stays usable while other statics are destroyed at
    // exit.
    static AppleProgramClassifier* instance =
        new AppleProgramClassifier(std::make_shared<PackageAppleProgramInspector>(platform::PackageDatabase::system()));
    return *instance;
}

AppleProgramClassifier::AppleProgramClassifier(std::shared_ptr<AppleProgramInspector> inspector, IdentityReader identityReader,
                                               std::shared_ptr<platform::Clock> clock)
    : inspector_(std::move(inspector)), identityReader_(std::move(identityReader)), clock_(std::move(clock)) {}

std::optional<bool> AppleProgramClassifier::lookup(const std::string& path, const std::optional<platform::FileIdentity>& identity) const {
    std::lock_guard<std::mutex> guard(cacheMutex_);
    const auto found = cache_.find(path);
    if (!identity) {
        // No file, no system program; remembered so the next questions skip the file system.
        cache_[path] = Entry{std::nullopt, false, clock_->now()};
        return false;
    }
    // Nothing here means "inspect": the path is new, was last seen without a file, or now names a
    // different file. The old entry stays until classifyAppleProgram overwrites it.
    if (found == cache_.end() || !found->second.identity || !(*found->second.identity == *identity)) return std::nullopt;
    // The identity was just confirmed, so the revalidation interval starts again.
    found->second.checkedAt = clock_->now();
    return found->second.isAppleProgram;
}

std::optional<bool> AppleProgramClassifier::cachedAppleProgramClassification(std::string_view path) const {
    const std::string trimmed(trimmedWhitespaceAndNewlines(path));
    if (trimmed.empty()) return std::nullopt;
    {
        // The scope ends before lookup, which locks the same non-recursive mutex, and keeps the
        // identity read outside the lock.
        std::lock_guard<std::mutex> guard(cacheMutex_);
        const auto found = cache_.find(trimmed);
        // Within the interval the file is not looked at: one replaced half a second after a check
        // still gets the earlier answer until the full second has passed.
        if (found != cache_.end() && clock_->now() - found->second.checkedAt < kRevalidationInterval) {
            return found->second.isAppleProgram;
        }
    }
    return lookup(trimmed, identityReader_(trimmed));
}

bool AppleProgramClassifier::classifyAppleProgram(std::string_view path) {
    const std::string trimmed(trimmedWhitespaceAndNewlines(path));
    if (trimmed.empty()) return false;
    if (auto cached = cachedAppleProgramClassification(trimmed)) return *cached;

    std::lock_guard<std::mutex> inspection(inspectionMutex_);
    // Whoever inspected this file while we waited has answered for us too.
    const auto identity = identityReader_(trimmed);
    if (auto cached = lookup(trimmed, identity)) return *cached;

    inspections_.fetch_add(1, std::memory_order_relaxed);
    // The location test comes first, so a file outside the system locations never costs a package
    // check.
    const bool answer = inspector_->isAppleLocationCandidate(trimmed) && inspector_->hasValidAppleSignature(trimmed);
    // Stored under the identity seen before the tests: a file changed meanwhile is inspected again.
    std::lock_guard<std::mutex> guard(cacheMutex_);
    cache_[trimmed] = Entry{identity, answer, clock_->now()};
    return answer;
}

std::optional<bool> cachedAppleProgramClassification(std::string_view path) {
    return AppleProgramClassifier::shared().cachedAppleProgramClassification(path);
}

bool classifyAppleProgram(std::string_view path) { return AppleProgramClassifier::shared().classifyAppleProgram(path); }

bool isAppleAnchoredCode(const std::string& path) { return isAppleAnchoredCode(path, platform::PackageDatabase::system()); }

bool isAppleAnchoredCode(const std::string& path, platform::PackageDatabase& database) {
    return database.isInstalledFromSystemPackages(path);
}

}  // namespace cg
