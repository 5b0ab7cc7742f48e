/*
 * Tests the rewrite applied to an MCP client's initialize request, which removes experimental
 * capabilities whose value is not a string. Text that needs no such change has to come back byte
 * for byte, so the first test compares raw strings. The other two decode the result and compare
 * its parts.
 */
#include "automation/mcp_initialize.h"

#include "automation/json.h"

#include <gtest/gtest.h>

using automation::AutomationJSON;
namespace Compat = automation::AutomationMCPInitializeCompatibility;

namespace {

TEST(MCPInitializeTest, LeavesEverythingButInitializeAlone) {
    // The rows cover near misses: the word "initialize" inside a tool argument, entries that are
    // already strings, an experimental value that is no object, a message without an id, another
    // jsonrpc version, and JSON that is cut off. The last row nests 5000 levels deep and must come
    // back unchanged instead of failing.
    const std::vector<std::string> unchanged{
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"x"}})",
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"arguments":{"q":"\"initialize\"","x":{"experimental":{"a":1}}}}})",
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{"experimental":{"a":"x"}}}})",
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{"experimental":{}}}})",
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{}}})",
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{"experimental":null}}})",
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{"experimental":[1]}}})",
        R"({"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"experimental":{"a":{}}}}})",
        R"({"jsonrpc":"1.0","id":1,"method":"initialize","params":{"capabilities":{"experimental":{"a":{}}}}})",
        R"({"jsonrpc":"2.0","id":1, "method":"initialize","params":{"capabilities":{"experimental":{"a":{}})",
        R"("initialize")",
        R"([])",
        std::string(5000, '[') + "\"initialize\"",
    };
    for (const auto& message : unchanged) EXPECT_EQ(Compat::normalize(message), message) << message;
}

TEST(MCPInitializeTest, DropsNonStringExperimentalEntries) {
    // Of the six experimental entries only "keep" has a string value; the object, number, boolean,
    // null and array go.
    const std::string message =
        R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{"clientInfo":{"name":"agent"},)"
        R"("capabilities":{"roots":{"listChanged":true},"experimental":{"keep":"x","drop":{"a":1},"n":3,"b":false,"z":null,"l":[]}}}})";
    const auto result = AutomationJSON::decode(Compat::normalize(message));
    // The original message decoded, as the measure for the parts that must survive.
    auto expected = AutomationJSON::decode(message);
    EXPECT_EQ(*result.find("id"), AutomationJSON(7));
    EXPECT_EQ(*result.find("params")->find("clientInfo"), *expected.find("params")->find("clientInfo"));
    EXPECT_EQ(*result.find("params")->find("capabilities")->find("roots"),
              *expected.find("params")->find("capabilities")->find("roots"));
    EXPECT_EQ(*result.find("params")->find("capabilities")->find("experimental"), AutomationJSON::object({{"keep", "x"}}));
    // Over standard input and output MCP separates messages by line breaks, so one inside the
    // result would split it in two.
    EXPECT_EQ(Compat::normalize(message).find('\n'), std::string::npos);  // compact
}

TEST(MCPInitializeTest, RewritesInsideBatchesInOrder) {
    // The first element loses "a" and keeps "b"; the second needs no change and has to keep its
    // place.
    const std::string batch =
        R"([{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{"experimental":{"a":1,"b":"s"}}}},)"
        R"({"jsonrpc":"2.0","id":2,"method":"ping"}])";
    const auto result = AutomationJSON::decode(Compat::normalize(batch));
    const auto& elements = *result.arrayValue();
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_EQ(*elements[0].find("params")->find("capabilities")->find("experimental"), AutomationJSON::object({{"b", "s"}}));
    EXPECT_EQ(elements[1], AutomationJSON::decode(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));
}

}  // namespace
