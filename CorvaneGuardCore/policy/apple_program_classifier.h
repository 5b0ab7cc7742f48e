#pragma once
// Tells, for a program's path, whether a system program lives there: a file in one of the
// system locations that was installed from the system packages and is unmodified. Slow to
// find out (file system and package database work), so each answer is remembered for the
// life of the process, for the path together with the identity of the file it named then
// (device, inode, size, mtime): a file replaced or edited at a known path is inspected again.
// The identity of a known path is read again at most once per revalidation interval, so the
// verdicts of one busy program do not each pay for a file-system call.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/codesign.h"
#include "platform/dispatch.h"

namespace cg {

// The two tests of an inspection, and the signature test on its own.
class AppleProgramInspector {
public:
    virtual ~AppleProgramInspector() = default;
    // The path exists and lies in a system location.
    virtual bool isAppleLocationCandidate(const std::string& path) = 0;
    // The file at the path was installed from system packages and is unmodified.
    virtual bool hasValidAppleSignature(const std::string& path) = 0;
};

// The inspector over a package database. Paths are real paths beneath the database's root;
// the location test judges the part below that root.
class PackageAppleProgramInspector final : public AppleProgramInspector {
public:
    explicit PackageAppleProgramInspector(platform::PackageDatabase& database);
    bool isAppleLocationCandidate(const std::string& path) override;
    bool hasValidAppleSignature(const std::string& path) override;

private:
    platform::PackageDatabase& database_;
};

class AppleProgramClassifier {
public:
    // The identity of a file as the cache compares it; nothing when the path cannot be read.
    using IdentityReader = std::function<std::optional<platform::FileIdentity>(const std::filesystem::path&)>;

    // The process's classifier, over the system's package database.
    static AppleProgramClassifier& shared();

    static constexpr platform::Duration kRevalidationInterval = std::chrono::seconds(1);

    explicit AppleProgramClassifier(std::shared_ptr<AppleProgramInspector> inspector,
                                    IdentityReader identityReader = &platform::fileIdentity,
                                    std::shared_ptr<platform::Clock> clock = platform::SystemClock::shared());
    AppleProgramClassifier(const AppleProgramClassifier&) = delete;
    AppleProgramClassifier& operator=(const AppleProgramClassifier&) = delete;

    // Nothing for a blank path or one not classified in its present form. A path that names no
    // file is no system program, known without an inspection. Never waits for an inspection.
    std::optional<bool> cachedAppleProgramClassification(std::string_view path) const;
    // Classifies the path first when needed, one inspection at a time per classifier; callers
    // asking about the same new path share one inspection. False for a blank path.
    bool classifyAppleProgram(std::string_view path);

    // How many inspections ran; for diagnostics and tests.
    std::uint64_t inspectionCount() const { return inspections_.load(std::memory_order_relaxed); }

private:
    struct Entry {
        // None: no file at the path when it was last looked at.
        std::optional<platform::FileIdentity> identity;
        bool isAppleProgram = false;
        platform::TimePoint checkedAt;
    };

    // The answer stored for the path while its file is the one given.
    std::optional<bool> lookup(const std::string& path, const std::optional<platform::FileIdentity>& identity) const;

    std::shared_ptr<AppleProgramInspector> inspector_;
    IdentityReader identityReader_;
    std::shared_ptr<platform::Clock> clock_;
    mutable std::mutex cacheMutex_;
    mutable std::unordered_map<std::string, Entry> cache_;
    // Held for a whole inspection, so only one runs at a time.
    std::mutex inspectionMutex_;
    std::atomic<std::uint64_t> inspections_{0};
};

// The shared classifier's operations.
std::optional<bool> cachedAppleProgramClassification(std::string_view path);
bool classifyAppleProgram(std::string_view path);
// The signature test alone, on the path exactly as given: no location test, no trimming, no
// cache of its own.
bool isAppleAnchoredCode(const std::string& path);
bool isAppleAnchoredCode(const std::string& path, platform::PackageDatabase& database);

}  // namespace cg
