#pragma once
// The configuration transfer on screen: the file panels, the export and conflict sheets and
// the outcome alert, each on the main window when it is open, else free-standing.

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

#include "services/configuration_transfer_flow.h"

#include <QDialog>
#include <QMessageBox>
class QWidget;

namespace brenvik::app {

// File dialogs for the transfer: configuration files (any letter case of ".config") and
// folders are offered; the save dialog suggests "Brenvik Configuration.config".
class DesktopConfigurationFilePanels final : public cg::ConfigurationFilePanels {
public:
    // The window the panels hang on, or null for a free-standing panel.
    explicit DesktopConfigurationFilePanels(std::function<QWidget*()> hostWindow) : hostWindow_(std::move(hostWindow)) {}
    void chooseFileToImport(std::function<void(std::optional<std::filesystem::path>)> completion) override;
    void chooseExportDestination(std::function<void(std::optional<std::filesystem::path>)> completion) override;

private:
    std::function<QWidget*()> hostWindow_;
};

// The import's or export's outcome alert on host (or free-standing), not yet shown: the title
// as its text and window title, the message under it, and one OK.
QMessageBox* makeConfigurationTransferAlert(const services::ConfigurationTransferAlert& alert, QWidget* host);

class ConfigurationTransferHost : public QObject {
    Q_OBJECT
public:
    ConfigurationTransferHost(std::shared_ptr<services::ConfigurationTransferFlow> flow,
                              std::function<QWidget*()> hostWindow, QObject* parent = nullptr);
    ~ConfigurationTransferHost() override;

    services::ConfigurationTransferFlow& flow() const { return *flow_; }
    QDialog* exportSheet() const { return exportSheet_; }
    QDialog* conflictSheet() const { return conflictSheet_; }
    QMessageBox* alert() const { return alert_; }

private:
    void present();
    void keepShownAfter(QDialog* dialog);
    std::shared_ptr<services::ConfigurationTransferFlow> flow_;
    std::function<QWidget*()> hostWindow_;
    QPointer<QDialog> exportSheet_;
    QPointer<QDialog> conflictSheet_;
    QUuid conflictFor_;
    QPointer<QMessageBox> alert_;
};

}  // namespace brenvik::app
