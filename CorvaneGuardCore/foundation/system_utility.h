#pragma once
// Questions about running processes and executables, answered from the kernel (/proc) only:
// a process's identity is its /proc/<pid>/exe, never anything the process wrote into its own
// memory (argv, its environment).
//
// Linux programs have no bundles. An "app bundle" here is what an AppBundleLookup finds for a
// path (the desktop entry that launches it). The app and the filter host look in the desktop
// entries of the system (platform::DesktopEntryIndex) unless another lookup is installed; any
// other process finds no bundles.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bundles.h"
#include "platform/procfs.h"

namespace cg {

using AppBundle = platform::AppBundle;
using AppBundleLookup = platform::AppBundleLookup;

// An icon without pixels: the app turns it into an image at the size it draws.
struct IconReference {
    enum class Kind {
        genericApplication,
        genericExecutable,
        themeIcon,  // value: an icon theme name
        imageFile,  // value: an image file's path
        fileIcon,   // value: a file whose desktop icon stands for it
        symbol,     // value: a symbol name of the app's icon registry
    };
    Kind kind = Kind::genericApplication;
    std::string value;
    bool operator==(const IconReference&) const = default;
};

struct ProcessEntry {
    pid_t pid = 0;
    std::string path;
    bool operator==(const ProcessEntry&) const = default;
};

struct ProcessInformation {
    pid_t pid = 0;
    pid_t parentPid = 0;
    uid_t uid = 0;
    std::string name;
    std::string executablePath;
    bool operator==(const ProcessInformation&) const = default;
};

class SystemUtility {
public:
    static SystemUtility& shared();
    // The shared instance's bundle lookup; null restores the default of the process's role.
    static void setAppBundleLookup(std::shared_ptr<const AppBundleLookup> lookup);

    explicit SystemUtility(const platform::ProcFs& procfs = platform::ProcFs::system(),
                           std::shared_ptr<const AppBundleLookup> bundles = nullptr);

    // The executable of a live process. A non-zero token must still name that process (same
    // pid and start time), so a reused pid never gives another program's path.
    std::optional<std::string> getPathWithAuditToken(const platform::AuditToken& token, pid_t pid) const;
    // Running processes whose executable's file name is exactly name, in pid order.
    std::vector<ProcessEntry> findProcesses(const std::string& name) const;
    std::optional<std::string> getBundleExecutable(const std::string& bundlePath) const;
    std::optional<ProcessInformation> getRealParent(pid_t pid) const;
    std::optional<std::string> getProcessPath(pid_t pid) const;
    std::optional<std::string> getProcessCWD(pid_t pid) const;
    // Display name: the .app name under /Applications/, else the bundle's name, else the
    // kernel's command name of pid (0 for none), else the path's last component.
    std::string getProcessName(pid_t pid, const std::string& path) const;
    // Pids running exactly that executable; uid -1 for any user, else only that effective uid.
    // Nothing when the process list cannot be read.
    std::optional<std::vector<pid_t>> getProcessIDs(const std::string& path, long uid) const;
    IconReference getIconForProcess(const std::string& path) const;
    // All zero when the process does not exist.
    platform::AuditToken tokenForPid(pid_t pid) const;
    std::optional<AppBundle> findAppBundle(const std::string& path) const;
    // Moves whenever an answer of findAppBundle may have changed (the desktop entries changed,
    // or another lookup was installed).
    std::uint64_t appBundlesRevision() const;

private:
    std::shared_ptr<const AppBundleLookup> lookup() const;
    std::vector<pid_t> sortedPids() const;

    const platform::ProcFs& procfs_;
    std::shared_ptr<const AppBundleLookup> bundles_;
    bool usesSharedLookup_;
};

// The free-function forms, over the shared instance.
std::optional<std::string> getProcessPath(pid_t pid);
std::optional<std::string> getProcessCWD(pid_t pid);
std::optional<AppBundle> findAppBundle(const std::string& path);

}  // namespace cg
