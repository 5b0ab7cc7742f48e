#pragma once
// The settings window: five tabs (General, Connection Mode, Privacy, MCP, More Apps), 420
// wide, its height following the tab shown; every control disabled while the filter host is
// not installed and allowed.

#include <QWidget>

#include <array>
#include <functional>
#include <memory>

#include "viewmodels/settings_models.h"
#include "views/traffic/status_bar_indicator.h"

class QCheckBox;
class QLabel;
class QButtonGroup;
class QStackedWidget;
class QToolButton;

namespace brenvik::views {

class ConnectionModeSettingsView;

// One tile of the tray's graph styles, with a preview of the icon; a click selects it.
class DisplayModeTile : public QWidget {
    Q_OBJECT
public:
    DisplayModeTile(std::int64_t mode, QWidget* parent = nullptr);
    void setState(bool selected, bool dimmed, bool showArrows);
    std::int64_t mode() const { return mode_; }
    bool isSelected() const { return selected_; }
    // What the preview draws: the tile's style over the settings' preview bandwidth.
    StatusIndicatorState indicatorState() const;
    QSize sizeHint() const override { return {100, 35}; }

signals:
    void clicked(std::int64_t mode);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::int64_t mode_;
    bool selected_ = false;
    bool dimmed_ = false;
    bool showArrows_ = false;
};

class GeneralSettingsView : public QWidget {
    Q_OBJECT
public:
    explicit GeneralSettingsView(std::shared_ptr<viewmodels::GeneralSettingsModel> model = nullptr,
                                 QWidget* parent = nullptr);
    viewmodels::GeneralSettingsModel& model() const { return *model_; }
    DisplayModeTile* tile(std::int64_t mode) const;
    QCheckBox* arrowsCheckbox() const { return arrows_; }
    QCheckBox* launchAtLoginCheckbox() const { return launch_; }
    QCheckBox* hideDockIconCheckbox() const { return dock_; }
    QCheckBox* showStatusCheckbox() const { return status_; }
    QCheckBox* backgroundCheckbox() const { return background_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refreshControls();
    std::shared_ptr<viewmodels::GeneralSettingsModel> model_;
    std::array<DisplayModeTile*, 3> tiles_{};
    QCheckBox* arrows_ = nullptr;
    QCheckBox* launch_ = nullptr;
    QCheckBox* dock_ = nullptr;
    QCheckBox* status_ = nullptr;
    QCheckBox* background_ = nullptr;
};

class PrivacySettingsView : public QWidget {
    Q_OBJECT
public:
    explicit PrivacySettingsView(std::shared_ptr<viewmodels::PrivacySettingsModel> model = nullptr,
                                 std::function<void(const QString&)> openURL = {}, QWidget* parent = nullptr);
    viewmodels::PrivacySettingsModel& model() const { return *model_; }
    QCheckBox* crashReportCheckbox() const { return checkbox_; }
    QWidget* restartNote() const { return note_; }

private:
    void refreshControls();
    std::shared_ptr<viewmodels::PrivacySettingsModel> model_;
    QCheckBox* checkbox_ = nullptr;
    QWidget* note_ = nullptr;
};

class MoreAppsSettingsView : public QWidget {
    Q_OBJECT
public:
    explicit MoreAppsSettingsView(std::function<void(const QString&)> openURL = {}, QWidget* parent = nullptr);
};

class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    struct Tabs {
        std::shared_ptr<viewmodels::SettingsWindowModel> window;
        std::shared_ptr<viewmodels::GeneralSettingsModel> general;
        std::shared_ptr<viewmodels::ConnectionModeSettingsModel> connectionMode;
        std::shared_ptr<viewmodels::PrivacySettingsModel> privacy;
        // The MCP tab's content (the app builds it over its automation controller); null: a
        // note that the automation server is not part of this build.
        std::function<QWidget*()> makeMcpTab;
        // Opens a web page in the browser; null: the desktop's handler.
        std::function<void(const QString&)> openURL;
    };
    explicit SettingsWindow(Tabs tabs = {}, QWidget* parent = nullptr);

    viewmodels::SettingsWindowModel& model() const { return *tabs_.window; }
    // The tab shown, as an index into SettingsTabs::allCases.
    int currentIndex() const;
    QToolButton* tabButton(viewmodels::SettingsTab tab) const { return buttons_[static_cast<std::size_t>(tab)]; }
    QWidget* tabContent(viewmodels::SettingsTab tab) const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void selectTab();
    void fitToTab();
    Tabs tabs_;
    QStackedWidget* stack_ = nullptr;
    QWidget* toolbar_ = nullptr;
    QWidget* divider_ = nullptr;
    std::array<QToolButton*, 5> buttons_{};
    std::array<QWidget*, 5> contents_{};
};

}  // namespace brenvik::views
