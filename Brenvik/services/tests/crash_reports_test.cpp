/*
 * Checks that crash reporting stays off without permission and that a real crash leaves one report
 * behind. The first test passes an unset and a refused permission and expects no folder. The
 * second lets a forked child die by SIGSEGV, then examines the folder, the file modes and the
 * report text from the parent.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "services/crash_reports.h"
#include "temp_dir.h"

namespace brenvik::services {
namespace {

namespace fs = std::filesystem;

TEST(CrashReportsTest, NothingStartsUnlessTheUserAllowedIt) {
    cg::testing::TempDir dir;
    for (auto allowed : {std::optional<bool>(), std::optional<bool>(false)}) {
        CrashReports reports(allowed, dir.path() / "reports");
        EXPECT_FALSE(reports.isStarted());
        EXPECT_FALSE(fs::exists(dir.path() / "reports"));
    }
}

TEST(CrashReportsDeathTest, ACrashLeavesAPrivateReportOnThisComputer) {
    // A plain fork: the child must write into the folder this process made.
    GTEST_FLAG_SET(death_test_style, "fast");
    cg::testing::TempDir dir;
    const fs::path folder = dir.path() / "reports";
    // Exit code 3 means reporting did not start. It is not a death by SIGSEGV, so the expectation
    // fails there instead of accepting a crash that nobody recorded.
    EXPECT_EXIT(
        {
            CrashReports reports(true, folder);
            if (!reports.isStarted()) std::exit(3);
            ::raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::vector<fs::path> reports;
    for (const auto& entry : fs::directory_iterator(folder)) reports.push_back(entry.path());
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(::stat(reports[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream file(reports[0]);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("Reason: SIGSEGV"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("Stack:"), std::string::npos);
}

}  // namespace
}  // namespace brenvik::services
