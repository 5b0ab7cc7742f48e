/*
 * Checks how configuration bytes become a BrenvikConfiguration and back. The table tests start
 * from fullDocument, which must pass unchanged, make one change in its JSON, dump it to text and
 * run it through decodeAndValidate. A refusal surfaces as a ConfigurationTransferError, which
 * errorOf turns into a value for the table to compare, while an accepted document is handed to a
 * check of its decoded fields. The other tests cover raw bytes, nesting depth, date text and the
 * encoder, whose output has to decode to an equal value.
 */
#include "transfer/brenvik_configuration.h"

#include <gtest/gtest.h>

#include <functional>

#include "transfer/rule_file_import_error.h"
#include "transfer_fixtures.h"

namespace cg {
namespace {

using json = nlohmann::json;
using namespace transfer_testing;

// A document with every section, each valid; cases change one thing in it.
json fullDocument() {
    // Cases address these entries by position: block rule 0 has a domain, allow rule 0 an
    // executable path, decision 0 is about an application and decision 1 about a destination.
    // Putting an entry in front makes cases edit the wrong one.
    BrenvikConfiguration c;
    c.exportedAt = at(2026, 3, 1, 9, 30, 0);
    c.blockList = BlockListConfiguration{true, {blockRule(1, "ads.example.com")}};
    c.allowList = std::vector<AllowRule>{allowRule(2, std::nullopt, "/usr/bin/curl")};
    c.requiredPermissionList = std::vector<InteractiveConnectionDecision>{appDecision(3, "/usr/bin/app"),
                                                                          destinationDecision(4, "/usr/bin/app", "example.org")};
    c.appSettings = sampleAppSettings();
    return configurationToJSON(c);
}

// What the service's decoder does: decode, then format, version and validity.
BrenvikConfiguration decodeAndValidate(const std::string& bytes) {
    auto configuration = decodeConfigurationDocument(bytes);
    validateConfiguration(configuration);
    return configuration;
}

// An empty result means the document was accepted. Only ConfigurationTransferError is caught, so a
// parser or conversion exception that arrives unwrapped leaves this function and fails the test.
std::optional<ConfigurationTransferError> errorOf(const std::string& bytes) {
    try {
        decodeAndValidate(bytes);
    } catch (const ConfigurationTransferError& error) {
        return error;
    }
    return std::nullopt;
}

// Erases the sections that are not listed and leaves format, version and exportedAt alone. An
// empty list therefore gives a document with just the header.
void keepOnly(json& doc, std::initializer_list<const char*> sections) {
    for (const char* section : {"blockList", "allowList", "requiredPermissionList", "appSettings"}) {
        if (std::find_if(sections.begin(), sections.end(), [&](const char* kept) { return std::string_view(kept) == section; }) ==
            sections.end()) {
            doc.erase(section);
        }
    }
}

TEST(BrenvikConfigurationTest, InvalidDocumentTable) {
    const auto invalid = ConfigurationTransferError::invalidFile();
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        ConfigurationTransferError expected;
    };
    // Versions 2, 0 and -3 give unsupportedVersion carrying that number, while text or
    // 18446744073709551615, too large for a signed 64-bit integer, gives invalidFile. A foreign
    // format combined with version 2 also gives invalidFile, so the format has to be judged before
    // the version.
    const Case cases[] = {
        {"only the header", [](json& d) { keepOnly(d, {}); }, invalid},
        {"every section null", [](json& d) { d["blockList"] = d["allowList"] = d["requiredPermissionList"] = d["appSettings"] = nullptr; }, invalid},
        {"format missing", [](json& d) { d.erase("format"); }, invalid},
        {"format in other letter case", [](json& d) { d["format"] = "com.corvane.Brenvik.configuration"; }, invalid},
        {"format not a string", [](json& d) { d["format"] = 1; }, invalid},
        {"version 2", [](json& d) { d["version"] = 2; }, ConfigurationTransferError::unsupportedVersion(2)},
        {"version 0", [](json& d) { d["version"] = 0; }, ConfigurationTransferError::unsupportedVersion(0)},
        {"version -3", [](json& d) { d["version"] = -3; }, ConfigurationTransferError::unsupportedVersion(-3)},
        {"version as text", [](json& d) { d["version"] = "1"; }, invalid},
        {"version beyond 64 bits", [](json& d) { d["version"] = 18446744073709551615ull; }, invalid},
        {"version missing", [](json& d) { d.erase("version"); }, invalid},
        {"foreign format before version", [](json& d) { d["format"] = "other"; d["version"] = 2; }, invalid},
        {"exportedAt missing", [](json& d) { d.erase("exportedAt"); }, invalid},
        {"exportedAt with fractions", [](json& d) { d["exportedAt"] = "2026-03-01T09:30:00.5Z"; }, invalid},
        {"exportedAt without zone", [](json& d) { d["exportedAt"] = "2026-03-01T09:30:00"; }, invalid},
        {"exportedAt as a number", [](json& d) { d["exportedAt"] = 1772357400; }, invalid},
        {"blockList without rules", [](json& d) { d["blockList"].erase("rules"); }, invalid},
        {"blockList switch as text", [](json& d) { d["blockList"]["isEnabled"] = "true"; }, invalid},
        {"blockList as an array", [](json& d) { d["blockList"] = json::array(); }, invalid},
        {"block rule with a blank domain only", [](json& d) { d["blockList"]["rules"][0]["domain"] = " \t\n "; }, invalid},
        {"block rule naming only a scope",
         [](json& d) {
             // The scope alone does not count as a target: without a domain or a path of its own
             // the block rule is refused, however well formed the scope is.
             d["blockList"]["rules"][0].erase("domain");
             d["blockList"]["rules"][0]["appScope"] = {{"executablePath", "/usr/bin/app"}};
         },
         invalid},
        {"block rules sharing an id", [](json& d) { d["blockList"]["rules"].push_back(d["blockList"]["rules"][0]); }, invalid},
        {"block rule with a malformed id", [](json& d) { d["blockList"]["rules"][0]["id"] = "not-a-uuid"; }, invalid},
        {"allow rules sharing an id though different",
         [](json& d) {
             // The twin keeps the id and gets another path, so the refusal rests on the id and not
             // on equal content.
             auto twin = d["allowList"][0];
             twin["executablePath"] = "/usr/bin/wget";
             d["allowList"].push_back(twin);
         },
         invalid},
        {"allow rule with blank paths", [](json& d) { d["allowList"][0]["executablePath"] = "   "; }, invalid},
        {"allow rule domain as a number", [](json& d) { d["allowList"][0]["domain"] = 5; }, invalid},
        {"allowList as an object", [](json& d) { d["allowList"] = json::object(); }, invalid},
        {"destination decision with no destination and no id",
         [](json& d) {
             // Both ways of naming the target have to go. Erasing an absent key does nothing, so
             // the second erase works whether or not the fixture writes a destinationID.
             auto& decision = d["requiredPermissionList"][1];
             decision.erase("destination");
             decision.erase("destinationID");
         },
         invalid},
        {"destination decision with a blank host name",
         [](json& d) { d["requiredPermissionList"][1]["destination"]["hostname"] = "  "; }, invalid},
        {"decision with a blank process id", [](json& d) { d["requiredPermissionList"][0]["process"]["id"] = " "; }, invalid},
        {"decisions sharing an id",
         [](json& d) { d["requiredPermissionList"][1]["id"] = d["requiredPermissionList"][0]["id"]; }, invalid},
        {"decision with an unknown action", [](json& d) { d["requiredPermissionList"][0]["action"] = "ask"; }, invalid},
        {"appSettings missing a key", [](json& d) { d["appSettings"].erase("isMapViewOpen"); }, invalid},
        {"appSettings with a renamed key",
         [](json& d) {
             // The value moves to a slightly different name, which leaves one unknown key and one
             // missing key. Unknown keys are ignored, so it is the missing hidesDockIcon that
             // makes the document invalid.
             d["appSettings"]["hideDockIcon"] = d["appSettings"]["hidesDockIcon"];
             d["appSettings"].erase("hidesDockIcon");
         },
         invalid},
        {"display mode 3", [](json& d) { d["appSettings"]["statusBarDisplayMode"] = 3; }, invalid},
        {"display mode -1", [](json& d) { d["appSettings"]["statusBarDisplayMode"] = -1; }, invalid},
        {"display mode as a fraction", [](json& d) { d["appSettings"]["statusBarDisplayMode"] = 1.5; }, invalid},
        {"mode outside its three values", [](json& d) { d["appSettings"]["connectionHandlingMode"] = "requireApproval"; }, invalid},
        {"older time range name", [](json& d) { d["appSettings"]["selectedTimeInterval"] = "last5Minutes"; }, invalid},
        {"boolean setting as a number", [](json& d) { d["appSettings"]["allowsDNSTraffic"] = 1; }, invalid},
    };
    // If the base document were already refused, the invalid cases below would pass for the wrong
    // reason. ASSERT ends the test before the table runs.
    ASSERT_FALSE(errorOf(fullDocument().dump())) << "the base document must be valid";
    for (const auto& c : cases) {
        auto doc = fullDocument();
        c.change(doc);
        const auto error = errorOf(doc.dump());
        ASSERT_TRUE(error.has_value()) << c.name;
        EXPECT_EQ(*error, c.expected) << c.name;
    }
}

TEST(BrenvikConfigurationTest, BytesThatAreNotADocumentAreInvalid) {
    // Some of these do not parse (empty, truncated, not UTF-8) and others are JSON whose top level
    // is an array, null or a string. The outcome has to be the same for both kinds.
    for (const char* bytes : {"", "not json", "[]", "null", "\"text\"", "{\"format\": ", "\xff\xfe{}"}) {
        EXPECT_EQ(errorOf(bytes), ConfigurationTransferError::invalidFile()) << bytes;
    }
}

// Nesting past the cap is refused before the file is parsed; brackets inside strings are text.
TEST(BrenvikConfigurationTest, NestingIsBoundedOutsideStrings) {
    // Position 1 is just behind the opening brace, so the new key becomes the first member. Its
    // name is unknown and would be ignored, which leaves the depth of its value as the thing under
    // test.
    const auto withUnknownKey = [](const std::string& value) {
        auto text = fullDocument().dump();
        return text.insert(1, "\"later\": " + value + ", ");
    };
    const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // The document's own object takes one level, so maxImportedJSONDepth - 1 arrays reach the cap
    // exactly and pass. One more array goes past it.
    EXPECT_FALSE(errorOf(withUnknownKey(nested(maxImportedJSONDepth - 1))));
    EXPECT_EQ(errorOf(withUnknownKey(nested(maxImportedJSONDepth))), ConfigurationTransferError::invalidFile());
    // The string holds 100 brackets, an escaped quote and a brace. A scan that took the escaped
    // quote for the end of the string would count the brace and then confuse text with structure
    // in the rest of the document.
    EXPECT_FALSE(errorOf(withUnknownKey("\"" + std::string(100, '[') + "\\\"{\"")));
}

TEST(BrenvikConfigurationTest, ValidEdgeDocuments) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        std::function<void(const BrenvikConfiguration&)> check;
    };
    const Case cases[] = {
        {"only an empty, switched-off Block List",
         [](json& d) {
             // A section counts by being present, not by having content: this empty, switched-off
             // list is enough, while a document with just the header is refused.
             keepOnly(d, {"blockList"});
             d["blockList"] = {{"isEnabled", false}, {"rules", json::array()}};
         },
         [](const BrenvikConfiguration& c) {
             ASSERT_TRUE(c.blockList);
             EXPECT_EQ(*c.blockList, (BlockListConfiguration{false, {}}));
             EXPECT_FALSE(c.allowList || c.requiredPermissionList || c.appSettings);
         }},
        {"a null allowList is an absent one",
         [](json& d) {
             // null must not decode to an empty list. A replacing import takes an empty list as an
             // order to empty the user's list, while an absent one leaves it alone.
             keepOnly(d, {"appSettings"});
             d["allowList"] = nullptr;
         },
         [](const BrenvikConfiguration& c) {
             EXPECT_FALSE(c.allowList);
             EXPECT_EQ(c.appSettings, sampleAppSettings());
         }},
        {"unknown keys at every level",
         [](json& d) {
             d["comment"] = "x";
             d["blockList"]["note"] = 1;
             d["allowList"][0]["extra"] = json::array();
             d["appSettings"]["futureSetting"] = true;
             d["requiredPermissionList"][0]["process"]["extra"] = nullptr;
         },
         [](const BrenvikConfiguration& c) { EXPECT_EQ(c.allowList->size(), 1u); }},
        {"application decision needs no destination",
         [](json& d) {
             keepOnly(d, {"requiredPermissionList"});
             d["requiredPermissionList"].erase(1);
         },
         [](const BrenvikConfiguration& c) { EXPECT_EQ(c.requiredPermissionList->size(), 1u); }},
        {"destination decision targeted by its destination id",
         [](json& d) {
             // The id text alone is enough of a target. No destination is rebuilt from it, so the
             // decoded field stays empty.
             auto& decision = d["requiredPermissionList"][1];
             decision.erase("destination");
             decision["destinationID"] = "example.org:443:tcp";
         },
         [](const BrenvikConfiguration& c) { EXPECT_FALSE((*c.requiredPermissionList)[1].destination); }},
        {"destination decision targeted by the address when there is no host name",
         [](json& d) { d["requiredPermissionList"][1]["destination"].erase("hostname"); },
         [](const BrenvikConfiguration& c) { EXPECT_EQ((*c.requiredPermissionList)[1].destination->ip, "192.0.2.7"); }},
        {"two rules with the same content and different ids",
         [](json& d) {
             // Validation looks for repeated ids, not repeated content. Rules with equal content
             // are reduced to one later, when ConfigurationTransferService plans the import.
             auto twin = d["allowList"][0];
             twin["id"] = id(77).uuidString();
             d["allowList"].push_back(twin);
         },
         [](const BrenvikConfiguration& c) { EXPECT_EQ(c.allowList->size(), 2u); }},
        // Mends: one such rule refused the whole file; the import leaves it out and counts it.
        {"a rule whose domain is empty text and which has no paths",
         [](json& d) {
             // Empty and blank text are treated differently: an empty domain passes and is kept as
             // a present, empty value, whereas one of spaces and tabs is refused in
             // InvalidDocumentTable.
             d["blockList"]["rules"][0] = {{"id", id(78).uuidString()}, {"domain", ""}};
             d["allowList"][0] = {{"id", id(79).uuidString()}, {"domain", ""}, {"appScope", {{"executablePath", "/usr/bin/app"}}}};
         },
         [](const BrenvikConfiguration& c) {
             EXPECT_EQ(c.blockList->rules.front().domain, std::optional<std::string>(""));
             EXPECT_EQ(c.allowList->front().domain, std::optional<std::string>(""));
         }},
        {"a numeric zone offset",
         [](json& d) { d["exportedAt"] = "2026-03-01T11:30:00+02:00"; },
         [](const BrenvikConfiguration& c) { EXPECT_EQ(c.exportedAt, at(2026, 3, 1, 9, 30, 0)); }},
    };
    for (const auto& c : cases) {
        auto doc = fullDocument();
        c.change(doc);
        // A refusal is reported under the case's name and the loop goes on; uncaught, it would end
        // the whole test.
        try {
            c.check(decodeAndValidate(doc.dump()));
        } catch (const ConfigurationTransferError& error) {
            ADD_FAILURE() << c.name << ": " << error.what();
        }
    }
}

TEST(BrenvikConfigurationTest, DatesTable) {
    struct Case {
        const char* text;
        std::optional<std::chrono::sys_seconds> expected;
    };
    // The offset is subtracted to reach UTC: 09:30 at -05:30 is 15:00, and 23:00 at -01:00 on 31
    // December becomes midnight of the next year. The refused texts are either impossible, such as
    // 29 February 2023 or hour 24, or nearly right in form, such as a lower-case z or an offset
    // without its colon.
    const Case cases[] = {
        {"2026-03-01T09:30:00Z", at(2026, 3, 1, 9, 30, 0)},
        {"2026-03-01T09:30:00-05:30", at(2026, 3, 1, 15, 0, 0)},
        {"2024-02-29T23:59:59Z", at(2024, 2, 29, 23, 59, 59)},
        {"2025-12-31T23:00:00-01:00", at(2026, 1, 1, 0, 0, 0)},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2026-13-01T00:00:00Z", std::nullopt},
        {"2026-03-01T24:00:00Z", std::nullopt},
        {"2026-03-01T09:30:00.000Z", std::nullopt},
        {"2026-03-01T09:30:00", std::nullopt},
        {"2026-03-01 09:30:00Z", std::nullopt},
        {"2026-03-01T09:30:00z", std::nullopt},
        {"2026-03-01T09:30:00+0200", std::nullopt},
        {"2026-03-01T09:30:00Z ", std::nullopt},
        {"26-03-01T09:30:00Z", std::nullopt},
        {"2026-3-01T09:30:00Z", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseISO8601(c.text), c.expected) << c.text;
    // Single digits have to be padded to two. The parser accepts no unpadded month, so an unpadded
    // date could not be read back.
    EXPECT_EQ(iso8601String(at(2026, 3, 1, 9, 5, 7)), "2026-03-01T09:05:07Z");
    EXPECT_EQ(iso8601String(at(1999, 12, 31, 23, 59, 59)), "1999-12-31T23:59:59Z");
}

TEST(BrenvikConfigurationTest, EncodingSortsKeysKeepsSlashesAndRoundTrips) {
    BrenvikConfiguration c;
    c.exportedAt = at(2026, 3, 1, 9, 30, 0);
    c.blockList = BlockListConfiguration{false, {blockRule(1, "ads.example.com"), blockRule(2, std::nullopt, "/opt/Tool/bin/tool", "/opt/Tool")}};
    // Half a second is exact in a binary floating-point number, so the equality at the end of this
    // test does not hang on rounding.
    c.blockList->rules[1].setUntilQuitSince(1772357400.5);
    c.allowList = std::vector<AllowRule>{allowRule(3, "Straße.example", std::nullopt, std::nullopt, RuleAppScope("/usr/bin/app", "/usr/lib/app"))};
    c.requiredPermissionList = std::vector<InteractiveConnectionDecision>{destinationDecision(4, "/usr/bin/app", std::nullopt, "2001:db8::1")};
    c.appSettings = sampleAppSettings();
    const auto text = encodeConfiguration(c);
    // JSON also allows a slash to be written with a backslash in front. Paths have to appear
    // plain, and the domain below as UTF-8 text instead of an escape.
    EXPECT_EQ(text.find("\\/"), std::string::npos);
    EXPECT_NE(text.find("\"/opt/Tool/bin/tool\""), std::string::npos);
    EXPECT_NE(text.find("Straße"), std::string::npos);
    std::vector<std::size_t> positions;
    for (const char* key : {"\"allowList\"", "\"appSettings\"", "\"blockList\"", "\"exportedAt\"", "\"format\"",
                            "\"requiredPermissionList\"", "\"version\""}) {
        // A newline, two spaces and a quote match a key at the first indent level. Nested keys are
        // indented further, so one of the same name inside a section cannot match.
        positions.push_back(text.find(std::string("\n  ") + key));
    }
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    // A key that was not found has position npos, the largest value, so a missing last key would
    // still look sorted. This count catches it.
    EXPECT_EQ(std::count(positions.begin(), positions.end(), std::string::npos), 0);
    EXPECT_EQ(decodeAndValidate(text), c);
}

}  // namespace
}  // namespace cg
