/*
 * Checks how a Little Snitch rules document becomes block and allow rules, and what an import then
 * does to the stored lists. The first tests call the parser directly and pass in two callbacks,
 * one that finds an app by identifier and one that can exclude a deny rule, so no installed app is
 * needed. Expected rules are compared as text made by describe, in order, and whatever could not
 * be converted is compared as counts by reason. The fixture tests at the end go through
 * ImportService and check memory, saved settings and notifications together. Their queues move
 * only when a test calls runAll, so the order of those calls decides what has happened at each
 * check.
 */
#include "transfer/little_snitch_rule_import.h"

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "foundation/notification_names.h"
#include "rule_file_import_test_support.h"
#include "temp_dir.h"
#include "transfer/rule_file_import.h"

namespace cg {
namespace {

using testing::describe;
using testing::expectImportable;
using testing::TempDir;
using testing::writeFile;
using Importer = LittleSnitchRulesImporter;

// The folder comes from a macro defined outside this source. FixtureFile appends
// "/little_snitch_rules.lsrules" to it, so the value needs no slash at its end.
const std::string kFixtures = CG_TRANSFER_FIXTURES;

// Builds an app lookup from a fixed table. The map is moved into the returned function, which
// therefore owns it and can be called after the argument is gone. Matching is exact, and an
// identifier not in the table gives nullopt, which the parser counts under "Rules for apps that
// aren't installed".
Importer::ResolveApp resolver(std::map<std::string, std::string> apps) {
    return [apps = std::move(apps)](const std::string& identifier) -> std::optional<std::string> {
        const auto it = apps.find(identifier);
        if (it == apps.end()) return std::nullopt;
        return it->second;
    };
}

// An exclusion callback that lets every deny rule through. Returning a string instead makes the
// parser skip the rule and count it under that string, as the "Protected app" row of RuleTable
// shows.
Importer::BlockExclusionReason noExclusion() {
    return [](const RuleAppScope&) { return std::optional<std::string>(); };
}

TEST(LittleSnitchRuleImport, RuleTable) {
    // The tilde row needs the home folder of the running user: with HOME=/home/u, "~/bin/tool"
    // must come out as exec=/home/u/bin/tool.
    const std::string home = std::getenv("HOME");
    // One document with the rules and skip counts it must give. The last two members have
    // defaults, so a row names apps or an exclusion reason only when it depends on them; a row
    // that needs just the exclusion must still write {} for apps.
    struct Case {
        std::string document;
        std::vector<std::string> blocks;
        std::vector<std::string> allows;
        ImportSkipCounts reasons;
        std::map<std::string, std::string> apps = {};
        std::optional<std::string> exclusion = std::nullopt;
    };
    // A name under remote-domains gives two rules, the name and its wildcard, so "Ads.Example."
    // becomes ads.example and *.ads.example after lowercasing and loss of the final dot. A name
    // already written as a wildcard gives one rule, and so does a remote-hosts entry. Within a
    // rule, domains come out before hosts and hosts before addresses, whatever the order of the
    // keys. Ranges count per entry in a top-level list but once per rule inside "rules": two
    // ranges in one rule still add 1.
    const Case cases[] = {
        {R"({"denied-remote-domains": "Ads.Example."})", {"domain=ads.example", "domain=*.ads.example"}, {}, {}},
        {R"({"denied-remote-domains": ["*.cdn.example", " ", 7]})", {"domain=*.cdn.example"}, {}, {}},
        {R"({"denied-remote-hosts": ["Tracker.Example", "2001:DB8::0:1"]})", {"domain=tracker.example", "domain=2001:db8::1"}, {}, {}},
        {R"({"denied-remote-addresses": "10.0.0.1, 10.0.0.0-10.0.0.255 192.168.0.0/16"})",
         {"domain=10.0.0.1"}, {}, {{"IP address ranges", 2}}},
        {R"({"rules": []})", {}, {}, {}},
        {R"({"rules": [{"action": "allow", "process": "/Applications/Tool.app/Contents/MacOS/Tool"}]})",
         {}, {"exec=/Applications/Tool.app/Contents/MacOS/Tool app=/Applications/Tool.app"}, {}},
        {R"({"rules": [{"action": "deny", "remote-hosts": "Tracker.Example"}]})", {"domain=tracker.example"}, {}, {}},
        {R"({"rules": [{"action": "DENY", "process": " ANY ", "remote-domains": "x.example"}]})",
         {"domain=x.example", "domain=*.x.example"}, {}, {}},
        {R"({"rules": [{"action": "allow", "process": "/usr/bin/curl", "remote-hosts": "api.example"}]})",
         {}, {"domain=api.example scope=/usr/bin/curl"}, {}},
        {R"({"rules": [{"action": "allow", "process": "~/bin/tool"}]})", {}, {"exec=" + home + "/bin/tool"}, {}},
        {R"({"rules": [{"action": "deny"}]})", {}, {}, {{"Rules that block every connection", 1}}},
        {R"({"rules": [{"action": "allow", "process": "  "}]})", {}, {}, {{"Rules that allow every connection", 1}}},
        {R"({"rules": [{"ports": "443", "process": "/usr/bin/curl"}]})", {}, {}, {{"\"Ask\" rules (Require Approval mode asks instead)", 1}}},
        {R"({"rules": [{"action": 1}]})", {}, {}, {{"\"Ask\" rules (Require Approval mode asks instead)", 1}}},
        {R"({"rules": [{"action": "allow", "disabled": true}]})", {}, {}, {{"Disabled rules", 1}}},
        {R"({"rules": [{"action": "allow", "disabled": "true", "process": "/bin/a"}]})", {}, {"exec=/bin/a"}, {}},
        {R"({"rules": [{"action": "allow", "direction": "Incoming"}]})", {}, {}, {{"Rules for incoming connections", 1}}},
        {R"({"rules": [{"action": "allow", "process": "/bin/a", "direction": "outgoing"}]})", {}, {"exec=/bin/a"}, {}},
        {R"({"rules": [{"action": "allow", "ports": "443"}, {"action": "allow", "ports": 443}]})",
         {}, {}, {{"Rules for specific ports", 2}}},
        {R"({"rules": [{"action": "allow", "process": "/bin/a", "ports": "ANY"}, {"action": "allow", "process": "/bin/b", "ports": 0}]})",
         {}, {"exec=/bin/a", "exec=/bin/b"}, {}},
        {R"({"rules": [{"action": "allow", "protocol": null}]})", {}, {}, {{"Rules for one protocol", 1}}},
        {R"({"rules": [{"action": "allow", "via": "/usr/libexec/helper"}]})", {}, {}, {{"Rules for connections via a helper", 1}}},
        {R"({"rules": [{"action": "allow", "process": "/bin/a", "via": ""}]})", {}, {"exec=/bin/a"}, {}},
        {R"({"rules": [{"action": "allow", "process": "identifier.com.example.tool"}]})",
         {}, {}, {{"Rules for apps that aren't installed", 1}}},
        {R"({"rules": [{"action": "allow", "process": "identifier.TEAM123/com.example.tool//"}]})",
         {}, {"exec=/opt/Tool.app app=/opt/Tool.app"}, {}, {{"com.example.tool", "/opt/Tool.app"}}},
        // A blank location names no app: no rule with a blank path comes of it.
        {R"({"rules": [{"action": "deny", "process": "identifier.com.example.tool"}, {"action": "allow", "process": "identifier.com.example.tool", "remote-hosts": "a.example"}]})",
         {}, {}, {{"Rules for apps that aren't installed", 2}}, {{"com.example.tool", " \n "}}},
        {R"({"rules": [{"action": "allow", "remote": "local-net"}]})", {}, {}, {{"Local network, multicast, Bonjour or DNS server rules", 1}}},
        {R"({"rules": [{"action": "allow", "remote": "ANY", "remote-hosts": "a.example"}]})", {}, {"domain=a.example"}, {}},
        {R"({"rules": [{"action": "allow", "process": "/bin/a", "remote-domains": []}]})", {}, {}, {}},
        {R"({"rules": [{"action": "deny", "remote-domains": "a.example", "remote-addresses": "10.0.0.0/8"}]})",
         {}, {}, {{"IP address ranges", 1}}},
        {R"({"rules": [{"action": "deny", "remote-domains": "a.example", "remote-addresses": ["10.0.0.0/8 10.0.0.0/16", "10.1.1.1"]}]})",
         {"domain=a.example", "domain=*.a.example", "domain=10.1.1.1"}, {}, {{"IP address ranges", 1}}},
        // Lists read beside the rule: in their order, the last of a repeated key counting, its
        // other elements and nested lists passed over.
        {R"({"rules": [{"remote-hosts": ["H.example", ["n.example"], {"x": "o.example"}], "remote-domains": ["*.a.example", "B.example"], "action": "deny"}]})",
         {"domain=*.a.example", "domain=b.example", "domain=*.b.example", "domain=h.example"}, {}, {}},
        {R"({"rules": [{"action": "deny", "remote-domains": ["a.example"], "remote-domains": "b.example"}, {"action": "allow", "remote-hosts": "c.example", "remote-hosts": ["d.example", "e.example"]}]})",
         {"domain=b.example", "domain=*.b.example"}, {"domain=d.example", "domain=e.example"}, {}},
        {R"({"rules": [{"action": "deny", "remote-domains": ["*", "a.example"]}, {"action": "disabled", "remote-domains": ["bad name"]}, {"action": "deny", "remote-domains": ["bad name", "b.example"]}]})",
         {"domain=b.example", "domain=*.b.example"}, {},
         {{"\"Ask\" rules (Require Approval mode asks instead)", 1}, {"Names that aren't valid host names", 1},
          {"Rules that block every connection", 1}}},
        {R"({"rules": [{"action": "deny", "process": "/bin/a"}, {"action": "allow", "process": "/bin/a"}, {"action": "deny", "remote-hosts": "x.example"}]})",
         {"domain=x.example"}, {"exec=/bin/a"}, {{"Protected app", 1}}, {}, "Protected app"},
        {R"({"rules": [{"action": "ask"}, {}, {"action": "allow", "disabled": true}, 5, null]})",
         {}, {}, {{"\"Ask\" rules (Require Approval mode asks instead)", 2}, {"Disabled rules", 1}}},
    };
    // Each row is parsed with its own app table and exclusion, so rows share no state and can be
    // added or moved freely.
    for (const auto& c : cases) {
        const auto exclusion = c.exclusion;
        std::vector<RuleAppScope> asked;
        // The callback records each scope it is asked about before it answers, which lets the
        // check at the end of the loop see when the parser consults it. In the "Protected app" row
        // the deny rule for /bin/a is dropped, while the allow rule for the same program stays.
        const auto result = Importer::parse(c.document, resolver(c.apps), [&](const RuleAppScope& scope) {
            asked.push_back(scope);
            return exclusion;
        });
        EXPECT_EQ(describe(result.blockRules), c.blocks) << c.document;
        EXPECT_EQ(describe(result.allowRules), c.allows) << c.document;
        // The whole map is compared, so a reason that should not be there fails the row just as an
        // absent one does. Elements of "rules" that are no objects, such as 5 and null in the last
        // row, add to no count.
        EXPECT_EQ(result.skippedReasons, c.reasons) << c.document;
        // The imported count is the sum of both lists after expansion: one domain that became two
        // rules counts as 2.
        EXPECT_EQ(result.importedCount(), c.blocks.size() + c.allows.size());
        expectImportable(result.blockRules);
        expectImportable(result.allowRules);
        // An imported block rule must be a lasting one, with no until-quit time set.
        for (const auto& rule : result.blockRules) EXPECT_FALSE(rule.untilQuitSince());
        // Asked only for deny rules that name an app.
        for (const auto& scope : asked) EXPECT_FALSE(scope.executablePath.empty());
    }
}

// An object without an action and one with an unknown action both count as "Ask" rules, so this
// document gives 2 of those and 1 disabled rule. Equal counts follow in the order of their text,
// which the longer summary in FixtureFile shows.
TEST(LittleSnitchRuleImport, SummaryListsTheLargestCountFirst) {
    const auto result = Importer::parse(R"({"rules": [{"action": "allow", "disabled": true}, {}, {"action": "x"}]})",
                                        resolver({}), noExclusion());
    EXPECT_EQ(result.skippedCount(), 3u);
    EXPECT_EQ(result.skippedSummary(), (std::vector<std::string>{"\"Ask\" rules (Require Approval mode asks instead): 2",
                                                                 "Disabled rules: 1"}));
}

// What marks a rules file is a top-level object with at least one known key. A list, a bare string
// that merely spells such a key, an object with other keys only, and "Rules" with a capital R all
// fail that test, even where the JSON is valid.
TEST(LittleSnitchRuleImport, NotARulesFileTable) {
    const std::string cases[] = {"", "not json", "[]", "\"denied-remote-domains\"", "{}", R"({"name": "x", "denied": []})",
                                 R"({"Rules": []})"};
    for (const auto& bytes : cases) {
        try {
            Importer::parse(bytes, resolver({}), noExclusion());
            // Reached only when parse returns without throwing. Without this line a document
            // accepted by mistake would pass the test unnoticed.
            ADD_FAILURE() << bytes << " parsed";
        } catch (const Importer::ParseError& error) {
            EXPECT_EQ(error.kind(), Importer::ParseError::Kind::notLittleSnitchRules);
            // The wording is pinned in full here. DamagedFilesSayTheyAreDamaged compares with the
            // function that returns this text, so this is the place where a changed message shows
            // up.
            EXPECT_EQ(error.description(),
                      "The file isn't a Little Snitch rules file (.lsrules). In Little Snitch, select the rules and "
                      "choose File › Export Selected Rules…");
        }
    }
}

// Files in the wild end lists and objects with a comma; the programs that read them accept it.
// A 100,000-domain list with one such comma was once refused as not a rules file.
TEST(LittleSnitchRuleImport, TrailingCommasAreAccepted) {
    struct Case {
        std::string document;
        std::vector<std::string> blocks;
    };
    // The rows put the extra comma in each place a list or object can end: in a top-level list,
    // before mixed white space, and at three nested levels at once. In the row with "b\",}" the
    // escaped quote does not end the string, so the comma and brace after it must stay as text.
    const Case cases[] = {
        {R"({"denied-remote-domains": ["a.example",]})", {"domain=a.example", "domain=*.a.example"}},
        {"{\"denied-remote-hosts\": [\"a.example\" ,\n\t\r ],\n}\n", {"domain=a.example"}},
        {R"({"rules": [{"action": "deny", "remote-hosts": ["x.example",],},],})", {"domain=x.example"}},
        // Commas inside strings are text, escaped quotes included.
        {R"({"name": "a,]", "description": "b\",}", "denied-remote-hosts": ["c.example",],})", {"domain=c.example"}},
        {R"({"denied-remote-hosts": ["a.example"], "rules": [],})", {"domain=a.example"}},
    };
    for (const auto& c : cases) {
        const auto result = Importer::parse(c.document, resolver({}), noExclusion());
        EXPECT_EQ(describe(result.blockRules), c.blocks) << c.document;
    }
    // The copy and the change in place give the same text.
    const std::pair<std::string, std::string> texts[] = {
        {R"({"a": [1, 2]})", R"({"a": [1, 2]})"},
        {R"(["a,]", "b\",}",])", R"(["a,]", "b\",}"])"},
        {"[1 ,\n]", "[1 \n]"},
        {R"({"a": [[1,], {"b": 2,},],})", R"({"a": [[1], {"b": 2}]})"},
        {"[,]", "[,]"},
    };
    // The copying function returns nullopt when there is nothing to remove, and value_or then puts
    // the input in its place so that both functions can be held to one expected text. Only the
    // comma goes and white space stays: "[1 ,\n]" becomes "[1 \n]". "[,]" keeps its comma because
    // no value stands before it.
    for (const auto& [text, lenient] : texts) {
        EXPECT_EQ(Importer::withoutTrailingCommas(text).value_or(text), lenient) << text;
        std::string inPlace = text;
        Importer::removeTrailingCommas(inPlace);
        EXPECT_EQ(inPlace, lenient) << text;
    }
    // The loop above would also accept an equal copy for unchanged text. This check demands
    // nullopt, by which a caller can tell that the original text can be used as it is.
    EXPECT_EQ(Importer::withoutTrailingCommas(R"({"a": [1, 2]})"), std::nullopt);
}

// A damaged file once got the message for a file of another kind.
TEST(LittleSnitchRuleImport, DamagedFilesSayTheyAreDamaged) {
    // The position text is used in two ways: for a damaged file it stands in parentheses as the
    // place of the error, and for a misshapen one it is the complaint itself. Rows of the third
    // kind leave it empty, as their message has no detail.
    struct Case {
        std::string document;
        Importer::ParseError::Kind kind;
        std::string position;  // in the damaged message
    };
    using Kind = Importer::ParseError::Kind;
    // Lines and columns start at 1, and columns count bytes. In the row that starts with a byte
    // order mark, the stray brace is the 12th character but is reported at column 15, as the
    // mark's three bytes count too. Text that is cut short is reported one past its last byte: 46
    // bytes give column 47. Text that opens with a brace and then breaks is damaged, while text
    // that opens otherwise is no rules file, even when it is a million brackets deep.
    const Case cases[] = {
        {"{\"denied-remote-domains\": [\"a.example\", \"b.exa", Kind::damaged, "line 1, column 47"},
        {"{\n  \"rules\": [\n    {\"action\": \"deny\",", Kind::damaged, "line 3, column 23"},
        // Only a comma after a value is forgiven.
        {R"({"denied-remote-domains": ["a.example",,]})", Kind::damaged, "line 1, column 40"},
        {R"({"denied-remote-domains": [,]})", Kind::damaged, "line 1, column 28"},
        {R"({,})", Kind::damaged, "line 1, column 2"},
        {"\xEF\xBB\xBF{\"rules\": [}", Kind::damaged, "line 1, column 15"},
        // Nesting no rules file has is refused where it goes too deep: an unclosed one of many
        // megabytes once cost gigabytes before the end of the file told it apart.
        {"{\"rules\": " + std::string(100, '['), Kind::damaged, "nested too deeply"},
        {"{\"rules\": [{\"x\": " + std::string(64, '[') + std::string(64, ']') + "}]}", Kind::damaged, "nested too deeply"},
        // Valid JSON with an object or a scalar where a list belongs once imported "0 rules"
        // without a reason.
        {R"({"rules": {}})", Kind::misshapen, R"("rules" holds no list)"},
        {R"({"rules": {"action": "deny", "process": "any"}})", Kind::misshapen, R"("rules" holds no list)"},
        {R"({"rules": "none", "denied-remote-other": 1})", Kind::misshapen, R"("rules" holds no list)"},
        {R"({"rules": null})", Kind::misshapen, R"("rules" holds no list)"},
        {R"({"denied-remote-domains": {"a": "b.example"}})", Kind::misshapen, R"("denied-remote-domains" holds no list)"},
        {R"({"denied-remote-hosts": 3})", Kind::misshapen, R"("denied-remote-hosts" holds no list)"},
        {std::string(1'000'000, '['), Kind::notLittleSnitchRules, ""},
        {"[1, 2,]", Kind::notLittleSnitchRules, ""},
        {"not json, ]", Kind::notLittleSnitchRules, ""},
        {"", Kind::notLittleSnitchRules, ""},
    };
    // Messages show only the first 80 bytes of a document, because one row is a megabyte long and
    // would flood the test output.
    for (const auto& c : cases) {
        try {
            Importer::parse(c.document, resolver({}), noExclusion());
            ADD_FAILURE() << c.document.substr(0, 80) << " parsed";
        } catch (const Importer::ParseError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.document.substr(0, 80);
            // Each kind has its own sentence. Damaged text names a place in the file, misshapen
            // text names the key whose value is no list, and the rest get the same message as a
            // file of another sort.
            if (c.kind == Kind::damaged) {
                EXPECT_EQ(error.description(), "The Little Snitch rules file is damaged: it is cut short or is not valid JSON (" +
                                                    c.position + "). Export the rules from Little Snitch again.")
                    << c.document.substr(0, 80);
            } else if (c.kind == Kind::misshapen) {
                EXPECT_EQ(error.description(),
                          "The Little Snitch rules file is damaged: " + c.position + ". Export the rules from Little Snitch again.");
            } else {
                EXPECT_EQ(error.description(), Importer::ParseError::notLittleSnitchRulesDescription());
            }
        }
    }
}

// Runs one whole file through the parser with one app installed, so that conversion, app lookup
// and the summary are checked together rather than row by row.
TEST(LittleSnitchRuleImport, FixtureFile) {
    TempDir dir;
    const auto entry = dir / "com.example.viewer.desktop";
    // The Exec value is quoted and carries a %F field code. The scope expected below holds the
    // bare program path, so both the quotes and the code must be taken off.
    writeFile(entry, "[Desktop Entry]\nType=Application\nName=Viewer\nExec=\"/opt/viewer/bin/viewer\" %F\n");
    const auto result = Importer::parse(testing::readFile(kFixtures + "/little_snitch_rules.lsrules"),
                                        resolver({{"com.example.viewer", entry.string()}}), noExclusion());
    EXPECT_EQ(describe(result.blockRules),
              (std::vector<std::string>{"domain=ads.example", "domain=*.ads.example", "domain=*.cdn.example",
                                        "domain=tracker.example", "domain=10.0.0.1", "domain=metrics.example",
                                        "domain=203.0.113.9"}));
    // A rule for an app found through a desktop entry is scoped to two paths, the program the
    // entry starts and the entry file itself, which describe joins with a comma.
    const std::string viewer = "scope=/opt/viewer/bin/viewer," + entry.string();
    EXPECT_EQ(describe(result.allowRules),
              (std::vector<std::string>{"exec=/Applications/Tool.app/Contents/MacOS/Tool app=/Applications/Tool.app",
                                        "domain=viewer.example " + viewer, "domain=*.viewer.example " + viewer}));
    // Only the ranges were met more than once, so they lead. The nine reasons with a count of 1
    // follow in byte order, which puts the one that starts with a quote mark first.
    EXPECT_EQ(result.skippedSummary(),
              (std::vector<std::string>{"IP address ranges: 3", "\"Ask\" rules (Require Approval mode asks instead): 1",
                                        "Disabled rules: 1", "Local network, multicast, Bonjour or DNS server rules: 1",
                                        "Rules for apps that aren't installed: 1", "Rules for connections via a helper: 1",
                                        "Rules for incoming connections: 1", "Rules for one protocol: 1",
                                        "Rules for specific ports: 1", "Rules that block every connection: 1"}));
    expectImportable(result.blockRules);
    expectImportable(result.allowRules);
}

// Covers the two steps from an identifier to a program: installedAppPath finds the desktop entry
// in the applications folder, and bundleExecutable reads the program out of that entry.
// XDG_DATA_HOME points at a temporary folder meanwhile, so the entries written here are the ones
// found.
TEST(LittleSnitchRuleImport, InstalledAppsAreDesktopEntries) {
    TempDir dir;
    const char* previous = std::getenv("XDG_DATA_HOME");
    // The value is copied before setenv runs, since the pointer from getenv may no longer be good
    // once the variable changes. The optional keeps a variable that was unset apart from one that
    // was set but empty.
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    // Two traps in one entry. The Exec in the action group comes first but does not belong to the
    // main group, so /wrong must not be picked. In the main group TryExec holds a full path while
    // Exec has only a bare name, and the full path is the one expected.
    writeFile(dir / "applications/org.example.Editor.desktop",
              "[Desktop Action New]\nExec=/wrong\n[Desktop Entry]\nName=Editor\nTryExec=/opt/editor/editor\nExec=editor %U\n");
    writeFile(dir / "applications/org.example.Shell.desktop", "[Desktop Entry]\nName=Shell\nExec=sh -c true\n");
    // An entry without Exec is still an installed app: its path is found, but no program can be
    // read from it, so the second step gives nullopt.
    writeFile(dir / "applications/org.example.None.desktop", "[Desktop Entry]\nName=None\n");

    struct Case {
        std::string identifier;
        std::optional<std::string> path;
        std::optional<std::string> executable;
    };
    const std::string apps = (dir / "applications").string();
    // The identifier with "../applications/" would name an entry that does exist if it were simply
    // joined to the folder. Its nullopt therefore shows that the identifier is refused, not just
    // that no such file was found.
    const Case cases[] = {
        {"org.example.Editor", apps + "/org.example.Editor.desktop", "/opt/editor/editor"},
        {"org.example.None", apps + "/org.example.None.desktop", std::nullopt},
        {"org.example.Missing", std::nullopt, std::nullopt},
        // Identifiers from a file never reach outside the applications folders.
        {"../applications/org.example.Editor", std::nullopt, std::nullopt},
        {"..", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto path = ImportService::installedAppPath(c.identifier);
        EXPECT_EQ(path, c.path) << c.identifier;
        // The program is looked up only for an entry that was found. In rows without a path the
        // executable column is not checked.
        if (path) {
            EXPECT_EQ(Importer::bundleExecutable(*path), c.executable) << c.identifier;
        }
    }
    // A program without a path is looked up on PATH.
    const auto shell = Importer::bundleExecutable(apps + "/org.example.Shell.desktop");
    // The assertion stops the test here when nothing was found, because the next line dereferences
    // the result.
    ASSERT_TRUE(shell);
    // Only the end of the path is compared, since the folder that holds sh depends on the PATH of
    // the machine.
    EXPECT_TRUE(shell->ends_with("/sh"));

    // The environment belongs to the whole process, so it is put back for tests that run later in
    // it. A variable that was not set before is removed rather than left empty.
    if (saved) {
        ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
}

// Adds a count of block list changes and a way to write rules files to the shared import fixture.
// GoogleTest builds a new fixture for each test, so the count starts at 0 every time.
class LittleSnitchImportServiceTest : public testing::ImportServiceFixture {
protected:
    // The base class is set up first because the observer is added to the center that the fixture
    // holds.
    void SetUp() override {
        ImportServiceFixture::SetUp();
        changes = center->addObserver(notifications::BlockRulesDidChangeNotification, [this](const Notification&) { ++changeCount; });
    }
    // Writes to the same path on every call, so a later document replaces the earlier one and a
    // path kept from an earlier call then leads to the new text. A test that needs the first
    // document again has to write it again.
    std::filesystem::path file(const std::string& text) {
        const auto path = dir / "rules.lsrules";
        writeFile(path, text);
        return path;
    }

    ObserverToken changes;
    // Counts how often the block list reported a change. Tests run the main queue before they read
    // it, so that notifications posted there have arrived.
    int changeCount = 0;
};

// Follows one import through memory, the saved settings and the notification. The file has a
// single domain but gives two block rules, and the allow rule goes to its own list. The second
// file spells the domain differently, yet it converts to the same two names, so nothing is added.
TEST_F(LittleSnitchImportServiceTest, BlockRulesSwitchTheBlockListOn) {
    const auto result = service->importLittleSnitchRules(
        file(R"({"denied-remote-domains": "Ads.Example.", "rules": [{"action": "allow", "process": "/bin/a"}]})"), noExclusion());
    mainQueue->runAll();
    EXPECT_EQ(describe(blockRules->blockRules()), (std::vector<std::string>{"domain=ads.example", "domain=*.ads.example"}));
    EXPECT_TRUE(blockRules->isBlockListEnabled());
    EXPECT_TRUE(settings->isBlockListEnabled());
    EXPECT_EQ(settings->blockRules().size(), 2u);
    EXPECT_EQ(describe(allowRules->allowRules()), std::vector<std::string>{"exec=/bin/a"});
    // One change, heard once: each observer reloads a list that may hold many thousand rules.
    EXPECT_EQ(changeCount, 1);

    // A second import returns every converted rule, also those already present, and changes nothing.
    const auto again = service->importLittleSnitchRules(file(R"({"denied-remote-domains": "ads.example"})"), noExclusion());
    mainQueue->runAll();
    EXPECT_EQ(again.blockRules, 2u);
    EXPECT_EQ(blockRules->blockRules().size(), 2u);
    EXPECT_EQ(changeCount, 1);
}

// Mends: "remote-domains": "*" (or remote-hosts) became a rule that blocks or allows every
// name; such entries are left out and counted as rules for every connection (of one app, when
// the rule names one). Names that are no host name were dropped without a count, so a rule made
// only of them vanished from the summary; they are counted now, and an address is no domain.
TEST_F(LittleSnitchImportServiceTest, EntriesThatAreNoHostNameAreCountedNotImported) {
    struct Case {
        std::string document;
        std::vector<std::string> blocks;
        std::vector<std::string> allows;
        ImportSkipCounts reasons;
    };
    // 300 letters without a dot exceed both the 63 characters DNS allows for one label and the 253
    // it allows for a whole name.
    const std::string longName(300, 'a');
    // Top-level lists count each bad entry, so ten bad hosts give 10. A rule counts once per
    // reason, however many of its names fail, and can count under two reasons, as the last row
    // shows. A bad name costs only itself, so ok.example beside one is still imported. An entry
    // that matches every name drops the whole rule, a.example included. The JSON escapes sit in
    // raw strings, so it is the parser that decodes them into control characters.
    const Case cases[] = {
        {R"({"rules": [{"action": "deny", "remote-domains": "*"}]})", {}, {}, {{"Rules that block every connection", 1}}},
        {R"({"rules": [{"action": "allow", "process": "/bin/a", "remote-hosts": ["*.*", "a.example"]}]})",
         {}, {}, {{"Rules for every host of one app", 1}}},
        {R"({"denied-remote-domains": ["*", "ok.example", "*.*"], "denied-remote-hosts": "?*"})",
         {"domain=ok.example", "domain=*.ok.example"}, {}, {{"Rules that block every connection", 3}}},
        {R"({"denied-remote-hosts": ["a\u0000b.example", "line\nbreak.example", "\u001b[31m.example", "two words.example",
                                     "\u202Eevil.example", ".", "=1+1", "-bad-.com", "xn--.com", "1.2.3.4.5"]})",
         {}, {}, {{"Names that aren't valid host names", 10}}},
        {R"({"denied-remote-domains": ["::1", "10.0.0.1", "a.example"]})",
         {"domain=a.example", "domain=*.a.example"}, {}, {{"Names that aren't valid host names", 2}}},
        {R"({"rules": [{"action": "deny", "remote-domains": ")" + longName + R"("}]})", {}, {}, {{"Names that aren't valid host names", 1}}},
        {R"({"rules": [{"action": "allow", "process": "/bin/a", "remote-domains": ["a-.com", "::1"], "remote-hosts": "-"}]})",
         {}, {}, {{"Names that aren't valid host names", 1}}},
        {R"({"rules": [{"action": "deny", "remote-hosts": ["xn--zz-zzz.com", "ok.example"], "remote-addresses": "10.0.0.9"}]})",
         {"domain=ok.example", "domain=10.0.0.9"}, {}, {{"Names that aren't valid host names", 1}}},
        {R"({"rules": [{"action": "deny", "remote-hosts": "300.1.1.1", "remote-addresses": "10.0.0.0/8"}]})",
         {}, {}, {{"Names that aren't valid host names", 1}, {"IP address ranges", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        const auto counts = service->importLittleSnitchRules(file(c.document), noExclusion());
        EXPECT_EQ(describe(blockRules->blockRules()), c.blocks);
        EXPECT_EQ(describe(allowRules->allowRules()), c.allows);
        EXPECT_EQ(counts.skippedReasons, c.reasons);
        // All rows share one service, so the block rules of this row are deleted before the next
        // one is compared. The ids are gathered into a set of their own first, so the list is not
        // walked while it is being changed. Allow rules are not cleared, which works because no
        // row imports any; a new row that does would have to clear them too.
        blockRules->deleteRules([&] {
            std::unordered_set<UUID> ids;
            for (const auto& rule : blockRules->blockRules()) ids.insert(rule.id);
            return ids;
        }());
    }
}

// An empty list is a valid file with nothing in it: the import succeeds, but the Block List stays
// off and no change is announced. A file of another kind and a file that cannot be read fail with
// different exception types, ParseError and ImportError.
TEST_F(LittleSnitchImportServiceTest, NothingToBlockLeavesTheSwitchAndFailuresChangeNothing) {
    service->importLittleSnitchRules(file(R"({"rules": []})"), noExclusion());
    mainQueue->runAll();
    EXPECT_FALSE(blockRules->isBlockListEnabled());
    EXPECT_EQ(changeCount, 0);

    EXPECT_THROW(service->importLittleSnitchRules(file("[]"), noExclusion()), Importer::ParseError);
    try {
        service->importLittleSnitchRules(dir / "missing.lsrules", noExclusion());
        ADD_FAILURE() << "missing file was read";
    } catch (const ImportError& error) {
        EXPECT_EQ(error.kind(), ImportError::Kind::fileReadFailed);
    }
    EXPECT_TRUE(blockRules->blockRules().empty());
    // No settings file exists at the end, so neither the empty import nor the two failed ones
    // wrote anything.
    EXPECT_FALSE(std::filesystem::exists(settingsPath));
}

// The switch an import turns on was once saved apart from the rules, and a failed save of it
// was ignored: the import reported success with the Block List off.
TEST_F(LittleSnitchImportServiceTest, TheBlockListSwitchIsSavedWithTheRulesOrTheImportFails) {
    // These are exactly the two rules that "ads.example" converts to. Later imports of that name
    // therefore add no rule, which leaves the switch as the only thing to save.
    ASSERT_TRUE(blockRules->addRules({BlockRule("ads.example"), BlockRule("*.ads.example")}));
    ASSERT_FALSE(blockRules->isBlockListEnabled());
    const auto rulesFile = file(R"({"denied-remote-domains": ["ads.example", "new.example"]})");
    const auto saved = settingsPath;
    // The parent folder does not exist, so every save fails from here until the path is put back.
    settingsPath = dir / "missing" / "appsettings";
    EXPECT_THROW(service->importLittleSnitchRules(rulesFile, noExclusion()), ImportError);
    EXPECT_FALSE(blockRules->isBlockListEnabled());
    // The two rules for new.example must not stay in memory when they could not be saved, so the
    // count is still the 2 from the start.
    EXPECT_EQ(blockRules->blockRules().size(), 2u);

    // Only the switch is new: it alone must be saved.
    EXPECT_THROW(service->importLittleSnitchRules(file(R"({"denied-remote-domains": "ads.example"})"), noExclusion()),
                 ImportError);
    EXPECT_FALSE(blockRules->isBlockListEnabled());

    settingsPath = saved;
    // The document is written again because the import of ads.example alone replaced it at the
    // same path. Two rules were there and new.example adds two, which makes the 4 expected below.
    service->importLittleSnitchRules(file(R"({"denied-remote-domains": ["ads.example", "new.example"]})"), noExclusion());
    EXPECT_TRUE(blockRules->isBlockListEnabled());
    EXPECT_TRUE(settings->isBlockListEnabled());
    EXPECT_EQ(settings->blockRules().size(), 4u);
}

// Mends: the import merged into the lists in memory without asking whether they had been read.
// Lists the services could not read at start stayed empty, and an import made once the file was
// readable again saved only the imported rules over the user's.
TEST_F(LittleSnitchImportServiceTest, ListsUnreadAtStartAreNeverWrittenOver) {
    // The state of the settings file when the import runs. In all three cases the services could
    // not read their lists when they started.
    enum class AtImport { readableAgain, stillUnreadable, damaged };
    // Here imported tells whether the import must succeed. It also decides the expected switch,
    // and whether memory must match the stored lists or stay empty.
    struct Case {
        const char* name;
        AtImport atImport;
        bool imported;
        std::vector<std::string> blocks;  // stored after the import
        std::vector<std::string> allows;
    };
    const Case cases[] = {
        {"readable again", AtImport::readableAgain, true,
         {"domain=new.example", "domain=*.new.example", "domain=stored.example"}, {"exec=/bin/new", "exec=/bin/stored"}},
        {"still unreadable", AtImport::stillUnreadable, false, {"domain=stored.example"}, {"exec=/bin/stored"}},
        // Damaged for good: moved aside whole by the save, and the import starts new lists.
        {"damaged", AtImport::damaged, true, {"domain=new.example", "domain=*.new.example"}, {"exec=/bin/new"}},
    };
    const auto rulesFile = file(R"({"denied-remote-domains": "new.example", "rules": [{"action": "allow", "process": "/bin/new"}]})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts without a settings file, so nothing stored by the row before can show up
        // in its results.
        std::filesystem::remove(settingsPath);
        if (c.atImport == AtImport::damaged) {
            writeFile(settingsPath, std::string(1000, 'd'));
        } else {
            // The stored rules are written while settings still work, and only then are reads made
            // to fail. The other order would leave nothing in the file to lose.
            ASSERT_TRUE(settings->setBlockRules({BlockRule("stored.example")}));
            ASSERT_TRUE(settings->setGlobalAllowRules({AllowRule(std::nullopt, std::string("/bin/stored"))}));
            failSettingsReads = true;
        }
        // These services are built here, not taken from the fixture, because they have to start
        // while the lists are unreadable. The two assertions below confirm that they began empty,
        // without which the rows would prove nothing.
        BlockRuleService startedBlocks(*settings, center, distributed);
        AllowRuleService startedAllows(*settings, center, distributed);
        ImportService started(*settings, startedBlocks, startedAllows, center, resolver, importQueue);
        ASSERT_TRUE(startedBlocks.blockRules().empty());
        ASSERT_TRUE(startedAllows.allowRules().empty());
        // Reads fail during the import only in the row that is still unreadable. In the first row
        // they work again, so the import has to fetch the stored rules and merge them with its
        // own.
        failSettingsReads = c.atImport == AtImport::stillUnreadable;

        if (c.imported) {
            EXPECT_NO_THROW(started.importLittleSnitchRules(rulesFile, noExclusion()));
        } else {
            try {
                started.importLittleSnitchRules(rulesFile, noExclusion());
                ADD_FAILURE() << "reported done";
            } catch (const ImportError& error) {
                EXPECT_EQ(error.kind(), ImportError::Kind::saveFailed);
                // The message has to say which list could not be read, so that a refused import is
                // not taken for an ordinary failed save.
                EXPECT_NE(error.description().find("the stored Block List could not be read"), std::string::npos)
                    << error.description();
            }
            // Reads are allowed again so that the checks below see what is really in the file,
            // which must be the stored rules untouched.
            failSettingsReads = false;
        }
        EXPECT_EQ(describe(settings->blockRules()), c.blocks);
        EXPECT_EQ(describe(settings->globalAllowRules()), c.allows);
        EXPECT_EQ(settings->isBlockListEnabled(), c.imported);
        // Memory holds what the file holds, or nothing new when the import failed.
        EXPECT_EQ(describe(startedBlocks.blockRules()), c.imported ? c.blocks : std::vector<std::string>{});
        EXPECT_EQ(describe(startedAllows.allowRules()), c.imported ? c.allows : std::vector<std::string>{});
        if (c.atImport == AtImport::damaged) {
            // The bytes that could not be read must survive whole in the file that was moved
            // aside, although new lists have taken its place.
            EXPECT_EQ(testing::readFile(encryption->lastMovedAside()), std::string(1000, 'd'));
        }
    }
}

// An import of many thousand rules runs on the import queue, never on the main thread, and tells
// the main thread how far it has come.
TEST_F(LittleSnitchImportServiceTest, ImportInTheBackgroundReportsProgressByCountOnTheMainQueue) {
    std::string document = R"({"denied-remote-domains": [)";
    // Builds d0.example to d2499.example, with a comma before each name but the first. With the
    // one rule after the list, the import has 2501 items to report on, and 5001 rules come of them
    // because each domain gives two.
    for (int i = 0; i < 2500; ++i) document += (i ? "," : "") + std::string("\"d") + std::to_string(i) + ".example\"";
    document += R"(], "rules": [{"action": "allow", "process": "/bin/a"}]})";
    std::vector<ImportProgress> reports;
    std::vector<LittleSnitchImportOutcome> outcomes;
    service->importLittleSnitchRulesInBackground(
        file(document), noExclusion(), [&](const ImportProgress& progress) { reports.push_back(progress); },
        [&](LittleSnitchImportOutcome outcome) { outcomes.push_back(std::move(outcome)); });
    // Running the main queue first shows that the call only queued the work: nothing is reported
    // or imported until the import queue runs.
    mainQueue->runAll();
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(blockRules->blockRules().empty());

    importQueue->runAll();
    EXPECT_TRUE(reports.empty()) << "reported off the main queue";
    // The rules are in place once the import queue has run. The reports wait for the main queue,
    // which is why they are still empty just above.
    EXPECT_EQ(blockRules->blockRules().size(), 5000u);
    mainQueue->runAll();
    // Progress counts items of the file, not the rules made from them: one report for every 1000
    // items and a last one at 2501, where done equals total.
    EXPECT_EQ(reports, (std::vector<ImportProgress>{{1000, 2501}, {2000, 2501}, {2501, 2501}}));
    ASSERT_EQ(outcomes.size(), 1u);
    // An outcome holds either a result or an error. The failed import below gives the opposite
    // pair.
    ASSERT_TRUE(outcomes[0].result);
    EXPECT_FALSE(outcomes[0].error);
    EXPECT_EQ(outcomes[0].result->importedCount(), 5001u);

    // The progress callback may be null. The completion still has to run when the file cannot be
    // read, as a caller would otherwise wait without end.
    service->importLittleSnitchRulesInBackground(dir / "missing.lsrules", noExclusion(), nullptr,
                                                 [&](LittleSnitchImportOutcome outcome) { outcomes.push_back(std::move(outcome)); });
    importQueue->runAll();
    mainQueue->runAll();
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_FALSE(outcomes[1].result);
    // The error crosses from the import queue as an exception pointer, so it has to be thrown
    // again here before its type can be checked.
    EXPECT_THROW(std::rethrow_exception(outcomes[1].error), ImportError);
}

}  // namespace
}  // namespace cg
