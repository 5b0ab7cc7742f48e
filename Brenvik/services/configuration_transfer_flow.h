#pragma once
// Moving the whole configuration in and out of the app: the export sheet's selection turned
// into a file the user names, and a chosen file decoded, checked against the lists the user
// already has (the conflict sheet asks whether to append or replace) and imported. The state
// here is what the main window presents: the export sheet, the conflict sheet, one alert.
// Main thread only; the file is read and imported on the transfer service's queue, and the
// hand-offs are delayed on the main queue so a closing sheet is gone before the next one opens.

#include <QObject>
#include <QString>
#include <QUuid>

#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "transfer/configuration_transfer_service.h"

namespace brenvik::services {

struct ConfigurationTransferAlert {
    QString title;
    QString message;

    static const ConfigurationTransferAlert& invalidFile();
    static const ConfigurationTransferAlert& importFailed();
    static const ConfigurationTransferAlert& exportFailed();
    static const ConfigurationTransferAlert& imported();
    // The same, with a line for each reason the document's rules were left out for and one for
    // each app setting that could not be stored.
    static ConfigurationTransferAlert imported(const cg::ImportSkipCounts& skipped,
                                               const std::vector<cg::UnsavedAppSetting>& unsaved = {});

    bool operator==(const ConfigurationTransferAlert&) const = default;
};

// A decoded file waiting for the conflict sheet's choice.
struct PendingConfigurationImport {
    QUuid id;
    cg::BrenvikConfiguration configuration;
    std::vector<cg::ConfigurationListKind> conflictingLists;
};

class ConfigurationTransferFlow : public QObject {
    Q_OBJECT
public:
    struct Dependencies {
        cg::ConfigurationTransferService* service = nullptr;  // null: shared
        std::shared_ptr<cg::ConfigurationFilePanels> panels;
        // Re-applies the taskbar preference after an import; null: the advance service's.
        std::function<void()> applyActivationPolicy;
    };
    explicit ConfigurationTransferFlow(Dependencies dependencies, QObject* parent = nullptr);

    // The menu's "Export Settings…": shows the export sheet.
    void showExportSheet();
    bool showingExportSheet() const { return showingExportSheet_; }
    void setShowingExportSheet(bool showing);
    // The export sheet's Export: the bytes now, the save panel 0.1 s later.
    void exportSelection(const cg::ConfigurationExportSelection& selection);

    // The menu's "Import Settings…": the open panel.
    void showImportPanel();
    // Reads and decodes a chosen file off the main thread, then routes it (to the conflict sheet,
    // or straight in). A file chosen while another import runs waits until that one has ended
    // (its outcome shown or its sheet cancelled): its question is then asked against the lists
    // the first one left, and neither import's end touches the other's sheet.
    void readConfigurationForImport(const std::filesystem::path& path);
    const std::optional<PendingConfigurationImport>& pendingImport() const { return pending_; }
    // The conflict sheet closed: Cancel, or before its choice is applied.
    void clearPendingImport();
    // The conflict sheet's Replace Existing / Append: applied on the next main-queue turn.
    void resolve(cg::ConfigurationListImportMode mode);
    // The import off the main thread; the alert once it ended.
    void applyImport(cg::BrenvikConfiguration configuration, cg::ConfigurationListImportMode mode);

    const std::optional<ConfigurationTransferAlert>& alert() const { return alert_; }
    bool showingAlert() const { return showingAlert_ && alert_.has_value(); }
    // The alert's OK; an outcome that came while it was shown is shown next.
    void dismissAlert();

signals:
    void exportSheetChanged();
    void pendingImportChanged();
    void alertChanged();

private:
    cg::ConfigurationTransferService& service() const;
    void showAlert(const ConfigurationTransferAlert& alert);
    void saveExport(std::string bytes);
    void routeReadConfiguration(cg::ConfigurationReadOutcome outcome);
    void finishImport(cg::ConfigurationImportOutcome outcome);
    // The invalid-file alert for a document that is no configuration, else the import-failed one.
    void showImportError(const std::exception_ptr& error, std::string_view logPrefix);
    // The running import ended: the next chosen file, if any, is read.
    void endImport();

    Dependencies dependencies_;
    bool showingExportSheet_ = false;
    std::optional<PendingConfigurationImport> pending_;
    std::optional<ConfigurationTransferAlert> alert_;
    bool showingAlert_ = false;
    std::deque<ConfigurationTransferAlert> laterAlerts_;
    bool importRunning_ = false;
    std::deque<std::filesystem::path> queuedImports_;
};

}  // namespace brenvik::services
