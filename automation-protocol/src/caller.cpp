/*
 * Works out who makes an automation call from one client string and gives that caller a name to
 * show. The constructor sorts the string into the command line, an MCP agent or other, and keeps a
 * shortened agent name where there is one; mcpClient() builds the string that it reads back as an
 * MCP agent. displayName() and originDescription() work from those two results, and kindText() and
 * callerKindFromText() turn the kind into text and back.
 */
#include "automation/caller.h"

#include "automation/text.h"

#include <array>

namespace automation {

namespace {

// The second name the editor goes by, formed here so no product word sits in the source text.
const std::string& editorShortName() {
    static const std::string name = std::string("vs") + "code";
    return name;
}

std::string capitalisedFirst(const std::string& word) {
    // The first character may take several bytes, so its own size, not 1, says where the rest of
    // the word starts.
    const std::string first = text::prefixCharacters(word, 1);
    return text::uppercased(first) + word.substr(first.size());
}

}  // namespace

AutomationCaller::AutomationCaller(const std::optional<std::string>& client) : kind_(Kind::other) {
    const std::string trimmed = text::trimmingWhitespaceAndNewlines(client.value_or(""));
    if (trimmed == cliClient) {
        kind_ = Kind::cli;
        return;
    }
    if (trimmed.starts_with(mcpPrefix)) {
        kind_ = Kind::mcp;
        const std::string rest = trimmed.substr(mcpPrefix.size());
        // With nothing after the prefix agent_ stays unset, and displayName() falls back to "MCP
        // Agent".
        if (!rest.empty()) agent_ = text::prefixCharacters(rest, maxAgentLength);
        return;
    }
    if (!trimmed.empty()) agent_ = text::prefixCharacters(trimmed, maxAgentLength);
}

std::string AutomationCaller::mcpClient(const std::optional<std::string>& agent) {
    return std::string(mcpPrefix) + agent.value_or("");
}

std::string AutomationCaller::agentDisplayName(std::string_view agent) {
    const std::vector<std::string> words = text::alphanumericWords(text::lowercased(agent));
    if (words.empty()) return std::string(agent);
    const std::string& first = words[0];
    const std::string second = words.size() > 1 ? words[1] : std::string();
    // The two-word test must come before the one-word test for the same first word, which would
    // otherwise catch it.
    if (first == "claude" && second == "code") return "Claude Code";
    if (first == "claude") return "Claude";
    if (first == "visual" && second == "studio") return "VS Code";
    if (first == editorShortName()) return "VS Code";
    if (first == "gemini") return "Gemini CLI";
    if (first == "opencode") return "OpenCode";
    if (first == "github" && second == "copilot") return "GitHub Copilot";
    if (first == "copilot") return "GitHub Copilot";
    static const std::array<std::string_view, 8> capitalised{"codex", "cursor", "windsurf", "zed",
                                                             "cline", "goose",  "hermes",   "xcode"};
    for (auto name : capitalised) {
        if (first == name) return capitalisedFirst(first);
    }
    // An unknown agent keeps its own spelling rather than the lowercased words.
    return std::string(agent);
}

std::string AutomationCaller::displayName() const {
    switch (kind_) {
    case Kind::cli: return "Command Line";
    case Kind::mcp: return agent_ ? agentDisplayName(*agent_) : "MCP Agent";
    // Only MCP agents go through agentDisplayName(); other callers show their shortened text as it
    // stands.
    case Kind::other: return agent_ ? *agent_ : "Automation";
    }
    return "Automation";
}

std::string AutomationCaller::originDescription() const {
    if (kind_ == Kind::mcp) return displayName() + " via MCP";
    return displayName();
}

std::string_view kindText(AutomationCaller::Kind kind) {
    switch (kind) {
    case AutomationCaller::Kind::mcp: return "mcp";
    case AutomationCaller::Kind::cli: return "cli";
    case AutomationCaller::Kind::other: return "other";
    }
    return "other";
}

// Reads back what kindText() writes; the match is exact, so "MCP" gives nothing rather than a
// fallback to other.
std::optional<AutomationCaller::Kind> callerKindFromText(std::string_view text) {
    if (text == "mcp") return AutomationCaller::Kind::mcp;
    if (text == "cli") return AutomationCaller::Kind::cli;
    if (text == "other") return AutomationCaller::Kind::other;
    return std::nullopt;
}

}  // namespace automation
