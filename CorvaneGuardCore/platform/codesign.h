#pragma once
// Package integrity from dpkg, the Linux stand-in for static code signatures. A file is valid
// when an installed package owns it and its MD5 digest matches the package's md5sums; a folder
// is valid when a package owns it, every file that packages place beneath it is unmodified and
// nothing unpackaged sits beside them. The signing identifier is the package name, the team the
// maintainer, the authorities the archive origin.
//
// Results for files are cached by file identity (device, inode, size, mtime), never by path, so
// a replaced or edited file is always checked again.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cg::platform {

// Status codes of a check; 0 is success. Negative like the platform statuses they stand for.
namespace codesign_status {
inline constexpr std::int32_t ok = 0;
inline constexpr std::int32_t invalidParameter = -50;
inline constexpr std::int32_t notFound = -67068;
inline constexpr std::int32_t notPackaged = -67062;
inline constexpr std::int32_t modified = -67061;
inline constexpr std::int32_t noDigest = -67066;
inline constexpr std::int32_t folderContentModified = -67054;
inline constexpr std::int32_t folderHasUnpackagedFile = -67053;
inline constexpr std::int32_t unreadable = -67030;
inline constexpr std::int32_t databaseUnreadable = -67073;
}  // namespace codesign_status

// The message of a status, or none for a code this layer does not produce.
std::optional<std::string> codeSignStatusMessage(std::int32_t status);

// What identifies one version of a file on disk.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtimeSeconds = 0;
    std::int64_t mtimeNanoseconds = 0;
    bool isDirectory = false;
    bool operator==(const FileIdentity&) const = default;
};

// stat() of the path, following links; none when it cannot be read.
std::optional<FileIdentity> fileIdentity(const std::filesystem::path& path);

struct PackageSigningInfo {
    std::string identifier;                     // package name
    std::optional<std::string> teamIdentifier;  // maintainer
    std::vector<std::string> authorities;       // archive origin
};

// One check, split like the three platform steps it stands for.
struct PackageCodeCheck {
    std::int32_t createStatus = codesign_status::ok;    // the file or folder can be read
    std::int32_t validityStatus = codesign_status::ok;  // owned and unmodified
    std::int32_t infoStatus = codesign_status::ok;      // the owning package's record
    std::optional<PackageSigningInfo> info;             // none when no package owns the path
    std::optional<FileIdentity> identity;               // of what was checked
    bool isValid() const { return createStatus == 0 && validityStatus == 0; }
};

class PackageDatabase {
public:
    // root is the file-system root the package database describes ("/" on a real system);
    // paths given to check() are real paths beneath it.
    explicit PackageDatabase(std::filesystem::path root = "/");
    PackageDatabase(const PackageDatabase&) = delete;
    PackageDatabase& operator=(const PackageDatabase&) = delete;

    static PackageDatabase& system();

    // Checks a file or folder. Safe from any thread; files are answered from the cache while
    // their identity is unchanged.
    PackageCodeCheck check(const std::string& path);

    // "Installed from system packages and unmodified": a regular file that passes check().
    bool isInstalledFromSystemPackages(const std::string& path);

    const std::filesystem::path& root() const { return root_; }

private:
    struct Package {
        std::string name;
        std::string listName;  // file name stem in info/, with ":arch" when multi-arch
        std::string maintainer;
        std::string origin;
    };
    struct Index {
        bool loaded = false;
        bool ok = false;
        std::vector<Package> packages;
        std::unordered_map<std::string, std::vector<std::uint32_t>> owners;  // canonical path → packages
    };
    struct IdentityHash {
        std::size_t operator()(const FileIdentity& id) const noexcept;
    };

    const Index& index();
    std::string canonicalPackagePath(const std::string& listedPath);
    std::optional<std::string> packagePathOf(const std::filesystem::path& realPath) const;
    std::optional<std::string> digestFor(const Package& package, const std::string& canonicalPath);
    PackageSigningInfo signingInfo(const Package& package) const;
    PackageCodeCheck checkFile(const std::filesystem::path& realPath, const std::string& packagePath,
                               const FileIdentity& identity);
    PackageCodeCheck checkFolder(const std::filesystem::path& realPath, const std::string& packagePath,
                                 const FileIdentity& identity);

    std::filesystem::path root_;
    std::filesystem::path adminDir_;
    std::string defaultOrigin_;
    std::once_flag indexOnce_;
    Index index_;
    std::mutex dirMutex_;
    std::unordered_map<std::string, std::string> canonicalDirs_;
    using Digests = std::unordered_map<std::string, std::string>;  // canonical path → MD5 hex
    std::mutex digestMutex_;
    std::unordered_map<std::string, std::pair<FileIdentity, std::shared_ptr<const Digests>>> digests_;
    std::mutex cacheMutex_;
    std::unordered_map<FileIdentity, std::pair<std::string, PackageCodeCheck>, IdentityHash> cache_;
};

// The system locations whose programs may count as system programs.
bool isSystemLocation(std::string_view path);

}  // namespace cg::platform
