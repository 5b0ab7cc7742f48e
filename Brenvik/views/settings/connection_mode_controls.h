#pragma once
// The connection mode with its two exemptions: the settings tab (always showing the
// exemptions) and the main window's toolbar popover (hiding them in Allow All, 360 wide).

#include <QWidget>

#include <array>
#include <vector>
#include <memory>

#include "viewmodels/settings_models.h"

class QCheckBox;
class QLabel;
class QRadioButton;

namespace brenvik::views {

class ConnectionModeControlsView : public QWidget {
    Q_OBJECT
public:
    ConnectionModeControlsView(std::shared_ptr<viewmodels::ConnectionModeSettingsModel> model, int contentPadding,
                               bool hidesExceptionsForAllowAll, QWidget* parent = nullptr);

    viewmodels::ConnectionModeSettingsModel& model() const { return *model_; }
    QRadioButton* modeButton(cg::ConnectionHandlingMode mode) const;
    QWidget* modeRow(cg::ConnectionHandlingMode mode) const;
    // Gives the keyboard focus to the mode in force.
    void focusMode();
    QCheckBox* appleProgramsCheckbox() const { return apple_; }
    QCheckBox* dnsTrafficCheckbox() const { return dns_; }
    QLabel* appleProgramsCaption() const { return appleCaption_; }
    QLabel* dnsTrafficCaption() const { return dnsCaption_; }
    QWidget* exemptionsSection() const { return exemptions_; }

protected:
    static constexpr int kCaptionIndent = 22;
    void showEvent(QShowEvent* event) override;
    void keepCaptionLines(int width);
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refreshControls();
    std::shared_ptr<viewmodels::ConnectionModeSettingsModel> model_;
    bool hidesExceptionsForAllowAll_;
    std::array<QRadioButton*, 3> buttons_{};
    std::array<QWidget*, 3> rows_{};
    QWidget* exemptions_ = nullptr;
    QWidget* appleRow_ = nullptr;
    QWidget* dnsRow_ = nullptr;
    QCheckBox* apple_ = nullptr;
    QCheckBox* dns_ = nullptr;
    QLabel* appleCaption_ = nullptr;
    QLabel* dnsCaption_ = nullptr;
    std::vector<QLabel*> captions_;
    int contentPadding_ = 0;
};

// The settings tab: padding 24, exemptions always shown.
class ConnectionModeSettingsView : public ConnectionModeControlsView {
    Q_OBJECT
public:
    explicit ConnectionModeSettingsView(std::shared_ptr<viewmodels::ConnectionModeSettingsModel> model = nullptr,
                                        QWidget* parent = nullptr);
};

// The toolbar popover's content: padding 18, exemptions hidden in Allow All, 360 wide.
class ConnectionModePopoverView : public ConnectionModeControlsView {
    Q_OBJECT
public:
    explicit ConnectionModePopoverView(std::shared_ptr<viewmodels::ConnectionModeSettingsModel> model = nullptr,
                                       QWidget* parent = nullptr);

    // Opens the popover under `anchor` as a popup that closes itself; returns the popup.
    static QWidget* present(QWidget& anchor, std::shared_ptr<viewmodels::ConnectionModeSettingsModel> model = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return false; }

protected:
    void showEvent(QShowEvent* event) override;
};

}  // namespace brenvik::views
