/*
 * Checks the signature records the service builds for files owned by a package, unowned, missing,
 * modified or given as blank paths. The fixture installs one package under a temporary directory,
 * and the tests then rewrite or swap its file between lookups to see whether a cached record is
 * still used. Separate tests cover the JSON form and a lookup made while the process exits.
 */
#include "integration/code_signature_info.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "fake_dpkg.h"
#include "temp_dir.h"

using namespace cg;
namespace st = cg::platform::codesign_status;

namespace {

// The members are built in declaration order: dpkg and db both need the directory's path, and
// service needs db. Keep dir first and service last.
class CodeSignatureInfoTest : public ::testing::Test {
protected:
    CodeSignatureInfoTest() : dpkg(dir.path()) {
        auto tool = cg::testing::fakePackage("tool", {{"/usr/bin/tool", "tool v1"}});
        tool.maintainer = "Tool Team <tool@example.org>";
        dpkg.install(tool);
        cg::testing::writeFile(dpkg.path("/usr/bin/unpackaged"), "anything");
    }
    std::string path(const std::string& packagePath) const { return dpkg.path(packagePath).string(); }

    cg::testing::TempDir dir;
    cg::testing::FakeDpkg dpkg;
    platform::PackageDatabase db{dir.path()};
    CodeSignatureInfoService service{db};
};

}  // namespace

TEST_F(CodeSignatureInfoTest, RecordsForEachOutcome) {
    // This record is cached, so the rewrite further down also checks that a valid entry does not
    // survive a change to its file.
    auto valid = service.inspect(path("/usr/bin/tool"));
    EXPECT_TRUE(valid.isValid);
    EXPECT_EQ(valid.statusCode, 0);
    // The signature pane read "Status: No error.", a status code's words, not what was checked.
    EXPECT_EQ(valid.statusDescription, "Installed from a package and unmodified.");
    EXPECT_EQ(valid.signingIdentifier, "tool");
    EXPECT_EQ(valid.teamIdentifier, "Tool Team <tool@example.org>");
    EXPECT_EQ(valid.authorities, std::vector<std::string>{"Debian"});
    EXPECT_TRUE(valid.isAppleSigned());

    // This file exists on disk but no package lists it, so the result differs from that of a
    // missing file, and there is no identifier to report.
    auto unpackaged = service.inspect(path("/usr/bin/unpackaged"));
    EXPECT_FALSE(unpackaged.isValid);
    EXPECT_EQ(unpackaged.statusCode, st::notPackaged);
    EXPECT_EQ(unpackaged.statusDescription, "The file is not installed by a system package.");
    EXPECT_FALSE(unpackaged.signingIdentifier);
    EXPECT_TRUE(unpackaged.authorities.empty());

    auto missing = service.inspect(path("/usr/bin/nothing"));
    EXPECT_FALSE(missing.isValid);
    EXPECT_EQ(missing.statusCode, st::notFound);
    EXPECT_EQ(missing.statusDescription, "The file or folder was not found.");
    EXPECT_TRUE(service.cachedInfo(path("/usr/bin/nothing"))) << "failures are cached like any result";

    // The new text has the same length as the packaged "tool v1", 7 bytes, so the file's size
    // alone cannot reveal the change.
    cg::testing::writeFile(dpkg.path("/usr/bin/tool"), "tool v2");
    auto modified = service.inspect(path("/usr/bin/tool"));
    EXPECT_FALSE(modified.isValid);
    EXPECT_EQ(modified.statusCode, st::modified);
    EXPECT_EQ(modified.signingIdentifier, "tool") << "the package record is still reported";
    EXPECT_FALSE(modified.isAppleSigned()) << "system-package trust needs a valid result";
}

TEST_F(CodeSignatureInfoTest, BlankAndPaddedPaths) {
    // A path of nothing but whitespace is returned as it was given, and its failure is not cached,
    // unlike that of a missing file.
    auto blank = service.inspect(" \n\t ");
    EXPECT_EQ(blank.path, " \n\t ");
    EXPECT_FALSE(blank.isValid);
    EXPECT_EQ(blank.statusCode, -50);
    EXPECT_EQ(blank.statusDescription, "No executable path");
    EXPECT_FALSE(service.cachedInfo(" \n\t "));
    EXPECT_EQ(service.inspectCurrent("").statusDescription, "No executable path");

    // Surrounding whitespace is trimmed before the lookup. The record carries the trimmed path and
    // is cached under it, so the plain path finds the same entry.
    auto padded = service.inspect(" " + path("/usr/bin/tool") + "\n");
    EXPECT_EQ(padded.path, path("/usr/bin/tool"));
    auto cached = service.cachedInfo(path("/usr/bin/tool"));
    // The next line dereferences the optional, so an empty one has to end the test here.
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, padded);
}

TEST_F(CodeSignatureInfoTest, TheCacheHoldsOnlyWhileTheFileIsUnchanged) {
    auto first = service.inspect(path("/usr/bin/tool"));
    ASSERT_TRUE(first.isValid);
    // A new file under the same name is never answered from the cache.
    cg::testing::writeFile(dir / "swap", "tool v9");
    // The rename puts a different file in place in one step, instead of rewriting the old one. Its
    // text, "tool v9", is again 7 bytes long but differs from the package's.
    std::filesystem::rename(dir / "swap", dpkg.path("/usr/bin/tool"));
    EXPECT_FALSE(service.cachedInfo(path("/usr/bin/tool")));
    EXPECT_FALSE(service.inspect(path("/usr/bin/tool")).isValid);
    // inspectCurrent replaces the entry, and inspect then answers from it.
    cg::testing::writeFile(dir / "swap", "tool v1");
    // The packaged content is back, so a valid result shows that the failed record of "tool v9"
    // was not kept.
    std::filesystem::rename(dir / "swap", dpkg.path("/usr/bin/tool"));
    auto current = service.inspectCurrent(path("/usr/bin/tool"));
    EXPECT_TRUE(current.isValid);
    EXPECT_EQ(service.inspect(path("/usr/bin/tool")), current);
}

// A record must survive the round trip to JSON and back. An unset optional field is left out of
// the object, as teamIdentifier is here, and its absence is accepted when reading.
TEST(CodeSignatureInfo, JSONKeepsTheFieldNamesAndOptionalFields) {
    CodeSignatureInfo info;
    info.path = "/usr/bin/tool";
    info.isValid = true;
    info.statusCode = 0;
    info.statusDescription = "Installed from a package and unmodified.";
    info.signingIdentifier = "tool";
    info.authorities = {"Debian"};
    auto json = info.toJSON();
    EXPECT_EQ(json["path"], "/usr/bin/tool");
    EXPECT_EQ(json["signingIdentifier"], "tool");
    EXPECT_FALSE(json.contains("teamIdentifier"));
    EXPECT_EQ(CodeSignatureInfo::fromJSON(json), info);

    json["extra"] = 1;
    EXPECT_EQ(CodeSignatureInfo::fromJSON(json), info) << "unknown keys are ignored";
    json.erase("signingIdentifier");
    auto withoutIdentifier = CodeSignatureInfo::fromJSON(json);
    ASSERT_TRUE(withoutIdentifier);
    EXPECT_FALSE(withoutIdentifier->signingIdentifier);
    // One fault per entry: a string for a boolean, a fractional status code, a number among the
    // authorities, and no path. Each must reject the whole record; 1.5, for example, must not be
    // cut down to 1.
    for (const char* broken : {R"({"path":"p","isValid":"yes","statusCode":0,"statusDescription":"","authorities":[]})",
                               R"({"path":"p","isValid":true,"statusCode":1.5,"statusDescription":"","authorities":[]})",
                               R"({"path":"p","isValid":true,"statusCode":0,"statusDescription":"","authorities":[1]})",
                               R"({"isValid":true,"statusCode":0,"statusDescription":"","authorities":[]})"}) {
        EXPECT_FALSE(CodeSignatureInfo::fromJSON(nlohmann::json::parse(broken))) << broken;
    }
    // Authorities alone do not make a system package.
    CodeSignatureInfo claimed = info;
    // The copy still lists "Debian" as its authority, so only the validity flag can make the
    // answer false.
    claimed.isValid = false;
    EXPECT_FALSE(claimed.isAppleSigned());
}

namespace {
// Runs as an exit handler and does one more lookup through the shared service. _Exit ends the
// process at once with this status, without running the remaining handlers; calling exit again
// from a handler would be undefined.
void inspectAtExit() {
    const auto info = CodeSignatureInfoService::shared().inspect("/proc/self/exe");
    std::_Exit(info.path == "/proc/self/exe" ? 0 : 4);
}
}  // namespace

// Mends a crash at quit: a lookup still running on a worker when the process exits (the approval
// window's, the access-policy badge's) used the shared service after exit had destroyed it.
TEST(CodeSignatureInfoDeathTest, TheSharedServiceOutlivesTheLookupsOfAProcessThatExits) {
    // A fresh process, so that the service is made after the handler below is registered and
    // would be destroyed before it runs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child asks to exit with 3, but the handler replaces that with its own status. So 0
    // proves that the late lookup finished with the right path, 4 means a wrong path, and 3 that
    // the handler never ended the process.
    EXPECT_EXIT(
        {
            std::atexit(inspectAtExit);
            CodeSignatureInfoService::shared().inspect("/proc/self/exe");
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}
