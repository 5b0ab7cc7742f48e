/*
 * The tests here pin how an endpoint record reaches disk and comes back: write makes an owner-only
 * JSON file with sorted keys, read returns an equal record or nothing, and baseURL splits the
 * stored address text. Failure shows in two ways: write throws std::system_error, while read and
 * baseURL give an empty optional. Each test that touches the disk has its own TempDir, so no files
 * pass from one to the next. The mode checks use the real file system, so the process umask and
 * user id matter.
 */
#include "automation/endpoint.h"

#include "temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

using namespace automation;
using cg::testing::TempDir;

namespace {

// The mask drops the file type and keeps the permission, set-id and sticky bits, so 0100600 comes
// back as 0600. If stat fails, the zeroed info yields 0 and the caller's comparison fails as well.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// pid and appVersion stay unset and protocolVersion keeps its default, which the golden text below
// expects to be 1.
AutomationEndpoint sample() {
    AutomationEndpoint endpoint;
    endpoint.url = AutomationEndpoint::urlForPort(47318);
    endpoint.token = "tok";
    endpoint.enabled = true;
    return endpoint;
}

TEST(AutomationEndpointTest, WritesPrivatePrettySortedJSONAndReadsItBack) {
    TempDir dir;
    // Neither a nor a/b exists yet, so write has to create both levels, and each must come out as
    // 0700.
    const auto path = dir / "a/b/automation-server.json";
    AutomationEndpoint endpoint = sample();
    endpoint.write(path);
    EXPECT_EQ(cg::testing::readFile(path),
              "{\n  \"enabled\": true,\n  \"protocolVersion\": 1,\n  \"token\": \"tok\",\n"
              "  \"url\": \"http://127.0.0.1:47318\"\n}\n");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(dir / "a"), 0700u);
    EXPECT_EQ(modeOf(dir / "a/b"), 0700u);
    EXPECT_EQ(AutomationEndpoint::read(path), endpoint);

    // The second write replaces an existing file and fills the optional fields, which the first
    // text left out instead of writing null. appVersion now sorts ahead of enabled.
    endpoint.pid = 4242;
    endpoint.appVersion = "2.0";
    endpoint.write(path);
    EXPECT_EQ(AutomationEndpoint::read(path), endpoint);
    EXPECT_TRUE(cg::testing::readFile(path).starts_with("{\n  \"appVersion\": \"2.0\",\n  \"enabled\": true,\n  \"pid\": 4242,"));
    // Only the file itself is left in the folder: no temporary stays behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "a/b"), {}), 1);
}

TEST(AutomationEndpointTest, ReplacingAWiderFileLeavesItPrivateFromTheStart) {
    TempDir dir;
    const auto path = dir / "automation-server.json";
    cg::testing::writeFile(path, "old");
    // ASSERT, because the rest proves nothing about narrowing unless the old file really was 0644.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    const mode_t previous = ::umask(0);  // even a permissive umask must not widen the file
    sample().write(path);
    ::umask(previous);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(AutomationEndpoint::read(path), sample());
}

TEST(AutomationEndpointTest, FailureWritesNothing) {
    TempDir dir;
    // A regular file stands where the parent folder should be, so the path below it cannot be
    // created, whoever runs the test.
    cg::testing::writeFile(dir / "file", "x");
    EXPECT_THROW(sample().write(dir / "file" / "automation-server.json"), std::system_error);
    // Root ignores permission bits, so a 0500 folder would not stop its write and no exception
    // would come.
    if (::geteuid() != 0) {
        std::filesystem::create_directory(dir / "locked");
        ::chmod((dir / "locked").c_str(), 0500);
        EXPECT_THROW(sample().write(dir / "locked" / "automation-server.json"), std::system_error);
        ::chmod((dir / "locked").c_str(), 0700);
    }
}

TEST(AutomationEndpointTest, ReadRefusesWhatIsNotAUsableRecord) {
    TempDir dir;
    struct Case {
        const char* contents;
        bool reads;
    };
    // Unknown keys, protocolVersion 2 and a null pid or appVersion do not stop a read, and "u"
    // passes as url because the text is not parsed here. A missing token or enabled, or a wrong
    // type, does stop it. So does pid 4294967296, which is 2^32 and one more than 32 bits can
    // hold.
    const std::vector<Case> cases{
        {R"({"url":"http://127.0.0.1:1","token":"t","enabled":false,"protocolVersion":2,"extra":[1]})", true},
        {R"({"url":"u","token":"t","enabled":true,"protocolVersion":1,"pid":null,"appVersion":null})", true},
        {R"({"url":"u","enabled":true,"protocolVersion":1})", false},
        {R"({"url":"u","token":"t","protocolVersion":1})", false},
        {R"({"url":"u","token":"t","enabled":"yes","protocolVersion":1})", false},
        {R"({"url":"u","token":"t","enabled":true,"protocolVersion":1,"pid":4294967296})", false},
        {"not json", false},
        {"", false},
    };
    for (const auto& c : cases) {
        cg::testing::writeFile(dir / "e.json", c.contents);
        EXPECT_EQ(AutomationEndpoint::read(dir / "e.json").has_value(), c.reads) << c.contents;
    }
    EXPECT_FALSE(AutomationEndpoint::read(dir / "missing.json"));
    EXPECT_FALSE(AutomationEndpoint::read(dir.path()));  // a folder
    std::filesystem::create_symlink(dir / "e.json", dir / "link.json");
    EXPECT_FALSE(AutomationEndpoint::read(dir / "link.json"));
    cg::testing::writeFile(dir / "big.json", std::string(1 << 20, ' '));
    EXPECT_FALSE(AutomationEndpoint::read(dir / "big.json"));
}

TEST(AutomationEndpointTest, LocationAndBaseURL) {
    EXPECT_EQ(AutomationEndpoint::fileURL("com.corvane.CorvaneGuard", "/home/u"),
              std::filesystem::path("/home/u/.local/share/com.corvane.CorvaneGuard/automation-server.json"));
    auto url = sample().baseURL();
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, (AutomationURL{"http", "127.0.0.1", 47318u, ""}));
    struct Case {
        const char* text;
        bool parses;
    };
    // A scheme and a host are required, and the port must be digits only. Scheme case, a bracketed
    // IPv6 host, a path and a query are accepted.
    for (const Case& c : std::vector<Case>{{"not a url", false}, {"127.0.0.1:47318", false}, {"http://", false},
                                           {"http://:80", false}, {"http://h:8x", false}, {"http://h:99999", true},
                                           {"HTTP://[::1]:5/p?q", true}, {"http://h\n", false}}) {
        AutomationEndpoint endpoint = sample();
        endpoint.url = c.text;
        EXPECT_EQ(endpoint.baseURL().has_value(), c.parses) << c.text;
    }
    // The port is checked for syntax, not range: 99999 is kept although TCP ports end at 65535.
    EXPECT_EQ(AutomationURL::parse("http://h:99999")->port, 99999u);
}

}  // namespace
