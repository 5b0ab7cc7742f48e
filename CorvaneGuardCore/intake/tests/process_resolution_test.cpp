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

const std::string kWebKitHelper =
    "/System/Library/Frameworks/WebKit.framework/Versions/A/XPCServices/com.apple.WebKit.Networking.xpc/Contents/MacOS/"
    "com.apple.WebKit.Networking";

class ProcessTokenResolverTest : public ::testing::Test {
protected:
    ProcessTokenResolverTest() {
        ProcessTokenResolver::Environment environment;
        environment.systemUtility = std::make_shared<SystemUtility>(procfs);
        environment.cache = cache;
        environment.isAppleAnchoredCode = [this](const std::string& path) {
            signatureChecks.push_back(path);
            return signatureValid;
        };
        environment.wallClock = clock;
        resolver = std::make_unique<ProcessTokenResolver>(std::move(environment));
    }

    // A live process in the fake /proc.
    void fakeProcess(pid_t pid, std::uint64_t startTime, const std::string& exe) {
        const auto dir = root.path() / std::to_string(pid);
        std::filesystem::remove_all(dir);
        std::string stat = std::to_string(pid) + " (proc) S 1 1 1 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 " +
                           std::to_string(startTime) + " 1000 10 0 0 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n";
        testing::writeFile(dir / "stat", stat);
        testing::writeFile(dir / "status", "Name:\tproc\nUid:\t501\t501\t501\t501\n");
        std::filesystem::create_symlink(exe, dir / "exe");
    }

    std::shared_ptr<Process> find(const std::vector<std::uint8_t>& bytes) {
        auto token = platform::AuditToken::fromBytes(bytes.data(), platform::AuditToken::kSize);
        return resolver->findProcess(*token, bytes);
    }

    testing::TempDir root;
    platform::ProcFs procfs{root.path()};
    std::shared_ptr<ProcessCachingService> cache = std::make_shared<ProcessCachingService>();
    std::shared_ptr<platform::ManualWallClock> clock = std::make_shared<platform::ManualWallClock>(1.7e9);
    std::vector<std::string> signatureChecks;
    bool signatureValid = true;
    std::unique_ptr<ProcessTokenResolver> resolver;
};

TEST_F(ProcessTokenResolverTest, ResolvesTheLiveProcessOfTheToken) {
    fakeProcess(kPid, 1000, "/usr/bin/curl");
    auto process = find(tokenBytes(kPid, 1000, 1001));
    ASSERT_TRUE(process);
    EXPECT_EQ(process->executablePath(), "/usr/bin/curl");
    EXPECT_EQ(process->name(), "curl");
    EXPECT_EQ(process->uid(), 1001);
    EXPECT_EQ(process->createdAt(), 1.7e9);
    EXPECT_EQ(process->databaseID(), 0);
    EXPECT_TRUE(signatureChecks.empty());
    EXPECT_EQ(cache->count(), 1u);
}

TEST_F(ProcessTokenResolverTest, ACachedTokenGivesTheSameObjectWithoutLookingAtItsPid) {
    auto bytes = tokenBytes(0, 0);
    auto stored = std::make_shared<Process>(0, "cached", "/usr/bin/cached", 501, 0, 0, 0);
    cache->store(bytes, stored);
    EXPECT_EQ(find(bytes), stored);
}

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
    EXPECT_EQ(find(tokenBytes(kOtherPid, 2999)), nullptr);
    EXPECT_EQ(cache->count(), 2u);
}

TEST_F(ProcessTokenResolverTest, BrowserNetworkingHelper) {
    struct Case {
        const char* name;
        std::string path;
        bool signatureValid;
        std::string expectedName;
        std::string expectedPath;
        std::optional<std::string> expectedAppPath;
        bool expectedSystemProcess;
        std::size_t expectedChecks;
    };
    const std::vector<Case> cases{
        {"SignedHelper", kWebKitHelper, true, "Safari", "/Applications/Safari.app", "/Applications/Safari.app", false, 1},
        // The app path rule takes the first component holding ".app", which "com.apple" does.
        {"UnsignedHelper", kWebKitHelper, false, "com.apple.WebKit.Networking", kWebKitHelper,
         kWebKitHelper.substr(0, kWebKitHelper.find(".xpc/") + 4), true, 1},
        {"HelperOutsideTheFrameworkFolders", "/opt/WebKit.framework/com.apple.WebKit.Networking", true,
         "com.apple.WebKit.Networking", "/opt/WebKit.framework/com.apple.WebKit.Networking",
         "/opt/WebKit.framework/com.apple.WebKit.Networking", false, 0},
    };
    pid_t pid = kPid;
    for (const auto& c : cases) {
        signatureChecks.clear();
        signatureValid = c.signatureValid;
        fakeProcess(pid, 500, c.path);
        auto process = find(tokenBytes(pid, 500));
        ++pid;
        ASSERT_TRUE(process) << c.name;
        EXPECT_EQ(process->name(), c.expectedName) << c.name;
        EXPECT_EQ(process->executablePath(), c.expectedPath) << c.name;
        EXPECT_EQ(process->appPath(), c.expectedAppPath) << c.name;
        EXPECT_EQ(process->isSystemProcess(), c.expectedSystemProcess) << c.name;
        EXPECT_EQ(signatureChecks.size(), c.expectedChecks) << c.name;
    }
}

TEST(ProcessTokenResolverPaths, WebKitNetworkingHelperTest) {
    const std::vector<std::pair<std::string, bool>> cases{
        {kWebKitHelper, true},
        {"/System/Volumes/Preboot/Cryptexes/OS/System/Library/Frameworks/WebKit.framework/X/com.apple.WebKit.Networking", true},
        {"/system/library/frameworks/webkit.framework/X/com.apple.WebKit.Networking", false},
        {"/System/Library/Frameworks/WebKit.framework/X/com.apple.webkit.networking", false},
        {"/System/Library/Frameworks/WebKit.framework/X/com.apple.WebKit.Networking.xpc", false},
        {"/usr/lib/com.apple.WebKit.Networking", false},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(ProcessTokenResolver::isWebKitNetworkingHelper(path), expected) << path;
}

TEST_F(ProcessTokenResolverTest, DebugLinesOnlyWithVerboseLogging) {
    fakeProcess(kPid, 1000, "/usr/bin/curl");
    for (bool verbose : {false, true}) {
        AppConfig::shared().setVerboseRuntimeLogging(verbose);
        cache = std::make_shared<ProcessCachingService>();
        ProcessTokenResolver::Environment environment;
        environment.systemUtility = std::make_shared<SystemUtility>(procfs);
        environment.cache = cache;
        ProcessTokenResolver local(std::move(environment));
        platform::ScopedLogCapture capture;
        const auto bytes = tokenBytes(kPid, 1000);
        auto token = platform::AuditToken::fromBytes(bytes.data(), bytes.size());
        ASSERT_TRUE(local.findProcess(*token, bytes));
        ASSERT_TRUE(local.findProcess(*token, bytes));
        EXPECT_EQ(capture.contains("[ProcessCachingService] ⚡️ Cached Process = curl"), verbose);
        EXPECT_EQ(capture.contains("[ProcessCachingService] ✅ Found Process caching layer = curl"), verbose);
    }
    AppConfig::shared().setVerboseRuntimeLogging(false);
}

TEST(ProcessCachingService, HoldsAtMost512EntriesDroppingTheLeastRecentlyUsed) {
    ProcessCachingService cache;
    auto key = [](int i) { return tokenBytes(static_cast<pid_t>(i + 1), 7); };
    for (int i = 0; i < 512; ++i) cache.store(key(i), std::make_shared<Process>(0, "p", "/bin/p", 0, 0, 0, 0));
    ASSERT_TRUE(cache.lookup(key(0)));  // now the most recent
    cache.store(key(512), std::make_shared<Process>(0, "p", "/bin/p", 0, 0, 0, 0));
    EXPECT_EQ(cache.count(), 512u);
    EXPECT_TRUE(cache.lookup(key(0)));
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
