/*
 * Checks how a client string becomes a caller with a kind, an optional agent, a display name and
 * an origin text, and how kinds and agents turn back into strings. A table drives the naming
 * rules: a caller is built from each row and its four results are compared, with the input printed
 * on failure. Two smaller tests cover the length limit on agents and the conversions in both
 * directions.
 */
#include "automation/caller.h"

#include <gtest/gtest.h>

using namespace automation;
using Kind = AutomationCaller::Kind;

namespace {

TEST(AutomationCallerTest, Names) {
    struct Case {
        std::optional<std::string> client;
        Kind kind;
        std::optional<std::string> agent;
        std::string displayName;
        std::string origin;
    };
    // Surrounding whitespace is dropped before the match, so " cli \n" is the command line, but
    // case counts: "CLI" and "MCP/claude" fall to other and keep their text as the agent. Absent,
    // empty and blank input all give no agent. After "mcp/" the agent stays exactly as sent,
    // leading space included, while the display name is looked up loosely: " claude" shows as
    // "Claude", yet the partial "visual" matches nothing and is shown unchanged.
    const std::vector<Case> cases{
        {" cli \n", Kind::cli, std::nullopt, "Command Line", "Command Line"},
        {"CLI", Kind::other, "CLI", "CLI", "CLI"},
        {std::nullopt, Kind::other, std::nullopt, "Automation", "Automation"},
        {"", Kind::other, std::nullopt, "Automation", "Automation"},
        {"   ", Kind::other, std::nullopt, "Automation", "Automation"},
        {"mcp/", Kind::mcp, std::nullopt, "MCP Agent", "MCP Agent via MCP"},
        {"mcp/claude-code", Kind::mcp, "claude-code", "Claude Code", "Claude Code via MCP"},
        {"mcp/claude", Kind::mcp, "claude", "Claude", "Claude via MCP"},
        {"mcp/Claude Desktop", Kind::mcp, "Claude Desktop", "Claude", "Claude via MCP"},
        {"mcp/visual-studio-code", Kind::mcp, "visual-studio-code", "VS Code", "VS Code via MCP"},
        {"mcp/vscode", Kind::mcp, "vscode", "VS Code", "VS Code via MCP"},
        {"mcp/visual", Kind::mcp, "visual", "visual", "visual via MCP"},
        {"mcp/gemini-cli-mcp-client", Kind::mcp, "gemini-cli-mcp-client", "Gemini CLI", "Gemini CLI via MCP"},
        {"mcp/opencode", Kind::mcp, "opencode", "OpenCode", "OpenCode via MCP"},
        {"mcp/github-copilot", Kind::mcp, "github-copilot", "GitHub Copilot", "GitHub Copilot via MCP"},
        {"mcp/copilot-chat", Kind::mcp, "copilot-chat", "GitHub Copilot", "GitHub Copilot via MCP"},
        {"mcp/github", Kind::mcp, "github", "github", "github via MCP"},
        {"mcp/cursor-agent", Kind::mcp, "cursor-agent", "Cursor", "Cursor via MCP"},
        {"mcp/XCODE", Kind::mcp, "XCODE", "Xcode", "Xcode via MCP"},
        {"mcp/zed claude code", Kind::mcp, "zed claude code", "Zed", "Zed via MCP"},
        {"mcp/My Agent", Kind::mcp, "My Agent", "My Agent", "My Agent via MCP"},
        {"mcp/---", Kind::mcp, "---", "---", "--- via MCP"},
        {"MCP/claude", Kind::other, "MCP/claude", "MCP/claude", "MCP/claude"},
        {"mcp/ claude", Kind::mcp, " claude", "Claude", "Claude via MCP"},
        {"web-dashboard", Kind::other, "web-dashboard", "web-dashboard", "web-dashboard"},
    };
    for (const auto& c : cases) {
        const AutomationCaller caller(c.client);
        EXPECT_EQ(caller.kind(), c.kind) << c.client.value_or("(none)");
        EXPECT_EQ(caller.agent(), c.agent) << c.client.value_or("(none)");
        EXPECT_EQ(caller.displayName(), c.displayName) << c.client.value_or("(none)");
        EXPECT_EQ(caller.originDescription(), c.origin) << c.client.value_or("(none)");
    }
}

TEST(AutomationCallerTest, AgentsAreCutAtSixtyCharacters) {
    const std::string seventy(70, 'a');
    EXPECT_EQ(AutomationCaller(seventy).agent(), std::string(60, 'a'));
    // The prefix does not count towards the limit: 74 characters come in, and 60 of the agent's 70
    // remain.
    EXPECT_EQ(AutomationCaller("mcp/" + seventy).agent(), std::string(60, 'a'));
    // Characters, not bytes: each "é" (e + combining acute) is one character of three bytes.
    std::string accented;
    for (int i = 0; i < 70; ++i) accented += "e\xcc\x81";
    // Sixty characters of three bytes make 180 bytes; a cut by bytes would leave 60 and could
    // split a character.
    EXPECT_EQ(AutomationCaller(accented).agent()->size(), 60u * 3);
}

TEST(AutomationCallerTest, MCPClientNamesRoundTrip) {
    EXPECT_EQ(AutomationCaller::mcpClient("claude-code"), "mcp/claude-code");
    EXPECT_EQ(AutomationCaller::mcpClient(std::nullopt), "mcp/");
    // The text made from an agent must parse back to an equal caller, so "mcp/claude-code" yields
    // kind mcp with agent "claude-code".
    EXPECT_EQ(AutomationCaller(AutomationCaller::mcpClient("claude-code")), AutomationCaller(Kind::mcp, "claude-code"));
    EXPECT_EQ(AutomationCaller(std::string(AutomationCaller::cliClient)).kind(), Kind::cli);
    for (Kind kind : {Kind::mcp, Kind::cli, Kind::other}) EXPECT_EQ(callerKindFromText(kindText(kind)), kind);
    EXPECT_FALSE(callerKindFromText("MCP"));
}

}  // namespace
