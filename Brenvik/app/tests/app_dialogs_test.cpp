// Every alert the app can put up, built as the app builds it: each button shows its text as
// written (an '&' in a text is not a keyboard shortcut mark), in both appearances.

#include <gtest/gtest.h>

#include <QLabel>
#include <QFileDialog>
#include <QListView>
#include <QMessageBox>
#include <QTest>
#include <QPushButton>

#include <algorithm>

#include "app/app_alerts.h"
#include "app/configuration_transfer_host.h"
#include "app/qt_file_panel.h"
#include "app/settings_file_alert.h"
#include "app/uninstall_report_box.h"
#include "recording_file_panel.h"
#include "render_for_review.h"
#include "services/window_ids.h"
#include "shell_fixture.h"
#include "transfer/rule_file_import_error.h"
#include "viewmodels/rule_sheets.h"
#include "views/rules/add_entries_sheets.h"
#include "views/common/alert_box.h"
#include "views/settings/info_windows.h"

namespace brenvik::app {
namespace {

namespace id = services::window_id;
using brenvik::testing::Shell;
using brenvik::testing::shownText;

// Gives the texts sorted, so the order in which the box lays out its buttons doesn't matter. The
// lists in `alertCases` must be sorted the same way, by character code: "OK" comes before "Open
// Bug Ticket" because 'K' sorts before 'p'.
QStringList shownButtons(const QMessageBox& box) {
    QStringList out;
    for (auto* button : box.buttons()) out << shownText(button->text());
    out.sort();
    return out;
}

// The dialog of the main window or the app with that text.
QMessageBox* dialogTitled(QWidget* in, const QString& text) {
    // The window may not be up. The null goes on to the test, whose ASSERT_NE reports it.
    if (!in) return nullptr;
    // The search goes through all levels of children and takes hidden boxes too; the text must
    // match exactly.
    for (auto* box : in->findChildren<QMessageBox*>()) {
        if (box->text() == text) return box;
    }
    return nullptr;
}

// `open` runs on a launched shell and returns the box, or null if none came up. A box without a
// parent is the test's to delete; one with a parent goes with that parent.
struct AlertCase {
    const char* name;
    std::function<QMessageBox*(Shell&)> open;
    QStringList buttons;
};

// Every alert, opened as the app opens it.
std::vector<AlertCase> alertCases() {
    // Cases that ignore the shell call the alert's maker directly. The others change the app's
    // state or run a command and pick up the dialog the app itself presents.
    return {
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
             // The dialog is looked up right after the setter, with no turn of the event loop
             // between, so it must be up when the setter returns.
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
             // The question is asked through a flag on the view model. The main window puts up the
             // dialog, so it is looked for among that window's children by its text.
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
             // The fake system answers the install request just made, `last()`, with a refusal;
             // running the main queue then lets the app present its error.
             s.extensions->delegate()->requestDidFail(s.extensions->last().request, {"denied", "Authorization was denied"});
             s.main.runAll();
             return s.app->presentedDialog(BrenvikApp::kNetworkExtensionErrorAlert);
         },
         {"OK", "Open Bug Ticket"}},
        {"rules-import-summary",
         [](Shell&) {
             cg::LittleSnitchImportCounts counts{3, 2, {{cg::invalidHostNameSkipReason, 1}}};
             // The outcome holds an optional error and an optional summary. Here only the summary
             // is set; "rules-import-error" below sets only the error.
             return views::makeImportOutcomeAlert(nullptr, {std::nullopt, viewmodels::littleSnitchSummary(counts)});
         },
         {"OK"}},
        {"little-snitch-summary",
         [](Shell& s) {
             // A file that is no rules export: nothing is imported, the summary tells why.
             auto panel = std::make_shared<testing::RecordingFilePanel>();
             const auto file = s.dir.path() / "not-rules.lsrules";
             // The temporary stream closes at the end of the statement, so the text is on disk
             // before the import reads it.
             std::ofstream(file) << "{}";
             panel->files.push_back(file);
             // The recording panel must be in place before the command runs, since the import gets
             // its file from it.
             s.app->state().filePanel = panel;
             s.app->menus().action(viewmodels::AppCommand::importLittleSnitchRules)->trigger();
             const QString title = "Couldn't Import Little Snitch Rules";
             // The import may still be running when trigger() returns. If the alert never comes,
             // the lookup below gives null and the test fails there.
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
             // The file is read off the main thread; the alert follows on it.
             const auto alert = [&]() -> QMessageBox* {
                 // The window is looked up anew at each poll, and no window simply counts as no
                 // alert yet.
                 QWidget* window = s.shown(id::mainWindow);
                 return window ? window->findChild<QMessageBox*>(QStringLiteral("configurationTransferAlert")) : nullptr;
             };
             s.main.runUntil([&] { return alert() != nullptr; });
             return alert();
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
}

// The Require Approval quit question showed "Quit _Switch to Allow All" and answered Alt+Space.
TEST(AppDialogsTest, EveryButtonShowsItsTextAsWritten) {
    const auto cases = alertCases();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own shell, so a dialog left open by one case can't be found by the
        // next.
        Shell shell(true);
        shell.launchReady();
        QMessageBox* box = c.open(shell);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(shownButtons(*box), c.buttons);
        // Qt reads an '&' in a button's text as the mark of an Alt shortcut and "&&" as a plain
        // '&'. An empty shortcut shows that no single '&' was left in the text, which the
        // comparison of shown texts alone might not tell.
        for (auto* button : box->buttons()) EXPECT_TRUE(button->shortcut().isEmpty()) << button->text().toStdString();
        // What the copy needs is read now, because the box may be deleted before the copy is
        // built.
        const QString text = box->text(), informative = box->informativeText();
        QList<QPair<QString, QMessageBox::ButtonRole>> buttons;
        for (auto* button : box->buttons()) buttons.append({button->text(), box->buttonRole(button)});
        const QMessageBox::Icon icon = box->icon();
        // A box without a parent has no other owner; one with a parent is deleted by it when the
        // shell goes.
        if (!box->parent()) delete box;
        // A copy without a parent window, so it renders on its own.
        testing::renderInBothAppearances(QStringLiteral("alert-") + c.name, [&] {
            auto* copy = new QMessageBox(icon, text, text);
            copy->setInformativeText(informative);
            // The label is the raw text with any doubled '&' still in it, so the copy shows the
            // same words as the original.
            for (const auto& [label, role] : buttons) copy->addButton(label, role);
            return copy;
        });
    }
}

// The messages of the update and quit alerts and of the imports' summaries were read as markup
// when they looked like it (a file name "<b>x</b>" came out bold), and the alerts were 217-233 px
// wide, so the window manager cut their titles ("Uninst…Brenvik").
TEST(AppDialogsTest, EveryAlertShowsItsMessageAsWrittenAndIsWideEnoughForItsTitle) {
    for (const auto& c : alertCases()) {
        SCOPED_TRACE(c.name);
        Shell shell(true);
        shell.launchReady();
        QMessageBox* box = c.open(shell);
        ASSERT_NE(box, nullptr);
        // These are the object names Qt gives a message box's main and informative labels.
        for (const char* label : {"qt_msgbox_label", "qt_msgbox_informativelabel"}) {
            auto* text = box->findChild<QLabel*>(QString::fromLatin1(label));
            // A box without informative text may have no such label, or an empty one; neither has
            // a format worth checking.
            if (!text || text->text().isEmpty()) continue;
            // A label left on Qt's automatic format decides from the content whether it is markup,
            // so the format is checked, not just the text.
            EXPECT_EQ(text->textFormat(), Qt::PlainText) << label << ": " << text->text().toStdString();
        }
        // A message box settles its size when it is shown, so it is shown and its events are
        // processed before the width is read.
        box->show();
        QApplication::processEvents();
        EXPECT_GE(box->width(), views::alertWidthForTitle(box->windowTitle())) << box->windowTitle().toStdString();
        box->hide();
        if (!box->parent()) delete box;
    }
}

// The names "Choose App" lists in a folder once its file model has read it.
QStringList listedNames(QFileDialog& dialog, const QString& folder, const QStringList& awaited) {
    dialog.setDirectory(folder);
    // This is the object name of the list in Qt's own file dialog. Without that list the result is
    // empty, and the checks on the expected names fail.
    auto* list = dialog.findChild<QListView*>(QStringLiteral("listView"));
    if (!list) return {};
    QStringList names;
    // The file model reads folders on a thread of its own, so names arrive over several turns. The
    // wait ends once the awaited names are there, or after 5 seconds with whatever was listed by
    // then.
    QTest::qWaitFor([&] {
        QApplication::processEvents();
        // Each round starts empty, so the result is one reading of the folder and not a sum of
        // several.
        names.clear();
        const QModelIndex root = list->rootIndex();
        for (int row = 0; row < list->model()->rowCount(root); ++row) names << list->model()->index(row, 0, root).data().toString();
        return std::all_of(awaited.begin(), awaited.end(), [&](const QString& name) { return names.contains(name); });
    }, 5000);
    return names;
}

// "Choose App" showed an empty /usr/bin and only bin inside /usr: a program could not be picked by
// file. It lists every folder, and of the files the programs.
TEST(AppDialogsTest, ChooseAppListsFoldersAndPrograms) {
    cg::testing::TempDir dir;
    const auto tool = dir.path() / "tool";
    cg::testing::writeFile(tool, "#!/bin/sh\n");
    // The owner's execute permission is what sets "tool" apart from "notes.txt", which gets none.
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    cg::testing::writeFile(dir.path() / "notes.txt", "not a program");
    std::filesystem::create_directory(dir.path() / "plugins");
    // A link to a program has to be offered just as the program is.
    std::filesystem::create_symlink(tool, dir.path() / "tool-link");

    auto dialog = QtFilePanel::makeAppDialog(std::nullopt, QString::fromStdString(dir.path().string()));
    struct Case {
        QString folder;
        QStringList listed, hidden;
    };
    // The first folder holds one entry of each kind: a program, a link to it, a folder and a plain
    // file. The other two are the system's own folders, so only names expected on a usual Linux
    // system are listed, and nothing is claimed about the rest.
    const Case cases[] = {
        {QString::fromStdString(dir.path().string()), {"tool", "tool-link", "plugins"}, {"notes.txt"}},
        {QStringLiteral("/usr"), {"bin", "lib", "share"}, {}},
        {QStringLiteral("/usr/bin"), {"env", "ls"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        const QStringList names = listedNames(*dialog, c.folder, c.listed);
        for (const auto& name : c.listed) EXPECT_TRUE(names.contains(name)) << name.toStdString() << " in " << names.join(' ').toStdString();
        // Checked in the same reading that held the awaited names, so an empty list can't pass for
        // a filtered one.
        for (const auto& name : c.hidden) EXPECT_FALSE(names.contains(name)) << name.toStdString();
    }
}

}  // namespace
}  // namespace brenvik::app
