#include "automation/locator.h"

#include "automation/endpoint.h"
#include "automation/protocol.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

extern char** environ;

#ifndef BRENVIK_APP_VERSION
#define BRENVIK_APP_VERSION "0"
#endif

namespace automation::AutomationAppLocator {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> nonEmptyValue(const Environment& environment, std::string_view name) {
    const auto found = environment.find(name);
    if (found == environment.end() || found->second.empty()) return std::nullopt;
    return found->second;
}

std::optional<fs::path> passwordHome(const char* user) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    while (true) {
        const int error = user ? ::getpwnam_r(user, &entry, buffer.data(), buffer.size(), &result)
                               : ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || !result || !result->pw_dir || result->pw_dir[0] != '/') return std::nullopt;
        return fs::path(result->pw_dir);
    }
}

bool isExecutableProgram(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

fs::path resolvedLinks(const fs::path& path) {
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(path, error);
    return error ? path : resolved;
}

// Splits on "/", drops "" and ".", and lets ".." remove the component before it (never the root).
std::string standardized(std::string_view absolute) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= absolute.size()) {
        std::size_t end = absolute.find('/', start);
        if (end == std::string_view::npos) end = absolute.size();
        const std::string_view part = absolute.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    if (parts.empty()) return "/";
    std::string result;
    for (const auto part : parts) {
        result += '/';
        result += part;
    }
    return result;
}

std::string expandingTilde(std::string_view path, const fs::path& home) {
    if (!path.starts_with('~')) return std::string(path);
    const auto slash = path.find('/');
    const std::string_view user = path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
    const std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    std::optional<fs::path> base;
    if (user.empty()) {
        base = home;
    } else {
        base = passwordHome(std::string(user).c_str());
    }
    if (!base || base->empty()) return std::string(path);
    return base->string() + std::string(rest);
}

}  // namespace

const std::vector<fs::path>& installedAppLocations() {
    static const std::vector<fs::path> locations{"/usr/bin/brenvik", "/opt/brenvik/bin/brenvik"};
    return locations;
}

Environment processEnvironment() {
    Environment environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view pair(*entry);
        const auto equals = pair.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        // The first definition wins, as getenv would see it.
        environment.emplace(std::string(pair.substr(0, equals)), std::string(pair.substr(equals + 1)));
    }
    return environment;
}

fs::path homeDirectory(const Environment& environment) {
    if (auto home = nonEmptyValue(environment, "HOME"); home && home->starts_with('/')) return fs::path(*home);
    return passwordHome(nullptr).value_or(fs::path("/"));
}

fs::path currentExecutableURL() {
    std::error_code error;
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (!error && !executable.empty()) return resolvedLinks(executable);
    const char* invoked = program_invocation_name;
    if (!invoked || !*invoked) return {};
    return resolvedLinks(fs::path(normalizedPath(invoked)));
}

std::optional<fs::path> containingApp(const fs::path& executable) {
    if (executable.empty()) return std::nullopt;
    const fs::path candidate = resolvedLinks(executable).parent_path() / std::string(appProgramName);
    if (!isExecutableProgram(candidate)) return std::nullopt;
    return candidate;
}

std::optional<fs::path> hostApp(const Environment& environment, const fs::path& executableURL) {
    return hostApp(environment, executableURL, installedAppLocations());
}

std::optional<fs::path> hostApp(const Environment& environment, const fs::path& executableURL,
                                const std::vector<fs::path>& installedLocations) {
    if (auto app = nonEmptyValue(environment, appVariable)) {
        std::error_code error;
        const fs::path current = fs::current_path(error);
        return fs::path(normalizedPath(*app, error ? fs::path("/") : current, homeDirectory(environment)));
    }
    if (auto app = containingApp(executableURL)) return app;
    for (const auto& location : installedLocations) {
        if (isExecutableProgram(location)) return location;
    }
    return std::nullopt;
}

std::string bundleIdentifier(const std::optional<fs::path>&) {
    return std::string(AutomationProtocol::mainAppBundleIdentifier);
}

fs::path endpointFile(const Environment& environment, const std::optional<fs::path>& hostApp) {
    const fs::path home = homeDirectory(environment);
    if (auto file = nonEmptyValue(environment, endpointFileVariable)) {
        std::error_code error;
        const fs::path current = fs::current_path(error);
        return fs::path(normalizedPath(*file, error ? fs::path("/") : current, home));
    }
    return AutomationEndpoint::fileURL(bundleIdentifier(hostApp), home);
}

std::optional<std::string> hostAppVersion(const Environment& environment, const fs::path& executableURL) {
    const auto app = hostApp(environment, executableURL);
    if (!app || !isExecutableProgram(*app)) return std::nullopt;
    return std::string(BRENVIK_APP_VERSION);
}

std::string normalizedPath(std::string_view path, const fs::path& currentDirectory, const fs::path& home) {
    const std::string expanded = expandingTilde(path, home);
    if (expanded.starts_with('/')) return standardized(expanded);
    return standardized(currentDirectory.string() + "/" + expanded);
}

std::string normalizedPath(std::string_view path) {
    std::error_code error;
    fs::path current = fs::current_path(error);
    if (error) current = "/";
    return normalizedPath(path, current, homeDirectory(processEnvironment()));
}

}  // namespace automation::AutomationAppLocator
