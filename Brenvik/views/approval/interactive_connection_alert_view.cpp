/*
 * Shows waiting and decided apps as a tree above a detail pane, and turns clicks, keys and menu
 * picks into callbacks. setState takes in new lists, repairs the shared selection, rebuilds the
 * tree and refreshes the detail. Tree cells carry a row number into rows_, which itemAt resolves
 * for the delegate, the menus and the handlers. User input goes through activate into selection_,
 * whose selectionChanged signal comes back through selectionDidChange to update expansion,
 * painting and detail. The rebuilding_ flag keeps the tree's own signals from being taken for user
 * input while code changes it.
 */
#include "views/approval/interactive_connection_alert_view.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <QVBoxLayout>

#include "views/approval/approval_controls.h"
#include "views/approval/approval_fonts.h"
#include "views/common/app_icon.h"
#include "views/common/symbol_icons.h"
#include "views/common/theme.h"

namespace brenvik::views {

namespace list = viewmodels::approval_list;
namespace fonts = approval_fonts;
using Kind = list::TableItem::Kind;

namespace {

// Holds a cell's position in rows_, not the item itself, so a cell has meaning only together with
// the rows_ of the same rebuild.
constexpr int kRowRole = Qt::UserRole + 1;
constexpr int kEllipsisSize = 18;

// A destination row's content, inside the row's rounded rectangle and its insets.
QRect destinationContent(const QRect& rowRect) { return rowRect.adjusted(0, 1, -2, -1).adjusted(9, 5, -9, -5); }

// The rule menu's face at the end of a destination row: the chip of its own rule, else the
// ellipsis; the full height of the row's content.
QRect ruleFace(const QRect& content, std::optional<cg::InteractiveConnectionDecisionAction> rule, const QFont& callout) {
    // QRect::right() is left + width - 1, hence the + 1: with content.right() at 200 and no rule,
    // the face starts at 183 and its last pixel column is 200.
    const int width = rule ? ruleChipSize(callout, *rule).width() : kEllipsisSize;
    return QRect(content.right() - width + 1, content.top(), width, content.height());
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // QLabel guesses the format by default, so a text that looks like markup would be rendered as
    // rich text.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The platform's "content unavailable" view: a symbol over a title, centred.
QWidget* unavailable(const QString& title, const QString& symbol, const QString& name, QWidget* parent) {
    auto* box = new QWidget(parent);
    box->setObjectName(name);
    auto* column = new QVBoxLayout(box);
    // This stretch and the equal one after the title share the spare height, which keeps symbol
    // and title vertically centred.
    column->addStretch(1);
    auto* icon = new QLabel(box);
    setSymbolPixmap(*icon, symbol, 40, SystemColor::secondaryLabel);
    icon->setAlignment(Qt::AlignCenter);
    column->addWidget(icon);
    auto* text = plainLabel(title, box);
    text->setAlignment(Qt::AlignCenter);
    text->setFont(fonts::scaled(box->font(), 1.3, QFont::DemiBold));
    setPaletteColor(*text, QPalette::WindowText, SystemColor::secondaryLabel);
    column->addWidget(text);
    column->addStretch(1);
    return box;
}

}  // namespace

// Paints the rows of the approval list; the view keeps the items.
class ApprovalRowDelegate : public QStyledItemDelegate {
public:
    explicit ApprovalRowDelegate(InteractiveConnectionAlertView& view) : QStyledItemDelegate(&view), view_(view) {}

    // The heights repeat the insets and gaps used in paint, so a change to one side needs the same
    // change on the other, or text is clipped. The width of 200 is nominal.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const auto* item = view_.itemAt(index);
        const QFontMetrics callout(fonts::callout(option.font));
        const QFontMetrics caption(fonts::caption(option.font));
        if (!item) return {0, 0};
        switch (item->kind) {
            case Kind::alert:
            // The taller of the 30 pixel icon and the two text lines, plus 14 for the insets of 7
            // above and below and 2 for the gap between rows. With font heights 16 and 13 this is
            // max(30, 31) + 16 = 47.
            case Kind::decided: return {200, std::max(30, callout.height() + 2 + caption.height()) + 14 + 2};
            // Room for the second line is counted even for a destination that has none, so
            // destination rows share one height: with font heights 16 and 13, 16 + 1 + 13 + 10 + 2
            // = 42.
            case Kind::destination: return {200, callout.height() + 1 + caption.height() + 10 + 2};
            case Kind::nothingWaiting: return {200, callout.height() + 12};
            case Kind::decidedHeader: return {200, callout.height() + 8 + 6};
        }
        return {0, 0};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const auto* item = view_.itemAt(index);
        if (!item) return;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // Leaves one pixel free above and below, so the rounded fills of neighbouring rows stay
        // two pixels apart. destinationContent starts from the same adjustment.
        QRect r = option.rect.adjusted(0, 1, -2, -1);
        // The highlight comes from the view's selection and not from option.state, because the
        // tree runs with NoSelection and has no selected rows of its own.
        if (view_.isSelected(*item)) {
            QColor fill = systemColor(SystemColor::accent);
            fill.setAlphaF(0.16);
            painter->setPen(Qt::NoPen);
            painter->setBrush(fill);
            painter->drawRoundedRect(r, 8, 8);
        }
        // The ring marks the keyboard's current row while the tree has focus. Its inset of 0.75 is
        // half the pen width of 1.5, which keeps the stroke inside the row's rectangle.
        if (option.state & QStyle::State_HasFocus && view_.table()->hasFocus()) {
            QColor ring = systemColor(SystemColor::accent);
            ring.setAlphaF(0.6);
            painter->setPen(QPen(ring, 1.5));
            painter->setBrush(Qt::NoBrush);
            painter->drawRoundedRect(QRectF(r).adjusted(0.75, 0.75, -0.75, -0.75), 8, 8);
        }
        const QColor secondary = systemColor(SystemColor::secondaryLabel);
        const QColor label = systemColor(SystemColor::label);
        const QFont callout = fonts::callout(option.font);
        const QFont caption = fonts::caption(option.font);
        switch (item->kind) {
            case Kind::alert:
            case Kind::decided: paintApp(*painter, r.adjusted(9, 7, -9, -7), *item, callout, caption, label, secondary); break;
            case Kind::destination: paintDestination(*painter, destinationContent(option.rect), *item, callout, caption, label, secondary); break;
            case Kind::nothingWaiting: {
                const QRect inner = r.adjusted(9, 6, -9, -6);
                const int icon = QFontMetrics(callout).height();
                symbolIcon(QStringLiteral("checkmark.shield"), secondary).paint(painter, QRect(inner.left(), inner.center().y() - icon / 2, icon, icon));
                painter->setFont(callout);
                painter->setPen(secondary);
                painter->drawText(inner.adjusted(icon + 6, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft,
                                  QStringLiteral("No more connections awaiting approval"));
                break;
            }
            case Kind::decidedHeader: {
                const QRect inner = r.adjusted(9, 8, -9, 0);
                QFont title = fonts::scaled(option.font, 0.95, QFont::DemiBold);
                painter->setFont(title);
                painter->setPen(secondary);
                const QString decided = QStringLiteral("Decided");
                painter->drawText(inner, Qt::AlignVCenter | Qt::AlignLeft, decided);
                // The hint starts 6 pixels after the measured end of the title, so title has to be
                // the font the word was drawn with. The hint is then elided to the width that
                // remains.
                const int x = QFontMetrics(title).horizontalAdvance(decided) + 6;
                painter->setFont(caption);
                const QRect rest = inner.adjusted(x, 0, 0, 0);
                painter->drawText(rest, Qt::AlignVCenter | Qt::AlignLeft,
                                  QFontMetrics(caption).elidedText(QStringLiteral("Change an app or block single destinations"), Qt::ElideRight,
                                                                   rest.width()));
                break;
            }
        }
        painter->restore();
    }

private:
    // Draws an app row in three parts: the icon at the left, then a badge, chip or note at the
    // right whose width goes into trailing, and last the name and subtitle in the space between.
    void paintApp(QPainter& p, const QRect& r, const list::TableItem& item, const QFont& callout, const QFont& caption, const QColor& label,
                  const QColor& secondary) const {
        const auto& process = item.alert.process;
        const QRect iconRect(r.left(), r.center().y() - 15, 30, 30);
        // The process id that stands for system networking gets a symbol; other processes get the
        // icon looked up from their signature path.
        const QIcon icon = process.id == cg::InteractiveConnectionProcessSnapshot::systemNetworkProcessID
                               ? symbolIcon(QStringLiteral("network"), label)
                               : appIconForPath(list::signaturePath(process));
        icon.paint(&p, iconRect);

        // The trailing element first, so the texts know how much room is left.
        int trailing = 0;
        const QFontMetrics captionMetrics(caption);
        if (item.kind == Kind::alert) {
            const QString count = QString::number(item.alert.requestCount);
            // The 14 extra pixels leave 7 on either side of the number, and the corner radius of
            // half the height gives the badge its pill shape.
            const int w = captionMetrics.horizontalAdvance(count) + 14;
            const int h = captionMetrics.height() + 6;
            const QRect badge(r.right() - w, r.center().y() - h / 2, w, h);
            QColor fill = secondary;
            fill.setAlphaF(0.12);
            p.setPen(Qt::NoPen);
            p.setBrush(fill);
            p.drawRoundedRect(badge, h / 2.0, h / 2.0);
            p.setFont(caption);
            p.setPen(secondary);
            p.drawText(badge, Qt::AlignCenter, count);
            trailing = w;
        } else if (item.decidedAction) {
            const QSize chip = ruleChipSize(callout, *item.decidedAction);
            paintRuleChip(p, QRect(r.right() - chip.width(), r.top(), chip.width(), r.height()), *item.decidedAction, callout);
            trailing = chip.width();
        } else {
            // Reached by a decided row that carries no single action, so there is no chip to draw
            // and a note takes its place.
            const QString text = QStringLiteral("Some URLs decided");
            trailing = captionMetrics.horizontalAdvance(text);
            p.setFont(caption);
            p.setPen(secondary);
            p.drawText(QRect(r.right() - trailing, r.top(), trailing, r.height()), Qt::AlignVCenter | Qt::AlignRight, text);
        }

        // Starts 11 pixels after the icon and stops 8 before the trailing element. With the icon
        // ending at 38, r.right() at 300 and trailing 40, the text begins at 49, is 203 wide and
        // ends at 251, while the trailing element begins at 260.
        const QRect text(iconRect.right() + 11, r.top(), r.right() - trailing - 8 - iconRect.right() - 11, r.height());
        const QFont name = fonts::callout(callout, QFont::DemiBold);
        const QFontMetrics nameMetrics(name);
        // Centres name, gap of 2 and subtitle as one block; the subtitle below is placed from the
        // same top.
        const int top = r.center().y() - (nameMetrics.height() + 2 + captionMetrics.height()) / 2;
        p.setFont(name);
        p.setPen(label);
        p.drawText(QRect(text.left(), top, text.width(), nameMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   nameMetrics.elidedText(QString::fromStdString(process.name), Qt::ElideRight, text.width()));
        p.setFont(caption);
        p.setPen(secondary);
        p.drawText(QRect(text.left(), top + nameMetrics.height() + 2, text.width(), captionMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   captionMetrics.elidedText(list::appSubtitle(process), Qt::ElideMiddle, text.width()));
    }

    void paintDestination(QPainter& p, const QRect& r, const list::TableItem& item, const QFont& callout, const QFont& caption,
                          const QColor& label, const QColor& secondary) const {
        // Relies on the item being of kind destination, the one case in which paint calls this;
        // the optional is read without a test.
        const auto& d = *item.destination;
        const int iconSize = 14;
        symbolIcon(d.hostname ? QStringLiteral("globe") : QStringLiteral("number"), secondary)
            .paint(&p, QRect(r.left() + 2, r.center().y() - iconSize / 2, iconSize, iconSize));

        // The rule menu's face: the chip of the destination's own rule, else an ellipsis.
        int trailing = 22;
        // Asks the rule callback during painting, so the chip shows the current rule at each
        // repaint without a copy kept in the row.
        const auto rule = view_.ruleFor(item);
        // ruleMenuArea calls ruleFace with the same content rectangle and rule, so the clickable
        // area covers what is drawn here. Both have to change together.
        const QRect face = ruleFace(r, rule, callout);
        if (rule) {
            paintRuleChip(p, face, *rule, callout);
            trailing = face.width();
        } else if (view_.callbacks_.setRule) {
            symbolIcon(QStringLiteral("ellipsis.circle"), secondary)
                .paint(&p, QRect(face.left(), face.center().y() - kEllipsisSize / 2, kEllipsisSize, kEllipsisSize));
        }

        // The 18 is the icon column and the 8 its gap to the text; on the right the text stops
        // short of the rule face. Without a rule, trailing keeps its 22 pixels even when no
        // ellipsis is drawn.
        const QRect text(r.left() + 18 + 8, r.top(), r.width() - 18 - 8 - trailing - 4, r.height());
        const QFontMetrics calloutMetrics(callout), captionMetrics(caption);
        const auto second = list::destinationSecondLine(d, view_.locale(), canDrawFlags());
        // A destination without a second line has its single line centred in the row. With font
        // heights 16 and 13 the block is 16 high for one line and 30 for two.
        const int height = calloutMetrics.height() + (second ? 1 + captionMetrics.height() : 0);
        const int top = r.center().y() - height / 2;
        p.setFont(callout);
        p.setPen(label);
        p.drawText(QRect(text.left(), top, text.width(), calloutMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   calloutMetrics.elidedText(QString::fromStdString(d.endpointDescription()), Qt::ElideMiddle, text.width()));
        if (second) {
            p.setFont(caption);
            p.setPen(secondary);
            p.drawText(QRect(text.left(), top + calloutMetrics.height() + 1, text.width(), captionMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                       captionMetrics.elidedText(*second, Qt::ElideRight, text.width()));
        }
    }

    InteractiveConnectionAlertView& view_;
};

// Builds the widgets, wires the signals and ends in an empty state. The selection is held by
// reference and also used by later signals, so it has to outlive this view.
InteractiveConnectionAlertView::InteractiveConnectionAlertView(viewmodels::InteractiveConnectionAlertCommandTarget& selection,
                                                               Callbacks callbacks, ApprovalDetailPane::SignatureProvider signatureProvider,
                                                               std::shared_ptr<cg::platform::Queue> lookupQueue, QWidget* parent)
    : QWidget(parent), selection_(selection), callbacks_(std::move(callbacks)) {
    setObjectName(QStringLiteral("approvalAlertView"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* split = new QSplitter(Qt::Vertical, this);
    split->setChildrenCollapsible(false);
    split->setHandleWidth(2);
    outer->addWidget(split);

    auto* topPane = new QWidget(split);
    topPane->setMinimumHeight(320);
    topPane->setMaximumHeight(520);
    auto* topColumn = new QVBoxLayout(topPane);
    topColumn->setContentsMargins(10, 10, 10, 10);
    topColumn->setSpacing(4);
    auto* headerRow = new QHBoxLayout;
    headerRow->setSpacing(10);
    auto* headerIcon = new QLabel(topPane);
    setSymbolPixmap(*headerIcon, QStringLiteral("network.badge.shield.half.filled"), 18, SystemColor::label);
    headerRow->addWidget(headerIcon);
    header_ = plainLabel(QString(), topPane);
    header_->setObjectName(QStringLiteral("approvalHeader"));
    header_->setFont(fonts::headline(font()));
    headerRow->addWidget(header_, 1);
    done_ = new QPushButton(QStringLiteral("Done"), topPane);
    done_->setObjectName(QStringLiteral("doneButton"));
    done_->setToolTip(QStringLiteral("Close Connection Approval"));
    // onDone is called without a test, as are onDecision, onChangeDecision, onResolveAll and
    // onBlockUntilQuit elsewhere, so the caller has to supply them. The members rule,
    // canBlockUntilQuit and revealInFileManager are tested first and may be left empty.
    connect(done_, &QPushButton::clicked, this, [this] { callbacks_.onDone(); });
    headerRow->addWidget(done_);
    topColumn->addLayout(headerRow);
    // The three shortcuts go through the button's click, so keyboard and mouse take the same path
    // to onDone. setState decides which of them is enabled.
    doneByEscape_ = new QShortcut(QKeySequence(Qt::Key_Escape), this, [this] { done_->click(); });
    doneByReturn_ = new QShortcut(QKeySequence(Qt::Key_Return), this, [this] { done_->click(); });
    doneByEnter_ = new QShortcut(QKeySequence(Qt::Key_Enter), this, [this] { done_->click(); });
    // Limits the keys to times when focus is in this view or one of its children, so they do not
    // act for other parts of the window.
    for (auto* shortcut : {doneByEscape_, doneByReturn_, doneByEnter_}) shortcut->setContext(Qt::WidgetWithChildrenShortcut);

    top_ = new QStackedWidget(topPane);
    table_ = new QTreeView(top_);
    table_->setObjectName(QStringLiteral("approvalTable"));
    model_ = new QStandardItemModel(this);
    // setModel gives the tree a new selection model, so the currentChanged connection further down
    // has to come after this line.
    table_->setModel(model_);
    table_->setHeaderHidden(true);
    // The selection lives in selection_, shared with other code, and the delegate paints it. The
    // tree contributes only its current index, which arrow keys still move.
    table_->setSelectionMode(QAbstractItemView::NoSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setFrameShape(QFrame::NoFrame);
    table_->setAlternatingRowColors(false);
    // Row heights differ by kind, as sizeHint shows; uniform heights would give the rows the size
    // of the first one.
    table_->setUniformRowHeights(false);
    table_->setIndentation(16);
    table_->setMaximumHeight(510);
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    table_->setItemDelegate(new ApprovalRowDelegate(*this));
    table_->setAccessibleName(QStringLiteral("Details"));
    table_->viewport()->setAutoFillBackground(false);
    table_->setStyleSheet(QStringLiteral("QTreeView { background: transparent; }"));
    // Lets eventFilter see a mouse release before the tree does, which is how a click on the rule
    // face opens a menu.
    table_->viewport()->installEventFilter(this);
    connect(table_, &QTreeView::customContextMenuRequested, this, &InteractiveConnectionAlertView::showContextMenu);
    connect(table_, &QTreeView::clicked, this, &InteractiveConnectionAlertView::activate);
    // Arrow keys move the selection as clicks do.
    connect(table_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& current) {
        // Rebuilding and applyExpansion move the current index from code. Without this test those
        // moves would write back into the selection they are meant to follow.
        if (!rebuilding_) activate(current);
    });
    // Remembers what the user opens by alert id, since the cells are thrown away at the next
    // rebuild and applyExpansion restores the state from expanded_.
    connect(table_, &QTreeView::expanded, this, [this](const QModelIndex& index) {
        if (rebuilding_) return;
        if (const auto* item = itemAt(index)) expanded_.insert(item->alertID());
    });
    connect(table_, &QTreeView::collapsed, this, [this](const QModelIndex& index) {
        if (rebuilding_) return;
        const auto* item = itemAt(index);
        if (!item) return;
        // Has to come before the selection is changed below: that change can lead to
        // applyExpansion, which would reopen the row if its id were still in expanded_.
        expanded_.erase(item->alertID());
        // A selected destination inside the collapsed row would be hidden, so the selection moves
        // up to the app itself by dropping the destination.
        if (selection_.selectedAlertID() == item->alertID() && selection_.selectedDestinationID()) selection_.setSelectedDestinationID(std::nullopt);
    });
    top_->addWidget(table_);
    // Becomes page 1 of the stack, with the tree as page 0; setState and isListShown depend on
    // that order. The lower stack follows the same pattern, with the detail as page 0.
    top_->addWidget(unavailable(QStringLiteral("No Connections Awaiting Approval"), QStringLiteral("checkmark.shield"),
                                QStringLiteral("noConnectionsAwaitingApproval"), top_));
    topColumn->addWidget(top_, 1);

    auto* bottomPane = bottomPane_ = new QWidget(split);
    bottomPane->setMinimumHeight(300);
    auto* bottomColumn = new QVBoxLayout(bottomPane);
    bottomColumn->setContentsMargins(0, 0, 0, 0);
    bottomColumn->setSpacing(0);
    auto* line = new QFrame(bottomPane);
    line->setFixedHeight(2);
    line->setAutoFillBackground(true);
    setPaletteColor(*line, QPalette::Window, SystemColor::separator);
    bottomColumn->addWidget(line);
    bottom_ = new QStackedWidget(bottomPane);
    detail_ = new ApprovalDetailPane(std::move(signatureProvider), std::move(lookupQueue), bottom_);
    bottom_->addWidget(detail_);
    // Layout requests of the detail tell eventFilter to recompute the lower pane's minimum height.
    detail_->installEventFilter(this);
    bottom_->addWidget(unavailable(QStringLiteral("No Connection Selected"), QStringLiteral("cursorarrow.click"),
                                   QStringLiteral("noConnectionSelected"), bottom_));
    bottomColumn->addWidget(bottom_, 1);
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    // The list gets what it needs up to its ideal height; the detail the rest, so its facts show.
    split->setSizes({320, 400});

    connect(&selection_, &viewmodels::InteractiveConnectionAlertCommandTarget::selectionChanged, this,
            &InteractiveConnectionAlertView::selectionDidChange);
    // Comes last because setState touches the header, the button, the shortcuts, both stacks and
    // the tree, all of which have to exist by then.
    setState({}, 0, {}, 0);
}

// Replaces the whole content. The order matters: the lists are stored first, then selection and
// expansion are brought in line with them, and the tree and detail are built from the result.
void InteractiveConnectionAlertView::setState(std::vector<Alert> alerts, std::int64_t totalAlertCount, std::vector<Decided> decided,
                                              std::int64_t rulesRevision) {
    // Has to be worked out before the moves below, which overwrite the old lists and empty the new
    // ones. With unchanged lists, selection and expansion are left alone, but tree and detail are
    // still refreshed, as rules may have changed.
    const bool listsChanged = alerts != alerts_ || decided != decided_;
    alerts_ = std::move(alerts);
    // The total is at least the number of alerts at hand: 3 alerts with a total of 0 give 3, and
    // with a total of 12 give 12.
    total_ = std::max<std::int64_t>(totalAlertCount, static_cast<std::int64_t>(alerts_.size()));
    decided_ = std::move(decided);
    revision_ = rulesRevision;

    if (listsChanged) {
        auto alertID = selection_.selectedAlertID();
        auto destinationID = selection_.selectedDestinationID();
        // Works on local copies, which are written back below once both ids fit the new lists.
        list::normalizeSelection(alerts_, decided_, alertID, destinationID);
        list::refreshExpandedAlerts(alerts_, decided_, expanded_, known_);
        // Without the blocker, the first setter could run selectionDidChange with only half of the
        // selection updated and rows_ still from the old lists. The rebuild and refreshDetail
        // below do that work instead. Other listeners of selection_ are not told of this change
        // either.
        const QSignalBlocker quiet(&selection_);
        selection_.setSelectedAlertID(alertID);
        selection_.setSelectedDestinationID(destinationID);
    }
    header_->setText(list::headerTitle(alerts_.size(), total_));
    done_->setVisible(!decided_.empty());
    // Escape closes while something is decided and alerts still wait; Return and Enter close once
    // nothing waits. With 2 waiting and 1 decided only Escape works, with 0 waiting and 1 decided
    // only Return and Enter, and with nothing decided none of them.
    doneByEscape_->setEnabled(!decided_.empty() && !alerts_.empty());
    doneByReturn_->setEnabled(!decided_.empty() && alerts_.empty());
    doneByEnter_->setEnabled(doneByReturn_->isEnabled());
    // The placeholder page needs both lists empty; decided apps alone keep the tree visible.
    top_->setCurrentIndex(alerts_.empty() && decided_.empty() ? 1 : 0);
    rebuildTable();
    refreshDetail();
}

QString InteractiveConnectionAlertView::headerTitle() const { return header_->text(); }
bool InteractiveConnectionAlertView::isListShown() const { return top_->currentIndex() == 0; }
bool InteractiveConnectionAlertView::isDetailShown() const { return bottom_->currentIndex() == 0; }

// Returns a pointer into rows_, which stays valid until the next rebuildTable. Callers that keep
// an item longer, such as the menus, copy it. An invalid index, a cell without the role or a
// number out of range gives nullptr.
const list::TableItem* InteractiveConnectionAlertView::itemAt(const QModelIndex& index) const {
    if (!index.isValid()) return nullptr;
    bool ok = false;
    const int row = index.data(kRowRole).toInt(&ok);
    if (!ok || row < 0 || row >= static_cast<int>(rows_.size())) return nullptr;
    return &rows_[static_cast<std::size_t>(row)];
}

// Searches the top rows and their children, which is as deep as rebuildTable builds the tree. The
// result is an invalid index when nothing matches.
QModelIndex InteractiveConnectionAlertView::indexOf(const std::string& itemID) const {
    for (int r = 0; r < model_->rowCount(); ++r) {
        const auto top = model_->index(r, 0);
        if (itemAt(top) && itemAt(top)->id() == itemID) return top;
        for (int c = 0; c < model_->rowCount(top); ++c) {
            const auto child = model_->index(c, 0, top);
            if (itemAt(child) && itemAt(child)->id() == itemID) return child;
        }
    }
    return {};
}

// Gives no rule for rows other than destinations, without a rule callback, or when the app is no
// longer in either list.
std::optional<InteractiveConnectionAlertView::Action> InteractiveConnectionAlertView::ruleFor(const list::TableItem& item) const {
    if (item.kind != Kind::destination || !callbacks_.rule) return std::nullopt;
    auto process = list::processSnapshot(alerts_, decided_, item.alertID());
    if (!process) return std::nullopt;
    return callbacks_.rule(*item.destination, *process);
}

// An app row counts as selected only while no destination is, so at most one of the app row and
// its destination rows is highlighted.
bool InteractiveConnectionAlertView::isSelected(const list::TableItem& item) const {
    switch (item.kind) {
        case Kind::alert:
        case Kind::decided: return selection_.selectedAlertID() == item.alertID() && !selection_.selectedDestinationID();
        case Kind::destination:
            return selection_.selectedAlertID() == item.alertID() && selection_.selectedDestinationID() == item.destination->id;
        default: return false;
    }
}

// Builds rows_ and the model side by side from the current lists. Item pointers and model indexes
// from before the call are unusable afterwards.
void InteractiveConnectionAlertView::rebuildTable() {
    // Set before clear, since emptying the model and setting the current row later can both make
    // the tree emit signals that would otherwise reach activate.
    rebuilding_ = true;
    model_->clear();
    rows_.clear();
    auto add = [this](const list::TableItem& item) {
        // The item is stored first, so size() - 1 is its own position. Parents are added before
        // their children: an app with two destinations takes 0, 1 and 2, and the next top row
        // takes 3.
        rows_.push_back(item);
        auto* cell = new QStandardItem;
        cell->setData(static_cast<int>(rows_.size() - 1), kRowRole);
        cell->setData(QString::fromStdString(item.id()), Qt::AccessibleTextRole);
        const bool selectable = item.kind == Kind::alert || item.kind == Kind::decided || item.kind == Kind::destination;
        // Neither case sets ItemIsSelectable, which matches the tree's NoSelection mode. The flag
        // for header and notice rows states that they have no children.
        cell->setFlags(selectable ? Qt::ItemIsEnabled : Qt::ItemIsEnabled | Qt::ItemNeverHasChildren);
        return cell;
    };
    for (const auto& item : list::tableItems(alerts_, decided_)) {
        auto* cell = add(item);
        if (auto children = list::childItems(item)) {
            for (const auto& child : *children) cell->appendRow(add(child));
        }
        model_->appendRow(cell);
    }
    // Runs while rebuilding_ is still set, so the expanded and collapsed signals it causes do not
    // change expanded_.
    applyExpansion();
    rebuilding_ = false;
}

// Brings the tree's open rows and current row in line with expanded_ and selection_. Both callers
// set rebuilding_ around the call, and a new caller has to do the same.
void InteractiveConnectionAlertView::applyExpansion() {
    for (int r = 0; r < model_->rowCount(); ++r) {
        const auto index = model_->index(r, 0);
        const auto* item = itemAt(index);
        if (item && (item->kind == Kind::alert || item->kind == Kind::decided)) table_->setExpanded(index, expanded_.count(item->alertID()) > 0);
    }
    // The keyboard's current row follows the selection.
    std::string id;
    if (const auto& alertID = selection_.selectedAlertID()) {
        const bool waiting = std::any_of(alerts_.begin(), alerts_.end(), [&](const auto& a) { return a.id == *alertID; });
        // Composes the id that indexOf compares with TableItem::id(), so the formats have to
        // agree. For alert a1 it is alert:a1 while waiting and decided:a1 afterwards; with
        // destination d7 it is alert:a1:destination:d7 in both cases.
        id = (waiting ? "alert:" : "decided:") + *alertID;
        if (const auto& destinationID = selection_.selectedDestinationID()) id = "alert:" + *alertID + ":destination:" + *destinationID;
    }
    const auto current = indexOf(id);
    // If the selected row is not in the tree, the current index stays where it is.
    if (current.isValid()) table_->setCurrentIndex(current);
}

// Reacts to a selection made here or by other users of selection_. It keeps the rows as they are
// and does not rebuild, so indexes and item pointers held by callers survive it.
void InteractiveConnectionAlertView::selectionDidChange() {
    // Opens the app whose destination was selected, as its row would otherwise stay hidden under a
    // closed parent.
    if (selection_.selectedAlertID() && selection_.selectedDestinationID()) expanded_.insert(*selection_.selectedAlertID());
    if (!rebuilding_) {
        rebuilding_ = true;
        applyExpansion();
        rebuilding_ = false;
    }
    // The tree knows nothing of selection_, so the highlight would keep its old place until some
    // other repaint.
    table_->viewport()->update();
    refreshDetail();
}

// Looks up the selected alert among the decided ones first and then among the waiting ones, and
// hands the detail pane a full set of inputs with callbacks that match that state.
void InteractiveConnectionAlertView::refreshDetail() {
    const auto& alertID = selection_.selectedAlertID();
    std::optional<Alert> shown;
    bool isDecided = false;
    std::optional<Action> decidedAction;
    if (auto entry = list::selectedDecidedAlert(alerts_, decided_, alertID)) {
        shown = entry->alert;
        isDecided = true;
        decidedAction = entry->action;
    } else if (auto waiting = list::selectedWaitingAlert(alerts_, alertID)) {
        shown = *waiting;
    }
    bottom_->setCurrentIndex(shown ? 0 : 1);
    // With nothing selected the placeholder is shown and the detail keeps its previous inputs,
    // hidden behind it.
    if (!shown) return;
    const auto destination = list::selectedDestination(*shown, selection_.selectedDestinationID());
    ApprovalDetailPane::Inputs inputs;
    inputs.alert = *shown;
    inputs.selectedDestination = destination;
    inputs.isDecided = isDecided;
    inputs.decidedAction = decidedAction;
    if (destination && callbacks_.rule) inputs.destinationRule = callbacks_.rule(*destination, shown->process);
    // The callbacks below hold copies of the alert, its id and the destination, so they act on
    // what was shown when they were made, even if the lists are replaced before they are used.
    const auto alert = *shown;
    inputs.onDestinationRule = [this, alert, destination](std::optional<Action> action) {
        if (destination) callbacks_.setRule(action, *destination, alert.process, alert.id);
    };
    // The same buttons mean two things: for a decided app they change the earlier decision, for a
    // waiting one they make the first.
    if (isDecided) {
        inputs.onDecision = [this, id = alert.id](Action action) { callbacks_.onChangeDecision(id, action); };
    } else {
        inputs.onDecision = [this, id = alert.id](Action action) { callbacks_.onDecision(id, std::nullopt, action); };
    }
    inputs.onResolveAll = [this](Action action) { callbacks_.onResolveAll(action); };
    detail_->setInputs(std::move(inputs));
}

// Moves the selection to a row and ignores the header and notice rows. The item pointer stays
// usable between the two setters because selectionDidChange does not touch rows_.
void InteractiveConnectionAlertView::activate(const QModelIndex& index) {
    const auto* item = itemAt(index);
    if (!item) return;
    if (item->kind == Kind::alert || item->kind == Kind::decided) {
        selection_.setSelectedAlertID(item->alertID());
        // Without this, going from a destination to its own app row would keep the destination
        // selected, since the alert id stays the same.
        selection_.setSelectedDestinationID(std::nullopt);
    } else if (item->kind == Kind::destination) {
        selection_.setSelectedAlertID(item->alertID());
        selection_.setSelectedDestinationID(item->destination->id);
    }
}

std::vector<viewmodels::MenuItem> InteractiveConnectionAlertView::contextMenu(const QModelIndex& index) const {
    const auto* item = itemAt(index);
    if (!item) return {};
    const auto process = list::processSnapshot(alerts_, decided_, item->alertID());
    // Comes out false when the app is gone or the callback is missing, so the menus are built
    // without a further test.
    const bool canUntilQuit = process && callbacks_.canBlockUntilQuit && callbacks_.canBlockUntilQuit(*process);
    switch (item->kind) {
        case Kind::alert: return list::waitingAppMenu(canUntilQuit);
        case Kind::decided: return list::decidedAppMenu(item->decidedAction);
        case Kind::destination: {
            const bool waiting = std::any_of(alerts_.begin(), alerts_.end(), [&](const auto& a) { return a.id == item->alertID(); });
            return list::destinationMenu(*item->destination, process, ruleFor(*item), waiting, canUntilQuit);
        }
        default: return {};
    }
}

// Turns an action id from one of the menus into a callback. The process is looked up again here,
// since the lists may have changed while the menu was open.
void InteractiveConnectionAlertView::performMenuAction(const list::TableItem& item, const QString& actionID) {
    const auto& id = item.alertID();
    const auto process = list::processSnapshot(alerts_, decided_, id);
    // A decided app takes only allow and block, sent as a change of decision; the return keeps
    // other ids from reaching the chain below.
    if (item.kind == Kind::decided) {
        if (actionID == QLatin1String("allow")) callbacks_.onChangeDecision(id, Action::allow);
        if (actionID == QLatin1String("block")) callbacks_.onChangeDecision(id, Action::block);
        return;
    }
    if (actionID == QLatin1String("allow")) callbacks_.onDecision(id, std::nullopt, Action::allow);
    else if (actionID == QLatin1String("block")) callbacks_.onDecision(id, std::nullopt, Action::block);
    else if (actionID == QLatin1String("allowAll")) callbacks_.onResolveAll(Action::allow);
    else if (actionID == QLatin1String("blockAll")) callbacks_.onResolveAll(Action::block);
    else if (actionID == QLatin1String("blockUntilQuit")) callbacks_.onBlockUntilQuit(id);
    else if (actionID == QLatin1String("reveal")) {
        // Does nothing when the app is gone, has no path to reveal, or no callback was given.
        if (auto path = process ? list::revealPath(*process) : std::nullopt; path && callbacks_.revealInFileManager) callbacks_.revealInFileManager(*path);
    } else if (item.destination && process) {
        // Stays empty for ruleNone, which passes setRule no action, while ruleBlock and ruleAllow
        // fill it in. An unknown id returns before the call.
        std::optional<Action> rule;
        if (actionID == QLatin1String("ruleBlock")) rule = Action::block;
        else if (actionID == QLatin1String("ruleAllow")) rule = Action::allow;
        else if (actionID != QLatin1String("ruleNone")) return;
        callbacks_.setRule(rule, *item.destination, *process, id);
    }
}

namespace {
// Creates a menu that deletes itself when closed, so callers show it and keep no pointer.
QMenu* buildMenu(const std::vector<viewmodels::MenuItem>& items, QWidget* parent, const std::function<void(const QString&)>& perform) {
    auto* menu = new QMenu(parent);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const auto& item : items) {
        if (item.isSeparator) {
            menu->addSeparator();
            continue;
        }
        const QColor tint = item.destructive ? systemColor(SystemColor::red) : QColor();
        // Titles hold app and host names: an ampersand is text, not a mnemonic.
        auto* action = menu->addAction(symbolIcon(item.symbol, tint), QString(item.title).replace('&', QLatin1String("&&")));
        action->setEnabled(item.enabled);
        // The id and perform are captured by value, because items may be gone by the time an
        // action is triggered.
        const QString id = item.actionID;
        QObject::connect(action, &QAction::triggered, parent, [perform, id] { perform(id); });
    }
    return menu;
}
}  // namespace

void InteractiveConnectionAlertView::showContextMenu(const QPoint& position) {
    const auto index = table_->indexAt(position);
    const auto* item = itemAt(index);
    const auto items = contextMenu(index);
    if (!item || items.empty()) return;
    // popup returns at once, so a setState may rebuild rows_ while the menu is open; the copy
    // keeps the chosen row's data alive where item would dangle.
    const auto copy = *item;
    buildMenu(items, this, [this, copy](const QString& id) { performMenuAction(copy, id); })->popup(table_->viewport()->mapToGlobal(position));
}

// Opens the short menu with just the rule choices; its picks go through performMenuAction like
// those of the context menu.
void InteractiveConnectionAlertView::showRuleMenu(const QModelIndex& index, const QPoint& globalPosition) {
    const auto* item = itemAt(index);
    if (!item || item->kind != Kind::destination) return;
    const auto process = list::processSnapshot(alerts_, decided_, item->alertID());
    if (!process) return;
    const auto copy = *item;
    auto* menu = buildMenu(list::destinationRuleMenu(ruleFor(*item), QString::fromStdString(process->name)), this,
                           [this, copy](const QString& id) { performMenuAction(copy, id); });
    // Tooltips detect rich text, so an app name containing angle brackets could be read as markup
    // unless escaped.
    menu->setToolTip(list::destinationRuleMenuTooltip(QString::fromStdString(process->name)).toHtmlEscaped());
    menu->popup(globalPosition);
}

// Gives the clickable part of a destination row in viewport coordinates. Other rows, or a view
// without setRule, get an empty rectangle, which contains no point.
QRect InteractiveConnectionAlertView::ruleMenuArea(const QModelIndex& index) const {
    const auto* item = itemAt(index);
    if (!item || item->kind != Kind::destination || !callbacks_.setRule) return {};
    return ruleFace(destinationContent(table_->visualRect(index)), ruleFor(*item), fonts::callout(table_->font()));
}

bool InteractiveConnectionAlertView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == detail_ && event->type() == QEvent::LayoutRequest) {
        // At least 300 high, or what the detail needs (more at a larger font): the window then
        // scrolls rather than cutting the detail.
        const bool handled = QWidget::eventFilter(watched, event);
        // Lines that wrap (the hints, the rule sentence) count at the width the detail has.
        int needed = detail_->minimumSizeHint().height();
        // The plain minimum height does not depend on width, so wrapped text could need more; the
        // larger value wins. A width of 0 means the pane has not been laid out yet.
        if (detail_->layout() && detail_->layout()->hasHeightForWidth() && detail_->width() > 0) {
            needed = std::max(needed, detail_->layout()->totalMinimumHeightForWidth(detail_->width()));
        }
        // The 2 is the separator line above the detail: a need of 340 gives 342, while a need of
        // 250 stays at 300.
        bottomPane_->setMinimumHeight(std::max(300, needed + 2));
        return handled;
    }
    if (watched == table_->viewport() && event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        const auto index = table_->indexAt(mouse->position().toPoint());
        if (ruleMenuArea(index).contains(mouse->position().toPoint())) {
            // Selects the row first, so the detail pane shows the destination whose rule is about
            // to change. The index remains valid for the menu since this does not rebuild the
            // model.
            activate(index);
            showRuleMenu(index, table_->viewport()->mapToGlobal(mouse->position().toPoint()));
            // Consumes the release, so the tree does not also emit clicked for it.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace brenvik::views
