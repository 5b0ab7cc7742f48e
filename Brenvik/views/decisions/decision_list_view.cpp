/*
 * Shows the stored allow and block decisions on a stack of two pages, the list and an empty state.
 * The model's change signal leads to rebuild(), which refills a flat item model whose rows carry a
 * kind and a key, and the delegate looks the decision up by that key to paint it. The rows are
 * thrown away at each rebuild, so selection_ is the lasting record of what is selected;
 * visibleSelection() narrows it to the current filter before the remove button or context menu
 * acts. Error messages arrive by a second signal and share one alert.
 */
#include "views/decisions/decision_list_view.h"

#include "views/common/alert_box.h"

#include <QApplication>
#include <QButtonGroup>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

#include "approval/text_case.h"
#include "services/file_manager.h"
#include "views/common/app_icon.h"
#include "views/common/symbol_icons.h"
#include "views/common/theme.h"

namespace brenvik::views {

using Model = viewmodels::InteractiveConnectionDecisionListViewModel;
using viewmodels::Decision;
using viewmodels::DecisionAction;
namespace row = viewmodels::decision_row;

namespace {

// Kinds start at 1 because a row without kKindRole data reads back as 0, which must not pass for a
// section header.
enum RowKind { sectionRow = 1, decisionRow, emptyRow };
constexpr int kKindRole = Qt::UserRole + 1;
// What this role holds depends on the kind: a section row has its DecisionAction as an int, a
// decision row its id as a UUID string, and the empty row nothing. Check kKindRole before decoding
// it.
constexpr int kDecisionRole = Qt::UserRole + 2;

// Works on a copy of the font. The weight is set even when the caller names none, which turns a
// bold font normal. The font needs a size in points: pointSizeF() gives -1 for one sized in
// pixels.
QFont scaled(QFont font, double factor, QFont::Weight weight = QFont::Normal) {
    font.setPointSizeF(font.pointSizeF() * factor);
    font.setWeight(weight);
    return font;
}

// QLabel guesses by default whether its text is rich; fixing the format shows tags and entities as
// typed.
QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

void setColor(QWidget* widget, SystemColor color) {
    setPaletteColor(*widget, QPalette::WindowText, color);
}

QString sectionTitle(DecisionAction action, std::size_t count) {
    return (action == DecisionAction::block ? QStringLiteral("Blocked (%1)") : QStringLiteral("Allowed (%1)")).arg(count);
}

// Rows of the decisions list: section headers, decisions, and the line shown when a filter
// leaves nothing.
class DecisionRowDelegate : public QStyledItemDelegate {
public:
    // Keeps a reference, not a copy: the model must outlive any painting, and each paint sees the
    // decisions as they are then.
    DecisionRowDelegate(const Model& model, QObject* parent) : QStyledItemDelegate(parent), model_(model) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const QFontMetrics body(option.font);
        switch (index.data(kKindRole).toInt()) {
            case sectionRow: return {200, body.height() + 14};
            // Two lines of text, or 24 px for the subject icon if that is taller, plus 10 px of
            // spacing: a body line of 16 and a caption of 13 give max(24, 29) + 10 = 39. The
            // factor 0.85 must match the caption font in paintDecision(), or the text no longer
            // fits its row.
            case decisionRow: return {200, std::max(24, body.height() + QFontMetrics(scaled(option.font, 0.85)).height()) + 2 + 8};
            default: return {200, std::max(22, body.height() + 8)};
        }
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // Contents are inset by 6 px on both sides; the selection fill in paintDecision() starts
        // from option.rect instead, so it reaches past them.
        const QRect r = option.rect.adjusted(6, 0, -6, 0);
        const QColor secondary = systemColor(SystemColor::secondaryLabel);
        switch (index.data(kKindRole).toInt()) {
            case sectionRow: {
                const auto action = static_cast<DecisionAction>(index.data(kDecisionRole).toInt());
                const bool block = action == DecisionAction::block;
                const QFont headline = scaled(option.font, 1.0, QFont::DemiBold);
                // The icon is a square as tall as the headline, so it grows with the font: at a
                // height of 18 the text starts 18 + 6 = 24 px in.
                const int icon = QFontMetrics(headline).height();
                symbolIcon(block ? QStringLiteral("hand.raised.fill") : QStringLiteral("checkmark.shield.fill"), block ? SystemColor::red : SystemColor::green)
                    .paint(painter, QRect(r.left(), r.center().y() - icon / 2, icon, icon));
                painter->setFont(headline);
                painter->setPen(systemColor(SystemColor::label));
                painter->drawText(r.adjusted(icon + 6, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, index.data(Qt::DisplayRole).toString());
                break;
            }
            case emptyRow:
                painter->setFont(option.font);
                painter->setPen(secondary);
                painter->drawText(r, Qt::AlignVCenter | Qt::AlignLeft, index.data(Qt::DisplayRole).toString());
                break;
            case decisionRow: paintDecision(*painter, option, r, index); break;
        }
        painter->restore();
    }

private:
    void paintDecision(QPainter& p, const QStyleOptionViewItem& option, const QRect& r, const QModelIndex& index) const {
        // The row holds just an id, so the decision is looked up for each paint. An unreadable id,
        // or one whose decision has left the model while the row still stands, paints nothing.
        const auto id = cg::UUID::fromString(index.data(kDecisionRole).toString().toStdString());
        const Decision* decision = nullptr;
        for (const auto& d : model_.decisions()) {
            if (id && d.id == *id) decision = &d;
        }
        if (!decision) return;
        if (option.state & QStyle::State_Selected) {
            QColor fill = systemColor(SystemColor::accent);
            fill.setAlphaF(option.state & QStyle::State_Active ? 0.9 : 0.35);
            p.setPen(Qt::NoPen);
            p.setBrush(fill);
            p.drawRoundedRect(option.rect.adjusted(2, 1, -2, -1), 6, 6);
        }
        // White text goes only with the strong 0.9 fill. In an inactive window the fill drops to
        // 0.35, and the normal text colours stay in use.
        const bool selected = option.state & QStyle::State_Selected && option.state & QStyle::State_Active;
        const QColor text = selected ? QColor(Qt::white) : systemColor(SystemColor::label);
        const QColor gray = selected ? QColor(255, 255, 255, 200) : systemColor(SystemColor::gray);
        const bool block = decision->action == DecisionAction::block;
        const QRect inner = r.adjusted(0, 1, 0, -1);
        symbolIcon(block ? QStringLiteral("hand.raised.fill") : QStringLiteral("checkmark.shield.fill"), block ? SystemColor::red : SystemColor::green)
            .paint(&p, QRect(inner.left() + 1, inner.center().y() - 8, 16, 16));
        // The action icon has an 18 px column (16 px and 1 px on either side), then comes an 8 px
        // gap, so the 24 px subject icon starts 26 px in. QRect::right() is left + width - 1, here
        // 49, which puts the texts at 57.
        const QRect subject(inner.left() + 18 + 8, inner.center().y() - 12, 24, 24);
        const auto symbol = row::subjectSymbol(*decision);
        if (symbol == QLatin1String("app")) {
            // A path that trims to nothing counts as no path and gets the dashed placeholder. The
            // trimming is for this test alone; the icon lookup gets the path as stored.
            const auto path = row::appPath(*decision);
            (cg::approval_text::trimmed(path).empty() ? symbolIcon(QStringLiteral("app.dashed")) : appIconForPath(path)).paint(&p, subject);
        } else {
            symbolIcon(symbol, selected ? QColor(Qt::white) : systemColor(SystemColor::accent)).paint(&p, subject.adjusted(3, 3, -3, -3));
        }

        const QFont titleFont = scaled(option.font, 1.0, QFont::Medium);
        const QFont captionFont = scaled(option.font, 0.85);
        const QFont badgeFont = scaled(option.font, 0.78);
        const QFontMetrics titleMetrics(titleFont), captionMetrics(captionFont), badgeMetrics(badgeFont);
        const int left = subject.right() + 8;
        const int width = inner.right() - left;
        // Centres the two lines as one block: with a title of 16, a caption of 13 and the centre
        // at 50, the title starts at 50 - 14 = 36 and the caption at 52.
        const int top = inner.center().y() - (titleMetrics.height() + captionMetrics.height()) / 2;
        int titleWidth = width;
        QString badge;
        if (decision->origin) {
            badge = QString::fromStdString(*decision->origin);
            // Room for the badge is set aside before the title is elided: 10 px of padding inside
            // the capsule and 6 px between the two. With 300 px and a badge text of 50 the title
            // gets 234, and 234 + 6 + 60 fills the line. The floor of 40 keeps some of the title
            // beside a long badge.
            titleWidth = std::max(40, width - badgeMetrics.horizontalAdvance(badge) - 10 - 6);
        }
        const QString title = titleMetrics.elidedText(QString::fromStdString(row::title(*decision)), Qt::ElideRight, titleWidth);
        p.setFont(titleFont);
        p.setPen(text);
        p.drawText(QRect(left, top, titleWidth, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter, title);
        if (!badge.isEmpty()) {
            // Measured from the elided title, not from titleWidth, so the capsule follows directly
            // after a short title.
            const int x = left + titleMetrics.horizontalAdvance(title) + 6;
            const QRect capsule(x, top + (titleMetrics.height() - badgeMetrics.height() - 2) / 2, badgeMetrics.horizontalAdvance(badge) + 10,
                                badgeMetrics.height() + 2);
            QColor fill = systemColor(SystemColor::secondaryLabel);
            fill.setAlphaF(0.15);
            p.setPen(Qt::NoPen);
            p.setBrush(fill);
            p.drawRoundedRect(capsule, capsule.height() / 2.0, capsule.height() / 2.0);
            p.setFont(badgeFont);
            p.setPen(selected ? QColor(Qt::white) : systemColor(SystemColor::secondaryLabel));
            p.drawText(capsule, Qt::AlignCenter, badge);
        }
        p.setFont(captionFont);
        p.setPen(gray);
        p.drawText(QRect(left, top + titleMetrics.height(), width, captionMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   captionMetrics.elidedText(QString::fromStdString(row::subtitle(*decision)), Qt::ElideRight, width));
    }

    const Model& model_;
};

// Takes the screen for its importMenu(), whose actions go to the same model as the import button
// under the list.
QWidget* emptyState(InteractiveConnectionDecisionListView& screen, QWidget* parent) {
    auto* box = new QWidget(parent);
    box->setObjectName(QStringLiteral("decisionsEmptyState"));
    auto* column = new QVBoxLayout(box);
    column->setSpacing(16);
    column->addStretch(1);
    auto* icon = new QLabel(box);
    setSymbolPixmap(*icon, QStringLiteral("list.bullet.rectangle.portrait.fill"), 60, SystemColor::gray);
    icon->setAlignment(Qt::AlignCenter);
    column->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(8);
    auto* title = plainLabel(QStringLiteral("App Connection Decisions"), box);
    title->setFont(scaled(box->font(), 1.6, QFont::DemiBold));
    title->setAlignment(Qt::AlignCenter);
    texts->addWidget(title);
    auto* hint = plainLabel(QStringLiteral("Apps you allow or block from connection approval prompts appear here."), box);
    hint->setWordWrap(true);
    hint->setAlignment(Qt::AlignCenter);
    hint->setContentsMargins(40, 0, 40, 0);
    setColor(hint, SystemColor::gray);
    texts->addWidget(hint);
    column->addLayout(texts);
    auto* import = new QToolButton(box);
    import->setObjectName(QStringLiteral("emptyImportButton"));
    import->setText(QStringLiteral("Import"));
    import->setIcon(symbolIcon(QStringLiteral("square.and.arrow.down")));
    import->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    import->setToolTip(QStringLiteral("Import decisions from another list"));
    import->setPopupMode(QToolButton::InstantPopup);
    import->setMenu(screen.importMenu(import));
    // A style sheet holds fixed numbers, not palette roles, so it is written again for each
    // appearance. The alpha of 51 out of 255 makes the gray a 20% tint.
    followAppearance(*import, [import] {
        const QColor fill = systemColor(SystemColor::gray);
        import->setStyleSheet(QStringLiteral("QToolButton { padding: 10px 16px; border: none; border-radius: 8px; background: rgba(%1,%2,%3,51); }"
                                             "QToolButton::menu-indicator { image: none; width: 0; }")
                                  .arg(fill.red())
                                  .arg(fill.green())
                                  .arg(fill.blue()));
    });
    column->addWidget(import, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return box;
}

}  // namespace

InteractiveConnectionDecisionListView::InteractiveConnectionDecisionListView(std::optional<Model::Services> services, QWidget* parent)
    : QWidget(parent), services_(services ? *services : Model::sharedServices()) {
    setObjectName(QStringLiteral("decisionListView"));
    setMinimumSize(400, 500);
    // Created before the list, because the delegate takes a reference to it.
    model_ = std::make_unique<Model>(services_);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    stack_ = new QStackedWidget(this);
    outer->addWidget(stack_);

    auto* listPage = new QWidget(stack_);
    auto* column = new QVBoxLayout(listPage);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* header = new QVBoxLayout;
    header->setContentsMargins(16, 16, 16, 8);
    header->setSpacing(8);
    auto* title = plainLabel(QStringLiteral("App Connection Decisions"), listPage);
    title->setFont(scaled(font(), 1.6, QFont::DemiBold));
    header->addWidget(title);
    auto* subtitle = plainLabel(QStringLiteral("These decisions are used by Require Approval mode when an app connects again."), listPage);
    subtitle->setWordWrap(true);
    setColor(subtitle, SystemColor::gray);
    header->addWidget(subtitle);
    auto* segments = new QHBoxLayout;
    segments->setSpacing(0);
    filters_ = new QButtonGroup(this);
    filters_->setExclusive(true);
    // A button's id in the group is the value of its filter, which lets idClicked cast straight
    // back and lets setFilter() and rebuild() find the button for a filter.
    for (auto filter : {Filter::all, Filter::blocked, Filter::allowed}) {
        auto* button = new QPushButton(viewmodels::title(filter), listPage);
        button->setCheckable(true);
        markAsSegment(*button);
        button->setChecked(filter == Filter::all);
        button->setObjectName(QStringLiteral("filter-") + viewmodels::title(filter).toLower());
        filters_->addButton(button, static_cast<int>(filter));
        segments->addWidget(button, 1);
    }
    // idClicked reports clicks, not changes of the checked state, so the setChecked() calls in
    // setFilter() and rebuild() do not come back here.
    connect(filters_, &QButtonGroup::idClicked, this, [this](int id) { setFilter(static_cast<Filter>(id)); });
    header->addLayout(segments);
    column->addLayout(header);

    list_ = new QListView(listPage);
    list_->setObjectName(QStringLiteral("decisionList"));
    rows_ = new QStandardItemModel(this);
    list_->setModel(rows_);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // A view does not take ownership of its delegate, so the screen is given as its parent.
    list_->setItemDelegate(new DecisionRowDelegate(*model_, this));
    list_->setFrameShape(QFrame::NoFrame);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    list_->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    auto* listHost = new QVBoxLayout;
    listHost->setContentsMargins(8, 8, 8, 8);
    listHost->addWidget(list_);
    column->addLayout(listHost, 1);
    // setModel() gives the view a new selection model, so this connection must come after it.
    // rebuild() clears rows_ and does not replace it, which keeps the connection working.
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (!rebuilding_) readSelectionFromList();
    });
    connect(list_, &QListView::customContextMenuRequested, this, [this](const QPoint& position) {
        // The menu is for the visible selection, not for the row under the pointer. The ids are
        // copied into each action, so a rebuild or a new selection while the menu is open does not
        // alter what the action works on.
        const auto ids = visibleSelection();
        const auto items = model_->contextMenu(ids);
        if (items.empty()) return;
        auto* menu = new QMenu(this);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        for (const auto& item : items) {
            if (item.isSeparator) {
                menu->addSeparator();
                continue;
            }
            // In menu text a single & marks a shortcut letter, so it is doubled: A&B is passed as
            // A&&B and shown as A&B.
            auto* action = menu->addAction(symbolIcon(item.symbol, item.destructive ? systemColor(SystemColor::red) : QColor()),
                                           QString(item.title).replace('&', QLatin1String("&&")));
            action->setEnabled(item.enabled);
            connect(action, &QAction::triggered, this, [this, ids, id = item.actionID] { performMenuAction(ids, id); });
        }
        // popup() returns at once, so the menu has to outlive this handler; WA_DeleteOnClose frees
        // it afterwards.
        menu->popup(list_->viewport()->mapToGlobal(position));
    });

    auto* bar = new QWidget(listPage);
    bar->setObjectName(QStringLiteral("decisionsBottomBar"));
    bar->setAutoFillBackground(true);
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(12, 8, 12, 8);
    barRow->setSpacing(8);
    remove_ = new QToolButton(bar);
    remove_->setObjectName(QStringLiteral("removeDecisionButton"));
    remove_->setIcon(symbolIcon(QStringLiteral("minus")));
    remove_->setIconSize(QSize(16, 16));
    remove_->setAutoRaise(true);
    remove_->setToolTip(QStringLiteral("Remove selected decision"));
    remove_->setAccessibleName(remove_->toolTip());  // a symbol alone names nothing to a screen reader
    connect(remove_, &QToolButton::clicked, this, [this] { deleteDecisions(visibleSelection()); });
    barRow->addWidget(remove_);
    auto* import = new QToolButton(bar);
    import->setObjectName(QStringLiteral("importButton"));
    import->setIcon(symbolIcon(QStringLiteral("square.and.arrow.down")));
    import->setIconSize(QSize(16, 16));
    import->setAutoRaise(true);
    import->setToolTip(QStringLiteral("Import decisions from another list"));
    import->setAccessibleName(import->toolTip());
    import->setPopupMode(QToolButton::InstantPopup);
    import->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    import->setMenu(importMenu(import));
    barRow->addWidget(import);
    barRow->addStretch(1);
    auto* line = new QFrame(listPage);
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    // The line is nothing but its filled background, so the colour goes on the Window role and
    // shows only with autoFillBackground on.
    setPaletteColor(*line, QPalette::Window, SystemColor::gray, 0.2f);
    column->addWidget(line);
    column->addWidget(bar);

    // The order fixes the page numbers that isListShown() and rebuild() rely on: 0 for the list, 1
    // for the empty state.
    stack_->addWidget(listPage);
    stack_->addWidget(emptyState(*this, stack_));

    // Connected once the widgets exist, as rebuild() touches the stack, the filters, the list and
    // the remove button. The direct call below shows what the model already holds.
    connect(model_.get(), &Model::decisionsChanged, this, [this] { rebuild(); });
    connect(model_.get(), &Model::errorMessageChanged, this, [this] { showError(); });
    rebuild();
}

// Each caller gets a menu of its own, owned by `parent`, because QToolButton::setMenu() does not
// take ownership. The rules are read when an action is chosen, not when the menu is built, so an
// import takes the lists as they are then.
QMenu* InteractiveConnectionDecisionListView::importMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    auto* allow = menu->addAction(QStringLiteral("Allow List"), this, [this] { model_->importAllowRules(services_.allowRules->allowRules()); });
    auto* block = menu->addAction(QStringLiteral("Block List"), this, [this] { model_->importBlockRules(services_.blockRules->blockRules()); });
    // Checked at each opening, since the rule lists may have been filled or emptied since the last
    // one.
    connect(menu, &QMenu::aboutToShow, this, [this, allow, block] {
        allow->setEnabled(!services_.allowRules->allowRules().empty());
        block->setEnabled(!services_.blockRules->blockRules().empty());
    });
    return menu;
}

// Reloads at every show event, not once at construction, so a screen that was hidden asks for the
// decisions afresh when it returns.
void InteractiveConnectionDecisionListView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_->reload();
}

bool InteractiveConnectionDecisionListView::isListShown() const { return stack_->currentIndex() == 0; }

void InteractiveConnectionDecisionListView::setFilter(Filter filter) {
    filter_ = filter;
    if (auto* button = filters_->button(static_cast<int>(filter))) button->setChecked(true);
    // Hidden ids leave the selection for good: with one blocked and one allowed decision selected,
    // going to Blocked and back to All leaves just the blocked one selected.
    const auto visible = model_->visibleDecisionIDs(filter_);
    std::set<cg::UUID> kept;
    for (const auto& id : selection_) {
        if (visible.count(id)) kept.insert(id);
    }
    selection_ = std::move(kept);
    rebuild();
}

void InteractiveConnectionDecisionListView::setSelection(std::set<cg::UUID> ids) {
    selection_ = std::move(ids);
    rebuild();
    // Scrolls after the rebuild, which may itself have moved the list to the top. begin() is the
    // lowest id in set order, which need not be the topmost selected row.
    if (!selection_.empty()) {
        for (int r = 0; r < rows_->rowCount(); ++r) {
            const auto index = rows_->index(r, 0);
            if (index.data(kKindRole).toInt() != decisionRow) continue;
            const auto id = cg::UUID::fromString(index.data(kDecisionRole).toString().toStdString());
            if (id && *id == *selection_.begin()) {
                list_->scrollTo(index, QAbstractItemView::PositionAtCenter);
                break;
            }
        }
    }
}

// selection_ can still hold ids whose decision has left the model or lies outside the filter, so
// the remove button and the context menu go by this intersection.
std::set<cg::UUID> InteractiveConnectionDecisionListView::visibleSelection() const {
    const auto visible = model_->visibleDecisionIDs(filter_);
    std::set<cg::UUID> out;
    for (const auto& id : selection_) {
        if (visible.count(id)) out.insert(id);
    }
    return out;
}

void InteractiveConnectionDecisionListView::rebuild() {
    const auto& decisions = model_->decisions();
    const bool wasEmpty = stack_->currentIndex() == 1;
    stack_->setCurrentIndex(decisions.empty() ? 1 : 0);
    // Leaving the empty page resets the filter, or new decisions could stay hidden: with Blocked
    // still chosen from before, an import of allow rules would show only the line for an empty
    // filter.
    if (wasEmpty && !decisions.empty() && filter_ != Filter::all) filter_ = Filter::all;
    if (auto* button = filters_->button(static_cast<int>(filter_))) button->setChecked(true);
    const bool grew = decisions.size() > shownCount_;
    shownCount_ = decisions.size();

    // The select() call below reports a changed selection at once. Without this flag, with A and B
    // in selection_, selecting the row of A would read back {A}, and B would then fail the count()
    // test and lose its selection.
    rebuilding_ = true;
    rows_->clear();
    bool anyShown = false;
    for (auto action : viewmodels::actions(filter_)) {
        const auto section = model_->decisionsWithAction(action);
        if (section.empty()) continue;
        anyShown = true;
        auto* header = new QStandardItem(sectionTitle(action, section.size()));
        header->setData(sectionRow, kKindRole);
        header->setData(static_cast<int>(action), kDecisionRole);
        // Not selectable, so a header's action number never reaches readSelectionFromList(), which
        // expects ids.
        header->setFlags(Qt::ItemIsEnabled);
        rows_->appendRow(header);
        for (const auto& d : section) {
            auto* item = new QStandardItem(QString::fromStdString(row::title(d)));
            item->setData(decisionRow, kKindRole);
            item->setData(QString::fromStdString(d.id.uuidString()), kDecisionRole);
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            // Qt renders a tooltip that looks like markup as rich text, so the origin is escaped
            // to be shown and not interpreted.
            if (d.origin) item->setToolTip(QStringLiteral("Decided by %1").arg(QString::fromStdString(*d.origin)).toHtmlEscaped());
            rows_->appendRow(item);
            // Has to follow appendRow(): an item outside the model has no valid index to select.
            if (selection_.count(d.id)) list_->selectionModel()->select(item->index(), QItemSelectionModel::Select);
        }
    }
    // Also runs when there are no decisions at all, but then the other page covers the list.
    if (!anyShown) {
        auto* empty = new QStandardItem(filter_ == Filter::blocked ? QStringLiteral("No blocked apps or destinations.")
                                                                   : QStringLiteral("No allowed apps or destinations."));
        empty->setData(emptyRow, kKindRole);
        empty->setFlags(Qt::ItemIsEnabled);
        rows_->appendRow(empty);
    }
    rebuilding_ = false;
    // The flag kept the selection handler out during the refill, so the button is brought up to
    // date here.
    remove_->setEnabled(!visibleSelection().empty());
    // Only a higher total than at the last rebuild scrolls up, as from 3 decisions to 4; a change
    // of filter leaves the total as it was.
    if (grew && rows_->rowCount() > 0) list_->scrollToTop();
}

// Runs for selection changes outside a rebuild. It replaces selection_ as a whole, so ids without
// a selected row drop out.
void InteractiveConnectionDecisionListView::readSelectionFromList() {
    std::set<cg::UUID> ids;
    for (const auto& index : list_->selectionModel()->selectedIndexes()) {
        if (auto id = cg::UUID::fromString(index.data(kDecisionRole).toString().toStdString())) ids.insert(*id);
    }
    selection_ = std::move(ids);
    remove_->setEnabled(!visibleSelection().empty());
}

QStringList InteractiveConnectionDecisionListView::rowTexts() const {
    QStringList texts;
    for (int r = 0; r < rows_->rowCount(); ++r) texts << rows_->index(r, 0).data(Qt::DisplayRole).toString();
    return texts;
}

// The model names the decision to select next. It is selected only if the current filter shows it;
// otherwise the selection is emptied, so no removed id lingers in selection_.
void InteractiveConnectionDecisionListView::deleteDecisions(const std::set<cg::UUID>& ids) {
    const auto next = model_->removeDecisionsReturningNext(ids);
    if (next && model_->visibleDecisionIDs(filter_).count(*next)) {
        setSelection({*next});
    } else {
        setSelection({});
    }
}

// Two of the actions pass on one side of a mixed selection: with two blocked decisions and one
// allowed, allowBlocked hands over the two and blockAllowed the one. An unknown action id does
// nothing.
void InteractiveConnectionDecisionListView::performMenuAction(const std::set<cg::UUID>& ids, const QString& actionID) {
    const auto chosen = model_->decisionsWithIDs(ids);
    auto withAction = [&](DecisionAction action) {
        std::vector<Decision> out;
        for (const auto& d : chosen) {
            if (d.action == action) out.push_back(d);
        }
        return out;
    };
    if (actionID == QLatin1String("change")) model_->changeDecisions(chosen);
    else if (actionID == QLatin1String("allowBlocked")) model_->changeDecisions(withAction(DecisionAction::block));
    else if (actionID == QLatin1String("blockAllowed")) model_->changeDecisions(withAction(DecisionAction::allow));
    else if (actionID == QLatin1String("copy")) QApplication::clipboard()->setText(Model::copyText(chosen));
    else if (actionID == QLatin1String("reveal")) {
        // shared() may give nothing, and then the action has no effect.
        if (auto fileManager = services::FileManager::shared()) fileManager->selectFiles(Model::revealablePaths(chosen));
    } else if (actionID == QLatin1String("delete")) deleteDecisions(ids);
}

// Follows the model's message: none closes an open alert, a first one creates it, and another
// while it is open replaces the text instead of stacking a second alert.
void InteractiveConnectionDecisionListView::showError() {
    const auto& message = model_->errorMessage();
    if (!message) {
        if (alert_) alert_->close();
        return;
    }
    if (!alert_) {
        alert_ = makeTitledAlert(QMessageBox::Warning, QStringLiteral("App Connection Decisions"), *message, this);
        alert_->addButton(QMessageBox::Ok);
        alert_->setObjectName(QStringLiteral("decisionsErrorAlert"));
        alert_->setWindowModality(Qt::WindowModal);
        connect(alert_, &QMessageBox::finished, this, [this] {
            // The alert is the sender of this signal, so it is deleted later and not on the spot.
            // alert_ is cleared before the message, so that a showError() set off by the reset
            // finds no alert to close. The reset is skipped when the model has already dropped its
            // message, as when showError() itself closed the alert.
            alert_->deleteLater();
            alert_ = nullptr;
            if (model_->errorMessage()) model_->setErrorMessage(std::nullopt);
        });
    }
    setAlertMessage(*alert_, *message);
    alert_->show();
}

}  // namespace brenvik::views
