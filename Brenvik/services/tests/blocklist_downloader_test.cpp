// The probe, the capped download and the file steps of the blocklist road, against a loopback
// HTTPS server with its own test authority.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "blocklist/blocklist_compiler.h"
#include "blocklist/blocklist_file.h"
#include "blocklist/blocklist_table.h"
#include "https_fixture_server.h"
#include "services/blocklist_downloader.h"
#include "temp_dir.h"

namespace brenvik::services {
namespace {

using testing::FixtureResponse;
using testing::HttpsFixtureServer;

// Writes one comment line and then count hosts entries numbered from offset, so hostsList(3) holds
// three entries and not four. Sizes follow from the digits: a line takes 25 bytes plus its number,
// which makes hostsList(2000) 56,913 bytes and hostsList(4000) 114,913.
std::string hostsList(int count, int offset = 0) {
    std::string text = "# Title: Fixture hosts\n";
    for (int i = 0; i < count; ++i) text += "0.0.0.0 host" + std::to_string(i + offset) + ".example.com\n";
    return text;
}

// Directory order is unspecified, so the callers compare the result only with an empty list or
// with a single name.
std::vector<std::string> temporaryFiles(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(folder)) names.push_back(item.path().filename().string());
    return names;
}

// GoogleTest builds a new fixture for each test, so routes, request counts and the temporary
// folder start fresh every time.
class DownloaderTest : public ::testing::Test {
protected:
    // The options need the running server's authority and the folder's path, so the downloader is
    // first default constructed and then replaced here.
    DownloaderTest() {
        BlocklistTransferOptions options;
        options.certificateAuthorityPEM = server.certificateAuthorityPEM();
        options.temporaryFolder = temp.path();
        downloader = BlocklistDownloader(options);
    }

    // Order matters: server and temp are built before the downloader that is set up from them, and
    // they are destroyed after it.
    HttpsFixtureServer server;
    cg::testing::TempDir temp;
    BlocklistDownloader downloader;
};

// Runs the step and hands back the BlocklistError it throws, so a test can look at its message or
// kind. An exception of another type passes through and fails the test in GoogleTest.
BlocklistError errorOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const BlocklistError& error) {
        return error;
    }
    // Reaching this point means nothing was thrown. The failure is recorded here because the value
    // returned below is only a filler: without this line, a test that expects a cancellation would
    // pass on a download that succeeded.
    ADD_FAILURE() << "no error";
    return BlocklistError::cancelled();
}

TEST_F(DownloaderTest, ProbeSizesAndWholeness) {
    struct Case {
        const char* name;
        FixtureResponse response;
        std::optional<std::int64_t> totalBytes;
        bool isWholeFile;
    };
    const std::string big = hostsList(4000);  // > 65,536 bytes
    // Built to fill the probe to the byte: 56,913 bytes of hosts are padded with '#' to 65,535,
    // and the newline makes 65,536. The padding continues a last comment line, so the text still
    // reads as a hosts file.
    const std::string exact = [] {
        std::string text = hostsList(2000);
        text.resize(65'535, '#');
        return text + "\n";
    }();
    // 70,000 bytes is more than the probe asks for, so the total is known here while the preview
    // covers only the beginning.
    FixtureResponse ignoresRange{200, {}, big.substr(0, 70'000), false};
    FixtureResponse starTotal{200, {}, big, true, std::string("*")};
    // 20 hosts come to 553 bytes. The body ends well inside the probe, so the count of bytes
    // received serves as the total although the server states none.
    FixtureResponse noLength{200, {}, hostsList(20), false};
    noLength.sendContentLength = false;
    // Wholeness and total are separate answers: a total may be known for a file that was only
    // partly read, and may be missing altogether. At the boundary, a body of exactly 65,536 bytes
    // is expected to count as not whole.
    const std::vector<Case> cases = {
        {"small list answered in full", {200, {}, hostsList(10)}, static_cast<std::int64_t>(hostsList(10).size()), true},
        {"server ignores the range", ignoresRange, 70'000, false},
        {"range total is an asterisk", starTotal, std::nullopt, false},
        {"no usable length", noLength, static_cast<std::int64_t>(hostsList(20).size()), true},
        {"exactly the probe size", {200, {}, exact}, 65'536, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case reuses the same path, so this must replace the response of the case before.
        server.route("/list.txt", c.response);
        const auto check = downloader.checkURL(server.url("/list.txt"));
        EXPECT_EQ(check.totalBytes, c.totalBytes);
        EXPECT_EQ(check.isWholeFile, c.isWholeFile);
        EXPECT_EQ(check.preview.format, cg::BlocklistPreview::Format::hosts);
        EXPECT_EQ(check.url, server.url("/list.txt"));
    }
    // Looks at the last case's request only. The range is inclusive, so 0-65535 asks for 65,536
    // bytes, and identity encoding keeps the byte counts those of the file itself and not of a
    // compressed form.
    const auto request = server.requests().back();
    EXPECT_EQ(request.headers.at("range"), "bytes=0-65535");
    EXPECT_EQ(request.headers.at("accept-encoding"), "identity");
}

TEST_F(DownloaderTest, ProbeFailuresSayWhy) {
    const std::string big = hostsList(4000);
    struct Case {
        const char* name;
        FixtureResponse response;
        std::string message;
    };
    // The case above the cap sends a body of just 114,913 bytes and states 64,000,001, so the
    // refusal must come from the stated total. The plain http target has to be refused from the
    // Location header, before that host is contacted.
    const std::vector<Case> cases = {
        {"missing", {404, {}, "nope"}, "The file wasn't found (HTTP 404)."},
        {"server error", {500, {}, "oops"}, "The server answered with an error (HTTP 500)."},
        {"stated total above the cap", {200, {}, big, true, std::string("64000001")}, "The file is too large. Brenvik reads lists up to 64 MB."},
        {"web page", {200, {}, "<!DOCTYPE html><html><body>lists</body></html>\n"}, "This is a web page, not a list. Use the link to the raw file."},
        {"redirect to plain http", {302, {{"Location", "http://lists.example.com/hosts.txt"}}, ""},
         "The server sent the download to an address that isn't secure. Brenvik downloads lists over https only."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("/bad.txt", c.response);
        const auto error = errorOf([&] { downloader.checkURL(server.url("/bad.txt")); });
        EXPECT_EQ(error.localizedDescription(), c.message);
    }
    // The stated total at the cap itself passes.
    server.route("/edge.txt", {200, {}, big, true, std::string("64000000")});
    // The limit is inclusive: 64,000,000 passes where 64,000,001 failed above.
    EXPECT_EQ(downloader.checkURL(server.url("/edge.txt")).totalBytes, 64'000'000);
}

// The Location is relative, so it has to be resolved against the https address that sent it. Three
// entries show that the preview was made from the target's body and not from the empty redirect.
TEST_F(DownloaderTest, ProbeFollowsSecureRedirects) {
    server.route("/moved.txt", {301, {{"Location", "/hosts.txt"}}, ""});
    server.route("/hosts.txt", {200, {}, hostsList(3)});
    const auto check = downloader.checkURL(server.url("/moved.txt"));
    EXPECT_EQ(check.preview.entryCount, 3);
    EXPECT_EQ(server.requestCount("/hosts.txt"), 1u);
}

TEST_F(DownloaderTest, DownloadWritesAPrivateFileAndReportsProgress) {
    const std::string body = hostsList(5000);
    server.route("/hosts.txt", {200, {}, body});
    std::vector<std::optional<double>> reports;
    BlocklistCancellation cancellation;
    // The cap equals the body's 143,913 bytes, so this is also a download that ends right at its
    // limit. The caller owns the returned file, which is why the test removes it itself.
    const auto file = downloader.download(server.url("/hosts.txt"), static_cast<std::int64_t>(body.size()),
                                          [&](std::optional<double> p) { reports.push_back(p); }, cancellation);
    EXPECT_EQ(file.parent_path(), temp.path());
    // rfind with position 0 can match only at the start, so a result of 0 means the name begins
    // with this prefix.
    EXPECT_EQ(file.filename().string().rfind("brenvik-blocklist-", 0), 0u);
    EXPECT_EQ(cg::testing::readFile(file), body);
    struct stat attributes {};
    ASSERT_EQ(::stat(file.c_str(), &attributes), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions. 0600 lets the
    // owner read and write and gives nobody else access.
    EXPECT_EQ(attributes.st_mode & 0777, 0600u);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), 1.0);
    std::filesystem::remove(file);

    // Without a length the fraction is unknown.
    FixtureResponse noLength{200, {}, body};
    // Without a stated length there is nothing to divide by, so each report must be empty instead
    // of a guessed fraction. The list is cleared below because both callbacks fill the same
    // vector.
    noLength.sendContentLength = false;
    server.route("/nolength.txt", noLength);
    reports.clear();
    std::filesystem::remove(downloader.download(server.url("/nolength.txt"), 64'000'000,
                                                [&](std::optional<double> p) { reports.push_back(p); }, cancellation));
    ASSERT_FALSE(reports.empty());
    for (const auto& p : reports) EXPECT_FALSE(p.has_value());
}

TEST_F(DownloaderTest, FailedDownloadsLeaveNoFile) {
    const std::string body = hostsList(2000);
    // Sends 10,000 bytes while declaring 56,913. The short body must surface as a lost connection
    // and must not be taken for a complete smaller file.
    FixtureResponse truncated{200, {}, body.substr(0, 10'000)};
    truncated.declaredLength = body.size();
    struct Case {
        const char* name;
        FixtureResponse response;
        std::int64_t maxBytes;
        std::string message;
    };
    // The first cap is 56,912 for a body of 56,913 bytes. The message speaks of 64 MB all the
    // same, since its text is fixed and does not quote the cap passed in.
    const std::vector<Case> cases = {
        {"one byte over the cap", {200, {}, body}, static_cast<std::int64_t>(body.size()) - 1,
         "The file is too large. Brenvik reads lists up to 64 MB."},
        {"missing", {404, {}, "gone"}, 64'000'000, "The file wasn't found (HTTP 404)."},
        {"cut short", truncated, 64'000'000, "The network connection was lost."},
        {"redirect to plain http", {302, {{"Location", "http://lists.example.com/hosts.txt"}}, ""}, 64'000'000,
         "The server sent the download to an address that isn't secure. Brenvik downloads lists over https only."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("/list.txt", c.response);
        BlocklistCancellation cancellation;
        const auto error = errorOf([&] { downloader.download(server.url("/list.txt"), c.maxBytes, nullptr, cancellation); });
        EXPECT_EQ(error.localizedDescription(), c.message);
        // The same folder serves every case, so a partial file left by one would show up here.
        EXPECT_TRUE(temporaryFiles(temp.path()).empty());
    }
    // A file of exactly the cap passes.
    server.route("/list.txt", {200, {}, body});
    BlocklistCancellation cancellation;
    // Together with the first case this pins the limit: a body as long as the cap passes, and one
    // byte more fails.
    EXPECT_NO_THROW(std::filesystem::remove(
        downloader.download(server.url("/list.txt"), static_cast<std::int64_t>(body.size()), nullptr, cancellation)));
}

TEST_F(DownloaderTest, CancelledDownloadStopsAndLeavesNoFile) {
    // The body is 588,913 bytes and the server pauses after 100,000, so the transfer has certainly
    // begun and cannot have finished when the cancellation arrives.
    FixtureResponse slow{200, {}, hostsList(20'000)};
    slow.pauseAfter = 100'000;
    server.route("/slow.txt", slow);
    BlocklistCancellation cancellation;
    // download blocks the calling thread, so the cancellation has to come from another one.
    // Waiting for the pause ties it to the middle of the transfer without relying on timing.
    std::thread canceller([&] {
        server.waitUntilPaused();
        cancellation.cancel();
    });
    const auto error = errorOf([&] { downloader.download(server.url("/slow.txt"), 64'000'000, nullptr, cancellation); });
    // The thread refers to server and cancellation by reference, so it must end before either goes
    // out of scope.
    canceller.join();
    EXPECT_TRUE(error.isCancellation());
    EXPECT_TRUE(temporaryFiles(temp.path()).empty());

    // Cancelled before the transfer exists: it never starts.
    BlocklistCancellation early;
    early.cancel();
    EXPECT_TRUE(errorOf([&] { downloader.download(server.url("/slow.txt"), 64'000'000, nullptr, early); }).isCancellation());
    // Still the one request of the first attempt: the early cancellation was noticed before the
    // server was contacted.
    EXPECT_EQ(server.requestCount("/slow.txt"), 1u);
}

TEST(BlocklistFileSteps, DigestOfNoInput) {
    cg::testing::TempDir dir;
    cg::testing::writeFile(dir / "empty", "");
    EXPECT_EQ(BlocklistDownloader::sha256Hex(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The release is made from the very file just written, so it matches in size, digest and entry
// count. Each case then breaks one of these, and each must end in the same damaged error.
TEST(BlocklistFileSteps, VerificationRejectsAnythingButThePublishedFile) {
    cg::testing::TempDir dir;
    cg::BlocklistCompiler compiler(100);
    compiler.consume("a.example\nb.example\nc.example\n");
    cg::BlocklistCompiler::Output output{"fixture", "Fixture", "2024.02.01", false, 1'706'745'600, {}, std::nullopt};
    compiler.write(dir / "good.bkbl", output);
    const std::string bytes = cg::testing::readFile(dir / "good.bkbl");
    const cg::BlocklistRelease release{"2024.02.01", 3, static_cast<std::int64_t>(bytes.size()),
                                       BlocklistDownloader::sha256Hex(dir / "good.bkbl")};
    EXPECT_NO_THROW(BlocklistDownloader::verify(dir / "good.bkbl", release));

    std::string changed = bytes;
    // Flipping one bit keeps the length, so this file passes a size check and only its digest
    // gives it away.
    changed[70] = static_cast<char>(changed[70] ^ 1);
    cg::testing::writeFile(dir / "changed.bkbl", changed);
    cg::testing::writeFile(dir / "longer.bkbl", bytes + "x");
    auto upperDigest = release;
    // The digest is compared as text, so the same digest in upper case is refused. The cast to
    // unsigned char is needed because toupper is undefined for negative values.
    for (auto& c : upperDigest.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto otherCount = release;
    // Size and digest still match here, so the count of 3 inside the file must be checked against
    // the release on its own.
    otherCount.entryCount = 4;

    struct Case {
        const char* name;
        std::filesystem::path file;
        cg::BlocklistRelease release;
    };
    for (const auto& c : std::vector<Case>{{"one changed byte", dir / "changed.bkbl", release},
                                           {"another size", dir / "longer.bkbl", release},
                                           {"digest in upper case", dir / "good.bkbl", upperDigest},
                                           {"another entry count", dir / "good.bkbl", otherCount}}) {
        SCOPED_TRACE(c.name);
        const auto error = errorOf([&] { BlocklistDownloader::verify(c.file, c.release); });
        // Stops the test when the error carries no install error, since the next line dereferences
        // it.
        ASSERT_TRUE(error.installError());
        EXPECT_EQ(*error.installError(), BlocklistInstallError::damaged());
    }
}

TEST(BlocklistFileSteps, CompilingInChunksMatchesCompilingWhole) {
    cg::testing::TempDir dir;
    std::string text;
    // Three chunks of text force several reads, and a domain can then lie across the border
    // between two of them. Losing or splitting such a line would make the two outputs differ.
    for (int i = 0; text.size() < 3 * BlocklistDownloader::readChunk; ++i) text += "domain-number-" + std::to_string(i) + ".example\n";
    cg::testing::writeFile(dir / "list.txt", text);
    cg::BlocklistSubscription subscription{"custom-1a2b3c4d", "Mine", std::string("https://lists.example/list.txt"), true, false,
                                           std::nullopt};
    const double date = 1'706'745'600;
    const auto result = BlocklistDownloader::compile(dir / "list.txt", dir / "chunked.bkbl", subscription, date);

    cg::BlocklistCompiler whole(BlocklistDownloader::localEntryLimit);
    whole.consume(text);
    // The files are compared byte for byte, so limit, id, name, date and sources must equal what
    // compile uses. The version is the date in UTC: 1,706,745,600 is midnight on 1 February 2024,
    // and a local time west of UTC would give 2024.01.31.
    whole.write(dir / "whole.bkbl", {"custom-1a2b3c4d", "Mine", "2024.02.01", false, date, {"https://lists.example/list.txt"}, std::nullopt});
    EXPECT_EQ(cg::testing::readFile(dir / "chunked.bkbl"), cg::testing::readFile(dir / "whole.bkbl"));
    EXPECT_EQ(result.metadata.version, "2024.02.01");
    EXPECT_EQ(result.metadata.sourceURLs, std::vector<std::string>{"https://lists.example/list.txt"});

    cg::testing::writeFile(dir / "comments.txt", "# nothing here\n# still nothing\n");
    const auto error = errorOf([&] { BlocklistDownloader::compile(dir / "comments.txt", dir / "none.bkbl", subscription, date); });
    ASSERT_TRUE(error.installError());
    EXPECT_EQ(error.localizedDescription(), "The file has no entries Brenvik can use.");
    // A list without entries must fail before an output file is left behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "none.bkbl"));
}

TEST(BlocklistFileSteps, ReplaceLeavesOldOrNewAndNoLeftovers) {
    cg::testing::TempDir dir;
    std::filesystem::create_directories(dir / "lists");
    cg::testing::writeFile(dir / "lists" / "a.bkbl", "old");
    cg::testing::writeFile(dir / "new", "new contents");
    BlocklistDownloader::replaceFile(dir / "lists" / "a.bkbl", dir / "new");
    EXPECT_EQ(cg::testing::readFile(dir / "lists" / "a.bkbl"), "new contents");
    // The source stays in place, so the replacement copies it and the caller still has to remove
    // it.
    EXPECT_TRUE(std::filesystem::exists(dir / "new"));
    // Only the target's name may remain in the folder; a helper file from the replacement would
    // appear as a second one.
    EXPECT_EQ(temporaryFiles(dir / "lists"), std::vector<std::string>{"a.bkbl"});

    // A missing target folder is reported as a file error and is not created on the way.
    EXPECT_EQ(errorOf([&] { BlocklistDownloader::replaceFile(dir / "missing" / "a.bkbl", dir / "new"); }).kind(),
              BlocklistError::Kind::file);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// from is the address that sent a redirect, or null for the first request. Plain http to loopback
// is fine as a start or from another loopback address, but an https address may not lead down to
// it.
TEST(BlocklistAddresses, HttpsOrLoopbackOnly) {
    struct Case {
        std::string url;
        std::optional<std::string> from;
        bool allowed;
    };
    for (const auto& c : std::vector<Case>{
             {"https://lists.example/hosts.txt", std::nullopt, true},
             {"http://lists.example/hosts.txt", std::nullopt, false},
             {"http://127.0.0.1:8080/hosts.txt", std::nullopt, true},
             {"http://localhost/hosts.txt", std::nullopt, true},
             {"http://127.0.0.1/hosts.txt", std::string("https://lists.example/a"), false},
             {"http://localhost/b", std::string("http://localhost/a"), true},
             {"ftp://lists.example/hosts.txt", std::nullopt, false},
             {"not a url", std::nullopt, false},
         }) {
        SCOPED_TRACE(c.url);
        // Passes a pointer into the case's own string, or null when there is no earlier address.
        EXPECT_EQ(BlocklistDownloader::isAllowedAddress(c.url, c.from ? &*c.from : nullptr), c.allowed);
    }
}

}  // namespace
}  // namespace brenvik::services
