/*
 * Judges a file or folder against the dpkg records of installed packages and gives the verdict in
 * code-signature terms. check() resolves the path, then sends a folder to checkFolder(), which
 * calls check() again for the regular files beneath it, and a file to checkFile(), which compares
 * its MD5 with the digests its owning packages recorded. Both rely on index(), which reads the
 * package lists once on first use, and on canonicalPackagePath(), which gives listed and real
 * paths one spelling. Folder spellings, digest tables and file verdicts are cached under separate
 * mutexes.
 */
#include "platform/codesign.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unordered_set>

#include "platform/files.h"

namespace cg::platform {

namespace fs = std::filesystem;
namespace st = codesign_status;

namespace {

// Bounds on what the database and a folder check may read.
constexpr std::uint64_t kMaxStatusBytes = 256ull << 20;
constexpr std::uint64_t kMaxListBytes = 64ull << 20;
// checkFolder() counts folders and links towards this too, so the 20001st entry ends the walk with
// the unreadable status.
constexpr std::size_t kMaxFolderEntries = 20000;
// On reaching this size the cache is emptied whole rather than trimmed, so a dropped verdict is
// simply worked out again.
constexpr std::size_t kMaxCacheEntries = 8192;
constexpr std::size_t kMaxDigestTables = 256;

// Text of blanks alone gives an empty string, so a field such as "Origin:  " counts as absent for
// callers that test empty().
std::string trimmed(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

// Size and modification time join device and inode so that a file rewritten in place gets a new
// identity, and cached results for the old content no longer match.
FileIdentity identityOf(const struct stat& st) {
    FileIdentity id;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.mtimeSeconds = st.st_mtim.tv_sec;
    id.mtimeNanoseconds = st.st_mtim.tv_nsec;
    id.isDirectory = S_ISDIR(st.st_mode);
    return id;
}

// MD5 of an open file, as lower-case hex.
std::optional<std::string> md5OfDescriptor(int fd) {
    // The context is freed on every return path. Reading starts at the descriptor's current
    // offset, so the caller must pass one that nothing has read from yet.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return std::nullopt;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A read interrupted by a signal has failed without losing data, so it is repeated
            // instead of failing the digest.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(n)) != 1) return std::nullopt;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned i = 0; i < length; ++i) {
        // High half first: the byte 0x3f becomes "3f", the order and letter case that digestFor()
        // brings recorded digests to.
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0xF]);
    }
    return hex;
}

// The lines of a bounded regular file, or none.
std::optional<std::string> readSmallFile(const fs::path& path, std::uint64_t cap) {
    auto result = readRegularFile(path, cap);
    if (!result) return std::nullopt;
    return std::move(*result.bytes);
}

// Works on the text alone and follows no links: "/usr/lib/../bin/" becomes "/usr/bin", and "/."
// becomes "/". The result has no trailing slash unless it is the root itself, which callers count
// on when they split at the last slash.
std::string lexicallyNormal(const std::string& path) {
    std::string normal = fs::path(path).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal.empty() ? std::string("/") : normal;
}

}  // namespace

// Gives nothing for a status outside this list, so the caller can tell an unknown code from a
// described one.
std::optional<std::string> codeSignStatusMessage(std::int32_t status) {
    switch (status) {
        case st::ok: return "Installed from a package and unmodified.";
        case st::invalidParameter: return "One or more parameters passed to a function were not valid.";
        case st::notFound: return "The file or folder was not found.";
        case st::notPackaged: return "The file is not installed by a system package.";
        case st::modified: return "The file was modified after its package installed it.";
        case st::noDigest: return "The installed package records no digest for the file.";
        case st::folderContentModified: return "A packaged file inside the folder was modified or removed.";
        case st::folderHasUnpackagedFile: return "The folder holds a file that no system package installed.";
        case st::unreadable: return "The file could not be read.";
        case st::databaseUnreadable: return "The package database could not be read.";
        default: return std::nullopt;
    }
}

// Follows links, so the identity is that of the target. Every failure of stat() gives none,
// without its reason.
std::optional<FileIdentity> fileIdentity(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return identityOf(st);
}

// Compares text only. The trailing slash in each prefix keeps "/usrlocal/tool" from matching
// "/usr/", and also means that "/usr" itself does not match.
bool isSystemLocation(std::string_view path) {
    for (std::string_view prefix : {"/usr/", "/bin/", "/sbin/", "/lib/"}) {
        if (path.substr(0, prefix.size()) == prefix) return true;
    }
    return false;
}

// isDirectory is left out, which costs at most a collision: identities with equal fields still
// hash alike.
std::size_t PackageDatabase::IdentityHash::operator()(const FileIdentity& id) const noexcept {
    std::size_t h = std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.inode));
    // The shifts of the running hash make the result depend on the order of mixing, so swapping
    // the values of two fields normally gives a different hash.
    auto mix = [&h](std::uint64_t v) { h ^= std::hash<std::uint64_t>()(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
    mix(static_cast<std::uint64_t>(id.device));
    mix(id.size);
    mix(static_cast<std::uint64_t>(id.mtimeSeconds));
    mix(static_cast<std::uint64_t>(id.mtimeNanoseconds));
    return h;
}

PackageDatabase::PackageDatabase(fs::path root) : root_(std::move(root)) {
    std::error_code ec;
    auto canonical = fs::canonical(root_, ec);
    // packagePathOf() compares resolved paths with this text, so a root reached through a link
    // must be resolved too. A root that cannot be resolved is kept as given.
    if (!ec) root_ = canonical;
    adminDir_ = root_ / "var/lib/dpkg";
    // Stands when the origins file is missing, has no Vendor line, or has an empty one.
    defaultOrigin_ = "Debian";
    if (auto origins = readSmallFile(root_ / "etc/dpkg/origins/default", 1 << 16)) {
        std::istringstream in(*origins);
        std::string line;
        while (std::getline(in, line)) {
            // rfind with position 0 is a prefix test. The first Vendor line ends the search, even
            // when its value is empty.
            if (line.rfind("Vendor:", 0) == 0) {
                auto vendor = trimmed(std::string_view(line).substr(7));
                if (!vendor.empty()) defaultOrigin_ = vendor;
                break;
            }
        }
    }
}

// The language runs the initialiser once even when several threads arrive together. The package
// lists are not read here but on the first check that needs them.
PackageDatabase& PackageDatabase::system() {
    // Never destroyed, as the code signature service that reads it from worker threads.
    static auto* instance = new PackageDatabase("/");
    return *instance;
}

// Listed paths are canonicalised by their folder, so /bin/ls and /usr/bin/ls meet on systems
// where /bin links to /usr/bin.
std::string PackageDatabase::canonicalPackagePath(const std::string& listedPath) {
    // Lines of an md5sums file lack the leading slash, so "usr/bin/ls" is made "/usr/bin/ls" first
    // and then meets the same key as the entry from the .list file.
    std::string normal = lexicallyNormal(listedPath.empty() || listedPath[0] != '/' ? "/" + listedPath : listedPath);
    if (normal == "/") return normal;
    auto slash = normal.rfind('/');
    std::string dir = slash == 0 ? "/" : normal.substr(0, slash);
    std::string base = normal.substr(slash + 1);
    std::string canonicalDir;
    {
        // Held while the folder is resolved as well, so threads asking for the same folder resolve
        // it once and share the answer.
        std::lock_guard lock(dirMutex_);
        auto it = canonicalDirs_.find(dir);
        if (it != canonicalDirs_.end()) {
            canonicalDir = it->second;
        } else {
            // The listed spelling is the fallback when the folder does not exist or resolves to a
            // place outside the root.
            canonicalDir = dir;
            std::error_code ec;
            // substr(1) drops the leading slash, because joining an absolute path with operator/
            // would discard root_. Only the folder is resolved, never the last component, so a
            // packaged link keeps its own name instead of taking its target's.
            auto real = fs::canonical(root_ / dir.substr(1), ec);
            if (!ec) {
                if (auto inside = packagePathOf(real)) canonicalDir = *inside;
            }
            // The fallback is remembered too, so a missing folder is not looked up again for each
            // file listed in it.
            canonicalDirs_.emplace(dir, canonicalDir);
        }
    }
    // The root is handled apart because adding "/" to it would give "//name", which matches no
    // key.
    return canonicalDir == "/" ? "/" + base : canonicalDir + "/" + base;
}

// The package-database path of a real path under the root, or none when it lies outside.
std::optional<std::string> PackageDatabase::packagePathOf(const fs::path& realPath) const {
    std::string real = realPath.string();
    std::string rootText = root_.string();
    // With the root at "/" every absolute path lies inside, and the prefix test below would fail
    // because "/" already ends in the slash it looks for.
    if (rootText == "/") return lexicallyNormal(real);
    if (real == rootText) return std::string("/");
    // The slash after the prefix is required: with root "/srv/img", "/srv/img/usr/bin/ls" gives
    // "/usr/bin/ls", while "/srv/img2/x" is outside.
    if (real.size() > rootText.size() && real.compare(0, rootText.size(), rootText) == 0 && real[rootText.size()] == '/') {
        return lexicallyNormal(real.substr(rootText.size()));
    }
    return std::nullopt;
}

// Concurrent first callers wait until the one pass is finished, and from then on the index is only
// read, which is why the checks use it without a lock.
const PackageDatabase::Index& PackageDatabase::index() {
    std::call_once(indexOnce_, [this] {
        index_.loaded = true;
        auto status = readSmallFile(adminDir_ / "status", kMaxStatusBytes);
        if (!status) return;
        // Depends on the status file alone. A package whose .list file cannot be read is skipped
        // later and leaves this true.
        index_.ok = true;
        // Paragraphs of the status file: only installed packages own files.
        std::istringstream in(*status);
        std::string line;
        Package current;
        std::string arch, multiArch, state;
        std::string lastField;
        // Closes one paragraph: keeps the package if it is installed, then clears the collected
        // fields either way, so that nothing of a skipped package leaks into the next one.
        auto finish = [&] {
            if (!current.name.empty()) {
                // Status holds three words and the last one decides: "install ok installed" is
                // kept, "deinstall ok config-files" is not, since only its configuration remains.
                std::istringstream words(state);
                std::string want, flag, st;
                words >> want >> flag >> st;
                if (st == "installed") {
                    if (current.origin.empty()) current.origin = defaultOrigin_;
                    current.listName = current.name;
                    // Some packages have their architecture in the names of their info files. With
                    // "libc6" and "amd64", "libc6:amd64.list" is used only if "libc6.list" is
                    // absent and the longer name exists. digestFor() uses the same name for the
                    // md5sums file.
                    if (!arch.empty() && arch != "all" &&
                        !fs::exists(adminDir_ / "info" / (current.name + ".list")) &&
                        fs::exists(adminDir_ / "info" / (current.name + ":" + arch + ".list"))) {
                        current.listName = current.name + ":" + arch;
                    }
                    index_.packages.push_back(current);
                }
            }
            current = Package{};
            arch.clear();
            multiArch.clear();
            state.clear();
        };
        while (std::getline(in, line)) {
            if (line.empty()) {
                // Several blank lines in a row do no harm, as a paragraph without a package name
                // is not stored.
                finish();
                continue;
            }
            if (line[0] == ' ' || line[0] == '\t') continue;  // continuation lines
            // The first colon splits the line, so a value may hold colons of its own.
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string field = line.substr(0, colon);
            std::string value = trimmed(std::string_view(line).substr(colon + 1));
            if (field == "Package") current.name = value;
            else if (field == "Status") state = value;
            else if (field == "Architecture") arch = value;
            else if (field == "Maintainer") current.maintainer = value;
            else if (field == "Origin") current.origin = value;
        }
        // The last paragraph need not be followed by a blank line, so it is closed here.
        finish();

        // Runs after all packages are collected, because the owners table stores positions in that
        // vector, and these must not change afterwards.
        for (std::uint32_t i = 0; i < index_.packages.size(); ++i) {
            auto list = readSmallFile(adminDir_ / "info" / (index_.packages[i].listName + ".list"), kMaxListBytes);
            if (!list) continue;
            std::istringstream lines(*list);
            std::string path;
            while (std::getline(lines, path)) {
                if (path.empty() || path[0] != '/') continue;
                // A path can have several owners; shared folders such as /usr/bin usually do.
                // Owners are added in the order of the status file, so front() is the earliest one
                // there.
                auto& owners = index_.owners[canonicalPackagePath(path)];
                // Two listed spellings of one package can meet in one key, such as /bin/x and
                // /usr/bin/x where /bin is a link, and the package must then count once.
                if (std::find(owners.begin(), owners.end(), i) == owners.end()) owners.push_back(i);
            }
        }
    });
    return index_;
}

std::optional<std::string> PackageDatabase::digestFor(const Package& package, const std::string& canonicalPath) {
    auto sumsPath = adminDir_ / "info" / (package.listName + ".md5sums");
    // Asked on every call, so a cached table is used only while the md5sums file is unchanged. It
    // is taken before the file is read: if the file is replaced in between, the stored identity is
    // the old one and the next call reads again.
    auto identity = fileIdentity(sumsPath);
    if (!identity) return std::nullopt;
    // Shared ownership keeps the table alive for this call even if another thread empties the
    // cache meanwhile.
    std::shared_ptr<const Digests> digests;
    {
        std::lock_guard lock(digestMutex_);
        auto it = digests_.find(package.listName);
        if (it != digests_.end() && it->second.first == *identity) digests = it->second.second;
    }
    if (!digests) {
        // Read and parsed without the lock, so a large table does not hold up other packages. Two
        // threads may parse the same file, and the later one's table stays.
        auto sums = readSmallFile(sumsPath, kMaxListBytes);
        if (!sums) return std::nullopt;
        auto parsed = std::make_shared<Digests>();
        std::istringstream lines(*sums);
        std::string line;
        while (std::getline(lines, line)) {
            // "<32 hex digits>  <path without the leading slash>"
            if (line.size() < 35 || line[32] != ' ') continue;
            std::string hex = line.substr(0, 32);
            // The comparison in checkFile() is between texts, and md5OfDescriptor() writes lower
            // case.
            std::transform(hex.begin(), hex.end(), hex.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // The path starts at offset 34, after 32 digits and two separator characters. When a
            // path occurs twice, emplace keeps the first digest.
            parsed->emplace(canonicalPackagePath(line.substr(34)), std::move(hex));
        }
        digests = parsed;
        std::lock_guard lock(digestMutex_);
        if (digests_.size() >= kMaxDigestTables) digests_.clear();
        digests_[package.listName] = {*identity, parsed};
    }
    auto found = digests->find(canonicalPath);
    if (found == digests->end()) return std::nullopt;
    return found->second;
}

// The team identifier stays unset for a package without a maintainer, while there is always one
// authority: the package's origin or else the default vendor.
PackageSigningInfo PackageDatabase::signingInfo(const Package& package) const {
    PackageSigningInfo info;
    info.identifier = package.name;
    if (!package.maintainer.empty()) info.teamIdentifier = package.maintainer;
    info.authorities.push_back(package.origin.empty() ? defaultOrigin_ : package.origin);
    return info;
}

// createStatus tells whether the target could be looked at, validityStatus what was found about
// it. Paths are resolved first, so a link is judged by the file it leads to.
PackageCodeCheck PackageDatabase::check(const std::string& path) {
    PackageCodeCheck result;
    if (path.empty()) {
        result.createStatus = st::invalidParameter;
        return result;
    }
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    if (ec) {
        // A missing path, or one that runs through something that is not a folder, counts as not
        // found. Other errors, such as a denied search or a loop of links, count as unreadable.
        result.createStatus = (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
                                  ? st::notFound
                                  : st::unreadable;
        return result;
    }
    auto identity = fileIdentity(real);
    if (!identity) {
        result.createStatus = st::notFound;
        return result;
    }
    auto packagePath = packagePathOf(real);
    if (!packagePath) {
        // Outside the root this database describes: nothing there is packaged.
        result.identity = identity;
        result.validityStatus = st::notPackaged;
        return result;
    }
    // Folders bypass the cache, because a change to a file deep inside leaves the folder's own
    // identity as it was.
    if (identity->isDirectory) return checkFolder(real, *packagePath, *identity);

    {
        std::lock_guard lock(cacheMutex_);
        auto it = cache_.find(*identity);
        // The path must match as well as the identity: hard links share an identity, yet one name
        // may be packaged and another not.
        if (it != cache_.end() && it->second.first == *packagePath) return it->second.second;
    }
    result = checkFile(real, *packagePath, *identity);
    // Only a result about the file that is still there is remembered.
    if (result.identity) {
        std::lock_guard lock(cacheMutex_);
        if (cache_.size() >= kMaxCacheEntries) cache_.clear();
        // Stored under the identity taken from the open file, which may differ from the one looked
        // up above if the file was replaced in between.
        cache_[*result.identity] = {*packagePath, result};
    }
    return result;
}

PackageCodeCheck PackageDatabase::checkFile(const fs::path& realPath, const std::string& packagePath,
                                            const FileIdentity& identity) {
    PackageCodeCheck result;
    result.identity = identity;
    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place. O_NOFOLLOW
    // refuses a link in the last component, since the path was already resolved and a link there
    // means it has changed.
    int fd = ::open(realPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
        result.createStatus = errno == ENOENT ? st::notFound : st::unreadable;
        // Without an identity, check() does not cache the result, so the next call tries again.
        result.identity.reset();
        return result;
    }
    // Asks the descriptor, not the path, so type and identity belong to the very file whose bytes
    // are hashed below.
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        result.createStatus = st::unreadable;
        result.identity.reset();
        return result;
    }
    // The identity is that of the file actually read, so a swap after stat() is not cached
    // under the old identity.
    result.identity = identityOf(opened);

    const Index& idx = index();
    if (!idx.ok) {
        ::close(fd);
        result.validityStatus = st::databaseUnreadable;
        result.infoStatus = st::databaseUnreadable;
        return result;
    }
    auto owners = idx.owners.find(canonicalPackagePath(packagePath));
    if (owners == idx.owners.end() || owners->second.empty()) {
        ::close(fd);
        result.validityStatus = st::notPackaged;
        return result;
    }
    // Computed once and compared with each owner's record, and only after an owner was found, so
    // unpackaged files are never read through.
    auto digest = md5OfDescriptor(fd);
    ::close(fd);
    if (!digest) {
        result.validityStatus = st::unreadable;
        result.info = signingInfo(idx.packages[owners->second.front()]);
        return result;
    }
    // Starts as "no digest" and becomes "modified" once some owner's digest differs, but a match
    // with any owner wins. If A records none, B differs and C matches, the file is valid with C's
    // details; without C it is modified with A's, the first owner's.
    std::int32_t failure = st::noDigest;
    for (auto owner : owners->second) {
        const Package& package = idx.packages[owner];
        auto expected = digestFor(package, canonicalPackagePath(packagePath));
        if (!expected) continue;
        if (*expected == *digest) {
            result.validityStatus = st::ok;
            result.info = signingInfo(package);
            return result;
        }
        failure = st::modified;
    }
    result.validityStatus = failure;
    result.info = signingInfo(idx.packages[owners->second.front()]);
    return result;
}

// Works in two passes: the first walks the disk for files that are unpackaged or changed, the
// second walks the index for packaged files that are gone. The first problem found ends the check
// and sets the status.
PackageCodeCheck PackageDatabase::checkFolder(const fs::path& realPath, const std::string& packagePath,
                                              const FileIdentity& identity) {
    PackageCodeCheck result;
    result.identity = identity;
    const Index& idx = index();
    if (!idx.ok) {
        result.validityStatus = st::databaseUnreadable;
        result.infoStatus = st::databaseUnreadable;
        return result;
    }
    std::string folder = canonicalPackagePath(packagePath);
    // The folder must itself be listed by a package. One that merely contains packaged files is
    // reported as not packaged.
    auto owners = idx.owners.find(folder);
    if (owners == idx.owners.end() || owners->second.empty()) {
        result.validityStatus = st::notPackaged;
        return result;
    }
    result.info = signingInfo(idx.packages[owners->second.front()]);

    // Every entry beneath the folder: regular files must be packaged and unmodified.
    std::error_code ec;
    // With no options set, the walk does not descend into links to folders, so it stays beneath
    // realPath and cannot loop.
    fs::recursive_directory_iterator it(realPath, fs::directory_options::none, ec), end;
    if (ec) {
        result.createStatus = st::unreadable;
        return result;
    }
    std::size_t seen = 0;
    for (; it != end; it.increment(ec)) {
        if (ec || ++seen > kMaxFolderEntries) {
            result.validityStatus = st::unreadable;
            return result;
        }
        // Looks at the entry itself rather than a link's target, so links are passed over below
        // together with folders and devices.
        auto status = it->symlink_status(ec);
        if (ec) {
            result.validityStatus = st::unreadable;
            return result;
        }
        if (!fs::is_regular_file(status)) continue;
        auto child = packagePathOf(it->path());
        if (!child) {
            result.validityStatus = st::folderHasUnpackagedFile;
            return result;
        }
        // Goes through the file cache, so checking the same folder again does not hash unchanged
        // files whose verdicts are still held.
        auto childCheck = check(it->path().string());
        // The entry existed a moment ago, so a failure to look at it now, even "not found", is
        // reported as unreadable rather than as a verdict on the package.
        if (childCheck.createStatus != st::ok) {
            result.validityStatus = st::unreadable;
            return result;
        }
        if (childCheck.validityStatus == st::notPackaged) {
            result.validityStatus = st::folderHasUnpackagedFile;
            return result;
        }
        if (childCheck.validityStatus != st::ok) {
            result.validityStatus = st::folderContentModified;
            return result;
        }
    }
    // Packaged files that should be beneath the folder but are gone.
    std::string prefix = folder == "/" ? "/" : folder + "/";
    // The prefix ends in a slash, so for "/opt/app" the entry "/opt/app/bin/x" is examined and
    // "/opt/app2/x" is not. Keys and prefix both come from canonicalPackagePath(), which lets them
    // be compared as text.
    for (const auto& [listed, packages] : idx.owners) {
        if (listed.compare(0, prefix.size(), prefix) != 0) continue;
        bool hasDigest = false;
        for (auto owner : packages) {
            if (digestFor(idx.packages[owner], listed)) {
                hasDigest = true;
                break;
            }
        }
        if (!hasDigest) continue;  // folders and links carry no digest
        struct stat st {};
        // lstat() asks whether the name itself still exists, without following a link in its last
        // component. The leading slash is dropped so that the path stays under root_.
        if (::lstat((root_ / listed.substr(1)).c_str(), &st) != 0) {
            result.validityStatus = st::folderContentModified;
            return result;
        }
    }
    return result;
}

// A valid folder gives false as well: the answer is about a single file.
bool PackageDatabase::isInstalledFromSystemPackages(const std::string& path) {
    auto result = check(path);
    return result.isValid() && result.identity && !result.identity->isDirectory;
}

}  // namespace cg::platform
