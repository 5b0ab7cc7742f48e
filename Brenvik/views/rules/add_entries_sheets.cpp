/*
 * Builds the two sheets that turn typed entries or one chosen program into rules, along with the
 * alerts and the close-all hook that they and the rule screens use. Each edit of the text box is
 * copied into the sheet's model, which then decides whether Add is enabled. The buttons call the
 * model and hand its outcome to finish, which either accepts the dialog or keeps it open and shows
 * a waiting error. Parsing and rule making stay in the models; the sheets hold widgets and pass
 * calls on.
 */
#include "views/rules/add_entries_sheets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

#include "foundation/notification_names.h"
#include "views/common/alert_box.h"
#include "views/common/app_icon.h"
#include "views/common/symbol_icons.h"
#include "views/common/text_styles.h"
#include "views/common/theme.h"

namespace brenvik::views {

namespace {

// The label has no parent yet; the layout it is added to gives it one and so takes care of its
// deletion. The same holds for the other builders below.
QLabel* titleLabel(const QString& text) {
    auto* label = new QLabel(text);
    label->setFont(textFont(TextStyle::title2, QFont::DemiBold));
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel* calloutLabel(const QString& text) {
    auto* label = new QLabel(text);
    label->setFont(textFont(TextStyle::callout));
    // Wrapping makes the needed height depend on the width, which is why the Block List sheet
    // measures this label with heightForWidth before settling its size.
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    setPaletteColor(*label, QPalette::WindowText, SystemColor::gray);
    return label;
}

QPlainTextEdit* entriesBox(const QString& placeholder) {
    auto* text = new QPlainTextEdit;
    text->setObjectName(QStringLiteral("domainsInput"));
    text->setPlaceholderText(placeholder);
    // A line edit offers its placeholder to a screen reader; this box must say it itself.
    text->setAccessibleDescription(placeholder);
    text->setFont(textFont(TextStyle::body));
    text->setMinimumHeight(100);
    // With both bars hidden a long list still scrolls with the cursor and the wheel.
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Otherwise Tab would type a tab character into the entries and the keyboard could not leave
    // the box.
    text->setTabChangesFocus(true);
    text->setStyleSheet(QStringLiteral("QPlainTextEdit { border: 1px solid rgba(128, 128, 128, 128); border-radius: 4px; padding: 4px; }"));
    return text;
}

// The button starts disabled because the box starts empty; each sheet's textChanged handler
// switches it from then on. The sheet connects clicked itself, since the two sheets call different
// models.
QPushButton* addButton(QDialog& dialog) {
    // Keys are named as Linux desktops name them; Ctrl stands for the Command key.
    auto* add = new QPushButton(QStringLiteral("Add Ctrl+Enter"));
    add->setObjectName(QStringLiteral("addButton"));
    add->setMinimumWidth(50);
    // Push buttons in a QDialog are auto-default, so a plain Enter outside the text box could
    // press one. All the sheets' buttons turn this off, leaving Ctrl+Enter as the key for adding.
    add->setAutoDefault(false);
    add->setEnabled(false);
    // Qt reports the main key as Key_Return and the keypad's as Key_Enter, so each needs a
    // shortcut of its own.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | key), &dialog);
        QObject::connect(shortcut, &QShortcut::activated, add, [add] {
            // The shortcut belongs to the dialog, so it fires wherever the focus is in the sheet,
            // even while the button is disabled. Going through click keeps keyboard and mouse on
            // one path.
            if (add->isEnabled()) add->click();
        });
    }
    return add;
}

QPushButton* cancelButton(QDialog& dialog) {
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("cancelButton"));
    cancel->setAutoDefault(false);
    QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    return cancel;
}

}  // namespace

QMessageBox* makeAlert(QWidget* parent, const QString& title, const QString& message, const QString& objectName, QMessageBox::Icon icon) {
    auto* box = makeTitledAlert(icon, title, message, parent);
    box->setObjectName(objectName);
    box->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    // The box is gone soon after it closes, so a caller must not keep the bare pointer beyond
    // that.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    return box;
}

void showAlert(QWidget* parent, const QString& title, const QString& message, const QString& objectName, QMessageBox::Icon icon) {
    // open returns at once, without waiting for an answer: code after this call runs while the
    // alert is still on screen.
    makeAlert(parent, title, message, objectName, icon)->open();
}

QMessageBox* makeImportOutcomeAlert(QWidget* parent, const viewmodels::ImportOutcome& outcome) {
    // The error is tested first, so an outcome that carries both an error and a summary shows the
    // error alone.
    if (outcome.errorMessage) {
        return makeAlert(parent, QStringLiteral("Import Error"), QString::fromStdString(*outcome.errorMessage),
                         QStringLiteral("importErrorAlert"));
    }
    if (outcome.summary) {
        return makeAlert(parent, QString::fromStdString(outcome.summary->title), QString::fromStdString(outcome.summary->message),
                         QStringLiteral("importSummaryAlert"), QMessageBox::Information);
    }
    return nullptr;
}

void showImportOutcome(QWidget* parent, const viewmodels::ImportOutcome& outcome) {
    if (auto* box = makeImportOutcomeAlert(parent, outcome)) box->open();
}

// Both sheets keep the returned token in closeAll_, so it lives as long as the sheet. Without a
// center the token is an empty one and the sheet works as usual, but no notification closes it.
cg::ObserverToken closeOnCloseAllSheets(QDialog& dialog, const std::shared_ptr<cg::NotificationCenter>& center) {
    if (!center) return {};
    // The observer holds a QPointer, which turns null when the dialog is destroyed; a notification
    // that comes later then does nothing.
    QPointer<QDialog> weak(&dialog);
    return center->addObserver(cg::notifications::closeAllSheetsNotification, [weak](const cg::Notification&) {
        // Rejecting ends the sheet just as Cancel does, so text that was typed but not added is
        // dropped.
        if (weak) weak->reject();
    });
}

// ---- Block List ----

AddBlockListEntriesSheet::AddBlockListEntriesSheet(viewmodels::BlockListViewModel& blockList, services::FilePanel& panel,
                                                   const std::shared_ptr<cg::NotificationCenter>& center, QWidget* parent)
    : QDialog(parent), model_(blockList, panel) {
    setObjectName(QStringLiteral("addBlockListEntriesSheet"));
    setWindowTitle(QStringLiteral("Add Block Rules"));
    setWindowModality(Qt::WindowModal);
    // Only a starting size: the loop at the end of the constructor may raise the height, never the
    // width.
    setFixedSize(420, 290);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(16);
    auto* header = new QVBoxLayout;
    header->setSpacing(6);
    header->addWidget(titleLabel(QStringLiteral("Add Block Rules")));
    auto* description = calloutLabel(QStringLiteral("Enter one or more domains to block connections, separated by commas or new lines. "
                                                    "Wildcards *, ? are supported."));
    header->addWidget(description);
    layout->addLayout(header);

    text_ = entriesBox(QStringLiteral("example.com, *.example.org"));
    // The stretch gives the box the height the other rows leave over, down to its minimum of 100.
    layout->addWidget(text_, 1);

    auto* scopeRow = new QHBoxLayout;
    scopeRow->setSpacing(8);
    auto* scopeLabel = new QLabel(QStringLiteral("Block for:"));
    setPaletteColor(*scopeLabel, QPalette::WindowText, SystemColor::secondaryLabel);
    scope_ = new QToolButton;
    scope_->setObjectName(QStringLiteral("scopeMenu"));
    scope_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    scope_->setPopupMode(QToolButton::InstantPopup);
    scope_->setToolTip(QStringLiteral("Block these domains for every app, or only for one app"));
    // setMenu does not take ownership, so the menu gets the button as its parent to be deleted
    // with it.
    auto* menu = new QMenu(scope_);
    menu->addAction(symbolIcon(QStringLiteral("globe")), QStringLiteral("All Apps"), this, [this] {
        model_.chooseAllApps();
        update();
    });
    menu->addAction(QStringLiteral("Choose App…"), this, [this] {
        // The button is redrawn from the model whatever the choice came to, so it shows the target
        // the model really holds.
        model_.chooseTargetApp();
        update();
    });
    scope_->setMenu(menu);
    scopeRow->addWidget(scopeLabel);
    scopeRow->addWidget(scope_);
    scopeRow->addStretch();
    layout->addLayout(scopeRow);

    auto* buttons = new QHBoxLayout;
    auto* blockApp = new QPushButton(QStringLiteral("Block App…"));
    blockApp->setObjectName(QStringLiteral("blockAppButton"));
    blockApp->setAutoDefault(false);
    blockApp->setToolTip(QStringLiteral("Block all connections to the selected app"));
    // Unlike Add, this button does not depend on the text and stays enabled while the box is
    // empty.
    connect(blockApp, &QPushButton::clicked, this, [this] { finish(model_.blockApp()); });
    add_ = addButton(*this);
    connect(add_, &QPushButton::clicked, this, [this] { finish(model_.addEntries()); });
    buttons->addWidget(blockApp);
    buttons->addStretch();
    buttons->addWidget(cancelButton(*this));
    buttons->addWidget(add_);
    layout->addLayout(buttons);

    connect(text_, &QPlainTextEdit::textChanged, this, [this] {
        // The model must have the new text before it is asked about Add; the other way round the
        // button would follow the text as it was one edit earlier.
        model_.state.domainsInput = text_->toPlainText().toStdString();
        add_->setEnabled(model_.state.isAddEnabled());
    });
    closeAll_ = closeOnCloseAllSheets(*this, center);
    // 290 high, plus what the wrapped description lacks there (its last line was cut with the
    // text box at its least height).
    for (int round = 0; round < 8; ++round) {
        // Activating the layout makes the label's width and height current before they are
        // compared. If the text needs 48 and has 32, lacking is 16 and the sheet grows from 290 to
        // 306; the next round measures again and stops once nothing is lacking. The limit of 8
        // rounds ends the loop even if the layout gives the new height to another row.
        layout->activate();
        const int lacking = description->heightForWidth(description->width()) - description->height();
        if (lacking <= 0) break;
        setFixedSize(420, height() + lacking);
    }
    update();
}

// Hides QWidget::update: within this class the call refreshes the scope button from the model and
// does not ask for a repaint of the sheet.
void AddBlockListEntriesSheet::update() {
    scope_->setText(QString::fromStdString(model_.scopeTitle()));
    // No target app means the rules count for every app, shown with the same globe as the All Apps
    // entry.
    scope_->setIcon(model_.targetApp ? iconFor(model_.targetApp->appIconImage()) : symbolIcon(QStringLiteral("globe")));
    scope_->setIconSize(QSize(16, 16));
}

// Any outcome but close leaves the sheet open with its text, so the user can correct it or try
// again.
void AddBlockListEntriesSheet::finish(viewmodels::SheetOutcome outcome) {
    if (outcome == viewmodels::SheetOutcome::close) {
        accept();
        return;
    }
    if (model_.state.showingImportError) {
        // The flag is cleared before the alert opens, so that a later outcome which brings no new
        // error does not show this one again.
        model_.state.showingImportError = false;
        showAlert(this, QStringLiteral("Import Error"), QString::fromStdString(model_.state.importErrorMessage),
                  QStringLiteral("importErrorAlert"));
    }
}

// ---- Allow List ----

AddAllowListEntriesSheet::AddAllowListEntriesSheet(viewmodels::AllowListViewModel& allowList, services::FilePanel& panel,
                                                   const std::shared_ptr<cg::NotificationCenter>& center, QWidget* parent)
    : QDialog(parent), model_(allowList, panel) {
    setObjectName(QStringLiteral("addAllowListEntriesSheet"));
    setWindowTitle(QStringLiteral("Add Allow List Entries"));
    setWindowModality(Qt::WindowModal);
    setFixedSize(440, 265);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(16);
    auto* header = new QVBoxLayout;
    header->setSpacing(6);
    header->addWidget(titleLabel(QStringLiteral("Add Allow List Entries")));
    header->addWidget(calloutLabel(QStringLiteral("Enter domains, IPs, or app paths to allow, separated by commas or new lines. "
                                                  "Wildcards *, ? are supported.")));
    layout->addLayout(header);

    text_ = entriesBox(QStringLiteral("example.com, *.example.org, /usr/bin/example"));
    layout->addWidget(text_, 1);

    auto* buttons = new QHBoxLayout;
    auto* allowApp = new QPushButton(QStringLiteral("Allow App…"));
    allowApp->setObjectName(QStringLiteral("allowAppButton"));
    allowApp->setAutoDefault(false);
    allowApp->setToolTip(QStringLiteral("Allow all connections for the selected app in Block All mode"));
    connect(allowApp, &QPushButton::clicked, this, [this] { finish(model_.allowApp()); });
    add_ = addButton(*this);
    connect(add_, &QPushButton::clicked, this, [this] { finish(model_.addEntries()); });
    buttons->addWidget(allowApp);
    buttons->addStretch();
    buttons->addWidget(cancelButton(*this));
    buttons->addWidget(add_);
    layout->addLayout(buttons);

    connect(text_, &QPlainTextEdit::textChanged, this, [this] {
        // As in the Block List sheet, the text goes to the model first and the button's state is
        // read from it afterwards.
        model_.state.domainsInput = text_->toPlainText().toStdString();
        add_->setEnabled(model_.state.isAddEnabled());
    });
    closeAll_ = closeOnCloseAllSheets(*this, center);
}

// Works as the Block List sheet's finish does, on this sheet's own model: accept on close,
// otherwise stay open and show a waiting error once.
void AddAllowListEntriesSheet::finish(viewmodels::SheetOutcome outcome) {
    if (outcome == viewmodels::SheetOutcome::close) {
        accept();
        return;
    }
    if (model_.state.showingImportError) {
        model_.state.showingImportError = false;
        showAlert(this, QStringLiteral("Import Error"), QString::fromStdString(model_.state.importErrorMessage),
                  QStringLiteral("importErrorAlert"));
    }
}

}  // namespace brenvik::views
