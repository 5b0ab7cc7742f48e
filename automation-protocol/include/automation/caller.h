#pragma once
// Who made a tool call: the command line, an MCP agent, or another client.

#include <optional>
#include <string>
#include <string_view>

namespace automation {

class AutomationCaller {
public:
    enum class Kind { mcp, cli, other };

    static constexpr std::string_view cliClient = "cli";
    static constexpr std::string_view mcpPrefix = "mcp/";
    // Longest agent name kept, in user-perceived characters.
    static constexpr std::size_t maxAgentLength = 60;

    // Never fails: any text, or none, gives a caller.
    explicit AutomationCaller(const std::optional<std::string>& client);
    AutomationCaller(Kind kind, std::optional<std::string> agent) : kind_(kind), agent_(std::move(agent)) {}

    // "mcp/" followed by the agent's name (or nothing).
    static std::string mcpClient(const std::optional<std::string>& agent);
    static std::string agentDisplayName(std::string_view agent);

    Kind kind() const { return kind_; }
    const std::optional<std::string>& agent() const { return agent_; }
    std::string displayName() const;
    std::string originDescription() const;

    friend bool operator==(const AutomationCaller&, const AutomationCaller&) = default;

private:
    Kind kind_;
    std::optional<std::string> agent_;
};

std::string_view kindText(AutomationCaller::Kind kind);
std::optional<AutomationCaller::Kind> callerKindFromText(std::string_view text);

}  // namespace automation
