/*
 * Pins down how block and allow rules are built, compared, named, searched and stored. Rules come
 * from plain texts, from a flow or from a process, and makeProcess and makeFlow supply the latter
 * two with only the path, or the host name and address, varying. Targets decide whether two rules
 * aim at the same thing, while equality also takes in the id and the remaining fields. The JSON
 * tests check that records survive a round trip, that older forms still read, and that one
 * mistyped key fails the record.
 */
#include "flow/rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "foundation/app_icon_service.h"

namespace cg {
namespace {

using nlohmann::json;

// Upper case on purpose: uuidString writes upper-case digits, so written records can be compared
// with this text directly, even when the id was read in lower case.
constexpr const char* kID = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

std::shared_ptr<Process> makeProcess(std::string executablePath) {
    return std::make_shared<Process>(0, "Sample", std::move(executablePath), 501, 0, 0, 1.7e9);
}

// The host name is optional while the address is required, which lets a test choose whether a rule
// has a name to take or must fall back to the address.
std::shared_ptr<Flow> makeFlow(std::optional<std::string> hostname, std::string ip) {
    return std::make_shared<Flow>(0, 0, 1.7e9, std::move(hostname), std::nullopt, std::move(ip),
                                  Flow::SocketProtocol::tcp, Flow::Direction::outbound, 0, 0, std::nullopt);
}

// Names come from SystemUtility: the .app name under /Applications/, else the file name.
using RuleNamesTest = ::testing::Test;

IconReference symbol(const char* name) { return IconReference{IconReference::Kind::symbol, name}; }

// MARK: Normal form

TEST(RuleDomainNormalizerTest, NormalFormTable) {
    struct Case {
        const char* input;
        const char* expected;
    };
    // Trimming comes with lower-casing and the loss of at most one final dot: \" Example.COM. \"
    // gives example.com, but \"example.com..\" keeps one of its two dots, and a lone \".\" stays.
    // Address literals take their short form without brackets or zone, so [2001:DB8:0:0:0:0:0:1]
    // gives 2001:db8::1. Wildcards pass through, and a URL is merely lower-cased, not cut down to
    // its host.
    const Case cases[] = {
        {" Example.COM. ", "example.com"},
        {"example.com..", "example.com."},
        {".", "."},
        {"a.", "a"},
        {"", ""},
        {"  \t\n", ""},
        {"*.Ads?.Example.com", "*.ads?.example.com"},
        {"[2001:DB8:0:0:0:0:0:1]", "2001:db8::1"},
        {"fe80::1%en0", "fe80::1"},
        {"10.0.0.1.", "10.0.0.1"},
        {"10.0.0.1", "10.0.0.1"},
        {"::FFFF:10.0.0.1", "::ffff:10.0.0.1"},
        {"HTTPS://Example.com/Path", "https://example.com/path"},
        {"inner space.com", "inner space.com"},
        // Mends: names beyond ASCII were only lower-cased, so no rule for one matched the ASCII
        // (IDNA) name flows carry; invisible characters are dropped as IDNA drops them.
        {"ÄPFEL.de", "xn--pfel-koa.de"},
        {"\u200Bzw.com", "zw.com"},
        {"*.Bücher.example.", "*.xn--bcher-kva.example"},
        // Names already in normal form, and texts that only look like one.
        {"ads.example-1_x.com", "ads.example-1_x.com"},
        {"*.ads?.example.com.", "*.ads?.example.com"},
        {"0x7f.0.0.1", "0x7f.0.0.1"},
        {"1.2.3.4", "1.2.3.4"},
        {"fe80::a", "fe80::a"},
        {"abc::1", "abc::1"},
        {"a..", "a."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RuleDomainNormalizer::normalized(c.input), c.expected) << "input: '" << c.input << "'";
        // The hash of a rule's target is that of the target made in full.
        const BlockRule rule{std::optional<std::string>(c.input)};
        // The two ways of hashing must agree for every input, since rules with equal targets but
        // different hashes would not be recognised as repeats in a hash-based merge.
        EXPECT_EQ(rule.targetHash(), std::hash<RuleTarget>{}(rule.target())) << "input: '" << c.input << "'";
    }
    // The scope is part of the target, so the hash has to agree for a rule with a scope as well,
    // including its app path.
    const AllowRule scoped("Ads.Example.com", std::nullopt, std::nullopt, RuleAppScope("/usr/bin/app", "/usr/share/applications/app.desktop"));
    EXPECT_EQ(scoped.targetHash(), std::hash<RuleTarget>{}(scoped.target()));
    const BlockRule app(std::nullopt, "/usr/bin/app");
    EXPECT_EQ(app.targetHash(), std::hash<RuleTarget>{}(app.target()));
}

// MARK: Initialisers

TEST_F(RuleNamesTest, DomainInitialiserDerivesAppPathAndDropsScopeWithoutDomain) {
    const RuleAppScope scope("/usr/bin/curl", std::nullopt);
    // With no app path given, one is derived by cutting the executable path after its .app
    // component. The scope is dropped because it only narrows a domain, and this rule has none.
    AllowRule derived(std::nullopt, "/Applications/Sample.app/Contents/MacOS/Sample", std::nullopt, scope);
    EXPECT_EQ(derived.appPath(), "/Applications/Sample.app");
    EXPECT_FALSE(derived.appScope());

    // An empty app path differs from an absent one: it counts as given, so nothing is derived and
    // the empty text is kept.
    BlockRule emptyAppPath(std::nullopt, "/Applications/Sample.app/Contents/MacOS/Sample", "", scope);
    EXPECT_EQ(emptyAppPath.appPath(), "");
    EXPECT_FALSE(emptyAppPath.untilQuitSince());

    // The path has no .app component, so the app path stays absent instead of becoming an empty
    // string.
    BlockRule loose(std::nullopt, "/usr/bin/ssh");
    EXPECT_FALSE(loose.appPath());

    AllowRule scoped("example.com", std::nullopt, std::nullopt, scope);
    EXPECT_EQ(scoped.appScope(), scope);
    // Each construction draws a fresh id, so two rules for the same domain remain distinct
    // records.
    EXPECT_NE(AllowRule("a").id, AllowRule("a").id);
}

TEST_F(RuleNamesTest, FlowInitialiserKeepsDestinationTextAsTheFlowHoldsIt) {
    // Without a host name the rule takes the flow's address. The text is stored as it came,
    // capitals included; normalising is left to the comparison of targets.
    EXPECT_EQ(AllowRule(*makeFlow(std::nullopt, "::FFFF:10.0.0.1"), nullptr).domain, "::FFFF:10.0.0.1");
    // An empty host name still counts as a host name, so the address is not used in its place.
    EXPECT_EQ(BlockRule(*makeFlow(std::string(""), "10.0.0.1"), nullptr).domain, "");
    const auto process = makeProcess("/Applications/Sample.app/Contents/MacOS/Sample");
    // Given a process, the rule remains a domain rule and the process goes into its scope. The
    // rule's own executable path stays empty, or it would also describe the app itself.
    BlockRule scoped(*makeFlow("Example.com", "10.0.0.1"), process.get());
    EXPECT_EQ(scoped.domain, "Example.com");
    ASSERT_TRUE(scoped.appScope());
    EXPECT_EQ(scoped.appScope()->executablePath, "/Applications/Sample.app/Contents/MacOS/Sample");
    EXPECT_EQ(scoped.appScope()->appPath, "/Applications/Sample.app");
    EXPECT_FALSE(scoped.executablePath());
}

TEST_F(RuleNamesTest, ProcessInitialiserNamesTheSystemNetworkProcessByItsPseudoPath) {
    // A path of spaces alone is treated as no path. The rule then stores the pseudo path, which
    // gives a process without an executable something stable to match and store.
    BlockRule rule(*makeProcess("   "));
    EXPECT_EQ(rule.executablePath(), "corvaneguard://system-network-process");
    EXPECT_FALSE(rule.appPath());
    EXPECT_TRUE(rule.isSystemNetworkProcessRule());
    EXPECT_EQ(rule.appName(), "System Network Process");
    EXPECT_EQ(rule.displayExecutablePath(), "System Network Process");

    AllowRule app(*makeProcess("/Applications/Sample.app/Contents/MacOS/Sample"));
    EXPECT_EQ(app.executablePath(), "/Applications/Sample.app/Contents/MacOS/Sample");
    EXPECT_EQ(app.appPath(), "/Applications/Sample.app");
    EXPECT_FALSE(app.domain);
}

TEST(RuleAppScopeTest, InitialisersTrimOnlyTheAppPath) {
    // The executable path keeps its surrounding spaces, while an app path that is blank after
    // trimming becomes absent.
    const RuleAppScope scope(" /usr/bin/ssh ", "   ");
    EXPECT_EQ(scope.executablePath, " /usr/bin/ssh ");
    EXPECT_FALSE(scope.appPath);
    EXPECT_EQ(RuleAppScope("/x", " /Applications/X.app\n").appPath, "/Applications/X.app");

    // The first argument is the fallback: it becomes the executable path when the second is blank
    // after trimming. Otherwise the trimmed second argument wins, as the next call shows.
    const auto fromEmpty = RuleAppScope::fromSnapshot("corvaneguard://system-network-process", "  ", std::nullopt);
    EXPECT_EQ(fromEmpty.executablePath, "corvaneguard://system-network-process");
    const auto trimmed = RuleAppScope::fromSnapshot("/Applications/X.app", " /Applications/X.app/Contents/MacOS/X ",
                                                    std::string("/Applications/X.app"));
    EXPECT_EQ(trimmed.executablePath, "/Applications/X.app/Contents/MacOS/X");
    EXPECT_EQ(trimmed.appPath, "/Applications/X.app");
}

TEST(RuleAppScopeTest, SameAppAndMatchingCompareExactPaths) {
    // Two empty executable paths are equal as strings but name no app, so they must not count as
    // the same one.
    EXPECT_FALSE(RuleAppScope("", std::nullopt).isSameApp(RuleAppScope("", std::nullopt)));
    // Either path is enough: a shared app path joins different executables, and in the next line a
    // shared executable path does so although only one side has an app path.
    EXPECT_TRUE(RuleAppScope("/a", "/X.app").isSameApp(RuleAppScope("/b", "/X.app")));
    EXPECT_TRUE(RuleAppScope("/a", std::nullopt).isSameApp(RuleAppScope("/a", "/Y.app")));
    // Paths are compared with case, unlike domains.
    EXPECT_FALSE(RuleAppScope("/a", std::nullopt).isSameApp(RuleAppScope("/A", std::nullopt)));

    const auto process = makeProcess("/Applications/X.app/Contents/MacOS/X");
    // The executable path is empty here, so the match rests on the app path alone, set against the
    // bundle that the process's path lies in.
    EXPECT_TRUE(RuleAppScope("", "/Applications/X.app").matches(*process));
    EXPECT_FALSE(RuleAppScope("", std::nullopt).matches(*process));
    EXPECT_TRUE(RuleAppScope("/Applications/X.app/Contents/MacOS/X", std::nullopt).matches(*process));
    // The process has an empty path and the scope holds the pseudo path, so matching has to map
    // the one to the other before comparing.
    EXPECT_TRUE(RuleAppScope("corvaneguard://system-network-process", std::nullopt).matches(*makeProcess("")));
}

// MARK: Properties

TEST_F(RuleNamesTest, AppPathAloneIsAnAppOnlyForAllowRules) {
    // Starts from a default rule, so the app path is the sole field present. The constructor
    // cannot show this case as plainly, because it may derive one path from another.
    BlockRule block;
    block.setAppPath("/Applications/X.app");
    EXPECT_FALSE(block.isApp());
    EXPECT_EQ(block.appName(), "<unknown>");
    EXPECT_FALSE(block.matchesSearch("x"));
    EXPECT_FALSE(block.displayExecutablePath());

    AllowRule allow;
    allow.setAppPath("/Applications/X.app");
    EXPECT_TRUE(allow.isApp());
    EXPECT_EQ(allow.displayExecutablePath(), "/Applications/X.app");
    EXPECT_EQ(allow.appName(), "X");
    // An empty app path names no app, so the name falls back to the same text as for a rule
    // without any path.
    allow.setAppPath("");
    EXPECT_EQ(allow.appName(), "<unknown>");
}

TEST_F(RuleNamesTest, ClassificationAndNames) {
    // Sets every path and the domain at once, so each wildcard check is seen to look at its own
    // field. The executable path has just a question mark, which counts as a wildcard as a star
    // does.
    BlockRule rule("*.ads.com", "/opt/x?", "/Apps/*.app", RuleAppScope("/a", std::nullopt));
    EXPECT_TRUE(rule.isDomain());
    EXPECT_TRUE(rule.isAppScopedDomain());
    EXPECT_TRUE(rule.isWildcardDomain());
    EXPECT_TRUE(rule.isWildcardExecutablePath());
    EXPECT_TRUE(rule.isWildcardAppPath());
    EXPECT_FALSE(rule.isUntilQuit());
    // Any time, even one second after the epoch, marks the rule: what counts is that the value is
    // present.
    rule.setUntilQuitSince(1.0);
    EXPECT_TRUE(rule.isUntilQuit());

    // The file name is \"Mail Helper\", yet the app shown is Mail.
    EXPECT_EQ(BlockRule(std::nullopt, "/opt/mail/Mail Helper").appName(), "Mail");
    // The path ends in a slash and leaves no file name. The result is \"Unknown\", which is
    // distinct from the \"<unknown>\" of a rule that has no app at all.
    EXPECT_EQ(BlockRule(std::nullopt, "/opt/nameless/").appName(), "Unknown");
    EXPECT_EQ(RuleAppScope("corvaneguard://system-network-process", std::nullopt).appName(), "System Network Process");
    EXPECT_EQ(RuleAppScope("/usr/bin/curl", "/Applications/Tool.app").appName(), "Tool");
    // The app path is the key when present, so several executables of one bundle fall into one
    // group; the executable path serves otherwise.
    EXPECT_EQ(RuleAppScope("/usr/bin/curl", "/Applications/Tool.app").groupingKey(), "/Applications/Tool.app");
    EXPECT_EQ(RuleAppScope("/usr/bin/curl", std::nullopt).groupingKey(), "/usr/bin/curl");
}

TEST_F(RuleNamesTest, IconsForEveryKindOfRule) {
    auto& icons = AppIconService::shared();
    EXPECT_EQ(BlockRule("a.com").appIconImage(), symbol("app.dashed"));
    EXPECT_EQ(BlockRule(*makeProcess("")).appIconImage(), symbol("network"));
    // The icon is looked up by the derived bundle path, not by the executable inside it. A loose
    // executable, as in the next line, is looked up by its own path.
    EXPECT_EQ(BlockRule(std::nullopt, "/Applications/X.app/Contents/MacOS/X").appIconImage(), icons.getAppIcon("/Applications/X.app"));
    EXPECT_EQ(BlockRule(std::nullopt, "/usr/bin/curl").appIconImage(), icons.getAppIcon("/usr/bin/curl"));
    EXPECT_EQ(AllowRule("a.com").appIconImage(), symbol("app.dashed"));
    // An app path given explicitly wins over the executable path, even when the two are unrelated.
    EXPECT_EQ(AllowRule(std::nullopt, "/usr/bin/x", "/Applications/Y.app").appIconImage(), icons.getAppIcon("/Applications/Y.app"));
    // The pseudo path is checked before the app path, so the network symbol appears although a
    // bundle is named.
    EXPECT_EQ(RuleAppScope("corvaneguard://system-network-process", "/A.app").appIconImage(), symbol("network"));
    EXPECT_EQ(RuleAppScope("/usr/bin/x", std::nullopt).appIconImage(), icons.getAppIcon("/usr/bin/x"));
}

TEST_F(RuleNamesTest, SearchMatchesLowerCasedTextsOfTheRuleKind) {
    const BlockRule domainOnly("Tracker.Example.com");
    // The scope's paths mix letter cases and differ from the domain, so a hit on \"bin/curl\" or
    // \"fetch.app\" can come from nothing but the scope, and needs both sides lower-cased.
    const BlockRule scoped("cdn.net", std::nullopt, std::nullopt, RuleAppScope("/usr/bin/Curl", "/Applications/Fetch.app"));
    const BlockRule app(std::nullopt, "/opt/tools/Agent");
    struct Case {
        const BlockRule* rule;
        const char* query;
        bool expected;
    };
    const Case cases[] = {
        {&domainOnly, "TRACKER", true},   {&domainOnly, "   ", false},     {&domainOnly, "", false},
        {&domainOnly, "curl", false},     {&scoped, "CDN", true},          {&scoped, "bin/curl", true},
        {&scoped, "fetch.app", true},     {&scoped, "nothing", false},     {&app, " agent ", true},
        {&app, "tools/", true},           {&app, "cdn", false},
    };
    // Queries are trimmed before the search, so \" agent \" finds Agent. A query with nothing left
    // matches no rule, although an empty string is a substring of every text.
    for (const auto& c : cases) EXPECT_EQ(c.rule->matchesSearch(c.query), c.expected) << c.query;
}

TEST(RuleTargetTest, TargetsIgnoreIdAndCompareDomainsInNormalForm) {
    BlockRule a("Example.com.");
    BlockRule b("example.com");
    // The until-quit time is set on one rule alone, which shows that it takes no part in the
    // target: both rules still aim at the same domain.
    b.setUntilQuitSince(5);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.target(), b.target());
    EXPECT_EQ(std::hash<RuleTarget>{}(a.target()), std::hash<RuleTarget>{}(b.target()));

    AllowRule c("x.com");
    // A copy keeps the id, so a new one has to be drawn before the two rules differ as records.
    AllowRule d = c;
    d.id = UUID::random();
    EXPECT_NE(c, d);
    EXPECT_EQ(c.target(), d.target());
    EXPECT_NE(AllowRule("x.com", std::nullopt, std::nullopt, RuleAppScope("/a", std::nullopt)).target(), c.target());
}

// Two records with one id are equal only when every field is: the fields kept beside the domain
// (paths, scope, quit time) take part as the domain does.
TEST(RuleEqualityTest, RecordsWithOneIDDifferInEveryField) {
    // Every field but the quit time starts out filled, so each case can change or clear a single
    // one and leave the others equal.
    const BlockRule base("x.com", "/usr/bin/curl", "/opt/Fetch.app", RuleAppScope("/usr/bin/curl", "/opt/Fetch.app"));
    struct Case {
        const char* field;
        std::function<void(BlockRule&)> change;
    };
    const Case cases[] = {
        {"domain", [](BlockRule& r) { r.domain = "y.com"; }},
        {"executable path", [](BlockRule& r) { r.setExecutablePath("/usr/bin/wget"); }},
        {"no executable path", [](BlockRule& r) { r.setExecutablePath(std::nullopt); }},
        {"app path", [](BlockRule& r) { r.setAppPath("/opt/Other.app"); }},
        {"scope executable", [](BlockRule& r) { r.setAppScope(RuleAppScope("/usr/bin/wget", "/opt/Fetch.app")); }},
        {"scope app path", [](BlockRule& r) { r.setAppScope(RuleAppScope("/usr/bin/curl", std::nullopt)); }},
        {"no scope", [](BlockRule& r) { r.setAppScope(std::nullopt); }},
        {"quit time", [](BlockRule& r) { r.setUntilQuitSince(5); }},
    };
    BlockRule same = base;
    EXPECT_EQ(same, base);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        BlockRule changed = base;
        c.change(changed);
        // The id is unchanged, so the inequality that follows can come from nothing but the
        // changed field. It is checked in both directions to show that the comparison is
        // symmetric.
        EXPECT_EQ(changed.id, base.id);
        EXPECT_NE(changed, base);
        EXPECT_NE(base, changed);
    }
    // Both rules have a quit time, so a comparison that looked only at whether one is present
    // would wrongly find them equal.
    BlockRule quitAt5 = base, quitAt6 = base;
    quitAt5.setUntilQuitSince(5);
    quitAt6.setUntilQuitSince(6);
    EXPECT_NE(quitAt5, quitAt6);

    // Allow rules are a type of their own, so their comparison of scope and paths is checked
    // separately.
    AllowRule allow("x.com", std::nullopt, std::nullopt, RuleAppScope("/usr/bin/curl", std::nullopt));
    AllowRule otherScope = allow;
    otherScope.setAppScope(RuleAppScope("/usr/bin/wget", std::nullopt));
    AllowRule otherPath = allow;
    otherPath.setExecutablePath("/usr/bin/curl");
    EXPECT_NE(allow, otherScope);
    EXPECT_NE(allow, otherPath);
}

// MARK: JSON

TEST(RuleJSONTest, BlockRuleWritesEveryPresentFieldAndReadsItBack) {
    BlockRule rule("Example.com", std::nullopt, std::nullopt, RuleAppScope("/usr/bin/curl", "/Applications/Fetch.app"));
    rule.id = *UUID::fromString(kID);
    rule.setExecutablePath("/Applications/Fetch.app/Contents/MacOS/Fetch");
    rule.setAppPath("/Applications/Fetch.app");
    // A quarter of a second has an exact binary form, so the value can pass through JSON text and
    // still compare equal.
    rule.setUntilQuitSince(1700000000.25);
    const json expected = json::parse(std::string(R"({"id":")") + kID +
                                      R"(","domain":"Example.com","executablePath":"/Applications/Fetch.app/Contents/MacOS/Fetch",
        "appPath":"/Applications/Fetch.app","appScope":{"executablePath":"/usr/bin/curl","appPath":"/Applications/Fetch.app"},
        "untilQuitSince":1700000000.25})");
    // Parsed values are compared instead of texts, so neither key order nor spacing matters.
    EXPECT_EQ(rule.toJSON(), expected);
    EXPECT_EQ(BlockRule::fromJSON(expected), rule);

    AllowRule allow("example.org");
    allow.id = *UUID::fromString(kID);
    // Absent fields are left out of the record, not written as null.
    EXPECT_EQ(allow.toJSON(), json::parse(std::string(R"({"id":")") + kID + R"(","domain":"example.org"})"));
    EXPECT_EQ(AllowRule::fromJSON(allow.toJSON()), allow);
    EXPECT_EQ(RuleAppScope("/a", std::nullopt).toJSON(), json::parse(R"({"executablePath":"/a"})"));
}

TEST(RuleJSONTest, LegacyAndLenientFormsRead) {
    // An app rule stored before app paths were kept: the bundle path is derived and written back.
    auto legacy = BlockRule::fromJSON(json::parse(
        R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","executablePath":"/Applications/Sample.app/Contents/MacOS/Sample"})"));
    // Stops the test here on a failed read, since the lines below dereference the optional.
    ASSERT_TRUE(legacy);
    EXPECT_EQ(legacy->id.uuidString(), kID);
    EXPECT_EQ(legacy->appPath(), "/Applications/Sample.app");
    EXPECT_EQ(legacy->toJSON()["appPath"], "/Applications/Sample.app");
    EXPECT_EQ(legacy->toJSON()["id"], kID);

    auto nulls = AllowRule::fromJSON(json::parse(std::string(R"({"id":")") + kID +
                                                 R"(","domain":null,"executablePath":"/usr/bin/ssh","appPath":null,"appScope":null,"extra":[1]})"));
    // A null is read as a missing key for the optional fields, and the unknown key \"extra\" does
    // not fail the record.
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->domain);
    EXPECT_FALSE(nulls->appPath());  // no ".app" component to derive one from
    EXPECT_FALSE(nulls->appScope());
    EXPECT_FALSE(nulls->toJSON().contains("appPath"));

    auto integerSince = BlockRule::fromJSON(json::parse(std::string(R"({"id":")") + kID + R"(","untilQuitSince":1700000000})"));
    ASSERT_TRUE(integerSince);
    // A whole number is accepted where a fraction may stand, because JSON writers may drop the
    // fractional part.
    EXPECT_EQ(integerSince->untilQuitSince(), 1700000000.0);
    EXPECT_TRUE(integerSince->isUntilQuit());

    // Allow rules know no "untilQuitSince"; it is ignored like any unknown key.
    EXPECT_TRUE(AllowRule::fromJSON(json::parse(std::string(R"({"id":")") + kID + R"(","untilQuitSince":"x"})")));

    // A scope on a rule without a domain is kept as read; the texts are not normalised.
    auto scopeOnApp = BlockRule::fromJSON(json::parse(std::string(R"({"id":")") + kID +
                                                      R"(","executablePath":" /x ","appScope":{"executablePath":"/y","appPath":""}})"));
    ASSERT_TRUE(scopeOnApp);
    ASSERT_TRUE(scopeOnApp->appScope());
    // Reading bypasses the tidying of the constructors: RuleAppScope's would turn this blank app
    // path into an absent one, and the rule's would drop the scope altogether.
    EXPECT_EQ(scopeOnApp->appScope()->appPath, "");
    EXPECT_EQ(scopeOnApp->executablePath(), " /x ");
}

TEST(RuleJSONTest, MissingOrMistypedKeysFailTheRecord) {
    // A valid id to build on, so that each record using it fails because of its one bad key and
    // not for want of an id.
    const std::string id = std::string(R"("id":")") + kID + R"(")";
    // The id is required and must have its hyphens: the third text has 32 digits and fails on
    // length. A boolean is not taken for a time, nor a numeric string. A scope needs an executable
    // path, for which null will not do, and one bad key inside the scope fails the whole rule.
    const std::string bad[] = {
        R"({"domain":"a.com"})",
        R"({"id":"not-a-uuid","domain":"a.com"})",
        R"({"id":"E621E1F8C36C495A93FC0C247A3E6E5F"})",
        R"({"id":42})",
        "{" + id + R"(,"domain":7})",
        "{" + id + R"(,"executablePath":true})",
        "{" + id + R"(,"appPath":["/A.app"]})",
        "{" + id + R"(,"appScope":"/usr/bin/curl","domain":"a.com"})",
        "{" + id + R"(,"domain":"a.com","appScope":{"appPath":"/A.app"}})",
        "{" + id + R"(,"domain":"a.com","appScope":{"executablePath":null}})",
        "{" + id + R"(,"domain":"a.com","appScope":{"executablePath":"/a","appPath":1}})",
        "{" + id + R"(,"untilQuitSince":"1700000000"})",
        "{" + id + R"(,"untilQuitSince":true})",
        R"(["a.com"])",
    };
    for (const auto& text : bad) {
        // Declared anew in each round, so a message found afterwards was written by this very
        // call.
        std::string error;
        EXPECT_FALSE(BlockRule::fromJSON(json::parse(text), &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
    // The error argument is optional, and a failed read without it simply returns nothing.
    EXPECT_FALSE(AllowRule::fromJSON(json::parse("{" + id + R"(,"domain":["a.com"]})")));
}

}  // namespace
}  // namespace cg
