#include "automation/arguments.h"
#include "automation/catalog.h"

#include <gtest/gtest.h>

#include <limits>

using namespace automation;
namespace Names = AutomationToolName;

namespace {

const AutomationTool& toolNamed(std::string_view name) { return *AutomationToolCatalog::tool(name); }

// The validation message, or "" when the arguments pass.
std::string validate(const AutomationTool& tool, const AutomationJSON& arguments) {
    try {
        AutomationArguments checked(tool, arguments);
        return "";
    } catch (const AutomationError& error) {
        EXPECT_EQ(error.code(), AutomationError::Code::invalidArguments);
        return error.message();
    }
}

TEST(ArgumentValidationTest, Messages) {
    struct Case {
        std::string_view tool;
        const char* arguments;
        std::string message;
    };
    const std::vector<Case> cases{
        // The whole value.
        {Names::getStatus, "[]", "Arguments must be a JSON object."},
        {Names::getStatus, "\"x\"", "Arguments must be a JSON object."},
        {Names::getStatus, "3", "Arguments must be a JSON object."},
        {Names::getStatus, "false", "Arguments must be a JSON object."},
        {Names::getStatus, "null", ""},
        {Names::getStatus, "{}", ""},
        {Names::getStatus, R"({"ghost":null})", ""},
        // Unrecognised names: sorted by code point, singular word, listed in parameter order.
        {Names::getStatus, R"({"x":1})", "Unknown argument x for get_status; it takes no arguments."},
        {Names::updateDecisions, R"({"zeta":1,"Alpha":2,"ids":3})",
         "Unknown argument Alpha, zeta for update_decisions; expected: ids, action."},
        {Names::listApps, R"({"Limit":5})",
         "Unknown argument Limit for list_apps; expected: time_range, search, status, country, include_system, limit."},
        // Missing, and the first parameter in order decides.
        {Names::updateDecisions, R"({"ids":["a"]})", "Missing required argument action for update_decisions."},
        {Names::updateDecisions, R"({"ids":["a"],"action":null})", "Missing required argument action for update_decisions."},
        {Names::updateDecisions, R"({"ids":5})", "ids must be a list of strings."},
        {Names::updateDecisions, R"({"ids":[],"action":"allow"})", ""},
        // Integers.
        {Names::waitForPendingConnections, R"({"timeout_seconds":0})", "timeout_seconds must be at least 1."},
        {Names::waitForPendingConnections, R"({"timeout_seconds":601})", "timeout_seconds must be at most 600."},
        {Names::waitForPendingConnections, R"({"timeout_seconds":2.5})", "timeout_seconds must be a whole number."},
        {Names::waitForPendingConnections, R"({"timeout_seconds":"10"})", "timeout_seconds must be a whole number."},
        {Names::waitForPendingConnections, R"({"timeout_seconds":true})", "timeout_seconds must be a whole number."},
        {Names::waitForPendingConnections, R"({"timeout_seconds":10.0})", ""},
        {Names::waitForPendingConnections, R"({"timeout_seconds":1e300})", "timeout_seconds must be a whole number."},
        {Names::waitForPendingConnections, R"({"timeout_seconds":-1e300})", "timeout_seconds must be a whole number."},
        {Names::waitForPendingConnections, R"({"timeout_seconds":18446744073709551615})",
         "timeout_seconds must be a whole number."},
        {Names::waitForPendingConnections, R"({"timeout_seconds":9223372036854775807})",
         "timeout_seconds must be at most 600."},
        {Names::waitForPendingConnections, R"({"timeout_seconds":-9223372036854775808})",
         "timeout_seconds must be at least 1."},
        {Names::getAppDetails, R"({"pid":0})", "pid must be at least 1."},
        {Names::getAppDetails, R"({"pid":2147483648})", "pid must be at most 2147483647."},
        {Names::getAppDetails, R"({"pid":2147483647})", ""},
        // Enumerations.
        {Names::setConnectionMode, R"({"mode":"Allow_All"})", "mode must be one of allow_all, block_all, require_approval."},
        {Names::setConnectionMode, R"({"mode":" allow_all"})", "mode must be one of allow_all, block_all, require_approval."},
        {Names::setConnectionMode, R"({"mode":"block_all"})", ""},
        {Names::setConnectionMode, R"({})", "Missing required argument mode for set_connection_mode."},
        {Names::exportConfiguration, R"({"path":"/x","include":[]})", ""},
        {Names::exportConfiguration, R"({"path":"/x","include":["decisions",1]})",
         "include must be a list of block_list, allow_list, decisions, app_settings."},
        {Names::exportConfiguration, R"({"path":"/x","include":"decisions"})",
         "include must be a list of block_list, allow_list, decisions, app_settings."},
        // Other kinds.
        {Names::exportConfiguration, R"({"path":5})", "path must be a string."},
        {Names::exportConfiguration, R"({"path":""})", ""},
        {Names::clearNetworkActivity, R"({"confirm":"true"})", "confirm must be true or false."},
        {Names::addBlockRules, R"({"domains":["a",null]})", "domains must be a list of strings."},
        {Names::addBlockRules, R"({"domains":{}})", "domains must be a list of strings."},
        // Unknown names win over bad values.
        {Names::setConnectionMode, R"({"mode":1,"x":1})", "Unknown argument x for set_connection_mode; expected: mode."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validate(toolNamed(c.tool), AutomationJSON::decode(c.arguments)), c.message)
            << c.tool << " " << c.arguments;
    }
    // Non-finite doubles never reach an integer conversion.
    for (double bad : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_EQ(validate(toolNamed(Names::getLiveTraffic), AutomationJSON::object({{"limit", bad}})),
                  "limit must be a whole number.");
    }
}

TEST(ArgumentValidationTest, GettersReadCheckedValues) {
    const AutomationArguments arguments(
        toolNamed(Names::listApps),
        AutomationJSON::decode(R"({"search":"  chrome\n","country":"   ","limit":10.0,"include_system":false,"status":null})"));
    EXPECT_TRUE(arguments.has("search"));
    EXPECT_FALSE(arguments.has("status"));
    EXPECT_EQ(arguments.string("search"), "chrome");
    EXPECT_EQ(arguments.string("country"), std::nullopt);
    EXPECT_EQ(arguments.string("time_range"), std::nullopt);
    EXPECT_EQ(arguments.integer("limit"), 10);
    EXPECT_EQ(arguments.integer("absent", 50), 50);
    EXPECT_EQ(arguments.boolean("include_system"), false);
    EXPECT_EQ(arguments.boolean("absent", true), true);
    EXPECT_EQ(arguments.requiredString("search"), "chrome");
    try {
        arguments.requiredString("country");
        FAIL();
    } catch (const AutomationError& error) {
        EXPECT_EQ(error.message(), "country can't be empty.");
        EXPECT_EQ(error.code(), AutomationError::Code::invalidArguments);
    }

    const AutomationArguments ids(toolNamed(Names::removeDecisions),
                                  AutomationJSON::decode(R"({"ids":[" abc ","abc","","def","  ","Def"]})"));
    EXPECT_EQ(ids.strings("ids"), (std::vector<std::string>{"abc", "def", "Def"}));
    EXPECT_TRUE(ids.strings("other").empty());
}

TEST(AutomationValuesTest, AppPathsAndRuleIDs) {
    const std::vector<std::pair<std::string, bool>> paths{
        {"/usr/bin/curl", true}, {"~/bin/tool", true}, {"./tool", true}, {"../tool", true},
        {"file:///usr/bin/curl", false}, {"/x://y", false}, {"Safari", false}, {" /usr/bin/curl", false},
        {".hidden", false}, {"", false},
    };
    for (const auto& [text, expected] : paths) EXPECT_EQ(AutomationValues::isAppPath(text), expected) << text;

    const std::vector<std::pair<std::string, bool>> ids{
        {"abcde", false}, {"abcdef", true}, {"ABCDEF-0123", true},
        {"123e4567-e89b-12d3-a456-426614174000", true}, {"123e4567-e89b-12d3-a456-4266141740000", false},
        {"abcdeg", false}, {"abc def", false}, {"abc.def", false}, {"ａｂｃｄｅｆ", false},
    };
    for (const auto& [text, expected] : ids) EXPECT_EQ(AutomationValues::isRuleID(text), expected) << text;
}

TEST(AutomationValuesTest, ResolveIDs) {
    struct Item {
        std::string id;
        bool operator==(const Item&) const = default;
    };
    const std::vector<Item> items{{"ABCDEF12-0000"}, {"abcdef12-1111"}, {"12345678-aaaa"}, {"abcdef"}, {"abcdefab"}};
    auto idOf = [](const Item& item) { return item.id; };
    struct Case {
        std::vector<std::string> requested;
        std::vector<std::string> found;
        std::vector<std::string> missing;
    };
    const std::vector<Case> cases{
        {{"12345678-AAAA"}, {"12345678-aaaa"}, {}},         // exact, other case
        {{"12345678"}, {"12345678-aaaa"}, {}},              // unique prefix
        {{"12345"}, {}, {"12345"}},                         // too short for a prefix
        {{"abcdef12"}, {}, {"abcdef12"}},                   // prefix shared by two
        {{"abcdef"}, {"abcdef"}, {}},                       // exact wins over prefixes
        {{"12345678", "12345678-aaaa"}, {"12345678-aaaa"}, {}},  // same item twice: once
        {{"nothing", "abcdefab"}, {"abcdefab"}, {"nothing"}},
        {{}, {}, {}},
    };
    for (const auto& c : cases) {
        auto result = AutomationValues::resolveIDs(c.requested, items, idOf);
        std::vector<std::string> found;
        for (const auto& item : result.found) found.push_back(item.id);
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(result.missing, c.missing);
    }
}

}  // namespace
