/*
 * Manages a uniquely named scratch folder and reads and writes whole files as raw bytes.
 */
#include "temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace cg::testing {

TempDir::TempDir() {
    auto base = std::filesystem::temp_directory_path() / "brenvik-test-XXXXXX";
    std::string tmpl = base.string();
    // mkdtemp fills in the X's in place, so it needs a writable string.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // With an error code, a failed removal cannot throw from the destructor.
    std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void refuseSettingsWrites(const std::filesystem::path& settingsFile) {
    auto lock = settingsFile;
    lock += ".lock";
    // create_directory cannot replace a regular file; removing a missing one is no error.
    std::filesystem::remove(lock);
    std::filesystem::create_directory(lock);
}

std::string readFile(const std::filesystem::path& path) {
    // A file that cannot be opened gives an empty string, not an exception.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace cg::testing
