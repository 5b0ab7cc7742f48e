// Every alert the app can put up, built as the app builds it: each button shows its text as
// written (an '&' in a text is not a keyboard shortcut mark), in both appearances.

#include <gtest/gtest.h>

#include <QMessageBox>
#include <QPushButton>

#include "app/app_alerts.h"
#include "app/configuration_transfer_host.h"
#include "app/settings_file_alert.h"
#include "app/uninstall_report_box.h"
#include "recording_file_panel.h"
#include "render_for_review.h"
#include "services/window_ids.h"
#include "shell_fixture.h"
#include "transfer/rule_file_import_error.h"
#include "viewmodels/rule_sheets.h"
#include "views/rules/add_entries_sheets.h"
#include "views/settings/info_windows.h"

namespace brenvik::app {
namespace {

namespace id = services::window_id;
using brenvik::testing::Shell;
using brenvik::testing::shownText;

QStringList shownButtons(const QMessageBox& box) {
    QStringList out;
    for (auto* button : box.buttons()) out << shownText(button->text());
    out.sort();
    return out;
}

// The dialog of the main window or the app with that text.
QMessageBox* dialogTitled(QWidget* in, const QString& text) {
    if (!in) return nullptr;
    for (auto* box : in->findChildren<QMessageBox*>()) {
        if (box->text() == text) return box;
    }
    return nullptr;
}

// The Require Approval quit question showed "Quit _Switch to Allow All" and answered Alt+Space.
TEST(AppDialogsTest, EveryButtonShowsItsTextAsWritten) {
    struct Case {
        const char* name;
        std::function<QMessageBox*(Shell&)> open;
        QStringList buttons;
    };
    const Case cases[] = {
        {"quit-question", [](Shell&) { return makeQuitQuestion(nullptr); }, {"Keep Running", "Quit & Switch to Allow All"}},
        {"switch-not-saved",
         [](Shell&) {
             return makeSwitchNotSavedAlert("The connection mode Allow All could not be saved in the settings file (Permission denied), so "
                                            "the change is not in effect. Brenvik keeps running: Require Approval only works while it runs.",
                                            nullptr);
         },
         {"OK"}},
        {"newer-release", [](Shell&) { return makeNewerReleaseAlert("https://example.com/notes"); }, {"OK", "Release Notes…"}},
        {"up-to-date", [](Shell&) { return makeUpToDateAlert(); }, {"OK"}},
        {"update-check-failed", [](Shell&) { return makeUpdateCheckFailedAlert(); }, {"OK"}},
        {"applications-folder", [](Shell&) { return views::makeApplicationsFolderAlert([] {}); }, {"I understand & quit app"}},
        {"settings-file",
         [](Shell&) {
             return SettingsFileAlertBox::makeBox({"Settings File Couldn't Be Read", "A copy was kept in /tmp/settings.bak.", "/tmp/settings.bak"});
         },
         {"OK", "Show in File Manager"}},
        {"uninstall-report", [](Shell&) { return makeUninstallReportBox(services::describeUninstall({})); }, {"Quit"}},
        {"uninstall-filter-service",
         [](Shell& s) {
             s.app->setUninstallNetworkExtensionConfirmation(true);
             return s.app->presentedDialog(BrenvikApp::kUninstallNetworkExtensionDialog);
         },
         {"Cancel", "Uninstall"}},
        {"uninstall-brenvik",
         [](Shell& s) {
             s.app->setUninstallBrenvikConfirmation(true);
             return s.app->presentedDialog(BrenvikApp::kUninstallBrenvikDialog);
         },
         {"Cancel", "Uninstall"}},
        {"clear-all",
         [](Shell& s) {
             s.app->state().flowListViewModel->setShowingClearAllConfirmation(true);
             return dialogTitled(s.shown(id::mainWindow), "Clear All Network Activity?");
         },
         {"Cancel", "Clear All"}},
        {"clear-all-failed",
         [](Shell& s) {
             s.app->state().flowListViewModel->setShowingClearAllError(true);
             return dialogTitled(s.shown(id::mainWindow), "Couldn't Clear Network Activity");
         },
         {"OK"}},
        {"filter-service-error",
         [](Shell& s) {
             s.service->installNetworkExtension();
             s.extensions->delegate()->requestDidFail(s.extensions->last().request, {"denied", "Authorization was denied"});
             s.main.runAll();
             return s.app->presentedDialog(BrenvikApp::kNetworkExtensionErrorAlert);
         },
         {"OK", "Open Bug Ticket"}},
        {"rules-import-summary",
         [](Shell&) {
             cg::LittleSnitchImportCounts counts{3, 2, {{cg::invalidHostNameSkipReason, 1}}};
             return views::makeImportOutcomeAlert(nullptr, {std::nullopt, viewmodels::littleSnitchSummary(counts)});
         },
         {"OK"}},
        {"little-snitch-summary",
         [](Shell& s) {
             // A file that is no rules export: nothing is imported, the summary tells why.
             auto panel = std::make_shared<testing::RecordingFilePanel>();
             const auto file = s.dir.path() / "not-rules.lsrules";
             std::ofstream(file) << "{}";
             panel->files.push_back(file);
             s.app->state().filePanel = panel;
             s.app->menus().action(viewmodels::AppCommand::importLittleSnitchRules)->trigger();
             const QString title = "Couldn't Import Little Snitch Rules";
             s.main.runUntil([&] { return dialogTitled(s.shown(id::mainWindow), title) != nullptr; });
             return dialogTitled(s.shown(id::mainWindow), title);
         },
         {"OK", "Show Block List"}},
        {"rules-import-error",
         [](Shell&) { return views::makeImportOutcomeAlert(nullptr, {"The file could not be read.", std::nullopt}); },
         {"OK"}},
        {"configuration-invalid-file",
         [](Shell& s) {
             const auto file = s.dir.path() / "settings.config";
             std::ofstream(file) << "not a configuration";
             s.app->state().configurationTransfer->readConfigurationForImport(file);
             QWidget* window = s.shown(id::mainWindow);
             return window ? window->findChild<QMessageBox*>(QStringLiteral("configurationTransferAlert")) : nullptr;
         },
         {"OK"}},
        {"configuration-import-failed",
         [](Shell&) { return makeConfigurationTransferAlert(services::ConfigurationTransferAlert::importFailed(), nullptr); },
         {"OK"}},
        {"configuration-export-failed",
         [](Shell&) { return makeConfigurationTransferAlert(services::ConfigurationTransferAlert::exportFailed(), nullptr); },
         {"OK"}},
        {"configuration-imported",
         [](Shell&) {
             const cg::ImportSkipCounts skipped{{cg::allowEveryConnectionSkipReason, 1}};
             return makeConfigurationTransferAlert(services::ConfigurationTransferAlert::imported(skipped), nullptr);
         },
         {"OK"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Shell shell(true);
        shell.launchReady();
        QMessageBox* box = c.open(shell);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(shownButtons(*box), c.buttons);
        for (auto* button : box->buttons()) EXPECT_TRUE(button->shortcut().isEmpty()) << button->text().toStdString();
        const QString text = box->text(), informative = box->informativeText();
        QList<QPair<QString, QMessageBox::ButtonRole>> buttons;
        for (auto* button : box->buttons()) buttons.append({button->text(), box->buttonRole(button)});
        const QMessageBox::Icon icon = box->icon();
        if (!box->parent()) delete box;
        // A copy without a parent window, so it renders on its own.
        testing::renderInBothAppearances(QStringLiteral("alert-") + c.name, [&] {
            auto* copy = new QMessageBox(icon, text, text);
            copy->setInformativeText(informative);
            for (const auto& [label, role] : buttons) copy->addButton(label, role);
            return copy;
        });
    }
}

}  // namespace
}  // namespace brenvik::app
