#include "transfer/rule_file_import.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "rule_file_import_test_support.h"
#include "temp_dir.h"

namespace cg {
namespace {

using testing::describe;
using testing::expectImportable;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

TEST(PlainTextAllowRules, EntryTable) {
    struct Case {
        std::string text;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"site.example, shop.example\n# list\n\"*.ads.example\"",
         {"domain=site.example", "domain=shop.example", "domain=*.ads.example"}},
        {"https://Site.EXAMPLE/path?q=1", {"domain=site.example"}},
        {"Site.example.", {"domain=site.example"}},
        {"user@Host.example:8080", {"domain=host.example"}},
        {"192.168.1.10", {"domain=192.168.1.10"}},
        // Both spellings give the canonical text, so the second is a repeat.
        {"[2001:db8::1]\n2001:0db8:0:0:0:0:0:1", {"domain=2001:db8::1"}},
        {"/Applications/Tool.app/", {"app=/Applications/Tool.app"}},
        {"/Applications/Tool.APP", {"app=/Applications/Tool.APP"}},
        {"/Applications/Tool.app/Contents/MacOS/Tool", {"exec=/Applications/Tool.app/Contents/MacOS/Tool app=/Applications/Tool.app"}},
        {"/usr/bin/curl", {"exec=/usr/bin/curl"}},
        {"file:///Applications/My%20Tool.app", {"app=/Applications/My Tool.app"}},
        // Not valid percent-encoding: the path stays as written.
        {"/usr/bin/%ZZ", {"exec=/usr/bin/%ZZ"}},
        {"/", {}},
        {"*.exa mple.example", {}},
        {"file:///", {}},
        {"Site.example\nsite.example", {"domain=site.example"}},
        {"/usr/bin/curl\n/USR/bin/curl", {"exec=/usr/bin/curl", "exec=/USR/bin/curl"}},
        {"site.example,Ads", {"domain=site.example", "domain=ads"}},
        {"a.example\r\nb.example\r\n", {"domain=a.example", "domain=b.example"}},
        {"'quoted.example'\n\"half.example'", {"domain=quoted.example"}},
        {"  # comment, real.example", {"domain=real.example"}},
        {"https://*.Tracker.example/pixel?id=1", {"domain=*.tracker.example"}},
        {"\n\n , ,", {}},
    };
    for (const auto& c : cases) {
        const auto rules = ImportService::parsePlainTextAllowRules(c.text);
        EXPECT_EQ(describe(rules), c.expected) << c.text;
        expectImportable(rules);
        for (const auto& rule : rules) EXPECT_FALSE(rule.appScope()) << c.text;
    }
}

TEST(PlainTextAllowRules, DomainEntriesKeepFirstOccurrencesAndSkipPaths) {
    EXPECT_EQ(ImportService::parseDomainEntries("a.example\na.example\n/usr/bin/x"), std::vector<std::string>{"a.example"});
    EXPECT_EQ(ImportService::parseDomainEntries("B.example, *.C.example, 10.0.0.1, https://b.example/x"),
              (std::vector<std::string>{"b.example", "*.c.example", "10.0.0.1"}));
}

// Mends: "*" and "*.*" became entries that match every name, and texts that are no host name
// (control characters, "=1+1", a bare ".") were refused only by luck, if at all.
TEST(PlainTextAllowRules, EntriesThatAreNoHostNameOrMatchEverythingAreLeftOut) {
    const std::string entries[] = {
        "*", "*.*", "http://*/", "*.", "?*", ".", "=1+1", "a\x1b[2Jb.example", "evil\u202Eexample.com",
        std::string("nul\0.example", 12), "tab\tinside.example", std::string(70, 'x') + ".example",
    };
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry);
        EXPECT_TRUE(ImportService::parseDomainEntries(entry + "\nkept.example") == std::vector<std::string>{"kept.example"});
        EXPECT_EQ(describe(ImportService::parsePlainTextAllowRules(entry)), std::vector<std::string>{});
    }
    EXPECT_EQ(ImportService::parseDomainEntries("Bücher.example"), std::vector<std::string>{"xn--bcher-kva.example"});
}

// Mends: refused entries vanished without a count, so a list of them imported "nothing" with
// nothing said; they are counted under the reasons every importer uses.
TEST(PlainTextAllowRules, RefusedEntriesAreCountedByReason) {
    ImportSkipCounts skipped;
    const auto rules = ImportService::parsePlainTextAllowRules("a.example\n*\n-bad-.com, xn--.com\n/usr/bin/curl\n# note\n", &skipped);
    EXPECT_EQ(describe(rules), (std::vector<std::string>{"domain=a.example", "exec=/usr/bin/curl"}));
    EXPECT_EQ(skipped, (ImportSkipCounts{{"Names that aren't valid host names", 2}, {"Rules that allow every connection", 1}}));

    std::vector<std::string> refused;
    ImportSkipCounts blocked;
    EXPECT_EQ(ImportService::parseDomainEntries("a.example, *.*, 1.2.3.4.5", &refused, &blocked, true),
              std::vector<std::string>{"a.example"});
    EXPECT_EQ(refused, (std::vector<std::string>{"*.*", "1.2.3.4.5"}));
    EXPECT_EQ(blocked, (ImportSkipCounts{{"Names that aren't valid host names", 1}, {"Rules that block every connection", 1}}));
}

TEST(PlainTextAllowRules, FreshIdsAndDeduplicationKeys) {
    const auto rules = ImportService::parsePlainTextAllowRules("a.example\nb.example");
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_NE(rules[0].id, rules[1].id);
    EXPECT_EQ(ImportService::deduplicationKey(AllowRule("A.Example")), "domain:a.example");
    EXPECT_EQ(ImportService::deduplicationKey(AllowRule(std::nullopt, "/usr/bin/X")), "executablePath:/usr/bin/X");
    EXPECT_EQ(ImportService::deduplicationKey(AllowRule(std::nullopt, std::nullopt, "/opt/T.app")), "appPath:/opt/T.app");
    AllowRule empty;
    EXPECT_EQ(ImportService::deduplicationKey(empty), "undefined:" + empty.id.uuidString());
}

// Imports read only regular files up to a cap, without blocking, and say why otherwise.
class ImportFileReadTest : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(ImportFileReadTest, RefusalTable) {
    const fs::path folder = dir / "folder";
    fs::create_directories(folder);
    const fs::path fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path large = dir / "large.txt";
    {
        std::ofstream out(large);
    }
    fs::resize_file(large, ImportService::maximumFileSize + 1);
    const fs::path utf16 = dir / "utf16.txt";
    writeFile(utf16, std::string("\xFF\xFE" "a\0.\0e\0x\0", 10));
    const fs::path latin1 = dir / "latin1.txt";
    writeFile(latin1, "caf\xE9.example");

    struct Case {
        fs::path file;
        std::string message;
    };
    const Case cases[] = {
        {dir / "missing.txt", "No such file or directory"},
        {folder, "The selected item is not a regular file."},
        {fifo, "The selected item is not a regular file."},
        {"/dev/null", "The selected item is not a regular file."},
        {large, "The selected file is larger than 32 MB."},
        {utf16, ImportService::notUTF8Message},
        {latin1, ImportService::notUTF8Message},
    };
    for (const auto& c : cases) {
        try {
            ImportService::parsePlainTextAllowRulesFromFile(c.file);
            ADD_FAILURE() << c.file << " was read";
        } catch (const ImportError& error) {
            EXPECT_EQ(error.kind(), ImportError::Kind::fileReadFailed) << c.file;
            EXPECT_EQ(error.description(), c.message) << c.file;
        }
    }
}

TEST_F(ImportFileReadTest, FollowsALinkToARegularFileAndDropsAByteOrderMark) {
    writeFile(dir / "list.csv", "\xEF\xBB\xBFsite.example,/usr/bin/curl");
    fs::create_symlink(dir / "list.csv", dir / "link.csv");
    EXPECT_EQ(describe(ImportService::parsePlainTextAllowRulesFromFile(dir / "link.csv")),
              (std::vector<std::string>{"domain=site.example", "exec=/usr/bin/curl"}));
}

class FakePanel : public ImportFilePanel {
public:
    explicit FakePanel(std::optional<fs::path> answer) : answer_(std::move(answer)) {}
    std::optional<fs::path> chooseFile(const ImportFilePanelRequest& request) override {
        requests.push_back(request);
        return answer_;
    }
    std::vector<ImportFilePanelRequest> requests;

private:
    std::optional<fs::path> answer_;
};

using PlainTextImportServiceTest = testing::ImportServiceFixture;

TEST_F(PlainTextImportServiceTest, ImportAddsOnceAndReturnsWhatWasParsedEveryTime) {
    const fs::path file = dir / "allow.txt";
    writeFile(file, "site.example\n/usr/bin/curl\n");
    for (int run = 0; run < 2; ++run) {
        const auto parsed = service->importPlainTextAllowList(file);
        EXPECT_EQ(describe(parsed), (std::vector<std::string>{"domain=site.example", "exec=/usr/bin/curl"})) << run;
        EXPECT_EQ(allowRules->allowRules().size(), 2u) << run;
    }
    EXPECT_EQ(settings->globalAllowRules().size(), 2u);
}

TEST_F(PlainTextImportServiceTest, FailedReadAndCancelledPanelChangeNothing) {
    const fs::path file = dir / "utf16.txt";
    writeFile(file, std::string("\xFE\xFF\0a", 4));
    EXPECT_THROW(service->importPlainTextAllowList(file), ImportError);

    FakePanel cancelled(std::nullopt);
    service->handleImportPlainTextAllowList(cancelled);
    ASSERT_EQ(cancelled.requests.size(), 1u);
    EXPECT_EQ(cancelled.requests[0].title, "Select Allow List File");
    EXPECT_EQ(cancelled.requests[0].message, "Choose a text or CSV file with domains, IPs, or app paths to allow");
    EXPECT_TRUE(allowRules->allowRules().empty());
    EXPECT_FALSE(fs::exists(settingsPath));

    writeFile(dir / "ok.txt", "ok.example");
    FakePanel chosen(dir / "ok.txt");
    service->handleImportPlainTextAllowList(chosen);
    EXPECT_EQ(describe(allowRules->allowRules()), std::vector<std::string>{"domain=ok.example"});
}

}  // namespace
}  // namespace cg
