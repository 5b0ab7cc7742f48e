// Every test binary runs with its own HOME, XDG folders and shared folder, so no test reads or
// writes the developer's real settings, and logs go to stderr rather than the journal.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "temp_dir.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    cg::testing::TempDir root;
    auto home = root.path() / "home";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(root.path() / "shared");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("CORVANEGUARD_SHARED_DIR", (root.path() / "shared").c_str(), 1);
    ::setenv("BRENVIK_TEST_ROOT", root.path().c_str(), 1);
    // Without a journal socket the log layer falls back to stderr; tests want stderr always.
    ::setenv("BRENVIK_LOG_STDERR", "1", 1);
    return RUN_ALL_TESTS();
}
