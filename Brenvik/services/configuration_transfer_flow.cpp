/*
 * Runs export and import as chains of short steps joined by callbacks, each holding the flow
 * through a QPointer so that a late one does nothing once the flow is gone. An export goes from
 * the sheet's selection to bytes, then to a chosen path and an atomic write. An import is read,
 * routed, perhaps parked in pending_ until the user chooses, then applied and finished.
 * importRunning_ stays set through that whole chain, and each way out must call endImport, or
 * later files stay unread in queuedImports_. Failures and import results share one alert slot with
 * a queue behind it.
 */
#include "services/configuration_transfer_flow.h"

#include <QPointer>

#include <chrono>
#include <system_error>

#include "foundation/logger.h"
#include "platform/dispatch.h"
#include "platform/files.h"
#include "services/advance_service.h"

namespace brenvik::services {

namespace fs = std::filesystem;

const ConfigurationTransferAlert& ConfigurationTransferAlert::invalidFile() {
    static const ConfigurationTransferAlert alert{
        QStringLiteral("Invalid Configuration File"),
        QStringLiteral("This file isn\u2019t a valid Brenvik configuration. Export a new .config file from Brenvik in the "
                       "app menu and try again.")};
    return alert;
}

const ConfigurationTransferAlert& ConfigurationTransferAlert::importFailed() {
    static const ConfigurationTransferAlert alert{
        QStringLiteral("Couldn\u2019t Import Configuration"),
        QStringLiteral("Brenvik couldn\u2019t import this configuration. Make sure the file is accessible and try again.")};
    return alert;
}

const ConfigurationTransferAlert& ConfigurationTransferAlert::exportFailed() {
    static const ConfigurationTransferAlert alert{
        QStringLiteral("Couldn\u2019t Export Configuration"),
        QStringLiteral("Brenvik couldn\u2019t save the configuration file. Choose another location and try again.")};
    return alert;
}

const ConfigurationTransferAlert& ConfigurationTransferAlert::imported() {
    static const ConfigurationTransferAlert alert{QStringLiteral("Configuration Imported"),
                                                  QStringLiteral("Your selected settings and lists were imported and reloaded.")};
    return alert;
}

ConfigurationTransferAlert ConfigurationTransferAlert::imported(const cg::ImportSkipCounts& skipped,
                                                                 const std::vector<cg::UnsavedAppSetting>& unsaved) {
    // A copy, because the text is extended below and the plain alert is one static object shared
    // by all callers.
    ConfigurationTransferAlert alert = imported();
    if (cg::skippedCount(skipped) > 0) {
        alert.message += QStringLiteral("\n\nLeft out, because Brenvik can't match them exactly:");
        for (const auto& line : cg::skippedSummary(skipped)) alert.message += QStringLiteral("\n• ") + QString::fromStdString(line);
    }
    // This extra break puts a blank line before the first setting: two unsaved settings A and B
    // give "reloaded.", an empty line, then A and B on lines of their own.
    if (!unsaved.empty()) alert.message += QStringLiteral("\n");
    for (const auto& setting : unsaved) alert.message += QStringLiteral("\n") + QString::fromStdString(setting.message());
    return alert;
}

ConfigurationTransferFlow::ConfigurationTransferFlow(Dependencies dependencies, QObject* parent)
    : QObject(parent), dependencies_(std::move(dependencies)) {}

cg::ConfigurationTransferService& ConfigurationTransferFlow::service() const {
    return dependencies_.service ? *dependencies_.service : cg::ConfigurationTransferService::shared();
}

void ConfigurationTransferFlow::showAlert(const ConfigurationTransferAlert& alert) {
    // One outcome does not replace another the user has not read yet.
    if (showingAlert()) {
        // Kept in order of arrival; dismissAlert shows them one at a time.
        laterAlerts_.push_back(alert);
        return;
    }
    alert_ = alert;
    showingAlert_ = true;
    emit alertChanged();
}

void ConfigurationTransferFlow::dismissAlert() {
    if (!alert_ && !showingAlert_) return;
    showingAlert_ = false;
    alert_.reset();
    // The next alert is put in place before the single signal, so listeners go straight from one
    // outcome to the next. With A shown and B and C waiting, OK on A shows B and leaves C queued.
    if (!laterAlerts_.empty()) {
        alert_ = std::move(laterAlerts_.front());
        laterAlerts_.pop_front();
        showingAlert_ = true;
    }
    emit alertChanged();
}

void ConfigurationTransferFlow::showExportSheet() { setShowingExportSheet(true); }

void ConfigurationTransferFlow::setShowingExportSheet(bool showing) {
    // An unchanged value emits nothing, so a view that writes the same state back from its change
    // handler cannot start a loop.
    if (showing == showingExportSheet_) return;
    showingExportSheet_ = showing;
    emit exportSheetChanged();
}

void ConfigurationTransferFlow::exportSelection(const cg::ConfigurationExportSelection& selection) {
    setShowingExportSheet(false);
    std::string bytes;
    // The bytes are built before the user is asked for a destination, so a failure here ends the
    // export without a save panel.
    try {
        bytes = service().exportData(selection);
    } catch (const std::exception& error) {
        cg::Logger::error(std::string("Configuration export failed: ") + error.what());
        showAlert(ConfigurationTransferAlert::exportFailed());
        return;
    }
    // The save panel after the closing sheet is gone.
    QPointer<ConfigurationTransferFlow> self(this);
    // The lambda is mutable so that the bytes can be moved on into saveExport; the document is not
    // copied on the way.
    cg::platform::mainQueue()->asyncAfter(std::chrono::milliseconds(100), [self, bytes = std::move(bytes)]() mutable {
        if (self) self->saveExport(std::move(bytes));
    });
}

void ConfigurationTransferFlow::saveExport(std::string bytes) {
    if (!dependencies_.panels) return;
    QPointer<ConfigurationTransferFlow> self(this);
    dependencies_.panels->chooseExportDestination(
        [self, bytes = std::move(bytes)](std::optional<fs::path> chosen) {
            // A cancelled panel ends the export without an alert.
            if (!self || !chosen || chosen->empty()) return;
            // The extension is settled first, so that the check and the write below both use the
            // final name and not the one typed in the panel.
            const auto path = cg::ConfigurationFilePanels::exportPathWithExtension(*chosen);
            std::error_code ec;
            // symlink_status looks at the name itself and does not follow a link, so a link to a
            // regular file is still refused. A name that does not exist yet passes on to the
            // write, whose result then replaces whatever ec held.
            const auto status = fs::symlink_status(path, ec);
            // Only a regular file is replaced: a folder, device or link at the name is not ours.
            if (!ec && fs::exists(status) && !fs::is_regular_file(status)) {
                // A refused target is turned into an error code so that it takes the same log and
                // alert path as a failed write.
                ec = std::make_error_code(std::errc::invalid_argument);
            } else {
                // The file holds the user's rules and decisions: created 0600.
                ec = cg::platform::writeFileAtomically(path, bytes, 0600);
            }
            if (ec) {
                cg::Logger::error("Configuration export could not be written: " + ec.message());
                self->showAlert(ConfigurationTransferAlert::exportFailed());
            }
        });
}

void ConfigurationTransferFlow::showImportPanel() {
    if (!dependencies_.panels) return;
    QPointer<ConfigurationTransferFlow> self(this);
    dependencies_.panels->chooseFileToImport([self](std::optional<fs::path> chosen) {
        if (self && chosen && !chosen->empty()) self->readConfigurationForImport(*chosen);
    });
}

// Rethrows the stored exception to sort it by type. The pointer must not be null, since rethrowing
// a null one is undefined; both callers test it first. The handlers are tried in order, so the
// configuration error has to stay ahead of the general one.
void ConfigurationTransferFlow::showImportError(const std::exception_ptr& error, std::string_view logPrefix) {
    try {
        std::rethrow_exception(error);
    } catch (const cg::ConfigurationTransferError&) {
        showAlert(ConfigurationTransferAlert::invalidFile());
    } catch (const std::exception& failure) {
        cg::Logger::error(std::string(logPrefix) + failure.what());
        showAlert(ConfigurationTransferAlert::importFailed());
    } catch (...) {
        showAlert(ConfigurationTransferAlert::importFailed());
    }
}

void ConfigurationTransferFlow::readConfigurationForImport(const fs::path& path) {
    // The flag also covers the time the conflict sheet is open, not just the reading, so a file
    // chosen then is queued too.
    if (importRunning_) {
        queuedImports_.push_back(path);
        return;
    }
    importRunning_ = true;
    // A regular file up to the size cap, decoded and checked off the main thread; nothing is changed yet.
    QPointer<ConfigurationTransferFlow> self(this);
    service().readConfigurationInBackground(path, [self](cg::ConfigurationReadOutcome outcome) {
        if (self) self->routeReadConfiguration(std::move(outcome));
    });
}

void ConfigurationTransferFlow::endImport() {
    // Cleared before the next read starts; otherwise readConfigurationForImport would see a
    // running import and put the path straight back in the queue. With B and C waiting, the end of
    // A starts B, which sets the flag again, and C stays queued.
    importRunning_ = false;
    if (queuedImports_.empty()) return;
    const auto next = std::move(queuedImports_.front());
    queuedImports_.pop_front();
    readConfigurationForImport(next);
}

// Relies on an outcome without an error carrying a configuration, which is dereferenced unchecked.
void ConfigurationTransferFlow::routeReadConfiguration(cg::ConfigurationReadOutcome outcome) {
    if (outcome.error) {
        showImportError(outcome.error, "Configuration import could not read the file: ");
        return endImport();
    }
    if (!outcome.conflictingLists.empty()) {
        // Returns without endImport on purpose: the import is still running and is carried on by
        // resolve or ended by clearPendingImport.
        pending_ = PendingConfigurationImport{QUuid::createUuid(), std::move(*outcome.configuration), std::move(outcome.conflictingLists)};
        emit pendingImportChanged();
        return;
    }
    // No list conflicts here, so there is nothing to ask and the document is appended.
    applyImport(std::move(*outcome.configuration), cg::ConfigurationListImportMode::append);
}

void ConfigurationTransferFlow::clearPendingImport() {
    // Also covers the sheet closing after a choice: resolve has emptied pending_ by then, so this
    // returns and does not end an import that is about to be applied.
    if (!pending_) return;
    pending_.reset();
    emit pendingImportChanged();
    // Cancelled: this import ends here.
    endImport();
}

void ConfigurationTransferFlow::resolve(cg::ConfigurationListImportMode mode) {
    if (!pending_) return;
    // Moved, not copied: a document may hold hundreds of thousands of rules.
    auto configuration = std::move(pending_->configuration);
    // Emptied before the signal and before the import is applied, so a second choice or a late
    // cancel finds nothing to act on. importRunning_ stays set until finishImport.
    pending_.reset();
    emit pendingImportChanged();
    QPointer<ConfigurationTransferFlow> self(this);
    cg::platform::mainQueue()->async([self, configuration = std::move(configuration), mode]() mutable {
        if (self) self->applyImport(std::move(configuration), mode);
    });
}

void ConfigurationTransferFlow::applyImport(cg::BrenvikConfiguration configuration, cg::ConfigurationListImportMode mode) {
    // Planned and written off the main thread, as the automation tool's imports are.
    QPointer<ConfigurationTransferFlow> self(this);
    service().importConfigurationInBackground(std::move(configuration), mode, [self](cg::ConfigurationImportOutcome outcome) {
        if (self) self->finishImport(std::move(outcome));
    });
}

// The last step of an applied import. Both branches show their alert before endImport, so this
// outcome is queued ahead of any from the next file.
void ConfigurationTransferFlow::finishImport(cg::ConfigurationImportOutcome outcome) {
    if (outcome.error) {
        showImportError(outcome.error, "Configuration import failed: ");
        return endImport();
    }
    // The imported settings may have changed the taskbar preference, so the policy is applied
    // again before success is reported.
    if (dependencies_.applyActivationPolicy) {
        dependencies_.applyActivationPolicy();
    } else {
        AdvanceService::shared().applyActivationPolicy();
    }
    showAlert(ConfigurationTransferAlert::imported(outcome.result->skipped, outcome.result->unsavedAppSettings));
    endImport();
}

}  // namespace brenvik::services
