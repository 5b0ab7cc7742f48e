#pragma once
// Finds the app program a client belongs to and the endpoint file to read, with the two
// environment overrides, and turns user-typed paths into absolute ones the same way everywhere.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace automation {

namespace AutomationAppLocator {

using Environment = std::map<std::string, std::string, std::less<>>;

inline constexpr std::string_view appVariable = "BRENVIK_APP";
inline constexpr std::string_view endpointFileVariable = "BRENVIK_ENDPOINT_FILE";
// The app's program; the clients are installed beside it.
inline constexpr std::string_view appProgramName = "brenvik";

// Where a package installs the app, in the order they are tried.
const std::vector<std::filesystem::path>& installedAppLocations();

// The process environment as a map.
Environment processEnvironment();

// The user's home folder: HOME when set and absolute, else the password database.
std::filesystem::path homeDirectory(const Environment& environment);

// The running program's executable with symbolic links resolved (/proc/self/exe, else the
// name the program was started with); empty when neither resolves.
std::filesystem::path currentExecutableURL();

// The app program beside the executable (links resolved first): "brenvik" in the same folder,
// when it is an executable regular file.
std::optional<std::filesystem::path> containingApp(const std::filesystem::path& executable);

// BRENVIK_APP when set and not empty (normalised, existence not tested); else the program
// beside the executable; else the first installed location that holds an executable program.
std::optional<std::filesystem::path> hostApp(const Environment& environment, const std::filesystem::path& executableURL);
std::optional<std::filesystem::path> hostApp(const Environment& environment, const std::filesystem::path& executableURL,
                                             const std::vector<std::filesystem::path>& installedLocations);

// Linux programs carry no bundle identifier and the app's role is fixed, so this is always the
// main app's identifier; the parameter stays so callers read as on every platform.
std::string bundleIdentifier(const std::optional<std::filesystem::path>& app);

// BRENVIK_ENDPOINT_FILE when set and not empty (normalised); else the endpoint file in the
// data folder named by the host app's identifier, under the user's home folder.
std::filesystem::path endpointFile(const Environment& environment, const std::optional<std::filesystem::path>& hostApp);

// The host app's short version, or none when no app program is found there. The clients ship
// in the same package as the app, so an app that exists carries this build's version.
std::optional<std::string> hostAppVersion(const Environment& environment, const std::filesystem::path& executableURL);

// A user-typed path made absolute: a leading "~" or "~user" expanded, a relative path joined to
// the current folder, then ".", ".." and repeated separators resolved lexically. The file need
// not exist. Every client uses this one rule for every path it is given.
std::string normalizedPath(std::string_view path, const std::filesystem::path& currentDirectory,
                           const std::filesystem::path& home);
// With the process's current folder and the user's home folder.
std::string normalizedPath(std::string_view path);

}  // namespace AutomationAppLocator

}  // namespace automation
