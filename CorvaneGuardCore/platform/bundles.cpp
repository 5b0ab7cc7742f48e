#include "platform/bundles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <tuple>
#include <utility>

namespace cg::platform {

namespace fs = std::filesystem;

namespace {
// Never destroyed: workers still asking for the role at exit must not read a freed string.
std::mutex& gMutex = *new std::mutex;
std::string& gIdentifier = *new std::string;

// Desktop entries are a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t kMaxEntrySize = 64 * 1024;

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// The escapes of the entry's string values: \s \n \t \r \\.
std::string unescaped(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[++i]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            default:
                out += '\\';
                out += value[i];
        }
    }
    return out;
}

// What identifies a folder's content: device, inode and modification time. File systems stamp
// times from a coarse clock, so a change right after a scan can keep the time the scan saw; a
// folder changed in the last two seconds is marked when scanned, which makes the next check
// scan again.
std::optional<std::string> folderState(const fs::path& folder, bool markRecent) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    std::string state = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                        std::to_string(st.st_mtim.tv_sec) + ":" + std::to_string(st.st_mtim.tv_nsec);
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (markRecent && now.tv_sec - st.st_mtim.tv_sec < 2) state += ":recent";
    return state;
}

bool isExecutableFile(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A file the kernel runs through an interpreter ("#!").
bool isScript(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char start[2] = {};
    return in.read(start, 2) && start[0] == '#' && start[1] == '!';
}

// The program's file with symbolic links resolved: an absolute path as it is, a bare name on
// the search path. Relative paths and relative search folders are never used.
std::optional<std::string> resolveProgram(const std::string& program, const std::string& searchPath) {
    if (program.empty()) return std::nullopt;
    std::optional<fs::path> found;
    if (program.find('/') != std::string::npos) {
        if (program.front() == '/' && isExecutableFile(program)) found = fs::path(program);
    } else {
        std::string_view rest = searchPath;
        while (!found) {
            const auto colon = rest.find(':');
            const std::string_view folder = rest.substr(0, colon);
            if (!folder.empty() && folder.front() == '/') {
                auto candidate = fs::path(folder) / program;
                if (isExecutableFile(candidate)) found = candidate;
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (!found) return std::nullopt;
    std::error_code ec;
    auto canonical = fs::canonical(*found, ec);
    if (ec) return std::nullopt;
    return canonical.string();
}

std::optional<std::string> readSmallFile(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || size > kMaxEntrySize) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

bool isAssignment(const std::string& argument) {
    const auto equals = argument.find('=');
    return equals != std::string::npos && equals > 0 && argument.front() != '-';
}

struct Claim {
    std::string executable;
    std::size_t arguments = 0;
};

// The program an entry launches, and how many arguments it passes besides field codes.
std::optional<Claim> claimOf(const DesktopEntry& entry, const std::string& searchPath) {
    std::optional<std::string> tryExec;
    if (!entry.tryExec.empty()) {
        tryExec = resolveProgram(entry.tryExec, searchPath);
        if (!tryExec) return std::nullopt;  // the program is not installed
    }
    auto arguments = splitDesktopExec(entry.exec);
    if (!arguments) return std::nullopt;
    std::size_t program = 0;
    auto resolved = resolveProgram((*arguments)[0], searchPath);
    if (resolved && fs::path(*resolved).filename() == "env") {
        // env NAME=value ... program: the process is the program.
        program = 1;
        while (program < arguments->size() && isAssignment((*arguments)[program])) ++program;
        resolved = program < arguments->size() && !(*arguments)[program].starts_with('-')
                       ? resolveProgram((*arguments)[program], searchPath)
                       : std::nullopt;
    }
    const std::size_t rest = program < arguments->size() ? arguments->size() - program - 1 : 0;
    bool onlyOptions = program < arguments->size();
    for (std::size_t i = program + 1; i < arguments->size(); ++i) {
        if (!(*arguments)[i].starts_with('-')) onlyOptions = false;
    }
    if (resolved && onlyOptions) return Claim{*resolved, rest};
    // An interpreter or launcher runs something else: only TryExec can tell what.
    if (tryExec && tryExec != resolved) return Claim{*tryExec, rest};
    return std::nullopt;
}

}  // namespace

void setMainBundleIdentifier(std::string identifier) {
    std::lock_guard lock(gMutex);
    gIdentifier = std::move(identifier);
}

std::string mainBundleIdentifier() {
    std::lock_guard lock(gMutex);
    return gIdentifier;
}

std::optional<DesktopEntry> parseDesktopEntry(std::string_view text) {
    DesktopEntry entry;
    bool inGroup = false;
    bool sawGroup = false;
    bool seen[7] = {};
    while (!text.empty()) {
        const auto newline = text.find('\n');
        std::string_view line = trimmed(text.substr(0, newline));
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            if (inGroup) break;  // only the first [Desktop Entry] group counts
            inGroup = line == "[Desktop Entry]";
            sawGroup = sawGroup || inGroup;
            continue;
        }
        if (!inGroup) continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = trimmed(line.substr(0, equals));
        const std::string value = unescaped(trimmed(line.substr(equals + 1)));
        // Localised keys (Name[de]) are not read; the first of a repeated key counts.
        static constexpr std::string_view keys[] = {"Type", "Name", "Icon", "Exec", "TryExec", "Hidden", "NoDisplay"};
        for (std::size_t i = 0; i < std::size(keys); ++i) {
            if (key != keys[i] || seen[i]) continue;
            seen[i] = true;
            switch (i) {
                case 0: entry.type = value; break;
                case 1: entry.name = value; break;
                case 2: entry.icon = value; break;
                case 3: entry.exec = value; break;
                case 4: entry.tryExec = value; break;
                // Hidden (deleted) and NoDisplay (kept off the menus) alike: no menu shows the
                // entry, so it makes nothing an app (Debian's python3.11.desktop is one).
                case 5:
                case 6: entry.hidden = entry.hidden || value == "true"; break;
            }
        }
    }
    if (!sawGroup) return std::nullopt;
    return entry;
}

std::optional<std::vector<std::string>> splitDesktopExec(std::string_view exec) {
    std::vector<std::string> arguments;
    std::string current;
    bool inArgument = false;
    bool quoted = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < exec.size()) {
                current += exec[++i];
            } else {
                current += c;
            }
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (inArgument) arguments.push_back(std::move(current));
            current.clear();
            inArgument = false;
        } else {
            inArgument = true;
            if (c == '"') {
                quoted = true;
            } else {
                current += c;
            }
        }
    }
    if (quoted) return std::nullopt;
    if (inArgument) arguments.push_back(std::move(current));

    // Field codes stand for what the launcher passes (files, URLs, the icon): none of it says
    // which program runs.
    std::vector<std::string> result;
    for (const auto& argument : arguments) {
        std::string expanded;
        for (std::size_t i = 0; i < argument.size(); ++i) {
            if (argument[i] != '%' || i + 1 == argument.size()) {
                expanded += argument[i];
            } else if (argument[++i] == '%') {
                expanded += '%';
            }
        }
        if (!expanded.empty() || argument.empty()) result.push_back(std::move(expanded));
    }
    if (result.empty() || result.front().empty()) return std::nullopt;
    return result;
}

DesktopEntryIndex::Options DesktopEntryIndex::Options::fromEnvironment() {
    Options options;
    auto variable = [](const char* name) -> std::string {
        const char* value = std::getenv(name);
        return value ? value : "";
    };
    const std::string dataHome = variable("XDG_DATA_HOME");
    const std::string home = variable("HOME");
    if (!dataHome.empty() && dataHome.front() == '/') {
        options.dataDirs.emplace_back(dataHome);
    } else if (!home.empty() && home.front() == '/') {
        options.dataDirs.push_back(fs::path(home) / ".local/share");
    }
    // The view must look into a string that outlives it, not into the call's temporary.
    const std::string storage = variable("XDG_DATA_DIRS");
    std::string_view dirs = storage;
    bool any = false;
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') {
            options.dataDirs.emplace_back(dir);
            any = true;
        }
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    if (!any) {
        options.dataDirs.emplace_back("/usr/local/share");
        options.dataDirs.emplace_back("/usr/share");
    }
    options.searchPath = variable("PATH");
    if (options.searchPath.empty()) options.searchPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    return options;
}

DesktopEntryIndex::DesktopEntryIndex(Options options) : options_(std::move(options)) {
    if (!options_.clock) options_.clock = SystemClock::shared();
}

std::shared_ptr<DesktopEntryIndex> DesktopEntryIndex::shared() {
    // Never destroyed: worker threads may still look programs up while the process exits.
    static const auto* instance = new std::shared_ptr<DesktopEntryIndex>(std::make_shared<DesktopEntryIndex>(Options::fromEnvironment()));
    return *instance;
}

std::optional<AppBundle> DesktopEntryIndex::bundleAt(const std::string& path) const {
    std::lock_guard lock(mutex_);
    refreshIfNeeded();
    if (auto it = byExecutable_.find(path); it != byExecutable_.end()) return it->second;
    if (auto it = byFile_.find(path); it != byFile_.end()) return it->second;
    // Some packages launch their program through a script of the same name elsewhere
    // (/usr/bin/chromium starts /usr/lib/chromium/chromium): the entry of that script launches
    // the program too.
    const auto name = fs::path(path).filename();
    if (name.empty() || !isExecutableFile(path)) return std::nullopt;
    for (const auto& [executable, bundle] : byExecutable_) {
        if (fs::path(executable).filename() != name || !isScript(executable)) continue;
        AppBundle launched = bundle;
        launched.executablePath = path;
        return launched;
    }
    return std::nullopt;
}

std::uint64_t DesktopEntryIndex::revision() const {
    std::lock_guard lock(mutex_);
    refreshIfNeeded();
    return revision_;
}

void DesktopEntryIndex::refreshIfNeeded() const {
    const auto now = options_.clock->now();
    if (built_ && now - checkedAt_ < options_.recheckInterval) return;
    checkedAt_ = now;
    if (built_) {
        bool changed = false;
        for (const auto& [folder, state] : scanned_) {
            if (folderState(folder, false) != state) {
                changed = true;
                break;
            }
        }
        if (!changed) return;
    }
    rebuild();
    built_ = true;
}

void DesktopEntryIndex::rebuild() const {
    struct Found {
        std::size_t rank;
        fs::path file;
        DesktopEntry entry;
    };
    scanned_.clear();
    // The first folder that holds an id decides it, an entry no menu shows included.
    std::map<std::string, std::optional<Found>> entries;
    for (std::size_t rank = 0; rank < options_.dataDirs.size(); ++rank) {
        std::error_code ec;
        auto base = fs::weakly_canonical(options_.dataDirs[rank], ec);
        if (ec) base = options_.dataDirs[rank];
        const fs::path root = base / "applications";
        scanned_.emplace_back(root, folderState(root, true));
        if (!scanned_.back().second) continue;
        fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const auto& item = *it;
            std::error_code statError;
            if (item.is_directory(statError)) {
                scanned_.emplace_back(item.path(), folderState(item.path(), true));
                continue;
            }
            if (item.path().extension() != ".desktop" || !item.is_regular_file(statError)) continue;
            std::string id = item.path().lexically_relative(root).replace_extension().string();
            for (auto& c : id) {
                if (c == '/') c = '-';
            }
            if (entries.count(id)) continue;
            auto text = readSmallFile(item.path());
            auto entry = text ? parseDesktopEntry(*text) : std::nullopt;
            if (!entry) continue;
            if (entry->hidden) {
                entries.emplace(id, std::nullopt);
            } else {
                entries.emplace(id, Found{rank, item.path(), std::move(*entry)});
            }
        }
    }

    const auto previousExecutables = std::exchange(byExecutable_, {});
    const auto previousFiles = std::exchange(byFile_, {});
    std::map<std::string, std::tuple<std::size_t, std::size_t, std::string>> winners;
    for (const auto& [id, found] : entries) {
        if (!found || found->entry.type != "Application") continue;
        AppBundle bundle{found->file.string(), "", id, found->entry.name, found->entry.icon};
        if (auto claim = claimOf(found->entry, options_.searchPath)) {
            bundle.executablePath = claim->executable;
            const auto order = std::make_tuple(claim->arguments, found->rank, id);
            auto winner = winners.find(claim->executable);
            if (winner == winners.end() || order < winner->second) {
                winners[claim->executable] = order;
                byExecutable_[claim->executable] = bundle;
            }
        }
        byFile_.emplace(bundle.bundlePath, std::move(bundle));
    }
    if (byExecutable_ != previousExecutables || byFile_ != previousFiles) ++revision_;
}

}  // namespace cg::platform
