/*
 * Checks how files and folders are validated against a dpkg database in place of code signatures.
 * The fixture builds a small root in a temporary folder, with several packages and one stray file.
 * Each fixture test arranges or alters files there, opens a PackageDatabase on that root and
 * compares the statuses and package identity it reports. Changes to the database files are made
 * before it is opened, whereas program files are also changed afterwards to show that answers
 * follow the disk. The closing tests cover the status messages and the system path prefixes and
 * need no root.
 */
#include "platform/codesign.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "fake_dpkg.h"
#include "temp_dir.h"

using namespace cg::platform;
using cg::testing::FakeDpkg;
using cg::testing::FakePackage;
using cg::testing::TempDir;
namespace st = cg::platform::codesign_status;

namespace {

// Sets access and modification time to the same whole second. A failed ASSERT here leaves only
// this helper, and the calling test goes on.
void setMtime(const std::filesystem::path& path, long seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class CodeSignTest : public ::testing::Test {
protected:
    // Each package stands for one situation: coretool is ordinary, vendortool has another
    // maintainer and origin, libmulti has a multi-arch list name, and oldtool is removed. The
    // stray file is on disk but belongs to no package.
    CodeSignTest() : dpkg(dir.path()) {
        auto core = cg::testing::fakePackage("coretool", {{"/usr/bin/coretool", "#!core tool v1"},
                                                          {"/usr/lib/coretool/helper", "helper bytes"}});
        // Lists the folders as well as the files, so that /usr/lib/coretool can be checked as a
        // folder of this package.
        core.folders = {"/usr", "/usr/bin", "/usr/lib", "/usr/lib/coretool"};
        dpkg.install(core);
        auto vendor = cg::testing::fakePackage("vendortool", {{"/usr/bin/vendortool", "vendor"}});
        vendor.maintainer = "Vendor <v@example.com>";
        vendor.origin = "ExampleVendor";
        dpkg.install(vendor);
        auto multi = cg::testing::fakePackage("libmulti", {{"/usr/lib/libmulti.so", "multi"}});
        // dpkg adds the architecture to the list's file name for such packages, yet the identifier
        // expected later is the bare "libmulti".
        multi.multiArchListName = true;
        dpkg.install(multi);
        auto old = cg::testing::fakePackage("oldtool", {{"/usr/bin/oldtool", "old"}});
        // The package is removed and only its configuration is kept. Its program file still exists
        // on disk but has to count as not packaged.
        old.status = "deinstall ok config-files";
        dpkg.install(old);
        cg::testing::writeFile(dpkg.path("/usr/bin/stray"), "not from a package");
    }

    // Must stay declared before dpkg: members are built in declaration order, and dpkg is
    // constructed from this folder's path.
    TempDir dir;
    FakeDpkg dpkg;
};

}  // namespace

TEST_F(CodeSignTest, FilesAreCheckedForOwnershipAndDigest) {
    cg::testing::writeFile(dpkg.path("/usr/lib/libmulti.so"), "tampered");
    // create says whether the path could be examined at all, and validity counts only when create
    // is ok. The st::ok in the validity column of the missing file is therefore never compared.
    struct Case {
        std::string path;
        std::int32_t create, validity;
        std::optional<std::string> identifier, team, authority;
    };
    const std::vector<Case> cases = {
        {"/usr/bin/coretool", st::ok, st::ok, "coretool", "Debian Maintainers <maint@example.org>", "Debian"},
        {"/usr/bin/vendortool", st::ok, st::ok, "vendortool", "Vendor <v@example.com>", "ExampleVendor"},
        {"/usr/lib/libmulti.so", st::ok, st::modified, "libmulti", "Debian Maintainers <maint@example.org>", "Debian"},
        {"/usr/bin/stray", st::ok, st::notPackaged, std::nullopt, std::nullopt, std::nullopt},
        {"/usr/bin/oldtool", st::ok, st::notPackaged, std::nullopt, std::nullopt, std::nullopt},
        {"/usr/bin/missing", st::notFound, st::ok, std::nullopt, std::nullopt, std::nullopt},
    };
    PackageDatabase db(dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto result = db.check(dpkg.path(c.path).string());
        EXPECT_EQ(result.createStatus, c.create);
        if (c.create != st::ok) continue;
        EXPECT_EQ(result.validityStatus, c.validity);
        EXPECT_EQ(result.isValid(), c.validity == st::ok);
        // Identity is present exactly when a package owns the file. A modified file keeps it: the
        // tampered libmulti.so fails validation but still names libmulti.
        ASSERT_EQ(result.info.has_value(), c.identifier.has_value());
        if (!result.info) continue;
        EXPECT_EQ(result.info->identifier, *c.identifier);
        // The vendortool row shows the sources: the team is the package's maintainer, and the
        // single authority is its origin.
        EXPECT_EQ(result.info->teamIdentifier, c.team);
        EXPECT_EQ(result.info->authorities, std::vector<std::string>{*c.authority});
    }
    EXPECT_EQ(db.check("").createStatus, st::invalidParameter);
    // A file outside the described root is never packaged, whatever its name.
    TempDir elsewhere;
    cg::testing::writeFile(elsewhere / "usr/bin/coretool", "#!core tool v1");
    EXPECT_EQ(db.check((elsewhere / "usr/bin/coretool").string()).validityStatus, st::notPackaged);
}

TEST_F(CodeSignTest, ListedPathsMeetTheirRealPathsThroughLinkedFolders) {
    // /bin is a link to usr/bin, as on merged-/usr systems; the package lists /bin/linked.
    std::filesystem::create_directory_symlink("usr/bin", dir / "bin");
    // The file is installed under /usr/bin, then the list and digests are rewritten to say /bin.
    // Only by resolving the link can the listed name and the real file be matched.
    dpkg.install(cg::testing::fakePackage("linked", {{"/usr/bin/linked", "linked tool"}}));
    cg::testing::writeFile(dir / "var/lib/dpkg/info/linked.list", "/bin\n/bin/linked\n");
    // Paths in md5sums have no leading slash, unlike those in the list, so both spellings have to
    // lead to the same file.
    cg::testing::writeFile(dir / "var/lib/dpkg/info/linked.md5sums", cg::testing::md5Hex("linked tool") + "  bin/linked\n");
    PackageDatabase db(dir.path());
    // The real path and the path through the link must give the same answer.
    for (auto path : {dir / "usr/bin/linked", dir / "bin/linked"}) {
        auto result = db.check(path.string());
        EXPECT_TRUE(result.isValid()) << path;
        ASSERT_TRUE(result.info);
        EXPECT_EQ(result.info->identifier, "linked");
    }
}

TEST_F(CodeSignTest, ResultsFollowTheFileNotThePath) {
    PackageDatabase db(dir.path());
    auto path = dpkg.path("/usr/bin/coretool");
    // This first check gives the database an answer it could cache, which the steps below try to
    // make stale.
    ASSERT_TRUE(db.check(path.string()).isValid());
    EXPECT_TRUE(db.isInstalledFromSystemPackages(path.string()));

    // Same size, new content and time: the cached answer must not be reused.
    cg::testing::writeFile(path, "#!core tool v2");
    // Both texts are 14 bytes long, so size gives nothing away. Setting the time explicitly
    // guarantees a difference even if both writes fell within one clock tick.
    setMtime(path, 1000);
    EXPECT_EQ(db.check(path.string()).validityStatus, st::modified);
    EXPECT_FALSE(db.isInstalledFromSystemPackages(path.string()));

    // A different file renamed over the path is checked afresh, and so is the original put back.
    auto replacement = dir / "replacement";
    // The replacement has the packaged bytes again, so it must pass, although the last answer for
    // this path was "modified".
    cg::testing::writeFile(replacement, "#!core tool v1");
    std::filesystem::rename(replacement, path);
    EXPECT_TRUE(db.check(path.string()).isValid());
}

TEST_F(CodeSignTest, FoldersNeedEveryFileBeneathThemPackagedAndUnmodified) {
    PackageDatabase db(dir.path());
    auto folder = dpkg.path("/usr/lib/coretool");
    auto valid = db.check(folder.string());
    EXPECT_TRUE(valid.isValid());
    ASSERT_TRUE(valid.info);
    EXPECT_EQ(valid.info->identifier, "coretool");
    // The folder is valid as a whole, but this question is about a single program file, so the
    // answer is still no.
    EXPECT_FALSE(db.isInstalledFromSystemPackages(folder.string())) << "a folder is not a program";

    cg::testing::writeFile(folder / "planted", "extra");
    EXPECT_EQ(db.check(folder.string()).validityStatus, st::folderHasUnpackagedFile);
    // Removed again so that the next status can come only from the changed helper.
    std::filesystem::remove(folder / "planted");

    cg::testing::writeFile(folder / "helper", "changed bytes");
    EXPECT_EQ(db.check(folder.string()).validityStatus, st::folderContentModified);

    // A listed file that is gone counts as changed content, the same status as altered bytes.
    std::filesystem::remove(folder / "helper");
    EXPECT_EQ(db.check(folder.string()).validityStatus, st::folderContentModified);

    // No package lists this folder, so it is reported as not packaged rather than as a packaged
    // folder with extra files.
    EXPECT_EQ(db.check((dir / "var").string()).validityStatus, st::notPackaged);
}

TEST_F(CodeSignTest, AMissingDatabaseValidatesNothing) {
    // Removed before the database is opened. coretool itself is intact, so the failure comes from
    // the database alone and has its own status instead of "not packaged".
    std::filesystem::remove(dir / "var/lib/dpkg/status");
    PackageDatabase db(dir.path());
    auto result = db.check(dpkg.path("/usr/bin/coretool").string());
    EXPECT_FALSE(result.isValid());
    EXPECT_EQ(result.validityStatus, st::databaseUnreadable);
}

TEST(CodeSignStatus, EveryProducedStatusHasAMessageAndOthersNone) {
    for (auto status : {st::ok, st::invalidParameter, st::notFound, st::notPackaged, st::modified, st::noDigest,
                        st::folderContentModified, st::folderHasUnpackagedFile, st::unreadable, st::databaseUnreadable}) {
        EXPECT_TRUE(codeSignStatusMessage(status).has_value()) << status;
    }
    EXPECT_FALSE(codeSignStatusMessage(-1).has_value());
}

TEST(CodeSignLocation, SystemLocationsAreTheFourPrefixes) {
    struct Case {
        const char* path;
        bool expected;
    };
    // A prefix counts only from the start of the path and with its closing slash: "/usrlocal/x"
    // and "/lib64/ld.so" fail although they begin with the letters of /usr and /lib, and
    // "usr/bin/ls" fails for want of the leading slash.
    for (auto c : std::vector<Case>{{"/usr/bin/ls", true},  {"/bin/sh", true},       {"/sbin/ip", true},
                                    {"/lib/systemd/x", true}, {"/usrlocal/x", false},  {"/opt/app/bin", false},
                                    {"/home/u/usr/bin", false}, {"usr/bin/ls", false}, {"/lib64/ld.so", false}}) {
        EXPECT_EQ(isSystemLocation(c.path), c.expected) << c.path;
    }
}
