#pragma once
// A private folder removed at the end of the test.

#include <filesystem>
#include <string>

namespace cg::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes bytes to a file, creating parents; for fixtures.
void writeFile(const std::filesystem::path& path, const std::string& bytes);
std::string readFile(const std::filesystem::path& path);

// Leaves the settings file readable but makes every write to it fail: its lock file becomes a
// folder, which no process opens for writing, root included.
void refuseSettingsWrites(const std::filesystem::path& settingsFile);

}  // namespace cg::testing
