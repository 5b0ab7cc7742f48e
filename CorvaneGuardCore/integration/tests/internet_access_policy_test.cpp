/*
 * Feeds property lists to the policy parser, from fixture files and from strings put together by
 * small helpers, and checks the result or the type of error. A required value that is present but
 * blank gives InternetAccessPolicyParserError with its key path, while a missing key, a wrong type
 * or a wrong root gives PropertyListError. A file that is absent or too large gives
 * InternetAccessPolicyReadError. Text is stored as read: spaces stay, and %APPNAME% is left for
 * the lookup to fill in.
 */
#include "integration/internet_access_policy.h"

#include <gtest/gtest.h>

#include <regex>

#include "temp_dir.h"

using namespace cg;

namespace {
std::string fixture(const std::string& name) { return cg::testing::readFile(std::string(FIXTURES_DIR) + "/" + name); }

std::string plist(const std::string& dictBody) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + dictBody + "</dict></plist>";
}
// Nothing is escaped, so a value must not contain markup characters.
std::string key(const std::string& k, const std::string& v) { return "<key>" + k + "</key><string>" + v + "</string>"; }
// Used for services too, since both are plain dictionaries inside an array.
std::string connection(const std::string& body) { return "<dict>" + body + "</dict>"; }
// The one key that is required at the root. Cases that start with it can fail only through what
// they add.
std::string description() { return key("ApplicationDescription", "Does things"); }
}  // namespace

TEST(InternetAccessPolicyParser, ReadsTheFixtureInBothFormats) {
    InternetAccessPolicyParser parser;
    for (const char* name : {"InternetAccessPolicy.xml.plist", "InternetAccessPolicy.binary.plist"}) {
        SCOPED_TRACE(name);
        auto policy = parser.parse(fixture(name));
        EXPECT_EQ(policy.developerName, "Example Software");
        EXPECT_EQ(policy.applicationDescription, "%APPNAME% keeps your notes in sync.");
        EXPECT_EQ(policy.website, "https://example.org/notes");
        // ASSERT rather than EXPECT, because the lines below index into the vector.
        ASSERT_EQ(policy.connections.size(), 2u);
        const auto& sync = policy.connections[0];
        EXPECT_FALSE(sync.isIncoming);
        EXPECT_EQ(sync.host, " sync.example.org ") << "stored as read, untrimmed";
        EXPECT_EQ(sync.networkProtocol, "TCP");
        EXPECT_EQ(sync.port, "443");
        EXPECT_EQ(sync.relevance, "Essential");
        EXPECT_EQ(sync.purpose, "Sync notes");
        EXPECT_EQ(sync.denyConsequences, "%APPNAME% cannot sync.");
        EXPECT_TRUE(policy.connections[1].isIncoming);
        // The port is left out for this entry, and the result is no value rather than an empty
        // string.
        EXPECT_FALSE(policy.connections[1].port);
        ASSERT_EQ(policy.services.size(), 1u);
        EXPECT_EQ(policy.services[0].identifier, "org.example.updates");
        // The form of a random version 4 UUID in upper case: the third group starts with 4, the
        // fourth with 8, 9, A or B.
        EXPECT_TRUE(std::regex_match(sync.id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
    }
    // Every parse makes new identities, so two parses of the same bytes differ.
    EXPECT_NE(parser.parse(fixture("InternetAccessPolicy.xml.plist")), parser.parse(fixture("InternetAccessPolicy.xml.plist")));
}

TEST(InternetAccessPolicyParser, OnlyTheDescriptionIsRequired) {
    // DeveloperName is absent and Website is empty, so one parse shows both outcomes. Absent
    // arrays become empty lists, not errors.
    auto policy = InternetAccessPolicyParser().parse(plist(description() + key("Website", "")));
    EXPECT_FALSE(policy.developerName);
    EXPECT_EQ(policy.website, "") << "present but empty stays empty";
    EXPECT_TRUE(policy.connections.empty());
    EXPECT_TRUE(policy.services.empty());
}

TEST(InternetAccessPolicyParser, BlankRequiredValuesNameTheirKeyPath) {
    // A valid first entry moves the bad one to index 1, which shows that the index in the key path
    // counts from 0 and is not fixed.
    const std::string good = connection(key("Host", "h") + key("Purpose", "p"));
    struct Case {
        const char* name;
        std::string body;
        std::string keyPath;
    };
    // Where several values are blank, the order of checking decides which is named. In the
    // services case the Services array comes first in the text and has a blank name, yet
    // Connections[1].Purpose is reported, so the order in the file does not matter.
    const std::vector<Case> cases = {
        {"description of spaces and a line break", key("ApplicationDescription", "  \n "), "ApplicationDescription"},
        {"description of Unicode spaces", key("ApplicationDescription", "\u00A0\u2003\u3000\u2028\t"), "ApplicationDescription"},
        {"second connection's purpose", description() + "<key>Connections</key><array>" + good +
                                            connection(key("Host", "h") + key("Purpose", "")) + "</array>",
         "Connections[1].Purpose"},
        {"host before purpose", description() + "<key>Connections</key><array>" +
                                    connection(key("Host", " ") + key("Purpose", "")) + "</array>",
         "Connections[0].Host"},
        {"services only after every connection", description() + "<key>Services</key><array>" +
                                                     connection(key("Name", "") + key("Purpose", "p")) +
                                                     "</array><key>Connections</key><array>" + good +
                                                     connection(key("Host", "h") + key("Purpose", " ")) + "</array>",
         "Connections[1].Purpose"},
        {"first service's name", description() + "<key>Services</key><array>" +
                                     connection(key("Name", "\r\n") + key("Purpose", "p")) + "</array>",
         "Services[0].Name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            InternetAccessPolicyParser().parse(plist(c.body));
            // Reached only if nothing was thrown. An exception of another type is not caught below
            // and fails the test as well.
            ADD_FAILURE() << "parsed";
        } catch (const InternetAccessPolicyParserError& e) {
            EXPECT_EQ(e.keyPath(), c.keyPath);
            EXPECT_EQ(e.errorDescription(), "Internet Access Policy has an empty required value at " + c.keyPath + ".");
        }
    }
}

TEST(InternetAccessPolicyParser, WrongShapesAndTypesFailTheWholeParse) {
    // Each dictionary is complete apart from one fault. Nothing is converted: the integer 443 is
    // not accepted as the port "443", nor the string "true" as a flag, and a key in another case
    // counts as missing.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not a property list", "hello there"},
        {"root is an array", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"},
        {"no description", plist(key("DeveloperName", "x"))},
        {"port as a number", plist(description() + "<key>Connections</key><array><dict>" + key("Host", "h") +
                                   key("Purpose", "p") + "<key>Port</key><integer>443</integer></dict></array>")},
        {"incoming as a string", plist(description() + "<key>Connections</key><array><dict>" + key("Host", "h") +
                                       key("Purpose", "p") + key("IsIncoming", "true") + "</dict></array>")},
        {"connections as a dictionary", plist(description() + "<key>Connections</key><dict/>")},
        {"host only under a lower-case key", plist(description() + "<key>Connections</key><array><dict>" +
                                                   key("host", "h") + key("Purpose", "p") + "</dict></array>")},
        {"service without a name", plist(description() + "<key>Services</key><array><dict>" + key("Purpose", "p") +
                                         "</dict></array>")},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        // One bad entry in an array is enough; no partial policy comes back without it.
        EXPECT_THROW(InternetAccessPolicyParser().parse(bytes), PropertyListError);
    }
}

TEST(InternetAccessPolicyParser, FilesAreReadWholeAndBounded) {
    cg::testing::TempDir dir;
    cg::testing::writeFile(dir / "p.plist", fixture("InternetAccessPolicy.binary.plist"));
    EXPECT_EQ(InternetAccessPolicyParser().parseContentsOf(dir / "p.plist").services.size(), 1u);
    EXPECT_THROW(InternetAccessPolicyParser().parseContentsOf(dir / "missing.plist"), InternetAccessPolicyReadError);
    // One byte over the limit. The spaces are no property list either, so getting the read error
    // instead of PropertyListError shows that the size is judged before parsing.
    cg::testing::writeFile(dir / "big.plist", std::string(InternetAccessPolicyParser::kMaxFileBytes + 1, ' '));
    EXPECT_THROW(InternetAccessPolicyParser().parseContentsOf(dir / "big.plist"), InternetAccessPolicyReadError);
}
