/*
 * Runs the policy lookup against an application bundle written to a temporary folder, with the
 * signature check and the preferred languages supplied by lambdas that a test can steer. A path
 * goes through bundleKey to the service, which reads the bundle's property lists and string tables
 * and calls the check; a counter in that check tells a remembered answer from a fresh one. The
 * lambdas read the fixture's members at call time, so a test changes a member or a file and simply
 * looks up again. Two tests do without the fixture: one for the pure language matching, one with
 * real signature inspection over a package database.
 */
#include "integration/internet_access_policy_lookup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "fake_dpkg.h"
#include "integration/code_signature_info.h"
#include "platform/log.h"
#include "temp_dir.h"

using namespace cg;
namespace fs = std::filesystem;

namespace {

std::string fixture(const std::string& name) { return cg::testing::readFile(std::string(FIXTURES_DIR) + "/" + name); }

// Keys and values go in unescaped, so they must not contain characters such as & or <. An empty
// list gives an empty dictionary, which is still a valid property list.
std::string infoPlist(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string body;
    for (const auto& [k, v] : entries) body += "<key>" + k + "</key><string>" + v + "</string>";
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + body + "</dict></plist>";
}

// Sets access and modification time to the same whole second, on a link itself rather than its
// target. The ASSERT leaves only this helper when it fails; the calling test goes on.
void touch(const fs::path& path, long seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class LookupTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so every test starts with a fresh
    // bundle and a zero count. The default member initialisers have run before this body, which is
    // why it can use dir and lookupQueue.
    LookupTest() {
        bundle = dir / "Notes.app";
        writeBundle(bundle);
        service = std::make_unique<InternetAccessPolicyLookupService>(
            [this](const std::string& path) {
                ++validations;
                validatedPath = path;
                // load() makes the lambda return a plain bool; without it the deduced type would
                // be the atomic, which cannot be copied.
                return signatureValid.load();
            },
            InternetAccessPolicyParser(), lookupQueue, [this] { return preferred; });
    }

    void writeBundle(const fs::path& at) {
        // The display name and the bundle name differ on purpose here, so an expected text shows
        // which one was used. CFBundleExecutable matches the file written under Contents/MacOS.
        cg::testing::writeFile(at / "Contents/Info.plist",
                               infoPlist({{"CFBundleDisplayName", "Notes"}, {"CFBundleName", "NotesApp"},
                                          {"CFBundleExecutable", "Notes"}, {"CFBundleDevelopmentRegion", "en"}}));
        cg::testing::writeFile(at / "Contents/MacOS/Notes", "binary");
        cg::testing::writeFile(at / "Contents/Resources/InternetAccessPolicy.plist", fixture("InternetAccessPolicy.xml.plist"));
        cg::testing::writeFile(at / "Contents/Resources/en.lproj/InternetAccessPolicy.strings", fixture("en.strings"));
        cg::testing::writeFile(at / "Contents/Resources/de.lproj/InternetAccessPolicy.strings", fixture("de.strings"));
    }

    // Looks up on the calling thread, without lookupQueue. The key is worked out anew on each
    // call, and the path must not be blank, because the empty result would be dereferenced.
    std::optional<InternetAccessPolicy> lookup(std::optional<std::string> path = std::nullopt) {
        return service->lookup(*InternetAccessPolicyLookupService::bundleKey(path.value_or(bundle.string())));
    }

    cg::testing::TempDir dir;
    fs::path bundle;
    // Work posted here waits until a test calls runAll, which lets the asynchronous test look at
    // the state in between.
    std::shared_ptr<platform::ManualQueue> lookupQueue = std::make_shared<platform::ManualQueue>("lookup");
    std::unique_ptr<InternetAccessPolicyLookupService> service;
    // There is no de-DE folder in the bundle; this value reaches de.lproj through its language, so
    // the default expectations are German.
    std::vector<std::string> preferred{"de-DE"};
    std::atomic<bool> signatureValid{true};
    std::atomic<int> validations{0};
    // Written only when the check runs; an answer from memory leaves it as it was.
    std::string validatedPath;
    platform::ScopedLogCapture logs;
};

}  // namespace

TEST_F(LookupTest, FindsLocalisesAndRemembersThePolicy) {
    auto policy = lookup();
    ASSERT_TRUE(policy);
    // Two steps show in this text. The parser test reads the same fixture's description as
    // "%APPNAME% keeps your notes in sync."; here it is translated and the placeholder is replaced
    // by the display name.
    EXPECT_EQ(policy->applicationDescription, "Notes hält Ihre Notizen aktuell.");
    EXPECT_EQ(policy->connections[0].purpose, "Gleicht Ihre Notizen ab");
    EXPECT_EQ(policy->connections[0].denyConsequences, "Notes kann nicht abgleichen – \"blockiert\".");
    EXPECT_EQ(policy->connections[0].host, " sync.example.org ");
    EXPECT_EQ(policy->connections[1].purpose, "Receive shared notes") << "no entry: left as parsed";
    EXPECT_EQ(policy->services[0].purpose, "Sucht nach Aktualisierungen 🔄");
    EXPECT_EQ(policy->developerName, "Example Software");
    // The check gets the resolved path, so the expectation must be canonical too in case the
    // temporary folder is itself reached through a link.
    EXPECT_EQ(validatedPath, fs::canonical(bundle).string());

    // Unchanged files: the same value with the same identities, without verifying again.
    EXPECT_EQ(lookup(), policy);
    EXPECT_EQ(validations, 1);
}

TEST_F(LookupTest, KeysAreTrimmedResolvedAndStandardised) {
    fs::create_directory_symlink(bundle, dir / "Link.app");
    // Fills the memory. The next three calls spell the same folder differently, and the count of 1
    // below proves that they share its key.
    ASSERT_TRUE(lookup());
    EXPECT_TRUE(lookup("  " + bundle.string() + "/ \n"));
    EXPECT_TRUE(lookup((dir / "Link.app").string()));
    // This test never creates a folder named sub, so the dot segments must be resolved without
    // needing it to exist.
    EXPECT_TRUE(lookup((dir / "sub/../Notes.app/.").string()));
    EXPECT_EQ(validations, 1);
    EXPECT_FALSE(InternetAccessPolicyLookupService::bundleKey(std::nullopt));
    EXPECT_FALSE(InternetAccessPolicyLookupService::bundleKey(" \t\n"));
}

TEST_F(LookupTest, TheAsynchronousCallAnswersOnTheCallersQueue) {
    auto resume = std::make_shared<platform::ManualQueue>("caller");
    std::vector<std::optional<InternetAccessPolicy>> answers;
    // Asked first but answered second: this request waits in lookupQueue, while the null path
    // needs no lookup and goes straight to the caller's queue.
    service->policy(bundle.string(), [&](auto policy) { answers.push_back(policy); }, resume);
    service->policy(std::nullopt, [&](auto policy) { answers.push_back(policy); }, resume);
    resume->runAll();
    ASSERT_EQ(answers.size(), 1u) << "a null path answers at once";
    EXPECT_FALSE(answers[0]);
    lookupQueue->runAll();
    EXPECT_EQ(answers.size(), 1u) << "nothing runs on the lookup queue's thread for the caller";
    resume->runAll();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers[1]);
}

TEST_F(LookupTest, MissingFilesAreRememberedUntilTheBundleChanges) {
    fs::remove(bundle / "Contents/Resources/InternetAccessPolicy.plist");
    EXPECT_FALSE(lookup());
    // A bundle without a policy file is an ordinary case, so nothing is logged, unlike a bad
    // signature or an unparsable file.
    EXPECT_TRUE(logs.messages().empty());
    auto key = *InternetAccessPolicyLookupService::bundleKey(bundle.string());
    auto cached = service->cachedLookup(key);
    // The outer optional says that an answer is remembered, the policy inside it that the answer
    // was "none". Both must be checked to tell a remembered miss from no entry.
    ASSERT_TRUE(cached);
    EXPECT_FALSE(cached->result.policy);

    cg::testing::writeFile(bundle / "Contents/Resources/InternetAccessPolicy.plist", fixture("InternetAccessPolicy.binary.plist"));
    EXPECT_TRUE(lookup());

    fs::remove(bundle / "Contents/Info.plist");
    EXPECT_FALSE(lookup()) << "a bundle without its information file has no usable policy";
    // Three lookups ran, but only the middle one found both files. The others ended without asking
    // for the signature, so a missing file costs no check.
    EXPECT_EQ(validations, 1);
}

TEST_F(LookupTest, BadSignaturesAndBadFilesAreLoggedOncePerChange) {
    signatureValid = false;
    EXPECT_FALSE(lookup());
    // The repeat is answered without a second log line, which the exact count of 1 below relies
    // on.
    EXPECT_FALSE(lookup());
    auto key = *InternetAccessPolicyLookupService::bundleKey(bundle.string());
    auto lines = logs.messages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "❌ Ignoring Internet Access Policy from an invalidly signed bundle at " + key), 1);

    signatureValid = true;
    // This is a well-formed property list that lacks the required description, so reading works
    // and parsing fails.
    cg::testing::writeFile(bundle / "Contents/Resources/InternetAccessPolicy.plist", "<plist><dict></dict></plist>");
    EXPECT_FALSE(lookup());
    EXPECT_FALSE(lookup());
    lines = logs.messages();
    auto prefix = "❌ Unable to parse Internet Access Policy at " + key + "/Contents/Resources/InternetAccessPolicy.plist: ";
    // rfind with position 0 can match only at the start, so this counts lines beginning with the
    // prefix. The parser's own error text follows it and is left open.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }), 1);
}

TEST_F(LookupTest, AppNameRules) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> info;
        std::string expected;
    };
    // A display name that is present but empty is still used, so the first text begins with a
    // space. Only an absent one falls back to CFBundleName, and with neither key the name becomes
    // "the app".
    const std::vector<Case> cases = {
        {{{"CFBundleDisplayName", ""}, {"CFBundleName", "NotesApp"}}, " hält Ihre Notizen aktuell."},
        {{{"CFBundleName", "NotesApp"}}, "NotesApp hält Ihre Notizen aktuell."},
        {{}, "the app hält Ihre Notizen aktuell."},
    };
    int round = 0;
    for (const auto& c : cases) {
        cg::testing::writeFile(bundle / "Contents/Info.plist", infoPlist(c.info));
        // Gives the rounds the times 1000, 1001 and 1002. Without distinct times, quick rewrites
        // could look unchanged and return the previous round's answer.
        touch(bundle / "Contents/Info.plist", 1000 + round++);
        auto policy = lookup();
        ASSERT_TRUE(policy);
        EXPECT_EQ(policy->applicationDescription, c.expected);
    }
}

TEST_F(LookupTest, LocalisationOrder) {
    auto resources = bundle / "Contents/Resources";
    cg::testing::writeFile(resources / "Base.lproj/InternetAccessPolicy.strings", "\"Sync notes\" = \"base\";");
    cg::testing::writeFile(resources / "fr.lproj/InternetAccessPolicy.strings", "\"Sync notes\" = \"français\";");
    cg::testing::writeFile(resources / "InternetAccessPolicy.strings", "\"Sync notes\" = \"unlocalised folder\";");
    cg::testing::writeFile(resources / ".hidden.lproj/InternetAccessPolicy.strings", "\"Sync notes\" = \"hidden\";");
    struct Case {
        std::vector<std::string> preferred;
        std::optional<std::string> region;
        std::string purpose;
    };
    // In the third row ja has no folder and en-GB matches en, which wins before the region de is
    // considered. In the second, fr_CA.UTF-8 reaches fr although its region has no folder.
    const std::vector<Case> cases = {
        {{"de-DE"}, "en", "Gleicht Ihre Notizen ab"},
        {{"fr_CA.UTF-8"}, "en", "français"},
        {{"ja", "en-GB"}, "de", "Synchronises your notes"},  // the first language that matches
        {{"ja"}, "de", "Gleicht Ihre Notizen ab"},           // development region
        {{"ja"}, std::nullopt, "base"},                      // then Base, before the listed languages
    };
    for (const auto& c : cases) {
        preferred = c.preferred;
        std::vector<std::pair<std::string, std::string>> info{{"CFBundleName", "Notes"}};
        // Without a region the key is left out altogether rather than written empty, so the last
        // case goes on to Base.
        if (c.region) info.emplace_back("CFBundleDevelopmentRegion", *c.region);
        cg::testing::writeFile(bundle / "Contents/Info.plist", infoPlist(info));
        auto policy = lookup();
        ASSERT_TRUE(policy);
        EXPECT_EQ(policy->connections[0].purpose, c.purpose) << c.preferred[0];
    }
    // Without any language folder, the table beside them is used.
    for (const char* lang : {"Base", "fr", "de", "en", ".hidden"}) fs::remove_all(resources / (std::string(lang) + ".lproj"));
    EXPECT_EQ(lookup()->connections[0].purpose, "unlocalised folder");
}

TEST_F(LookupTest, TablesThatAreNotAllStringsAreIgnoredButTheNameIsStillFilledIn) {
    cg::testing::writeFile(bundle / "Contents/Resources/de.lproj/InternetAccessPolicy.strings", fixture("not_all_strings.strings"));
    auto policy = lookup();
    ASSERT_TRUE(policy);
    // This is the parsed text, not the "Synchronises your notes" of en.lproj: a rejected table is
    // not replaced by the next language's.
    EXPECT_EQ(policy->connections[0].purpose, "Sync notes");
    EXPECT_EQ(policy->applicationDescription, "Notes keeps your notes in sync.");
    EXPECT_EQ(policy->services[0].name, "Updates");
}

TEST_F(LookupTest, ChangesThatCountReloadAndVerifyAgain) {
    ASSERT_TRUE(lookup());
    ASSERT_EQ(validations, 1);
    // Only the time changes, not the content, and that is enough to have the signature checked
    // again.
    touch(bundle / "Contents/MacOS/Notes", 12345);
    ASSERT_TRUE(lookup());
    EXPECT_EQ(validations, 2) << "a touched executable";
    preferred = {"en"};
    EXPECT_EQ(lookup()->connections[0].purpose, "Synchronises your notes");
    EXPECT_EQ(validations, 3) << "another language chooses another table";
    // The file did not exist before, so the appearance of a watched file counts as a change as
    // well.
    cg::testing::writeFile(bundle / "Contents/_CodeSignature/CodeResources", "seal");
    ASSERT_TRUE(lookup());
    EXPECT_EQ(validations, 4);
}

TEST_F(LookupTest, ABundleThatKeepsChangingIsNotRemembered) {
    // Each look at the bundle sees another preferred language, so no two reads agree.
    int calls = 0;
    // Odd calls answer de and even calls en, so two looks in a row always differ. The signature
    // check passes every time, which leaves the changing language as the only reason for the empty
    // answer.
    service = std::make_unique<InternetAccessPolicyLookupService>(
        [](const std::string&) { return true; }, InternetAccessPolicyParser(), lookupQueue,
        [&calls] { return std::vector<std::string>{++calls % 2 ? "de" : "en"}; });
    EXPECT_FALSE(lookup());
    EXPECT_FALSE(service->cachedLookup(*InternetAccessPolicyLookupService::bundleKey(bundle.string())));
}

TEST(LookupLanguages, MatchingPrefersExactRegionsThenTheLanguage) {
    using S = InternetAccessPolicyLookupService;
    // The list mixes a hyphen, an underscore and a language written out as a name, to show that
    // matching does not depend on the spelling.
    const std::vector<std::string> available{"Base", "de", "de-AT", "en", "English", "pt_BR"};
    EXPECT_EQ(S::preferredLocalizations(available, {"de-AT"}), (std::vector<std::string>{"de-AT", "de"}));
    // The character set suffix is dropped and no Swiss folder exists, so plain de comes first and
    // the other region, de-AT, after it.
    EXPECT_EQ(S::preferredLocalizations(available, {"de_CH.UTF-8"}), (std::vector<std::string>{"de", "de-AT"}));
    EXPECT_EQ(S::preferredLocalizations(available, {"en_US"}), (std::vector<std::string>{"en", "English"}));
    EXPECT_EQ(S::preferredLocalizations(available, {"pt-BR"}), (std::vector<std::string>{"pt_BR"}));
    // Base is not offered as a match here. The fixture's lookups reach it only as a later
    // fallback, after the development region.
    EXPECT_TRUE(S::preferredLocalizations(available, {"ja", "fr"}).empty());
}

TEST(LookupWithPackages, OnlyPackagedUnmodifiedBundlesAreTrusted) {
    cg::testing::TempDir dir;
    cg::testing::FakeDpkg dpkg(dir.path());
    // Package paths are absolute; dpkg.path() maps them to where the fake installation puts them.
    const std::string root = "/usr/lib/notes/Notes.app/Contents/";
    auto package = cg::testing::fakePackage(
        "notes", {{root + "Info.plist", infoPlist({{"CFBundleName", "Notes"}})},
                  {root + "Resources/InternetAccessPolicy.plist", fixture("InternetAccessPolicy.xml.plist")}});
    package.folders = {"/usr/lib/notes", "/usr/lib/notes/Notes.app", "/usr/lib/notes/Notes.app/Contents",
                       "/usr/lib/notes/Notes.app/Contents/Resources"};
    dpkg.install(package);
    platform::PackageDatabase db(dir.path());
    CodeSignatureInfoService signatures(db);
    InternetAccessPolicyLookupService lookups(
        [&](const std::string& path) { return signatures.inspectCurrent(path).isValid; }, InternetAccessPolicyParser(),
        std::make_shared<platform::ManualQueue>(), [] { return std::vector<std::string>{"en"}; });
    auto key = *InternetAccessPolicyLookupService::bundleKey(dpkg.path("/usr/lib/notes/Notes.app").string());
    EXPECT_TRUE(lookups.lookup(key));

    platform::ScopedLogCapture logs;
    auto policyFile = dpkg.path(root + "Resources/InternetAccessPolicy.plist");
    std::string edited = fixture("InternetAccessPolicy.xml.plist");
    // Both texts are 10 characters long, so the file keeps its size and only its content differs
    // from what the package installed. If the text were not found, replace would throw rather than
    // leave the file unedited.
    edited.replace(edited.find("Sync notes"), 10, "Sync stuff");
    cg::testing::writeFile(policyFile, edited);
    EXPECT_FALSE(lookups.lookup(key)) << "edited after installation";
    EXPECT_TRUE(logs.contains("Ignoring Internet Access Policy from an invalidly signed bundle at " + key));
}
