/*
 * Answers questions about processes from a procfs object and questions about app bundles from an
 * AppBundleLookup. Bundle questions go through lookup(), which picks the constructor's lookup,
 * else the installed one, else the desktop entries for two process roles, else none. findAppBundle
 * matches a path by walking up its folders, and display names and icons build on its answer. The
 * installed lookup and its install count are process-wide and share one mutex.
 */
#include "foundation/system_utility.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "foundation/file_service.h"

namespace cg {

namespace fs = std::filesystem;

namespace {

// Never destroyed, like the utility itself: worker threads may still ask while the process exits.
std::mutex& gLookupMutex = *new std::mutex;
std::shared_ptr<const AppBundleLookup>& gLookup = *new std::shared_ptr<const AppBundleLookup>;
// Counts installs under gLookupMutex, so that swapping lookups moves appBundlesRevision even when
// both report the same revision of their own.
std::uint64_t gLookupInstalls = 0;

// Symlinks are resolved in the part of the path that exists and the missing rest is kept, so a
// deleted file still gets a path. On an error the path is only tidied as text.
std::string resolved(const std::string& path) {
    std::error_code ec;
    auto canonical = fs::weakly_canonical(fs::path(path), ec);
    return ec ? fs::path(path).lexically_normal().string() : canonical.string();
}

std::string lastComponent(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool hasSuffix(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

SystemUtility& SystemUtility::shared() {
    static auto* instance = new SystemUtility;
    return *instance;
}

void SystemUtility::setAppBundleLookup(std::shared_ptr<const AppBundleLookup> lookup) {
    std::lock_guard<std::mutex> lock(gLookupMutex);
    gLookup = std::move(lookup);
    ++gLookupInstalls;
}

// A null bundles selects the shared lookup. The flag tests bundles_ after the move, which works
// because bundles_ is declared, and so initialised, before it. procfs is kept by reference and
// must outlive this object.
SystemUtility::SystemUtility(const platform::ProcFs& procfs, std::shared_ptr<const AppBundleLookup> bundles)
    : procfs_(procfs), bundles_(std::move(bundles)), usesSharedLookup_(!bundles_) {}

std::vector<pid_t> SystemUtility::sortedPids() const {
    auto pids = procfs_.listPids();
    std::sort(pids.begin(), pids.end());
    return pids;
}

// Hands out its own shared_ptr, so a caller's lookup stays alive if another thread installs a new
// one meanwhile.
std::shared_ptr<const AppBundleLookup> SystemUtility::lookup() const {
    if (!usesSharedLookup_) return bundles_;
    {
        std::lock_guard<std::mutex> lock(gLookupMutex);
        if (gLookup) return gLookup;
    }
    // Both roles see programs through the system's desktop entries.
    const auto role = platform::mainBundleIdentifier();
    if (role == FileService::kMainAppBundleIdentifier || role == FileService::kNetworkExtensionBundleIdentifier) {
        return platform::DesktopEntryIndex::shared();
    }
    return nullptr;
}

std::optional<std::string> SystemUtility::getProcessPath(pid_t pid) const { return procfs_.executablePath(pid); }

std::optional<std::string> SystemUtility::getProcessCWD(pid_t pid) const {
    return procfs_.currentWorkingDirectory(pid);
}

std::optional<std::string> SystemUtility::getPathWithAuditToken(const platform::AuditToken& token, pid_t pid) const {
    // With a non-zero token the pid argument is ignored and the token's own pid is used once it
    // matches. An all-zero token skips the check and pid is taken as given.
    if (token != platform::AuditToken{}) {
        auto live = procfs_.auditToken(token.pid);
        if (!live || live->pid != token.pid || live->startTime != token.startTime) return std::nullopt;
        pid = token.pid;
    }
    auto path = getProcessPath(pid);
    if (!path) return std::nullopt;
    return resolved(*path);
}

std::vector<ProcessEntry> SystemUtility::findProcesses(const std::string& name) const {
    std::vector<ProcessEntry> found;
    for (pid_t pid : sortedPids()) {
        if (pid == 0) continue;
        auto path = getProcessPath(pid);
        if (!path || path->empty()) continue;
        if (lastComponent(*path) == name) found.push_back({pid, *path});
    }
    return found;
}

std::optional<std::vector<pid_t>> SystemUtility::getProcessIDs(const std::string& path, long uid) const {
    std::error_code ec;
    // Tells a missing process root, which gives nothing, from a search without matches, which
    // gives an empty list.
    if (!fs::is_directory(procfs_.root(), ec)) return std::nullopt;
    std::vector<pid_t> pids;
    for (pid_t pid : sortedPids()) {
        if (pid == 0) continue;
        auto exe = getProcessPath(pid);
        // The path is compared as text and not resolved here, so the path of a symlink does not
        // match that of its target.
        if (!exe || *exe != path) continue;
        if (uid != -1) {
            auto euid = procfs_.euid(pid);
            if (!euid || static_cast<long>(*euid) != uid) continue;
        }
        pids.push_back(pid);
    }
    return pids;
}

std::optional<AppBundle> SystemUtility::findAppBundle(const std::string& path) const {
    auto bundles = lookup();
    if (!bundles || path.empty()) return std::nullopt;
    const std::string target = resolved(path);
    std::string candidate = target;
    while (true) {
        if (auto bundle = bundles->bundleAt(candidate)) {
            // A bundle found at a parent folder counts only if it is the target or launches it;
            // another program in the same folder keeps climbing. For /opt/x/bin/x the candidates
            // are that path, /opt/x/bin, /opt/x and /opt, but not the root.
            if (bundle->bundlePath == target || bundle->executablePath == target) return bundle;
        }
        auto parent = fs::path(candidate).parent_path().string();
        if (parent.empty() || parent == "/" || parent == candidate) return std::nullopt;
        candidate = parent;
    }
}

std::uint64_t SystemUtility::appBundlesRevision() const {
    std::uint64_t installs = 0;
    if (usesSharedLookup_) {
        std::lock_guard<std::mutex> lock(gLookupMutex);
        installs = gLookupInstalls;
    }
    const auto bundles = lookup();
    // Installs fill the upper 32 bits: 2 installs at revision 5 give 8589934597. The count is read
    // before the lookup, so an install in between shows as a further change on the next call.
    return (installs << 32) + (bundles ? bundles->revision() : 0);
}

std::optional<std::string> SystemUtility::getBundleExecutable(const std::string& bundlePath) const {
    auto bundles = lookup();
    if (!bundles) return std::nullopt;
    auto bundle = bundles->bundleAt(bundlePath);
    if (!bundle || bundle->executablePath.empty()) return std::nullopt;
    return resolved(bundle->executablePath);
}

std::string SystemUtility::getProcessName(pid_t pid, const std::string& path) const {
    // Paths of imported configurations keep their .app form.
    if (path.rfind("/Applications/", 0) == 0) {
        std::size_t start = 0;
        while (start <= path.size()) {
            auto end = path.find('/', start);
            std::string component = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
            // The outermost .app wins: /Applications/Outer.app/Contents/Inner.app/Inner gives
            // "Outer".
            if (hasSuffix(component, ".app")) return component.substr(0, component.size() - 4);
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    if (auto bundle = findAppBundle(path); bundle && !bundle->name.empty()) return bundle->name;
    if (pid != 0) {
        if (auto name = procfs_.name(pid)) return *name;
    }
    return lastComponent(path);
}

std::optional<ProcessInformation> SystemUtility::getRealParent(pid_t pid) const {
    auto parent = procfs_.parentPid(pid);
    // A parent of 0 counts as none, so pid 1 has no parent here.
    if (!parent || *parent <= 0) return std::nullopt;
    ProcessInformation info;
    info.pid = *parent;
    auto grandparent = procfs_.parentPid(*parent);
    auto uid = procfs_.uid(*parent);
    // The parent may exit between these reads. Without its own parent or uid there is no answer,
    // while a missing name or path is only left empty.
    if (!grandparent || !uid) return std::nullopt;
    info.parentPid = *grandparent;
    info.uid = *uid;
    info.name = procfs_.name(*parent).value_or("");
    info.executablePath = procfs_.executablePath(*parent).value_or("");
    return info;
}

IconReference SystemUtility::getIconForProcess(const std::string& path) const {
    struct stat st {};
    // A path that does not exist gets the generic icon before any bundle is searched for.
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return {IconReference::Kind::genericApplication, ""};
    if (auto bundle = findAppBundle(path); bundle && !bundle->iconName.empty()) {
        // An absolute icon name is an image file; any other is looked up in the icon theme by
        // name.
        if (bundle->iconName[0] == '/') return {IconReference::Kind::imageFile, bundle->iconName};
        return {IconReference::Kind::themeIcon, bundle->iconName};
    }
    // A loose program has no icon of its own: the generic application icon stands for it.
    return {IconReference::Kind::genericApplication, ""};
}

platform::AuditToken SystemUtility::tokenForPid(pid_t pid) const {
    return procfs_.auditToken(pid).value_or(platform::AuditToken{});
}

std::optional<std::string> getProcessPath(pid_t pid) { return SystemUtility::shared().getProcessPath(pid); }
std::optional<std::string> getProcessCWD(pid_t pid) { return SystemUtility::shared().getProcessCWD(pid); }
std::optional<AppBundle> findAppBundle(const std::string& path) { return SystemUtility::shared().findAppBundle(path); }

}  // namespace cg
