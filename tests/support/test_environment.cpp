#include "test_environment.h"

#include <cstdlib>
#include <filesystem>

namespace cg::testing {

void prepareTestEnvironment(const TempDir& root) {
    auto home = root.path() / "home";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(root.path() / "shared");
    auto runtime = root.path() / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("CORVANEGUARD_SHARED_DIR", (root.path() / "shared").c_str(), 1);
    ::setenv("BRENVIK_TEST_ROOT", root.path().c_str(), 1);
    // Without a journal socket the log layer falls back to stderr; tests want stderr always.
    ::setenv("BRENVIK_LOG_STDERR", "1", 1);
    // The app's release check, started by every launch, must not leave the machine in tests:
    // a loopback port nobody serves fails it at once.
    ::setenv("BRENVIK_RELEASE_SERVICE_URL", "https://127.0.0.1:9", 1);
}

}  // namespace cg::testing
