/*
 * Checks how an audit token becomes a Process, using a fake /proc in a temporary directory instead
 * of the real one. Tests write a process with fakeProcess, build token bytes with matching or
 * differing start times, and look them up through find. The resolver and the test share one cache,
 * so a test can plant records or count what was stored. The last test exercises the cache alone,
 * for its size limit and eviction order.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/app_config.h"
#include "intake/process_resolution.h"
#include "intake_fakes.h"
#include "platform/log.h"
#include "temp_dir.h"

namespace cg {
namespace {

using intake_testing::tokenBytes;

// Pids above the kernel's largest, so nothing of the real system answers for them.
constexpr pid_t kPid = 4500001;
constexpr pid_t kOtherPid = 4500002;

// Gives each test its own directory, cache, clock and resolver, so no record carries over from one
// test to the next.
class ProcessTokenResolverTest : public ::testing::Test {
protected:
    // The members below have initializers that run before this body, so procfs, cache and clock
    // are ready here although they are declared later.
    ProcessTokenResolverTest() {
        ProcessTokenResolver::Environment environment;
        environment.systemUtility = std::make_shared<SystemUtility>(procfs);
        environment.cache = cache;
        environment.wallClock = clock;
        resolver = std::make_unique<ProcessTokenResolver>(std::move(environment));
    }

    // A live process in the fake /proc.
    void fakeProcess(pid_t pid, std::uint64_t startTime, const std::string& exe) {
        const auto dir = root.path() / std::to_string(pid);
        // A pid can be faked twice in one test. Without the removal, create_symlink would throw on
        // the second call because exe already exists.
        std::filesystem::remove_all(dir);
        // The layout follows the kernel's stat line, where the start time is field 22. Nineteen
        // fields from the state to the one before it must stay in place, or the token's start time
        // is compared with another value.
        std::string stat = std::to_string(pid) + " (proc) S 1 1 1 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 " +
                           std::to_string(startTime) + " 1000 10 0 0 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n";
        testing::writeFile(dir / "stat", stat);
        testing::writeFile(dir / "status", "Name:\tproc\nUid:\t501\t501\t501\t501\n");
        // The link may dangle: the target is only read as text, so paths such as /usr/bin/first
        // need not exist.
        std::filesystem::create_symlink(exe, dir / "exe");
    }

    // The token and its bytes are both passed on, since the bytes serve as the cache key. The
    // vector must hold at least kSize bytes, because that length is given to fromBytes whatever
    // the vector's size.
    std::shared_ptr<Process> find(const std::vector<std::uint8_t>& bytes) {
        auto token = platform::AuditToken::fromBytes(bytes.data(), platform::AuditToken::kSize);
        return resolver->findProcess(*token, bytes);
    }

    // Must stay declared before procfs, whose initializer uses its path.
    testing::TempDir root;
    platform::ProcFs procfs{root.path()};
    std::shared_ptr<ProcessCachingService> cache = std::make_shared<ProcessCachingService>();
    std::shared_ptr<platform::ManualWallClock> clock = std::make_shared<platform::ManualWallClock>(1.7e9);
    std::unique_ptr<ProcessTokenResolver> resolver;
};

TEST_F(ProcessTokenResolverTest, ResolvesTheLiveProcessOfTheToken) {
    fakeProcess(kPid, 1000, "/usr/bin/curl");
    auto process = find(tokenBytes(kPid, 1000, 1001));
    ASSERT_TRUE(process);
    EXPECT_EQ(process->executablePath(), "/usr/bin/curl");
    EXPECT_EQ(process->name(), "curl");
    // The fake status file says 501, so 1001 can only have come from the token.
    EXPECT_EQ(process->uid(), 1001);
    EXPECT_EQ(process->createdAt(), 1.7e9);
    EXPECT_EQ(process->databaseID(), 0);
    EXPECT_EQ(cache->count(), 1u);
}

TEST_F(ProcessTokenResolverTest, ACachedTokenGivesTheSameObjectWithoutLookingAtItsPid) {
    // No directory exists for pid 0, so only the cache can answer this lookup.
    auto bytes = tokenBytes(0, 0);
    auto stored = std::make_shared<Process>(0, "cached", "/usr/bin/cached", 501, 0, 0, 0);
    cache->store(bytes, stored);
    EXPECT_EQ(find(bytes), stored);
}

// A failed lookup must leave no entry behind, or a process that becomes visible a moment later
// would stay unresolved for its token.
TEST_F(ProcessTokenResolverTest, NothingIsCachedForATokenThatDoesNotResolve) {
    EXPECT_EQ(find(tokenBytes(0, 0)), nullptr);
    const auto bytes = tokenBytes(kPid, 1000);
    EXPECT_EQ(find(bytes), nullptr);
    EXPECT_EQ(cache->count(), 0u);
    // The same bytes are tried again once the process can be found.
    fakeProcess(kPid, 1000, "/usr/bin/later");
    auto process = find(bytes);
    ASSERT_TRUE(process);
    EXPECT_EQ(process->executablePath(), "/usr/bin/later");
}

TEST_F(ProcessTokenResolverTest, AReusedPidNeverGetsTheEarlierProgram) {
    fakeProcess(kPid, 1000, "/usr/bin/first");
    const auto firstToken = tokenBytes(kPid, 1000);
    auto first = find(firstToken);
    ASSERT_TRUE(first);

    // The pid is reused by another program, which started later.
    fakeProcess(kPid, 2000, "/usr/bin/second");
    auto second = find(tokenBytes(kPid, 2000));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->executablePath(), "/usr/bin/second");
    EXPECT_NE(second, first);

    // A token of the first program that was never cached is not given the live program's path.
    fakeProcess(kOtherPid, 3000, "/usr/bin/third");
    // The live process started at 3000 and the token says 2999: one tick of difference is enough
    // to refuse it.
    EXPECT_EQ(find(tokenBytes(kOtherPid, 2999)), nullptr);
    // The first and second programs are stored under separate keys, as their start times differ.
    // The refused token added nothing.
    EXPECT_EQ(cache->count(), 2u);
}

// A program at the path of a Mac browser engine's networking helper was shown as that browser,
// with the browser's path: every program here is what its own executable says.
TEST_F(ProcessTokenResolverTest, EveryProgramKeepsItsOwnNameAndPath) {
    const std::string helper =
        "/System/Library/Frameworks/WebKit.framework/Versions/A/XPCServices/com.apple.WebKit.Networking.xpc/Contents/MacOS/"
        "com.apple.WebKit.Networking";
    const std::pair<pid_t, std::string> cases[] = {
        {kPid, helper}, {kOtherPid, "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitNetworkProcess"}};
    for (const auto& [pid, path] : cases) {
        SCOPED_TRACE(path);
        fakeProcess(pid, 500, path);
        auto process = find(tokenBytes(pid, 500));
        ASSERT_TRUE(process);
        EXPECT_EQ(process->executablePath(), path);
        // The name is whatever follows the last slash, so the dots in com.apple.WebKit.Networking
        // are kept.
        EXPECT_EQ(process->name(), path.substr(path.rfind('/') + 1));
    }
}

TEST_F(ProcessTokenResolverTest, DebugLinesOnlyWithVerboseLogging) {
    fakeProcess(kPid, 1000, "/usr/bin/curl");
    for (bool verbose : {false, true}) {
        AppConfig::shared().setVerboseRuntimeLogging(verbose);
        // Each pass needs an empty cache. With the old one, the first lookup of the verbose pass
        // would already be a hit and the "Cached Process" line would not appear.
        cache = std::make_shared<ProcessCachingService>();
        ProcessTokenResolver::Environment environment;
        environment.systemUtility = std::make_shared<SystemUtility>(procfs);
        environment.cache = cache;
        ProcessTokenResolver local(std::move(environment));
        platform::ScopedLogCapture capture;
        const auto bytes = tokenBytes(kPid, 1000);
        auto token = platform::AuditToken::fromBytes(bytes.data(), bytes.size());
        ASSERT_TRUE(local.findProcess(*token, bytes));
        // The first call stores the process and the second finds it, which covers both log lines.
        ASSERT_TRUE(local.findProcess(*token, bytes));
        EXPECT_EQ(capture.contains("[ProcessCachingService] ⚡️ Cached Process = curl"), verbose);
        EXPECT_EQ(capture.contains("[ProcessCachingService] ✅ Found Process caching layer = curl"), verbose);
    }
    // The flag lives in the shared config, so it is turned off again for the tests that follow.
    AppConfig::shared().setVerboseRuntimeLogging(false);
}

TEST(ProcessCachingService, HoldsAtMost512EntriesDroppingTheLeastRecentlyUsed) {
    ProcessCachingService cache;
    // The pid alone tells the keys apart: key(0) is pid 1 and key(512) is pid 513, all with start
    // time 7.
    auto key = [](int i) { return tokenBytes(static_cast<pid_t>(i + 1), 7); };
    for (int i = 0; i < 512; ++i) cache.store(key(i), std::make_shared<Process>(0, "p", "/bin/p", 0, 0, 0, 0));
    ASSERT_TRUE(cache.lookup(key(0)));  // now the most recent
    cache.store(key(512), std::make_shared<Process>(0, "p", "/bin/p", 0, 0, 0, 0));
    EXPECT_EQ(cache.count(), 512u);
    EXPECT_TRUE(cache.lookup(key(0)));
    // Keys 0 to 511 filled the cache and the lookup refreshed key 0, so key 1 was the oldest when
    // key 512 came in.
    EXPECT_FALSE(cache.lookup(key(1)));
    EXPECT_TRUE(cache.lookup(key(512)));
    // Equal bytes are one key; the later store replaces the record.
    auto replacement = std::make_shared<Process>(0, "q", "/bin/q", 0, 0, 0, 0);
    cache.store(key(512), replacement);
    EXPECT_EQ(cache.lookup(key(512)), replacement);
    EXPECT_EQ(cache.count(), 512u);
}

}  // namespace
}  // namespace cg
