/*
 * Checks the memory figures that RuntimeDiagnostics reads from a process status file, first from
 * texts written below a temporary folder, then from the live process. A text that lacks a needed
 * figure or has a malformed one gives no snapshot at all, rather than a partial one.
 */
#include "foundation/runtime_diagnostics.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

using cg::RuntimeDiagnostics;
using cg::RuntimeMemorySnapshot;

TEST(RuntimeDiagnostics, ReadsResidentSizeAndFootprintFromStatus) {
    struct Case {
        const char* what;
        std::string status;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> expected;
    };
    // The kB figures become bytes. The footprint is RssAnon plus VmSwap, so 512 + 256 gives 768
    // kB; without a swap line it is RssAnon alone, 40 * 1024 = 40960.
    const std::vector<Case> cases = {
        {"with swap", "Name:\tx\nVmRSS:\t    1536 kB\nRssAnon:\t     512 kB\nVmSwap:\t     256 kB\n",
         std::pair<std::uint64_t, std::uint64_t>{1536 * 1024, 768 * 1024}},
        {"no swap line", "VmRSS:\t100 kB\nRssAnon:\t40 kB\n", std::pair<std::uint64_t, std::uint64_t>{102400, 40960}},
        {"no anonymous figure", "VmRSS:\t100 kB\n", std::nullopt},
        {"garbled", "VmRSS:\tlots\nRssAnon:\t40 kB\n", std::nullopt},
        {"wrong unit", "VmRSS:\t100 MB\nRssAnon:\t40 kB\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        cg::testing::TempDir root;
        // The folder passed in takes the place of /proc, so the file read is self/status below it.
        cg::testing::writeFile(root / "self/status", c.status);
        auto snapshot = RuntimeDiagnostics::currentProcessMemory(root.path());
        if (!c.expected) {
            EXPECT_FALSE(snapshot) << c.what;
            continue;
        }
        ASSERT_TRUE(snapshot) << c.what;
        EXPECT_EQ(snapshot->residentSizeBytes, c.expected->first) << c.what;
        EXPECT_EQ(snapshot->physicalFootprintBytes, c.expected->second) << c.what;
    }
    // A folder without a status file gives no snapshot either.
    cg::testing::TempDir empty;
    EXPECT_FALSE(RuntimeDiagnostics::currentProcessMemory(empty.path()));
}

TEST(RuntimeDiagnostics, TheLiveProcessHasAResidentSize) {
    auto snapshot = RuntimeDiagnostics::currentProcessMemory();
    ASSERT_TRUE(snapshot);
    EXPECT_GT(snapshot->residentSizeBytes, 0u);
    EXPECT_GT(snapshot->physicalFootprintBytes, 0u);
}

TEST(RuntimeMemorySnapshot, MegabytesRoundDown) {
    // 1572864 bytes are 1.5 MB and give 1; one byte less than 3 MB gives 2.
    RuntimeMemorySnapshot s{1572864, (3u << 20) - 1};
    EXPECT_EQ(s.residentSizeMB(), 1u);
    EXPECT_EQ(s.physicalFootprintMB(), 2u);
}
