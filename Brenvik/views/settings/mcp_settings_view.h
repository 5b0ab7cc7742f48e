#pragma once
// The MCP tab: the automation server's switch with its state line, the client set-up text and
// the shell alias in copyable boxes, the recent calls in a popup, and a new access token.

#include <QWidget>

#include <functional>
#include <memory>

#include "viewmodels/mcp_settings_model.h"
#include "viewmodels/settings_models.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QPushButton;
class QTextEdit;
class QToolButton;

namespace brenvik::views {

// Copyable text: a monospaced, selectable text beside a Copy button.
class CodeBox : public QWidget {
    Q_OBJECT
public:
    CodeBox(std::function<void(const QString&)> copyText, QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const;
    QToolButton* copyButton() const { return copy_; }
    // Where the text is shown (and selected).
    QTextEdit* textView() const { return view_; }

private:
    void refreshControls();
    QString text_;
    QTextEdit* view_ = nullptr;
    QToolButton* copy_ = nullptr;
    viewmodels::CopyConfirmation* confirmation_ = nullptr;
};

class McpSettingsView : public QWidget {
    Q_OBJECT
public:
    McpSettingsView(std::shared_ptr<viewmodels::McpSettingsModel> model, std::function<void(const QString&)> copyText,
                    std::function<void(const QString&)> openURL, QWidget* parent = nullptr);

    QCheckBox* serverSwitch() const { return switch_; }
    QLabel* statusLabel() const { return status_; }
    CodeBox* setupBox() const { return setup_; }
    CodeBox* aliasBox() const { return alias_; }
    QPushButton* activityButton() const { return activity_; }
    QPushButton* regenerateButton() const { return regenerate_; }
    QButtonGroup* setupPicker() const { return picker_; }
    // Opens the recent-activity popup; returns it.
    QWidget* showActivity();

private:
    void refreshControls();
    std::shared_ptr<viewmodels::McpSettingsModel> model_;
    QCheckBox* switch_ = nullptr;
    QLabel* statusIcon_ = nullptr;
    QLabel* status_ = nullptr;
    QButtonGroup* picker_ = nullptr;
    CodeBox* setup_ = nullptr;
    CodeBox* alias_ = nullptr;
    QPushButton* activity_ = nullptr;
    QPushButton* regenerate_ = nullptr;
};

}  // namespace brenvik::views
