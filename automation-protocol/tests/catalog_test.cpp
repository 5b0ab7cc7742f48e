/*
 * Pins down the tool catalogue that agents see, in two ways. One test writes the whole catalogue
 * as a single JSON document and compares it with a stored file, so a change in wording shows up
 * there. The others check rules that must hold across tools: order, unique names, flags, value
 * lists, integer bounds, definitions shared between tools, and the JSON schema built from the
 * parameters.
 */
#include "automation/catalog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

using namespace automation;
namespace Catalog = AutomationToolCatalog;
namespace Names = AutomationToolName;

namespace {

// Throws on an unknown name instead of returning null, so tests can chain calls on the result;
// GoogleTest reports the exception as a failure of that test. The reference points into the
// catalogue itself, which one test relies on when it compares addresses.
const AutomationTool& toolNamed(std::string_view name) {
    const AutomationTool* tool = Catalog::tool(name);
    if (!tool) throw std::runtime_error("missing tool " + std::string(name));
    return *tool;
}

// The whole catalogue as agents see it, in one document.
AutomationJSON catalogueDocument() {
    AutomationJSON::Array tools;
    for (const auto& tool : Catalog::tools()) {
        // The schema is encoded with its keys in alphabetical order, which hides the order in
        // which parameters were declared. Recording the names in a separate array makes a
        // reordering visible in the stored file too.
        std::vector<std::string> order;
        for (const auto& parameter : tool.parameters()) order.push_back(parameter.name());
        tools.push_back(AutomationJSON::object({
            {"parameterOrder", AutomationJSON::strings(order)},
            {"name", tool.name()},
            {"title", tool.title()},
            {"description", tool.description()},
            {"isReadOnly", tool.isReadOnly()},
            {"isDestructive", tool.isDestructive()},
            {"inputSchema", tool.inputSchema()},
        }));
    }
    // The first element holds what belongs to the server as a whole, the second the array of
    // tools, so both are covered by one comparison.
    return AutomationJSON::array({
        AutomationJSON::object({{"serverInstructions", Catalog::serverInstructions()},
                                {"blocklistDownloadTimeout", Catalog::blocklistDownloadTimeout}}),
        AutomationJSON(std::move(tools)),
    });
}

TEST(ToolCatalogTest, MatchesTheReviewedGoldenFile) {
    const std::string path = std::string(AUTOMATION_TEST_DATA_DIR) + "/catalog.json";
    const std::string actual = catalogueDocument().encodedString(true) + "\n";
    // The mere presence of the variable counts, whatever its value. The file is rewritten before
    // it is read below, so a regenerating run compares the new text with itself. Binary mode on
    // both sides keeps line endings unchanged.
    if (std::getenv("AUTOMATION_UPDATE_GOLDEN")) {
        std::ofstream(path, std::ios::binary) << actual;
    }
    std::ifstream file(path, std::ios::binary);
    ASSERT_TRUE(file) << path;
    std::stringstream expected;
    expected << file.rdbuf();
    EXPECT_EQ(actual, expected.str()) << "The catalogue is a contract with agents: review the change, then regenerate "
                                         "with AUTOMATION_UPDATE_GOLDEN=1.";
}

TEST(ToolCatalogTest, OrderNamesAndFlags) {
    const std::vector<std::string_view> order{
        Names::getStatus, Names::setConnectionMode, Names::getSettings, Names::updateSettings,
        Names::listPendingConnections, Names::allowPendingConnections, Names::blockPendingConnections,
        Names::waitForPendingConnections, Names::listDecisions, Names::updateDecisions, Names::removeDecisions,
        Names::listBlockRules, Names::addBlockRules, Names::removeBlockRules, Names::listAllowRules,
        Names::addAllowRules, Names::removeAllowRules, Names::listBlocklists, Names::addBlocklists,
        Names::setBlocklistsEnabled, Names::updateBlocklists, Names::removeBlocklists, Names::listApps,
        Names::getAppDetails, Names::getAppConnections, Names::getDomainDetails, Names::getIPDetails,
        Names::getActivityTree, Names::listCountries, Names::listRecentlyBlocked, Names::clearRecentlyBlocked,
        Names::clearNetworkActivity, Names::getBandwidthUsage, Names::getLiveTraffic, Names::exportConfiguration,
        Names::importConfiguration, Names::importLittleSnitchRules, Names::openWindow};
    const auto& tools = Catalog::tools();
    // Has to be an ASSERT: the loop indexes the expected order by the catalogue's position, and a
    // longer catalogue would read past its end.
    ASSERT_EQ(tools.size(), 38u);
    std::set<std::string> names;
    int readOnly = 0;
    int destructive = 0;
    for (std::size_t i = 0; i < tools.size(); ++i) {
        const auto& tool = tools[i];
        EXPECT_EQ(tool.name(), order[i]);
        // insert reports false in second when the name is already in the set, which is how a
        // duplicate is found.
        EXPECT_TRUE(names.insert(tool.name()).second);
        // The two flags exclude each other, but a tool may have neither: of 38 tools 18 are
        // read-only and 10 destructive, which leaves 10 that change something without being marked
        // destructive.
        EXPECT_FALSE(tool.isReadOnly() && tool.isDestructive()) << tool.name();
        const bool listsOrGets = tool.name().starts_with("list_") || tool.name().starts_with("get_");
        // The read-only flag must agree with the name. Seventeen tools qualify by their "list_" or
        // "get_" prefix, and waiting for pending connections is the one exception, which gives the
        // 18 counted below. A new tool with such a prefix that changes state would fail here.
        EXPECT_EQ(tool.isReadOnly(), listsOrGets || tool.name() == Names::waitForPendingConnections) << tool.name();
        readOnly += tool.isReadOnly();
        destructive += tool.isDestructive();
        std::set<std::string> parameterNames;
        for (const auto& parameter : tool.parameters()) {
            EXPECT_TRUE(parameterNames.insert(parameter.name()).second) << tool.name() << " " << parameter.name();
            if (parameter.kind().kindCase() == AutomationParameter::Kind::Case::integer) {
                // Both bounds must be present for catalogue integers, although the kind itself
                // allows either to be left out, as the schema test does with its own tool.
                EXPECT_TRUE(parameter.kind().minimum() && parameter.kind().maximum()) << parameter.name();
            }
        }
    }
    EXPECT_EQ(readOnly, 18);
    EXPECT_EQ(destructive, 10);
    // Compares addresses, not contents: a lookup has to return the entry in the list and not a
    // copy.
    EXPECT_EQ(&toolNamed("get_status"), &tools.front());
    EXPECT_EQ(&Catalog::tools(), &tools);  // built once
    // Lookup is exact. A different case, a trailing space or an empty name finds nothing and gives
    // null.
    for (const char* miss : {"GET_STATUS", "get_status ", "", "Get_Status"}) EXPECT_EQ(Catalog::tool(miss), nullptr);
}

TEST(ToolCatalogTest, ValueLists) {
    // These are vector comparisons, so the order of the values is checked along with their
    // spelling.
    EXPECT_EQ(Catalog::timeRanges(), (std::vector<std::string>{"15m", "1h", "24h", "7d", "30d"}));
    EXPECT_EQ(Catalog::connectionModes(), (std::vector<std::string>{"allow_all", "block_all", "require_approval"}));
    EXPECT_EQ(Catalog::ruleStatuses(), (std::vector<std::string>{"all", "allowed", "blocked", "needs_approval"}));
    EXPECT_EQ(Catalog::bandwidthTimeframes(),
              (std::vector<std::string>{"five_minutes", "hour", "day", "week", "month"}));
    EXPECT_EQ(Catalog::configurationSections(),
              (std::vector<std::string>{"block_list", "allow_list", "decisions", "app_settings"}));
    ASSERT_EQ(Catalog::windows().size(), 10u);
    EXPECT_EQ(Catalog::windows().back(), "about");
    EXPECT_EQ(Catalog::blocklistDownloadTimeout, 300.0);
    const std::string& instructions = Catalog::serverInstructions();
    EXPECT_TRUE(instructions.starts_with("Brenvik is a network monitor and firewall for "));
    EXPECT_NE(instructions.back(), '\n');
    std::vector<std::string> lines;
    std::stringstream stream(instructions);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    // Nine lines are one introduction, one empty line and seven bullets at indexes 2 to 8. The
    // ASSERT protects the indexing that follows.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_TRUE(lines[1].empty());
    for (std::size_t i = 2; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with("- ")) << i;
    EXPECT_TRUE(lines.back().starts_with("- Paths are absolute."));
}

TEST(ToolCatalogTest, LimitsAndBounds) {
    struct Case {
        std::string_view tool;
        std::string parameter;
        std::int64_t minimum;
        std::int64_t maximum;
        std::string description;
    };
    // Defaults appear only in the description text, not in the parameter's kind, so the sentence
    // has to be compared as well as the range. For process IDs the upper bound is the largest
    // signed 32-bit value.
    const std::vector<Case> cases{
        {Names::listDecisions, "limit", 1, 1000, "Maximum number of entries to return (default 200)."},
        {Names::listApps, "limit", 1, 500, "Maximum number of entries to return (default 50)."},
        {Names::getAppConnections, "limit", 1, 2000, "Maximum number of entries to return (default 200)."},
        {Names::getActivityTree, "limit", 1, 1000, "Maximum number of entries to return (default 100)."},
        {Names::getActivityTree, "limit_per_app", 1, 500, "Destinations to show under each app (default 10)."},
        {Names::getBandwidthUsage, "limit", 1, 100, "Maximum number of entries to return (default 10)."},
        {Names::getLiveTraffic, "limit", 1, 100, "Maximum number of entries to return (default 10)."},
        {Names::getAppDetails, "pid", 1, 2147483647, "The process ID of a running process."},
        {Names::getAppConnections, "pid", 1, 2147483647, "The process ID of a running process."},
        {Names::waitForPendingConnections, "timeout_seconds", 1, 600, "How long to wait (default 60)."},
    };
    for (const auto& c : cases) {
        const AutomationParameter* parameter = toolNamed(c.tool).parameter(c.parameter);
        ASSERT_NE(parameter, nullptr) << c.tool << " " << c.parameter;
        // Comparing the whole kind checks the type and both bounds at once.
        EXPECT_EQ(parameter->kind(), AutomationParameter::Kind::integer(c.minimum, c.maximum)) << c.tool;
        EXPECT_EQ(parameter->description(), c.description) << c.tool;
        EXPECT_FALSE(parameter->isRequired());
    }
}

TEST(ToolCatalogTest, SharedDefinitionsAreIdenticalEverywhere) {
    // Parameters with the same name must mean the same thing in these tools. The first tool in a
    // row serves as the reference, and the full parameter is compared, so a description changed in
    // one tool alone fails.
    const std::vector<std::pair<std::string, std::vector<std::string_view>>> shared{
        {"time_range", {Names::listApps, Names::getAppDetails, Names::getAppConnections, Names::getDomainDetails,
                        Names::getIPDetails, Names::getActivityTree, Names::listCountries}},
        {"search", {Names::listDecisions, Names::listBlockRules, Names::listAllowRules, Names::listApps,
                    Names::getAppConnections, Names::getActivityTree}},
        {"status", {Names::listApps, Names::getAppConnections, Names::getActivityTree}},
    };
    for (const auto& [parameterName, toolNames] : shared) {
        const AutomationParameter* first = toolNamed(toolNames.front()).parameter(parameterName);
        ASSERT_NE(first, nullptr);
        for (auto name : toolNames) EXPECT_EQ(*toolNamed(name).parameter(parameterName), *first) << name;
    }
    EXPECT_EQ(*toolNamed(Names::allowPendingConnections).parameter("ids"),
              *toolNamed(Names::blockPendingConnections).parameter("ids"));
    EXPECT_EQ(*toolNamed(Names::addBlockRules).parameter("app"), *toolNamed(Names::addAllowRules).parameter("app"));
    EXPECT_EQ(*toolNamed(Names::removeBlockRules).parameter("values"),
              *toolNamed(Names::removeAllowRules).parameter("values"));
}

TEST(ToolSchemaTest, SchemasFollowTheParameterKinds) {
    // A tool without parameters still has an empty "properties" object, and "required" is left out
    // altogether.
    EXPECT_EQ(toolNamed(Names::getStatus).inputSchema().encodedData(),
              R"({"additionalProperties":false,"properties":{},"type":"object"})");
    // Property keys come out alphabetically, "action" before "ids", while "required" keeps the
    // declared order, "ids" before "action".
    EXPECT_EQ(toolNamed(Names::updateDecisions).inputSchema().encodedData(),
              R"({"additionalProperties":false,"properties":{"action":{"description":"The new decision.","enum":["allow","block"],"type":"string"},)"
              R"("ids":{"description":"Decision IDs from list_decisions.","items":{"type":"string"},"type":"array"}},)"
              R"("required":["ids","action"],"type":"object"})");
    // When all parameters are optional the key is missing; an empty array would not pass.
    EXPECT_EQ(toolNamed(Names::updateSettings).inputSchema().find("required"), nullptr);
    // The expected text is decoded first, so the comparison is between values and the key order
    // written here does not matter.
    EXPECT_EQ(*toolNamed(Names::exportConfiguration).inputSchema().find("properties")->find("include"),
              AutomationJSON::decode(R"({"description":"What to export (default everything).","type":"array",
                "items":{"type":"string","enum":["block_list","allow_list","decisions","app_settings"]}})"));
    EXPECT_EQ(*toolNamed(Names::setBlocklistsEnabled).inputSchema().find("required"), AutomationJSON::strings({"ids", "enabled"}));
    for (auto name : {Names::exportConfiguration, Names::importConfiguration, Names::importLittleSnitchRules}) {
        EXPECT_EQ(*toolNamed(name).inputSchema().find("required"), AutomationJSON::strings({"path"})) << name;
    }
    EXPECT_EQ(*toolNamed(Names::openWindow).inputSchema().find("required"), AutomationJSON::strings({"window"}));
    EXPECT_EQ(toolNamed(Names::getAppDetails).inputSchema().find("required"), nullptr);

    // A tool built by hand reaches a case the catalogue does not contain: an integer without a
    // minimum. The schema must then omit "minimum" and not write a null or a made-up bound.
    const AutomationTool unbounded("t", "T", "d",
                                   {AutomationParameter("n", AutomationParameter::Kind::integer(std::nullopt, 5), "N", false)},
                                   false, false);
    EXPECT_EQ(unbounded.inputSchema().find("properties")->find("n")->encodedData(),
              R"({"description":"N","maximum":5,"type":"integer"})");
    // The parameter is called "n" and described as "N", so this shows that lookup goes by name and
    // respects case.
    EXPECT_EQ(unbounded.parameter("N"), nullptr);
}

}  // namespace
