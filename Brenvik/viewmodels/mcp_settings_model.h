#pragma once
// The MCP tab: the automation server's switch and state, the set-up texts for MCP clients and
// a shell alias for the command-line tool, and the log of recent calls. The server itself is
// the automation controller's; the app hands its values in as a source.
//
// The access token appears in no set-up text: both programs read it from the endpoint file.
// Paths are quoted for the shell and escaped for JSON, so a path with quotes, dollars or
// backslashes stays one argument and runs nothing.

#include <QObject>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cg::platform {
class DefaultsStore;
}

namespace brenvik::viewmodels {

struct AutomationServerStatus {
    enum class Kind { off, starting, running, failed };
    Kind kind = Kind::off;
    std::uint16_t port = 0;
    std::string message;
};

struct AutomationCallRow {
    std::string id;
    double date = 0;  // seconds since 1970
    std::string caller;
    std::string tool;
    std::string arguments;
    std::optional<std::string> error;
};

enum class MCPClientSetup { claudeCode, codex, manual };

class McpSettingsModel : public QObject {
    Q_OBJECT
public:
    struct Source {
        std::function<bool()> isEnabled;
        std::function<AutomationServerStatus()> state;
        std::function<std::vector<AutomationCallRow>()> activities;
        std::function<void(bool)> setEnabled;
        std::function<void()> regenerateToken;
        std::function<void()> clearActivities;
        // Registers for changes of the three values; returns its removal.
        std::function<std::function<void()>(std::function<void()>)> observe;
    };
    struct Services {
        Source source;
        std::shared_ptr<cg::platform::DefaultsStore> defaults;  // null: the standard store
        // The folder holding brenvik-mcp and brenvik-cli; empty: the running program's folder.
        std::string programFolder;
    };
    explicit McpSettingsModel(Services services, QObject* parent = nullptr);
    ~McpSettingsModel() override;

    static constexpr std::array<MCPClientSetup, 3> allSetups{MCPClientSetup::claudeCode, MCPClientSetup::codex,
                                                            MCPClientSetup::manual};
    static QString rawValue(MCPClientSetup setup);
    static constexpr const char* kConfigurationTabKey = "mcpConfigurationTab";

    bool isEnabled() const;
    AutomationServerStatus state() const;
    std::vector<AutomationCallRow> activities() const;
    void setEnabled(bool enabled);
    void regenerateToken();
    void clearActivities();

    MCPClientSetup configurationTab() const { return tab_; }
    void setConfigurationTab(MCPClientSetup setup);

    static QString statusText(const AutomationServerStatus& state);
    static QString statusSymbol(const AutomationServerStatus& state);
    QString activityButtonTitle() const;
    static QString timeText(double date);

    std::string mcpServerPath() const;
    std::string commandLinePath() const;
    static QString snippet(MCPClientSetup setup, const std::string& path);
    // The name the alias line gives the command-line tool: `brenvik` is the app's own command.
    static constexpr const char* kAliasName = "brenvikctl";
    static QString aliasLine(const std::string& path);
    QString currentSnippet() const { return snippet(tab_, mcpServerPath()); }
    QString currentAlias() const { return aliasLine(commandLinePath()); }

    // POSIX shell single quoting ('it'\''s').
    static std::string shellQuoted(const std::string& text);

signals:
    void changed();

private:
    Services services_;
    MCPClientSetup tab_ = MCPClientSetup::claudeCode;
    std::function<void()> removeObserver_;
};

// A copy button's confirmation: shown for 1.5 s after each press (each press its own reset).
class CopyConfirmation : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool isCopied() const { return copied_; }
    void didCopy();

signals:
    void changed();

private:
    bool copied_ = false;
};

}  // namespace brenvik::viewmodels
