// Every test binary runs with its own HOME, XDG folders and shared folder, so no test reads or
// writes the developer's real settings, and logs go to stderr rather than the journal.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "temp_dir.h"
#include "test_environment.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    cg::testing::TempDir root;
    cg::testing::prepareTestEnvironment(root);
    return RUN_ALL_TESTS();
}
