#pragma once
// Which program this process is, and the "app bundles" of Linux programs.
//
// Each executable's main() sets its bundle identifier once, before any shared service is used;
// nothing else decides a role.
//
// Linux programs have no bundles. The desktop entry that launches a program stands in for its
// bundle: the entry's id is the program's bundle identifier, and its display name and icon come
// from the entry.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch.h"

namespace cg::platform {

void setMainBundleIdentifier(std::string identifier);
// Empty until set.
std::string mainBundleIdentifier();

struct AppBundle {
    std::string bundlePath;      // the bundle's own path (the desktop entry file)
    std::string executablePath;  // its main executable, symbolic links resolved
    std::string identifier;
    std::string name;            // display name
    std::string iconName;        // an icon theme name or an absolute image path; empty when none
    bool operator==(const AppBundle&) const = default;
};

class AppBundleLookup {
public:
    virtual ~AppBundleLookup() = default;
    // The bundle whose path is path, or whose main executable is path.
    virtual std::optional<AppBundle> bundleAt(const std::string& path) const = 0;
    // Moves whenever an answer of bundleAt may have changed: callers keep answers while it
    // stands still.
    virtual std::uint64_t revision() const { return 0; }
};

// The keys of a desktop entry's [Desktop Entry] group the index uses (hidden: Hidden or NoDisplay).
struct DesktopEntry {
    std::string type;
    std::string name;
    std::string icon;
    std::string exec;
    std::string tryExec;
    bool hidden = false;
};

// Nothing when the text has no [Desktop Entry] group.
std::optional<DesktopEntry> parseDesktopEntry(std::string_view text);

// The arguments of an Exec value, unquoted, with field codes (%f, %U, ...) removed and "%%"
// read as "%". Nothing when the value is malformed (an open quote) or names no program.
std::optional<std::vector<std::string>> splitDesktopExec(std::string_view exec);

// Every applications/*.desktop (and the entries in its subfolders) under the data folders,
// keyed by the executable each one launches. Rebuilt when one of those folders changes.
//
// An entry launches the program of its Exec line (a leading "env NAME=value ..." skipped),
// found on the search path and with symbolic links resolved, when the arguments after it are
// only options; an entry whose arguments name something else (an interpreter with its script,
// "sh -c ...", "flatpak run ...") launches its TryExec program instead, if that differs, else
// nothing. Where several entries launch one program, the one with the fewest arguments wins,
// then the earlier data folder, then the smaller id.
class DesktopEntryIndex final : public AppBundleLookup {
public:
    struct Options {
        // Highest precedence first: the user's data home, then each folder of XDG_DATA_DIRS.
        std::vector<std::filesystem::path> dataDirs;
        // PATH, for programs named without a slash.
        std::string searchPath;
        std::shared_ptr<Clock> clock = SystemClock::shared();
        // How often a lookup may look at the folders for changes.
        Duration recheckInterval = std::chrono::seconds(1);

        // From XDG_DATA_HOME (or HOME), XDG_DATA_DIRS and PATH, with their standard defaults.
        static Options fromEnvironment();
    };

    explicit DesktopEntryIndex(Options options);
    // Built from the environment on first use.
    static std::shared_ptr<DesktopEntryIndex> shared();

    std::optional<AppBundle> bundleAt(const std::string& path) const override;
    // Moves when a rescan of the folders changes an answer.
    std::uint64_t revision() const override;

private:
    using FolderStates = std::vector<std::pair<std::filesystem::path, std::optional<std::string>>>;
    void refreshIfNeeded() const;
    void rebuild() const;

    Options options_;
    mutable std::mutex mutex_;
    mutable bool built_ = false;
    mutable TimePoint checkedAt_{};
    // Each scanned folder with what identified it when it was scanned (none: absent).
    mutable FolderStates scanned_;
    mutable std::map<std::string, AppBundle> byExecutable_;
    mutable std::map<std::string, AppBundle> byFile_;
    mutable std::uint64_t revision_ = 0;
};

}  // namespace cg::platform
