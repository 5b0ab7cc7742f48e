/*
 * Builds two dialogs from the same header and layout helpers and turns their buttons into one
 * callback each. In the export sheet `selection_` is the truth: a click writes to it, and
 * refreshControls() then copies it back into the boxes, Select All and the Export button. The
 * conflict sheet keeps no choice of its own; each of its two accepting buttons carries its mode.
 * Both sheets close through accept() before calling back, and Cancel goes through reject() without
 * calling back.
 */
#include "views/transfer/configuration_transfer_sheets.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "views/settings/settings_widgets.h"

namespace brenvik::views {

using namespace settings_ui;
using Kind = cg::ConfigurationListKind;

namespace {

// The icon sits in a column 32 wide, so with the spacing of 14 the texts start 46 from the left
// whatever the symbol's own width. No parent is passed to the labels here; they come under `box`
// when addLayout() attaches their layout to it.
QWidget* header(const QString& symbolName, const QString& title, const QString& subtitle, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* h = new QHBoxLayout(box);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(14);
    auto* icon = symbol(symbolName, 26, SystemColor::accent, box);
    auto* iconColumn = new QVBoxLayout;
    iconColumn->addWidget(icon, 0, Qt::AlignHCenter);
    iconColumn->addStretch(1);
    auto* iconBox = new QWidget(box);
    iconBox->setFixedWidth(32);
    iconBox->setLayout(iconColumn);
    iconColumn->setContentsMargins(0, 0, 0, 0);
    h->addWidget(iconBox, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(6);
    texts->addWidget(label(title, TextStyle::title2, QFont::DemiBold));
    auto* sub = label(subtitle, TextStyle::body);
    sub->setWordWrap(true);
    setTextColor(sub, SystemColor::secondaryLabel);
    texts->addWidget(sub);
    h->addLayout(texts, 1);
    return box;
}

QVBoxLayout* sheetLayout(QDialog* dialog, int width) {
    dialog->setFixedWidth(width);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(20);
    // Ties the dialog's size to the layout's size hint, so the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    return layout;
}

}  // namespace

ConfigurationExportView::ConfigurationExportView(std::function<void(const cg::ConfigurationExportSelection&)> onExport,
                                                 QWidget* parent)
    : QDialog(parent), onExport_(std::move(onExport)) {
    setWindowTitle(tr("Export Brenvik Configuration"));
    auto* layout = sheetLayout(this, 460);
    layout->addWidget(header(QStringLiteral("square.and.arrow.up"), tr("Export Brenvik Configuration"),
                             tr("Choose the settings and lists to include in the configuration file."), this));
    layout->addWidget(divider(this));

    auto* options = new QVBoxLayout;
    options->setSpacing(12);
    selectAll_ = new QCheckBox(tr("Select All"), this);
    selectAll_->setFont(settings_ui::font(TextStyle::body, QFont::DemiBold));
    options->addWidget(selectAll_);
    options->addWidget(divider(this));
    // The order block, allow, required permission, app settings is shared by `titles`, `flags`,
    // `values` in refreshControls() and the accessors in the header; changing it in one place
    // alone would tie a label to another flag.
    const QString titles[4] = {tr("Block List"), tr("Allow List"), tr("Required Permission List"), tr("App Settings")};
    bool cg::ConfigurationExportSelection::*flags[4] = {
        &cg::ConfigurationExportSelection::includesBlockList, &cg::ConfigurationExportSelection::includesAllowList,
        &cg::ConfigurationExportSelection::includesRequiredPermissionList,
        &cg::ConfigurationExportSelection::includesAppSettings};
    for (int i = 0; i < 4; ++i) {
        boxes_[i] = new QCheckBox(titles[i], this);
        // `flag` is captured by value, as the `flags` array is gone once the constructor returns.
        // Unticking box 1 writes false to includesAllowList, and the refresh then unticks Select
        // All.
        connect(boxes_[i], &QCheckBox::toggled, this, [this, flag = flags[i]](bool on) {
            selection_.*flag = on;
            refreshControls();
        });
        options->addWidget(boxes_[i]);
    }
    // clicked, unlike toggled, is not emitted by setChecked(), so only a click on this box changes
    // the whole selection.
    connect(selectAll_, &QCheckBox::clicked, this, [this](bool on) {
        selection_.setSelectsAll(on);
        refreshControls();
    });
    layout->addLayout(options);
    layout->addWidget(divider(this));

    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    cancel_ = new QPushButton(tr("Cancel"), this);
    export_ = new QPushButton(tr("Export"), this);
    export_->setDefault(true);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(export_, &QPushButton::clicked, this, [this] {
        // Copied before accept(), whose signals may run other handlers, so the callback gets the
        // selection as it stood at the click.
        const auto chosen = selection_;
        accept();
        if (onExport_) onExport_(chosen);
    });
    actions->addWidget(cancel_);
    actions->addWidget(export_);
    layout->addLayout(actions);
    // The boxes are created unticked while `selection_` starts as all(); this first pass brings
    // them into line.
    refreshControls();
}

void ConfigurationExportView::refreshControls() {
    const bool values[4] = {selection_.includesBlockList, selection_.includesAllowList,
                            selection_.includesRequiredPermissionList, selection_.includesAppSettings};
    for (int i = 0; i < 4; ++i) {
        // Without the blocker setChecked() would emit toggled, whose handler writes `selection_`
        // and calls this method again.
        const QSignalBlocker blocker(boxes_[i]);
        boxes_[i]->setChecked(values[i]);
    }
    const QSignalBlocker blocker(selectAll_);
    selectAll_->setChecked(selection_.selectsAll());
    export_->setEnabled(!selection_.isEmpty());
}

// Used for both the rows and listTitles(). A value outside the three cases falls through to the
// null string at the end.
QString ConfigurationImportConflictView::title(Kind kind) {
    switch (kind) {
        case Kind::blockList: return tr("Block List");
        case Kind::allowList: return tr("Allow List");
        case Kind::requiredPermissionList: return tr("Required Permission List");
    }
    return {};
}

QString ConfigurationImportConflictView::symbol(Kind kind) {
    switch (kind) {
        case Kind::blockList: return QStringLiteral("hand.raised.slash");
        case Kind::allowList: return QStringLiteral("checkmark.shield");
        case Kind::requiredPermissionList: return QStringLiteral("list.bullet.rectangle.portrait");
    }
    return {};
}

// The rows follow the order of `conflictingLists`; a kind given twice shows twice, and an empty
// vector leaves the box without rows.
ConfigurationImportConflictView::ConfigurationImportConflictView(std::vector<Kind> conflictingLists,
                                                                 std::function<void(cg::ConfigurationListImportMode)> onImport,
                                                                 QWidget* parent)
    : QDialog(parent), lists_(std::move(conflictingLists)) {
    setWindowTitle(tr("Import Brenvik Configuration"));
    auto* layout = sheetLayout(this, 480);
    layout->addWidget(header(QStringLiteral("arrow.down.doc"), tr("Import Brenvik Configuration"),
                             tr("Some selected lists already contain data. Choose how to import the entries from this file."),
                             this));

    auto* listBox = new QWidget(this);
    listBox->setObjectName(QStringLiteral("conflictList"));
    // A plain child QWidget does not paint its Window palette colour unless it fills its
    // background.
    listBox->setAutoFillBackground(true);
    setPaletteColor(*listBox, QPalette::Window, SystemColor::tertiaryLabel, 0.12f);
    auto* list = new QVBoxLayout(listBox);
    list->setContentsMargins(12, 12, 12, 12);
    list->setSpacing(8);
    for (const auto kind : lists_) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        // Inside the class the bare name `symbol` finds the static member, which returns a
        // symbol's name; the qualified one makes the widget from it.
        row->addWidget(settings_ui::symbol(symbol(kind), 16, SystemColor::accent, listBox));
        row->addWidget(label(title(kind), TextStyle::body));
        row->addStretch(1);
        list->addLayout(row);
    }
    layout->addWidget(listBox);
    layout->addWidget(caption(tr("This choice applies only to lists. App settings in the file will replace the current app "
                                 "settings."),
                              this));
    layout->addWidget(divider(this));

    auto* actions = new QHBoxLayout;
    cancel_ = new QPushButton(tr("Cancel"), this);
    replace_ = new QPushButton(tr("Replace Existing"), this);
    setTextColor(replace_, SystemColor::red);
    append_ = new QPushButton(tr("Append"), this);
    append_->setDefault(true);
    actions->addWidget(cancel_);
    actions->addStretch(1);
    actions->addWidget(replace_);
    actions->addWidget(append_);
    layout->addLayout(actions);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    // `onImport` is copied into both handlers, so it need not be a member. It may be empty, and
    // the sheet then just closes.
    connect(replace_, &QPushButton::clicked, this, [this, onImport] {
        accept();
        if (onImport) onImport(cg::ConfigurationListImportMode::replace);
    });
    connect(append_, &QPushButton::clicked, this, [this, onImport] {
        accept();
        if (onImport) onImport(cg::ConfigurationListImportMode::append);
    });
}

QStringList ConfigurationImportConflictView::listTitles() const {
    QStringList titles;
    for (const auto kind : lists_) titles << title(kind);
    return titles;
}

}  // namespace brenvik::views
