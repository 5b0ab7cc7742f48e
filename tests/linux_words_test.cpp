// Every text the app, brenvik-cli and brenvik-mcp show a person or an agent is written in their
// code as a string literal. This reads each literal of that code (comments left out) and fails
// on a word that names a thing only a Mac has: the app runs on Linux, where there is no Dock,
// menu bar extra, Finder or Apple signature.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Literal {
    std::string file;
    int line = 0;
    std::string text;
};

// The ordinary string literals of C++ source, outside comments (raw strings are read as code).
std::vector<Literal> literalsOf(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string source = buffer.str();
    std::vector<Literal> found;
    int line = 1;
    for (std::size_t i = 0; i < source.size(); ++i) {
        const char c = source[i];
        if (c == '\n') {
            ++line;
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
            Literal literal{file.string(), line, {}};
            for (++i; i < source.size() && source[i] != '"' && source[i] != '\n'; ++i) {
                if (source[i] == '\\' && i + 1 < source.size()) literal.text += source[i++];
                literal.text += source[i];
            }
            found.push_back(std::move(literal));
        }
    }
    return found;
}

TEST(LinuxWordsTest, NoUserVisibleTextNamesAMacOSOnlyThing) {
    // DESIGN.md's table "Words the Linux build changes": each of these has a Linux counterpart.
    const std::regex macOSOnly(
        R"(\b(Apple[- ]signed|Apple programs|Apple app|[Dd]ock icon|Dock|[Mm]enu [Bb]ar|Finder|Mac|macOS|darwin|)"
        R"(System Settings ›|Applications folder)\b)");
    // The maker's own product for the Mac, offered by name in the settings' list of its apps.
    const std::set<std::string> allowed{"macOS", "Brenvik for macOS"};

    const fs::path root = BRENVIK_SOURCE_DIR;
    std::size_t files = 0;
    std::vector<std::string> offending;
    for (const char* folder : {"Brenvik", "cli", "mcp", "automation-protocol", "CorvaneGuardCore", "extension"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            const auto& path = entry.path();
            if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".h")) continue;
            if (path.string().find("/tests/") != std::string::npos) continue;
            ++files;
            for (const auto& literal : literalsOf(path)) {
                if (allowed.contains(literal.text) || !std::regex_search(literal.text, macOSOnly)) continue;
                offending.push_back(fs::relative(literal.file, root).string() + ":" + std::to_string(literal.line) + ": \"" +
                                    literal.text + "\"");
            }
        }
    }
    EXPECT_GT(files, 100u) << "the source tree wasn't found at " << root;
    for (const auto& text : offending) ADD_FAILURE() << text;
}

}  // namespace
