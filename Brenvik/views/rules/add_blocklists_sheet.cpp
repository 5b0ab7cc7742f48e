#include "views/rules/add_blocklists_sheet.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QHelpEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QKeyEvent>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include "views/common/busy_indicator.h"
#include "views/common/symbol_icons.h"
#include "views/common/text_styles.h"
#include "views/common/theme.h"
#include "views/rules/add_entries_sheets.h"
#include "views/rules/rule_screen_parts.h"

namespace brenvik::views {

namespace {

constexpr int kPadX = 12;
constexpr int kPadY = 10;
constexpr int kCheckWidth = 20;

QString q(const std::string& text) { return QString::fromStdString(text); }

QLabel* headerTitle(const QString& text) {
    auto* label = new QLabel(text);
    label->setFont(textFont(TextStyle::title2, QFont::DemiBold));
    return label;
}

int textLeft(const QRect& r) { return r.left() + kPadX + kCheckWidth + 10; }
// The check mark's frame at the row's leading edge.
QRect checkFrame(const QRect& r) { return QRect(r.left() + kPadX, r.top() + kPadY, kCheckWidth, kCheckWidth); }

QString websiteText(const viewmodels::CatalogRowPresentation& row) { return q(row.publisherLink); }

QRect websiteRect(const viewmodels::CatalogRowPresentation& row, const QRect& sourceLine) {
    const QFontMetrics fm(textFont(TextStyle::caption));
    return QRect(sourceLine.left(), sourceLine.top(), fm.horizontalAdvance(websiteText(row)), sourceLine.height());
}

QRect licenseRect(const viewmodels::CatalogRowPresentation& row, const QRect& sourceLine) {
    const QFontMetrics fm(textFont(TextStyle::caption));
    const QRect website = websiteRect(row, sourceLine);
    const int left = website.right() + 6 + fm.horizontalAdvance(QStringLiteral("·")) + 6;
    return QRect(left, sourceLine.top(), fm.horizontalAdvance(q(row.licenseName)), sourceLine.height());
}

}  // namespace

// ---- Catalogue rows ----

int CatalogRowsModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : static_cast<int>(rows_.size()); }

QVariant CatalogRowsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const auto& r = row(index.row());
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return q(r.name);
    if (role == Qt::AccessibleDescriptionRole) return q(r.summary);
    return {};
}

void CatalogRowsModel::setRows(std::vector<viewmodels::CatalogRowPresentation> rows) {
    if (rows.size() == rows_.size()) {
        rows_ = std::move(rows);
        if (!rows_.empty()) emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1));
        return;
    }
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

CatalogRowDelegate::CatalogRowDelegate(QListView* view) : QStyledItemDelegate(view), view_(view) {}

int CatalogRowDelegate::summaryHeight(const viewmodels::CatalogRowPresentation& row, int width) const {
    const QFontMetrics fm(textFont(TextStyle::callout));
    return fm.boundingRect(QRect(0, 0, std::max(width, 50), 10000), Qt::TextWordWrap, q(row.summary)).height();
}

QSize CatalogRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
    const auto& row = static_cast<const CatalogRowsModel*>(index.model())->row(index.row());
    const int width = view_->viewport()->width();
    const int textWidth = width - (kPadX + kCheckWidth + 10) - kPadX;
    return QSize(width, kPadY + 18 + 4 + 14 + 4 + summaryHeight(row, textWidth) + 4 + 16 + kPadY);
}

bool CatalogRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) {
    if (event->type() == QEvent::ToolTip && index.isValid()) {
        const auto& row = static_cast<const CatalogRowsModel*>(index.model())->row(index.row());
        const QRect check = checkFrame(option.rect);
        if (row.isAdded && check.contains(event->pos())) {
            QToolTip::showText(event->globalPos(), QStringLiteral("Already in your Block List"), view->viewport(), check);
            return true;
        }
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

CatalogRowDelegate::Hit CatalogRowDelegate::hitTest(const viewmodels::CatalogRowPresentation& row, const QRect& r,
                                                    const QPoint& point) const {
    const int width = r.right() - kPadX - textLeft(r);
    const int sourceTop = r.top() + kPadY + 18 + 4 + 14 + 4 + summaryHeight(row, width) + 4;
    const QRect sourceLine(textLeft(r), sourceTop, width, 16);
    if (websiteRect(row, sourceLine).contains(point)) return Hit::website;
    if (licenseRect(row, sourceLine).contains(point)) return Hit::license;
    return Hit::row;
}

void CatalogRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* model = static_cast<const CatalogRowsModel*>(index.model());
    const auto& row = model->row(index.row());
    QPainter& p = *painter;
    p.save();
    const QRect r = option.rect;
    if (!row.isSelectable) p.setOpacity(0.6);
    const QColor text = option.palette.color(QPalette::Text);
    const QColor secondary = systemColor(SystemColor::secondaryLabel);
    const QColor accent = systemColor(SystemColor::accent);

    const QString check = row.isAdded ? QStringLiteral("checkmark.circle.fill")
                          : row.isSelected ? QStringLiteral("checkmark.square.fill")
                                           : QStringLiteral("square");
    const QColor checkColor = !row.isAdded && row.isSelected ? accent : secondary;
    const QRect checkRect = checkFrame(r).adjusted(1, 1, -2, -2);
    p.drawPixmap(checkRect, symbolPixmap(check, 17, checkColor));
    if ((option.state & QStyle::State_HasFocus) && view_->hasFocus()) {
        // Where Space toggles: the check box of the row the keyboard is on.
        p.save();
        p.setOpacity(1.0);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(accent, 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(checkRect).adjusted(-2.5, -2.5, 2.5, 2.5), 4, 4);
        p.restore();
    }

    const int left = textLeft(r);
    const int width = r.right() - kPadX - left;
    int y = r.top() + kPadY;

    // Name, badge, size.
    QFont headline = textFont(TextStyle::headline);
    const QFontMetrics hm(headline);
    p.setFont(textFont(TextStyle::caption));
    const QFontMetrics cm(p.font());
    const QString size = q(row.sizeSummary);
    const int sizeWidth = cm.horizontalAdvance(size);
    p.setPen(secondary);
    p.drawText(QRect(r.right() - kPadX - sizeWidth, y, sizeWidth, 18), Qt::AlignVCenter | Qt::AlignRight, size);
    p.setFont(headline);
    p.setPen(text);
    const QString name = hm.elidedText(q(row.name), Qt::ElideRight, width - sizeWidth - 90);
    p.drawText(QRect(left, y, width, 18), Qt::AlignVCenter | Qt::AlignLeft, name);
    const QString badge = row.isAdded ? QStringLiteral("ADDED") : row.isRecommended ? QStringLiteral("RECOMMENDED") : QString();
    if (!badge.isEmpty()) {
        const QColor badgeColor = row.isAdded ? secondary : systemColor(SystemColor::green);
        QFont badgeFont = textFont(TextStyle::caption2, QFont::Bold);
        badgeFont.setPointSizeF(8.5);
        const QFontMetrics bm(badgeFont);
        const QRect b(left + hm.horizontalAdvance(name) + 6, y + 2, bm.horizontalAdvance(badge) + 10, 14);
        p.save();
        p.setRenderHint(QPainter::Antialiasing);
        QColor outline = badgeColor;
        outline.setAlphaF(0.6);
        p.setPen(QPen(outline, 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(b).adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
        p.setFont(badgeFont);
        p.setPen(badgeColor);
        p.drawText(b, Qt::AlignCenter, badge);
        p.restore();
    }
    y += 18 + 4;

    p.setFont(textFont(TextStyle::caption, QFont::Medium));
    p.setPen(accent);
    p.drawText(QRect(left, y, width, 14), Qt::AlignVCenter | Qt::AlignLeft, q(row.categoryLine));
    y += 14 + 4;

    p.setFont(textFont(TextStyle::callout));
    p.setPen(secondary);
    const int summary = summaryHeight(row, width);
    p.drawText(QRect(left, y, width, summary), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, q(row.summary));
    y += summary + 4;

    const QRect sourceLine(left, y, width, 16);
    p.setFont(textFont(TextStyle::caption));
    p.setPen(accent);
    p.drawText(websiteRect(row, sourceLine), Qt::AlignVCenter | Qt::AlignLeft, websiteText(row));
    const QRect license = licenseRect(row, sourceLine);
    p.setPen(secondary);
    p.drawText(QRect(license.left() - 6 - cm.horizontalAdvance(QStringLiteral("·")), y, cm.horizontalAdvance(QStringLiteral("·")), 16),
               Qt::AlignVCenter, QStringLiteral("·"));
    p.setPen(accent);
    p.drawText(license, Qt::AlignVCenter | Qt::AlignLeft, q(row.licenseName));
    if (row.listDate) {
        p.setPen(secondary);
        p.drawText(QRect(license.right() + 6, y, width, 16), Qt::AlignVCenter | Qt::AlignLeft, q(*row.listDate));
    }

    // Divider after every row but the last shown.
    if (index.row() + 1 < model->rowCount()) {
        p.setOpacity(1);
        p.fillRect(QRect(r.left() + 40, r.bottom(), r.width() - 40, 1), systemColor(SystemColor::separator));
    }
    p.restore();
}

// ---- Catalogue page ----

BlocklistCatalogPage::BlocklistCatalogPage(services::BlocklistManager& manager, services::DesktopActions& desktop, QWidget* parent)
    : QWidget(parent), model_(manager) {
    setObjectName(QStringLiteral("blocklistCatalogPage"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    auto* header = new QVBoxLayout;
    header->setSpacing(6);
    header->addWidget(headerTitle(QStringLiteral("Ready-Made Blocklists")));
    header->addWidget(secondaryText(QStringLiteral("Lists of ad, tracker and malware servers, kept by their publishers. Brenvik blocks "
                                                   "their entries in every app, and gets newer lists with each app update.")));
    layout->addLayout(header);

    auto* chips = new QHBoxLayout;
    chips->setSpacing(6);
    std::vector<std::optional<cg::BlocklistCategory>> choices{std::nullopt};
    for (const auto category : model_.visibleCategories()) choices.emplace_back(category);
    for (const auto& choice : choices) {
        auto* chip = new QToolButton;
        chip->setText(choice ? q(std::string(cg::BlocklistCategories::title(*choice))) : QStringLiteral("All"));
        chip->setObjectName(QStringLiteral("chip-") + chip->text());
        chip->setCheckable(true);
        chip->setFont(textFont(TextStyle::callout));
        chip->setCursor(Qt::PointingHandCursor);
        connect(chip, &QToolButton::clicked, this, [this, choice] { model_.setCategory(choice); });
        chip->setProperty("category", choice ? static_cast<int>(*choice) : -1);
        chips->addWidget(chip);
        chips_.push_back(chip);
    }
    chips->addStretch();
    layout->addLayout(chips);

    list_ = new QListView;
    list_->setObjectName(QStringLiteral("catalogList"));
    list_->setModel(&rows_);
    auto* delegate = new CatalogRowDelegate(list_);
    list_->setItemDelegate(delegate);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setResizeMode(QListView::Adjust);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setStyleSheet(QStringLiteral("QListView { border: 1px solid rgba(128, 128, 128, 77); border-radius: 8px; }"));
    desktop_ = &desktop;
    delegate_ = delegate;
    list_->viewport()->installEventFilter(this);
    list_->installEventFilter(this);
    // The row's two links are drawn: their menu (the Menu key on the row the keyboard is on)
    // reaches them without a mouse.
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const QModelIndex index = list_->indexAt(at);
        if (!index.isValid()) return;
        const auto row = rows_.row(index.row());
        auto* menu = new QMenu(this);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->addAction(websiteText(row), this, [this, url = row.homepage] { desktop_->openURL(url); });
        menu->addAction(q(row.licenseName), this, [this, url = row.licenseURL] { desktop_->openURL(url); });
        menu->popup(list_->viewport()->mapToGlobal(at));
    });
    layout->addWidget(list_, 1);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    auto* fromURL = new QPushButton(QStringLiteral("Add from URL…"));
    fromURL->setObjectName(QStringLiteral("addFromURLButton"));
    fromURL->setAutoDefault(false);
    connect(fromURL, &QPushButton::clicked, this, &BlocklistCatalogPage::showCustomURL);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &BlocklistCatalogPage::dismiss);
    add_ = new QPushButton;
    add_->setObjectName(QStringLiteral("addButton"));
    add_->setDefault(true);
    connect(add_, &QPushButton::clicked, this, [this] {
        if (model_.isAddEnabled() && model_.add()) emit dismiss();
    });
    buttons->addWidget(fromURL);
    buttons->addStretch();
    buttons->addWidget(cancel);
    buttons->addWidget(add_);
    layout->addLayout(buttons);

    connect(&model_, &viewmodels::BlocklistCatalogPageModel::changed, this, &BlocklistCatalogPage::refresh);
    refresh();
}

bool BlocklistCatalogPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == list_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        const QModelIndex current = list_->currentIndex();
        if (key->key() == Qt::Key_Space && key->modifiers() == Qt::NoModifier && current.isValid()) {
            model_.toggle(rows_.row(current.row()).id);
            return true;
        }
        return false;
    }
    if (watched == list_->viewport() && event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        const QModelIndex index = list_->indexAt(mouse->pos());
        if (mouse->button() != Qt::LeftButton || !index.isValid()) return false;
        const auto row = rows_.row(index.row());
        switch (delegate_->hitTest(row, list_->visualRect(index), mouse->pos())) {
            case CatalogRowDelegate::Hit::website: desktop_->openURL(row.homepage); break;
            case CatalogRowDelegate::Hit::license: desktop_->openURL(row.licenseURL); break;
            case CatalogRowDelegate::Hit::row: model_.toggle(row.id); break;
        }
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void BlocklistCatalogPage::refresh() {
    rows_.setRows(model_.rows());
    add_->setText(q(model_.addButtonTitle()));
    add_->setEnabled(model_.isAddEnabled());
    const int current = model_.category() ? static_cast<int>(*model_.category()) : -1;
    for (auto* widget : chips_) {
        auto* chip = static_cast<QToolButton*>(widget);
        const bool selected = chip->property("category").toInt() == current;
        chip->setChecked(selected);
        followAppearance(
            *chip,
            [chip, selected] {
                QColor fill = selected ? systemColor(SystemColor::accent) : systemColor(SystemColor::secondaryLabel);
                if (!selected) fill.setAlphaF(0.15);
                const QColor fg = selected ? QColor(Qt::white) : systemColor(SystemColor::label);
                chip->setStyleSheet(QStringLiteral("QToolButton { background: %1; color: %2; border: none; border-radius: 11px; padding: 4px 10px; }")
                                        .arg(fill.name(QColor::HexArgb), fg.name(QColor::HexArgb)));
            },
            QStringLiteral("chip"));
    }
    list_->doItemsLayout();
}

// ---- Custom address page ----

BlocklistCustomURLPage::BlocklistCustomURLPage(services::BlocklistManager& manager, QWidget* parent)
    : QWidget(parent), model_(manager) {
    setObjectName(QStringLiteral("blocklistCustomURLPage"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    auto* header = new QVBoxLayout;
    header->setSpacing(6);
    header->addWidget(headerTitle(QStringLiteral("Add Blocklist from URL")));
    header->addWidget(secondaryText(QStringLiteral("Brenvik reads hosts files (0.0.0.0 ads.example.com) and lists with one domain or IP "
                                                   "address per line. It checks the start of the file before downloading the rest.")));
    layout->addLayout(header);

    auto* addressSection = new QVBoxLayout;
    addressSection->setSpacing(8);
    address_ = new QLineEdit;
    address_->setObjectName(QStringLiteral("urlField"));
    address_->setAccessibleName(QStringLiteral("List URL"));
    address_->setPlaceholderText(QStringLiteral("https://example.com/hosts.txt"));
    connect(address_, &QLineEdit::textChanged, this, [this](const QString& text) { model_.setURLText(text.toStdString()); });
    connect(address_, &QLineEdit::returnPressed, this, &BlocklistCustomURLPage::add);
    addressSection->addWidget(address_);
    status_ = new QWidget;
    status_->setObjectName(QStringLiteral("checkStatus"));
    statusLayout_ = new QVBoxLayout(status_);
    statusLayout_->setContentsMargins(0, 0, 0, 0);
    statusLayout_->setSpacing(4);
    addressSection->addWidget(status_);
    layout->addLayout(addressSection);

    auto* nameSection = new QVBoxLayout;
    nameSection->setSpacing(8);
    auto* nameRow = new QHBoxLayout;
    auto* nameLabel = new QLabel(QStringLiteral("Name"));
    nameLabel->setMinimumWidth(44);
    nameLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    name_ = new QLineEdit;
    name_->setObjectName(QStringLiteral("nameField"));
    name_->setPlaceholderText(QStringLiteral("My Blocklist"));
    nameLabel->setBuddy(name_);  // the field's name for a screen reader
    connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) { model_.setName(text.toStdString()); });
    nameRow->addWidget(nameLabel);
    nameRow->addWidget(name_);
    nameSection->addLayout(nameRow);
    subdomains_ = new QCheckBox(QStringLiteral("Also block the subdomains of each entry"));
    subdomains_->setObjectName(QStringLiteral("subdomainsToggle"));
    connect(subdomains_, &QCheckBox::toggled, this, [this](bool on) { model_.setMatchSubdomains(on); });
    nameSection->addWidget(subdomains_);
    auto* help = secondaryText(QStringLiteral("Turn this on for lists that name only parent domains, where tracker.example stands for "
                                              "ad.tracker.example too."));
    help->setFont(textFont(TextStyle::caption));
    nameSection->addWidget(help);
    layout->addLayout(nameSection);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 6, 0, 0);
    buttons->setSpacing(8);
    auto* backButton = new QPushButton(QStringLiteral("Back"));
    backButton->setObjectName(QStringLiteral("backButton"));
    backButton->setAutoDefault(false);
    connect(backButton, &QPushButton::clicked, this, &BlocklistCustomURLPage::back);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &BlocklistCustomURLPage::dismiss);
    add_ = new QPushButton(QStringLiteral("Add"));
    add_->setObjectName(QStringLiteral("addButton"));
    add_->setDefault(true);
    connect(add_, &QPushButton::clicked, this, &BlocklistCustomURLPage::add);
    buttons->addWidget(backButton);
    buttons->addStretch();
    buttons->addWidget(cancel);
    buttons->addWidget(add_);
    layout->addLayout(buttons);

    connect(&model_, &viewmodels::BlocklistCustomURLPageModel::changed, this, &BlocklistCustomURLPage::refresh);
    refresh();
}

void BlocklistCustomURLPage::add() {
    if (model_.add()) emit dismiss();
}

void BlocklistCustomURLPage::refresh() {
    using Kind = viewmodels::BlocklistCustomURLPageModel::CheckState::Kind;
    while (auto* item = statusLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const auto& state = model_.state();
    status_->setVisible(state.kind != Kind::idle);
    auto line = [&](const QString& symbol, const QString& text, SystemColor color, const QFont& font, bool wrap) {
        // Made inside the status area, so they count in its layout before the sheet is shown.
        auto* row = new QWidget(status_);
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(6);
        if (!symbol.isEmpty()) {
            auto* icon = new QLabel(row);
            setSymbolPixmap(*icon, symbol, 14, color);
            icon->setAlignment(Qt::AlignTop);
            h->addWidget(icon, 0, Qt::AlignTop);
        }
        auto* label = new QLabel(text, row);
        label->setObjectName(QStringLiteral("statusText"));
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(wrap);
        label->setFont(font);
        setPaletteColor(*label, QPalette::WindowText, color);
        h->addWidget(label, 1);
        statusLayout_->addWidget(row);
        if (status_->isVisible()) row->show();
        return label;
    };
    switch (state.kind) {
        case Kind::idle: break;
        case Kind::checking: {
            auto* label = line({}, QStringLiteral("Checking the list…"), SystemColor::secondaryLabel,
                               textFont(TextStyle::callout), false);
            auto* row = label->parentWidget();
            auto* spinner = new BusyIndicator(14, row);
            spinner->setObjectName(QStringLiteral("checkingSpinner"));
            static_cast<QHBoxLayout*>(row->layout())->insertWidget(0, spinner, 0, Qt::AlignVCenter);
            if (row->isVisible()) spinner->show();
            break;
        }
        case Kind::invalid:
            line(QStringLiteral("xmark.octagon.fill"), q(state.message), SystemColor::red, textFont(TextStyle::callout), true);
            break;
        case Kind::valid: {
            line(QStringLiteral("checkmark.circle.fill"), q(model_.summary()), SystemColor::green,
                 textFont(TextStyle::callout, QFont::Medium), false);
            QFont mono = textFont(TextStyle::caption);
            mono.setFamily(QStringLiteral("DejaVu Sans Mono"));
            mono.setStyleHint(QFont::Monospace);
            for (const auto& sample : state.check->preview.sampleLines) {
                auto* label = line({}, q(sample), SystemColor::secondaryLabel, mono, false);
                label->setContentsMargins(22, 0, 0, 0);
                label->setText(QFontMetrics(mono).elidedText(q(sample), Qt::ElideMiddle, 460));
            }
            if (auto from = model_.fromLine()) {
                auto* label = line({}, q(*from), SystemColor::secondaryLabel, textFont(TextStyle::caption), false);
                label->setContentsMargins(22, 0, 0, 0);
                label->setText(QFontMetrics(textFont(TextStyle::caption)).elidedText(q(*from), Qt::ElideMiddle, 460));
            }
            break;
        }
    }
    if (name_->text().toStdString() != model_.name()) name_->setText(q(model_.name()));
    if (subdomains_->isChecked() != model_.matchSubdomains()) {
        const QSignalBlocker block(subdomains_);
        subdomains_->setChecked(model_.matchSubdomains());
    }
    add_->setEnabled(model_.isAddEnabled());
    // The sheet measures the page now, not when the layouts get round to it.
    statusLayout_->invalidate();
    layout()->invalidate();
    emit contentChanged();
}

// ---- Sheet ----

AddBlocklistsSheet::AddBlocklistsSheet(services::BlocklistManager& manager, services::DesktopActions& desktop,
                                       const std::shared_ptr<cg::NotificationCenter>& center, QWidget* parent)
    : QDialog(parent), manager_(manager), desktop_(desktop) {
    setObjectName(QStringLiteral("addBlocklistsSheet"));
    setWindowTitle(QStringLiteral("Add Blocklists"));
    setWindowModality(Qt::WindowModal);
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(20, 20, 20, 20);
    closeAll_ = closeOnCloseAllSheets(*this, center);
    showPage(Page::catalog);
}

void AddBlocklistsSheet::showPage(Page page) {
    page_ = page;
    if (current_) {
        // The page may be the sender of the switch: it goes once the switch is done, and out
        // of the sheet at once.
        layout_->removeWidget(current_);
        current_->hide();
        current_->setParent(nullptr);
        current_->deleteLater();
    }
    if (page == Page::catalog) {
        auto* catalog = new BlocklistCatalogPage(manager_, desktop_, this);
        connect(catalog, &BlocklistCatalogPage::showCustomURL, this, [this] { showPage(Page::customURL); });
        connect(catalog, &BlocklistCatalogPage::dismiss, this, &QDialog::accept);
        current_ = catalog;
        setFixedSize(600, 580);
    } else {
        auto* custom = new BlocklistCustomURLPage(manager_, this);
        connect(custom, &BlocklistCustomURLPage::back, this, [this] { showPage(Page::catalog); });
        connect(custom, &BlocklistCustomURLPage::dismiss, this, &QDialog::accept);
        connect(custom, &BlocklistCustomURLPage::contentChanged, this, &AddBlocklistsSheet::fitHeight);
        current_ = custom;
    }
    layout_->addWidget(current_);
    // A page the layout still holds hidden counts as no height: the sheet fitted to it would
    // be its margins alone, its buttons out of reach.
    current_->show();
    if (page == Page::customURL) fitHeight();
    current_->setFocus();
}

void AddBlocklistsSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    fitHeight();
}

void AddBlocklistsSheet::fitHeight() {
    if (page_ != Page::customURL) return;
    // Let the page's layouts take in the new status lines first.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    layout_->invalidate();
    const int height = layout_->hasHeightForWidth() ? layout_->totalHeightForWidth(600) : layout_->totalSizeHint().height();
    setFixedSize(600, height);
}

}  // namespace brenvik::views
