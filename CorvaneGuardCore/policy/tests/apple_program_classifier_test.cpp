/*
 * Checks how the classifier judges a program, how long it trusts a remembered answer and how it
 * behaves when several threads ask at once. The fixture tests run the package-based inspector
 * against a fake package database in a temporary folder. The others replace the inspector and the
 * file identity by scripted ones, so that calls can be counted or held. Time moves only where a
 * test advances the manual clock, which makes "within the interval" and "after it" exact.
 */
#include "policy/apple_program_classifier.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "fake_dpkg.h"
#include "policy_fixture.h"
#include "temp_dir.h"

namespace cg {
namespace {

using testing::FakeDpkg;
using testing::TempDir;

// A package database under a private root with one packaged tool in a system location, one
// packaged tool outside, and one unpackaged file in a system location.
class AppleProgramClassifierTest : public ::testing::Test {
protected:
    // The body runs after every member is built, so the packages are installed when the database
    // and the classifier already exist. This works only as long as the database reads its index at
    // the first question and not on construction.
    AppleProgramClassifierTest() : dpkg(dir.path()) {
        dpkg.install(cg::testing::fakePackage("coretool", {{"/usr/bin/coretool", "core tool"}}));
        dpkg.install(cg::testing::fakePackage("vendortool", {{"/opt/vendor/tool", "vendor tool"}}));
        cg::testing::writeFile(dpkg.path("/usr/bin/stray"), "not from a package");
    }

    // Maps a path as a package names it to the real file under the temporary root; the classifier
    // is given only such mapped paths in the fixture tests.
    std::string path(const std::string& packagePath) const { return dpkg.path(packagePath).string(); }

    // The declaration order matters: dir is built first because dpkg and database take its path,
    // and the classifier comes last because it uses database and clock.
    TempDir dir;
    FakeDpkg dpkg;
    platform::PackageDatabase database{dir.path()};
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    AppleProgramClassifier classifier{std::make_shared<PackageAppleProgramInspector>(database), &platform::fileIdentity, clock};
};

TEST_F(AppleProgramClassifierTest, ClassifiesByLocationAndPackage) {
    struct Case {
        std::string path;
        bool expected;
    };
    // The first three rows are one program written with different surrounding white space, so they
    // must share one answer.
    const Case cases[] = {
        {path("/usr/bin/coretool"), true},
        {path("/usr/bin/coretool") + "\n", true},
        {"  " + path("/usr/bin/coretool") + " \t", true},
        {path("/opt/vendor/tool"), false},   // packaged, but outside the system locations
        {path("/usr/bin/stray"), false},     // in a system location, but from no package
        {path("/usr/bin/missing"), false},   // no such file
        {path("/usr/bin"), false},           // a folder is no program
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(classifier.classifyAppleProgram(c.path), c.expected);
        // The cache is asked with the same untrimmed text, so the lookup has to trim just as
        // classifying does. A negative answer must be remembered as false, not as "unknown", even
        // for a missing file or a folder.
        EXPECT_EQ(classifier.cachedAppleProgramClassification(c.path), std::optional<bool>(c.expected));
    }
}

TEST_F(AppleProgramClassifierTest, BlankPathsAreNeverClassified) {
    for (const std::string blank : {"", "   ", "\n", " \r\n\t "}) {
        EXPECT_FALSE(classifier.classifyAppleProgram(blank));
        // Classifying answers false, but the cache stays at "unknown": a blank path leaves no
        // entry behind, and the count below shows the inspector is never reached.
        EXPECT_EQ(classifier.cachedAppleProgramClassification(blank), std::nullopt);
    }
    EXPECT_EQ(classifier.inspectionCount(), 0u);
}

TEST_F(AppleProgramClassifierTest, TrimmedPathIsInspectedOnceAndFoundBare) {
    const std::string tool = path("/usr/bin/coretool");
    // Starts from an unknown path, so the hit two lines further down can come only from the call
    // with the trailing line break. The final count of 1 proves that both spellings use one cache
    // key.
    EXPECT_EQ(classifier.cachedAppleProgramClassification(tool), std::nullopt);
    EXPECT_TRUE(classifier.classifyAppleProgram(tool + "\n"));
    EXPECT_EQ(classifier.cachedAppleProgramClassification(tool), std::optional<bool>(true));
    EXPECT_TRUE(classifier.classifyAppleProgram(tool));
    EXPECT_EQ(classifier.inspectionCount(), 1u);
}

// The cache follows the file, not the path: a program replaced or edited at a known path, or
// created where nothing was, is judged again once the path's identity is next read.
TEST_F(AppleProgramClassifierTest, ChangedFileAtKnownPathIsInspectedAgain) {
    const std::string tool = path("/usr/bin/coretool");
    ASSERT_TRUE(classifier.classifyAppleProgram(tool));
    // The new content no longer matches the package, but the clock has not moved, so the old
    // answer still holds.
    cg::testing::writeFile(tool, "core tool, patched by someone else");
    EXPECT_EQ(classifier.cachedAppleProgramClassification(tool), std::optional<bool>(true)) << "within the interval";
    clock->advance(AppleProgramClassifier::kRevalidationInterval);
    // Once the interval has passed, the changed identity makes the cache answer "unknown" and not
    // the outdated true; only a new classification may settle it. That is the second inspection.
    EXPECT_EQ(classifier.cachedAppleProgramClassification(tool), std::nullopt);
    EXPECT_FALSE(classifier.classifyAppleProgram(tool));
    EXPECT_EQ(classifier.inspectionCount(), 2u);

    // Second half: a path with no file is judged false and remembered without an inspection, so
    // the count stays at 2 until the file appears.
    const std::string later = path("/usr/bin/latertool");
    EXPECT_FALSE(classifier.classifyAppleProgram(later));
    EXPECT_EQ(classifier.cachedAppleProgramClassification(later), std::optional<bool>(false));
    EXPECT_EQ(classifier.inspectionCount(), 2u) << "a missing file needs no inspection";
    dpkg.install(cg::testing::fakePackage("latertool", {{"/usr/bin/latertool", "later tool"}}));
    clock->advance(AppleProgramClassifier::kRevalidationInterval);
    EXPECT_EQ(classifier.cachedAppleProgramClassification(later), std::nullopt);
    // The result is not checked here, because this database read its index before the package was
    // installed. Only the renewed inspection counts, which brings the total to 3; the fresh
    // database below then gives the positive answer.
    classifier.classifyAppleProgram(later);
    EXPECT_EQ(classifier.inspectionCount(), 3u);
    platform::PackageDatabase freshDatabase{dir.path()};  // the package index is read once per database
    AppleProgramClassifier fresh{std::make_shared<PackageAppleProgramInspector>(freshDatabase)};
    EXPECT_TRUE(fresh.classifyAppleProgram(later));
}

// Within the interval a known path costs no file-system call; after it, one.
TEST(AppleProgramClassifierRevalidation, IdentityIsReadAgainOncePerInterval) {
    auto clock = std::make_shared<platform::ManualClock>();
    auto inspector = std::make_shared<testing::ScriptedInspector>();
    inspector->systemPaths = {"/usr/bin/a"};
    int reads = 0;
    AppleProgramClassifier classifier(
        inspector,
        [&reads](const std::filesystem::path&) {
            // Returns an equal identity at each call, so the file looks unchanged and any further
            // inspection would be a mistake of the cache.
            ++reads;
            return std::optional<platform::FileIdentity>(platform::FileIdentity{});
        },
        clock);
    ASSERT_TRUE(classifier.classifyAppleProgram("/usr/bin/a"));
    // Taken as a baseline and not as a fixed number, which leaves open how often classifying
    // itself reads the identity.
    const int afterClassifying = reads;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(classifier.cachedAppleProgramClassification("/usr/bin/a"), std::optional<bool>(true));
    EXPECT_EQ(reads, afterClassifying);
    // Of the two lookups after this step, the first reads the identity and starts a new interval,
    // and the second falls within it: the baseline grows by exactly 1. As the identity is equal,
    // the answer is kept without a second inspection.
    clock->advance(AppleProgramClassifier::kRevalidationInterval);
    EXPECT_EQ(classifier.cachedAppleProgramClassification("/usr/bin/a"), std::optional<bool>(true));
    EXPECT_EQ(classifier.cachedAppleProgramClassification("/usr/bin/a"), std::optional<bool>(true));
    EXPECT_EQ(reads, afterClassifying + 1);
    EXPECT_EQ(classifier.inspectionCount(), 1u);
}

TEST_F(AppleProgramClassifierTest, AnchoredCodeChecksTheExactPath) {
    const std::string tool = path("/usr/bin/coretool");
    EXPECT_TRUE(isAppleAnchoredCode(tool, database));
    // Unlike the classifier, this function does not trim: the added space names another file,
    // which does not exist.
    EXPECT_FALSE(isAppleAnchoredCode(tool + " ", database));
    // No location test: a packaged program anywhere passes.
    EXPECT_TRUE(isAppleAnchoredCode(path("/opt/vendor/tool"), database));
    EXPECT_FALSE(isAppleAnchoredCode(path("/usr/bin/stray"), database));
}

// The location test runs first and spares the signature test for other programs.
TEST(AppleProgramClassifierInspection, SignatureIsCheckedOnlyForLocationCandidates) {
    auto inspector = std::make_shared<testing::ScriptedInspector>();
    inspector->systemPaths = {"/usr/bin/a"};
    AppleProgramClassifier classifier(inspector, [](const std::filesystem::path&) {
        return std::optional<platform::FileIdentity>(platform::FileIdentity{});
    });
    EXPECT_TRUE(classifier.classifyAppleProgram("/usr/bin/a"));
    EXPECT_FALSE(classifier.classifyAppleProgram("/home/u/b"));
    // Both paths reach the location test, in call order, but only the one that passes it reaches
    // the signature test.
    EXPECT_EQ(inspector->locationChecks, (std::vector<std::string>{"/usr/bin/a", "/home/u/b"}));
    EXPECT_EQ(inspector->signatureChecks, (std::vector<std::string>{"/usr/bin/a"}));
}

// An inspector that holds its first inspection until released.
class GatedInspector final : public AppleProgramInspector {
public:
    // Reports its arrival and then blocks the calling thread. Waiting gives up the mutex, so
    // release() can take it meanwhile. Once released stays true, later inspections pass straight
    // through.
    bool isAppleLocationCandidate(const std::string&) override {
        std::unique_lock<std::mutex> lock(mutex);
        ++inspections;
        entered = true;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
        return true;
    }
    bool hasValidAppleSignature(const std::string&) override { return true; }

    // The predicate also covers an inspection that began before this call, so no wake-up can be
    // missed.
    void waitUntilEntered() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> guard(mutex);
        released = true;
        changed.notify_all();
    }

    // One mutex and one condition variable serve two different waits, for entered and for
    // released, hence notify_all in both places.
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    int inspections = 0;
};

TEST(AppleProgramClassifierConcurrency, FirstCallersShareOneInspectionAndCacheReadsNeverWait) {
    auto inspector = std::make_shared<GatedInspector>();
    AppleProgramClassifier classifier(inspector, [](const std::filesystem::path&) {
        return std::optional<platform::FileIdentity>(platform::FileIdentity{});
    });
    bool first = false, second = false;
    std::thread a([&] { first = classifier.classifyAppleProgram("/usr/bin/shared"); });
    // Makes sure the first thread is inside the inspection before the second starts, so the second
    // can't become the one that inspects.
    inspector->waitUntilEntered();
    std::thread b([&] { second = classifier.classifyAppleProgram("/usr/bin/shared"); });
    // While the inspection runs, a cache read answers at once.
    EXPECT_EQ(classifier.cachedAppleProgramClassification("/usr/bin/shared"), std::nullopt);
    // Must come after the cache read above: had that read waited for the inspection, this line
    // would never be reached and the test would hang.
    inspector->release();
    // Both threads are joined before the results and the counter are read, so these reads need no
    // lock. Whether the second thread arrived before or after the release, the count must be 1.
    a.join();
    b.join();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_EQ(inspector->inspections, 1);
    EXPECT_EQ(classifier.inspectionCount(), 1u);
}

}  // namespace
}  // namespace cg
