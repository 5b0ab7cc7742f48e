/*
 * Relays an automation server's values and commands through the callbacks of a source, and builds
 * the texts a user pastes into an MCP client or a shell. Server values are fetched from the source
 * at each call and not kept, so `changed` tells views to read again. The chosen setup tab is held
 * here: restored from the defaults store at construction, written back on each choice. For the
 * texts, a program path is built from the program folder and then quoted for the place where it
 * will be read.
 */
#include "viewmodels/mcp_settings_model.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QPointer>

#include <cctype>
#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/defaults.h"
#include "platform/dispatch.h"

namespace brenvik::viewmodels {

namespace {

std::shared_ptr<cg::platform::DefaultsStore> store(const std::shared_ptr<cg::platform::DefaultsStore>& given) {
    // The fallback is looked up at each use, so `services_.defaults` may stay null.
    return given ? given : cg::platform::DefaultsStore::standard();
}

// A path the shell reads the same inside double quotes as typed: the usual form is kept then.
bool isPlainPath(const std::string& path) {
    if (path.empty()) return false;
    // Taken as unsigned char because std::isalnum is undefined for negative values, which bytes of
    // non-ASCII text can give as plain char.
    for (const unsigned char c : path) {
        // Dollar, backtick, double quote and backslash fail here, since they keep a meaning inside
        // double quotes. A blank passes, because the double quotes hold it.
        if (!(std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ' ')) return false;
    }
    return true;
}

std::string argument(const std::string& path) {
    // /opt/My App/x becomes "/opt/My App/x", while /opt/a$b/x becomes '/opt/a$b/x'.
    return isPlainPath(path) ? "\"" + path + "\"" : McpSettingsModel::shellQuoted(path);
}

}  // namespace

McpSettingsModel::McpSettingsModel(Services services, QObject* parent) : QObject(parent), services_(std::move(services)) {
    if (auto value = store(services_.defaults)->value(kConfigurationTabKey); value && value->is_string()) {
        for (const auto setup : allSetups) {
            // A stored string that matches no setup leaves `tab_` at its default.
            if (rawValue(setup).toStdString() == value->get<std::string>()) tab_ = setup;
        }
    }
    if (services_.source.observe) {
        QPointer<McpSettingsModel> self(this);
        // The callback holds a QPointer, which turns null when the model is destroyed, so a late
        // call does nothing. The returned function is kept for the destructor to unregister with.
        removeObserver_ = services_.source.observe([self] {
            if (self) emit self->changed();
        });
    }
}

McpSettingsModel::~McpSettingsModel() {
    if (removeObserver_) removeObserver_();
}

// These texts are also what the defaults store holds, so rewording one makes a saved choice
// unrecognised at the next start.
QString McpSettingsModel::rawValue(MCPClientSetup setup) {
    switch (setup) {
        case MCPClientSetup::claudeCode: return QStringLiteral("Claude Code");
        case MCPClientSetup::codex: return QStringLiteral("Codex");
        case MCPClientSetup::manual: return QStringLiteral("Manual");
    }
    return {};
}

// A source without this callback counts as switched off.
bool McpSettingsModel::isEnabled() const { return services_.source.isEnabled && services_.source.isEnabled(); }

AutomationServerStatus McpSettingsModel::state() const {
    return services_.source.state ? services_.source.state() : AutomationServerStatus{};
}

std::vector<AutomationCallRow> McpSettingsModel::activities() const {
    return services_.source.activities ? services_.source.activities() : std::vector<AutomationCallRow>{};
}

void McpSettingsModel::setEnabled(bool enabled) {
    if (services_.source.setEnabled) services_.source.setEnabled(enabled);
    // Sent even when the source has no setter, so a switch in the view reads back what isEnabled()
    // really says.
    emit changed();
}

void McpSettingsModel::regenerateToken() {
    if (services_.source.regenerateToken) services_.source.regenerateToken();
}

void McpSettingsModel::clearActivities() {
    if (services_.source.clearActivities) services_.source.clearActivities();
    emit changed();
}

void McpSettingsModel::setConfigurationTab(MCPClientSetup setup) {
    // Written before the comparison, so picking the tab that is already shown, such as the
    // default, is still saved.
    store(services_.defaults)->set(kConfigurationTabKey, rawValue(setup).toStdString());
    if (setup == tab_) return;
    tab_ = setup;
    emit changed();
}

QString McpSettingsModel::statusText(const AutomationServerStatus& state) {
    switch (state.kind) {
        case AutomationServerStatus::Kind::off: return QStringLiteral("Off");
        case AutomationServerStatus::Kind::starting: return QStringLiteral("Starting…");
        case AutomationServerStatus::Kind::running: return QStringLiteral("Running on 127.0.0.1:%1").arg(state.port);
        case AutomationServerStatus::Kind::failed: return QString::fromStdString(state.message);
    }
    return {};
}

QString McpSettingsModel::statusSymbol(const AutomationServerStatus& state) {
    switch (state.kind) {
        case AutomationServerStatus::Kind::off: return QStringLiteral("xmark.circle.fill");
        case AutomationServerStatus::Kind::starting: return QStringLiteral("clock.fill");
        case AutomationServerStatus::Kind::running: return QStringLiteral("checkmark.circle.fill");
        case AutomationServerStatus::Kind::failed: return QStringLiteral("exclamationmark.triangle.fill");
    }
    return {};
}

QString McpSettingsModel::activityButtonTitle() const {
    const auto count = activities().size();
    if (count == 0) return QStringLiteral("Recent Activity");
    return QStringLiteral("Recent Activity (%1)").arg(count);
}

QString McpSettingsModel::timeText(double date) {
    // QDateTime takes milliseconds and formats in local time; the cast drops any finer fraction,
    // so 1.5 becomes 1500.
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(date * 1000)).toString(QStringLiteral("HH:mm:ss"));
}

std::string McpSettingsModel::mcpServerPath() const {
    // The fallback asks Qt for the running program's folder, which needs a QCoreApplication to
    // exist; a given folder avoids that.
    std::filesystem::path folder = services_.programFolder.empty()
                                       ? std::filesystem::path(QCoreApplication::applicationDirPath().toStdString())
                                       : std::filesystem::path(services_.programFolder);
    return (folder / "brenvik-mcp").string();
}

std::string McpSettingsModel::commandLinePath() const {
    std::filesystem::path folder = services_.programFolder.empty()
                                       ? std::filesystem::path(QCoreApplication::applicationDirPath().toStdString())
                                       : std::filesystem::path(services_.programFolder);
    return (folder / "brenvik-cli").string();
}

std::string McpSettingsModel::shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
            // added and a new quote opened: a'b becomes 'a'\''b'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

QString McpSettingsModel::snippet(MCPClientSetup setup, const std::string& path) {
    switch (setup) {
        case MCPClientSetup::claudeCode:
            // The `--` ends the client's own options; what follows is the command it should run.
            return QString::fromStdString("claude mcp add --scope user brenvik -- " + argument(path));
        case MCPClientSetup::codex: return QString::fromStdString("codex mcp add brenvik -- " + argument(path));
        case MCPClientSetup::manual: {
            // The dump supplies the surrounding quotes and the JSON escapes. The replace handler
            // substitutes invalid UTF-8 in a path, where the default one would throw.
            const std::string command = nlohmann::json(path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            return QString::fromStdString("{\n  \"mcpServers\": {\n    \"brenvik\": {\n      \"command\": " + command +
                                          "\n    }\n  }\n}");
        }
    }
    return {};
}

QString McpSettingsModel::aliasLine(const std::string& path) {
    // The alias's value is read by the shell again when it is used, so the quoted path is
    // quoted once more.
    const std::string alias = std::string("alias ") + kAliasName + "=";
    // A path the shell reads as one word either time needs no quotes at all.
    if (isPlainPath(path) && path.find(' ') == std::string::npos) return QString::fromStdString(alias + path);
    // The single quotes are used up when the alias is defined and the double quotes when it runs,
    // so the blank survives both readings: '"/opt/My App/x"'.
    if (isPlainPath(path)) return QString::fromStdString(alias + "'\"" + path + "\"'");
    // For a$b the inner call gives 'a$b' and the outer one ''\''a$b'\'''. Defining the alias
    // strips the outer layer, and using it strips the inner.
    return QString::fromStdString(alias + shellQuoted(shellQuoted(path)));
}

void CopyConfirmation::didCopy() {
    if (!copied_) {
        copied_ = true;
        emit changed();
    }
    QPointer<CopyConfirmation> self(this);
    cg::platform::mainQueue()->asyncAfter(std::chrono::milliseconds(1500), [self] {
        // The object may be gone by now, or another press's reset may have cleared the flag
        // already; then no further signal is sent.
        if (!self || !self->copied_) return;
        self->copied_ = false;
        emit self->changed();
    });
}

}  // namespace brenvik::viewmodels
