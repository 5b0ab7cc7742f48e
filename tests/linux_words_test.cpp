// Every text the app, brenvik-cli, brenvik-mcp and the filter host show a person or an agent is
// written in their code as string literals, in the tool catalogue agents are given, or in the
// package's own texts (manual pages, unit, desktop entry, package description). This reads all
// of them and fails on a word that names a thing only a Mac has: the app runs on Linux, where
// there is no Dock, menu bar extra, Finder, app bundle folder, signing team or network extension.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Literal {
    std::string file;
    int line = 0;
    std::string text;
};

std::string contentsOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The ordinary string literals of C++ source, outside comments (raw strings are read as code).
// Literals with only white space between them are one text, as the compiler joins them: a
// phrase broken across two lines is still read whole.
std::vector<Literal> literalsOf(const fs::path& file) {
    const std::string source = contentsOf(file);
    std::vector<Literal> found;
    int line = 1;
    std::size_t lastEnd = std::string::npos;
    for (std::size_t i = 0; i < source.size(); ++i) {
        const char c = source[i];
        if (c == '\n') {
            ++line;
        } else if (c == '#' && source.compare(i, 8, "#include") == 0) {
            // A header's name is no text.
            while (i < source.size() && source[i] != '\n') ++i;
            --i;
        } else if (c == '/' && i + 1 < source.size() && source[i + 1] == '/') {
            while (i < source.size() && source[i] != '\n') ++i;
            --i;
        } else if (c == '/' && i + 1 < source.size() && source[i + 1] == '*') {
            for (i += 2; i + 1 < source.size() && !(source[i] == '*' && source[i + 1] == '/'); ++i) {
                if (source[i] == '\n') ++line;
            }
            ++i;
        } else if (c == '\'') {
            for (++i; i < source.size() && source[i] != '\'' && source[i] != '\n'; ++i) {
                if (source[i] == '\\') ++i;
            }
        } else if (c == '"') {
            const std::size_t start = i;
            std::string text;
            for (++i; i < source.size() && source[i] != '"' && source[i] != '\n'; ++i) {
                if (source[i] == '\\' && i + 1 < source.size()) text += source[i++];
                text += source[i];
            }
            const bool joined = lastEnd != std::string::npos && !found.empty() &&
                                source.find_first_not_of(" \t\r\n", lastEnd + 1) == start;
            if (joined) {
                found.back().text += text;
            } else {
                found.push_back({file.string(), line, std::move(text)});
            }
            lastEnd = i;
        }
    }
    return found;
}

// Words for Mac things, each with a Linux counterpart our texts use instead (filter service,
// File Manager, taskbar entry, tray, system packages, maintainer, Ctrl+Enter ...).
const std::regex& macOSOnly() {
    static const std::regex pattern(
        R"(\b(Apple[- ][Ss]igned|[Aa]pple[- ]programs|Apple app|[Dd]ock[- ]icon|Dock|[Mm]enu[- ][Bb]ar|Finder|Mac|macOS|darwin|)"
        R"(System Settings ›|Applications folder|Safari|[Hh]omebrew|[Tt]eam ID|App Path|[Nn]etwork [Ee]xtension|[Ee]xtension request|)"
        R"(Private Relay)\b|/Applications\b|\.app\b|)"
        // The variables the Mac's developer tools set for a preview run.
        R"(\bXCODE_[A-Z_]+|)"
        // An app bundle and its ID; the main bundle identifier of each program is ours.
        R"(\b[Bb]undles?\b(?! identifier)|)"
        // Mac key glyphs, written out or as the escapes the sources use.
        R"(⌘|⌥|⌫|↩|↵|\\u(2318|2325|232[bB]|21[aA]9|21[bB]5))");
    return pattern;
}

bool namesAMacOnlyThing(const std::string& text) { return std::regex_search(text, macOSOnly()); }

TEST(LinuxWordsTest, ThePatternCatchesEachMacWord) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"Show Network Extension Permission…", true},
        {"Brenvik's network extension hasn't recorded anything", true},
        {"Absolute paths to an app bundle (/Applications/Safari.app)", true},
        {"an executable (/opt/homebrew/bin/uv)", true},
        {"Signature: valid · Team ID Jane Doe", true},
        {"team ID", true},
        {"App Path", true},
        {"Private Relay", true},
        {"Ctrl+\\u232b Block this app", true},
        {"Ctrl+\\u21a9 Allow this app", true},
        {"Add Ctrl+↵", true},
        {"⌘⌥⌫ Block all", true},
        {"Show in Finder", true},
        {"Install it in the Applications folder", true},
        {"Extension request failed: Authorization was denied", true},
        {"the extension request was cancelled", true},
        {"Show Filter Service Permission…", false},
        {"Filter service request failed: Authorization was denied", false},
        {"Ctrl+Shift+Backspace Block all", false},
        {"Absolute paths to programs (/usr/bin/firefox-esr, /usr/local/bin/uv).", false},
        {"A .config extension is added when missing.", false},
        {"MAC address", false},
        {"Installed from system packages", false},
        {"Turn on Brenvik › Settings › MCP first.", false},
        // Words of the command line, lower-case and hyphenated.
        {"Settings: block-list, apple-programs, dns, launch-at-login", true},
        {"hide-dock-icon", true},
        {"menu-bar-status", true},
        {"Settings: block-list, system-programs, dns, launch-at-login, hide-taskbar-entry, tray-status", false},
        // The tools' argument keys stay as the protocol names them.
        {"allow_apple_programs", false},
        {"hide_dock_icon", false},
        {"show_status_in_menu_bar", false},
        {"The app's name, bundle ID, app path or executable path.", true},
        {"the absolute path of its bundle or executable", true},
        {"App Bundle:", true},
        {"The app's name, desktop entry id or path.", false},
        {"FileService needs the main bundle identifier; set it in main()", false},
        {"bundleID", false},
        {"XCODE_RUNNING_FOR_PREVIEWS", true},
        // An agent's client name, as MCP callers give it.
        {"xcode", false},
    };
    for (const auto& [text, mac] : cases) EXPECT_EQ(namesAMacOnlyThing(text), mac) << text;
}

TEST(LinuxWordsTest, JoinedLiteralsAreReadAsOneText) {
    const fs::path file = fs::path(testing::TempDir()) / "joined.cpp";
    std::ofstream(file) << "#include \"platform/bundles.h\"\nauto a = \"the network \"\n    \"extension\";  // \"a comment\"\n"
                           "auto b = \"x\"; auto c = \"y\";\n";
    const auto literals = literalsOf(file);
    ASSERT_EQ(literals.size(), 3u);
    EXPECT_EQ(literals[0].text, "the network extension");
    EXPECT_TRUE(namesAMacOnlyThing(literals[0].text));
    EXPECT_EQ(literals[1].text, "x") << "literals apart from each other stay apart";
    fs::remove(file);
}

TEST(LinuxWordsTest, NoUserVisibleTextNamesAMacOSOnlyThing) {
    // The maker's own product for the Mac, offered by name in the settings' list of its apps.
    // Journal lines about the filter host's own package folder and the policy file of a
    // program, for whoever reads the log.
    const std::set<std::string> allowed{"macOS", "Brenvik for macOS",
                                        "Could not read build number from extension bundle at: ",
                                        "Ignoring Internet Access Policy from an invalidly signed bundle at "};
    // Path rules, not texts: imported configurations carry Mac paths, and these match them
    // (the bundle folder of a path). Nobody is shown these pieces.
    const std::set<std::pair<std::string, std::string>> pathRules{
        {"Brenvik/automation/tools_details.cpp", ".app"},
        {"Brenvik/automation/tools_rules.cpp", ".app"},
        {"CorvaneGuardCore/flow/process.cpp", ".app"},
        {"CorvaneGuardCore/foundation/system_utility.cpp", ".app"},
        {"CorvaneGuardCore/foundation/system_utility.cpp", "/Applications/"},
        {"CorvaneGuardCore/transfer/rule_file_import.cpp", ".app"},
        // The setting words scripts typed before the command line had Linux ones; no help
        // text or error lists them.
        {"cli/src/commands.cpp", "apple-programs"},
        {"cli/src/commands.cpp", "hide-dock-icon"},
        {"cli/src/commands.cpp", "menu-bar-status"},
    };

    const fs::path root = BRENVIK_SOURCE_DIR;
    std::size_t files = 0;
    std::vector<std::string> offending;
    for (const char* folder : {"Brenvik", "cli", "mcp", "automation-protocol", "CorvaneGuardCore", "extension"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            const auto& path = entry.path();
            if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".h")) continue;
            if (path.string().find("/tests/") != std::string::npos) continue;
            ++files;
            const std::string relative = fs::relative(path, root).string();
            for (const auto& literal : literalsOf(path)) {
                if (allowed.contains(literal.text) || pathRules.contains({relative, literal.text})) continue;
                if (!namesAMacOnlyThing(literal.text)) continue;
                offending.push_back(relative + ":" + std::to_string(literal.line) + ": \"" + literal.text + "\"");
            }
        }
    }
    EXPECT_GT(files, 100u) << "the source tree wasn't found at " << root;
    for (const auto& text : offending) ADD_FAILURE() << text;
}

TEST(LinuxWordsTest, NoPackageTextOrToolCatalogueNamesAMacOSOnlyThing) {
    const fs::path root = BRENVIK_SOURCE_DIR;
    // The catalogue exactly as agents receive it: the catalogue test keeps this file equal to it.
    std::vector<fs::path> texts{root / "automation-protocol/tests/data/catalog.json", root / "cmake/BrenvikPackage.cmake"};
    for (const auto& entry : fs::recursive_directory_iterator(root / "packaging")) {
        // The icon is a drawing and the filter host's property list a template of keys.
        if (entry.is_regular_file() && entry.path().extension() != ".svg" && entry.path().extension() != ".in")
            texts.push_back(entry.path());
    }
    EXPECT_GT(texts.size(), 10u) << "the packaging texts weren't found under " << root;
    for (const auto& file : texts) {
        std::istringstream lines(contentsOf(file));
        int number = 0;
        for (std::string line; std::getline(lines, line);) {
            ++number;
            if (namesAMacOnlyThing(line)) ADD_FAILURE() << fs::relative(file, root).string() << ":" << number << ": " << line;
        }
    }
}

}  // namespace
