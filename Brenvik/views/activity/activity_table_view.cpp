/*
 * Draws the activity tree's rows and turns pointer and keyboard input on them into calls on the
 * table actions. One geometry function places the parts of a row, and painting, hit testing,
 * tooltips and popover anchors all use it, so a click lands on what was drawn. Expansion and
 * selection live in the list view model. The view copies them in when the model signals a change
 * and writes the user's changes back, with syncing_ set while it copies so that they don't echo.
 * When rows change while the user is scrolled down, an anchor taken before the change puts the
 * scroll position back after it.
 */
#include "views/activity/activity_table_view.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QHelpEvent>
#include <QStyleOptionButton>
#include <QTextDocument>

#include <algorithm>
#include <cmath>
#include <QToolTip>

#include "views/activity/activity_fonts.h"
#include "views/common/app_icon.h"
#include "views/common/symbol_icons.h"
#include "views/common/theme.h"
#include "views/settings/internet_access_policy_views.h"
#include "views/traffic/traffic_sparkline.h"

namespace brenvik::views {

using viewmodels::HierarchicalTableItem;
using Kind = HierarchicalTableItem::Kind;

// The switch has no default, so a compiler that checks enum switches can point out a new tint that
// lacks a colour. A value outside the enum gives an invalid QColor.
QColor tintColor(viewmodels::Tint tint) {
    switch (tint) {
        case viewmodels::Tint::green: return systemColor(SystemColor::green);
        case viewmodels::Tint::red: return systemColor(SystemColor::red);
        case viewmodels::Tint::yellow: return systemColor(SystemColor::yellow);
        case viewmodels::Tint::secondary: return systemColor(SystemColor::secondaryLabel);
    }
    return {};
}

namespace {

// Row layout lengths in pixels at desktop scale 1. Those that hold text (label width, button
// height, row height) go through grown() where they are used; the sparkline, the icons and the
// gaps keep their size.
constexpr int kLabelWidth = 62;
constexpr int kLabelInset = 8;
constexpr int kTrafficWidth = 48;
constexpr int kSpacing = 6;
constexpr int kButtonHeight = 22;
// Space kept free to the right of a process row's text for the label and the hover button. The
// text doesn't measure the button, so its edge stays put when the button title changes.
constexpr int kStatusReserved = 160;
constexpr int kSparklineReserved = 76;
// Process rows narrower than this drop the sparkline and give its reserved space to the name. At
// 399 pixels 160 are reserved, at 400 it is 160 + 76 = 236. Connection and header rows don't look
// at the width.
constexpr int kMinimumWidthForSparkline = 400;
constexpr int kBadgeSize = 18;
constexpr int kBadgeSymbol = 15;

// A length of the row's layout, grown with the desktop's font as its texts are (never shrunk).
int grown(int pixels) { return static_cast<int>(std::lround(pixels * std::max(1.0, activity_fonts::desktopScale()))); }

// The title's width in the body font plus 10 pixels of padding on each side. It measures with the
// application font, as geometry() has no style option to take one from.
int buttonWidth(const QString& title) {
    return QFontMetrics(activity_fonts::body(QApplication::font())).horizontalAdvance(title) + 20;
}

}  // namespace

// ---- delegate ----

ActivityRowDelegate::ActivityRowDelegate(ActivityTableView* view, viewmodels::ActivityTableActions* actions,
                                         services::TrafficMonitor* monitor)
    : QStyledItemDelegate(view), view_(view), actions_(actions), monitor_(monitor) {}

// The view sets uniform row heights, so this must not depend on the index: a row with another
// height would break the layout of the whole tree.
QSize ActivityRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return {option.rect.width(), grown(kRowHeight)};
}

// Computes a row's rectangles in the coordinates of rect. Callers must pass the row's visual
// rectangle, as paint() gets it, or hits and drawing drift apart. Parts that a row lacks stay
// default QRects, which are invalid and contain no point. Process rows must have a processRef and
// connection rows a flowRef, as both are dereferenced here.
ActivityRowDelegate::Geometry ActivityRowDelegate::geometry(const QRect& rect, const HierarchicalTableItem& row) const {
    Geometry g;
    const int cy = rect.center().y();
    // Lays out from the right edge inwards: label, optional sparkline, button. With right = 499 at
    // scale 1 the label starts at 437, the sparkline at 437 - 8 - 48 = 381, and the button ends
    // just before 375. Without a sparkline the button moves up to the label's inset at 429.
    auto trailingCluster = [&](int right, bool traffic, const QString& buttonTitle) {
        g.label = QRect(right - grown(kLabelWidth), rect.top(), grown(kLabelWidth), rect.height());
        int x = g.label.left() - kLabelInset;
        if (traffic) {
            g.traffic = QRect(x - kTrafficWidth, cy - 12, kTrafficWidth, 24);
            x = g.traffic.left() - kSpacing;
        }
        const int bw = buttonWidth(buttonTitle);
        // The button has a place even while it isn't drawn, so text beside it doesn't jump when
        // the pointer enters the row.
        g.button = QRect(x - bw, cy - grown(kButtonHeight) / 2, bw, grown(kButtonHeight));
    };
    switch (row.kind()) {
        case Kind::process: {
            const bool sparkline = rect.width() >= kMinimumWidthForSparkline;
            const int reserved = kStatusReserved + (sparkline ? kSparklineReserved : 0);
            g.icon = QRect(rect.left() + 6, cy - 15, 30, 30);
            const auto indicator = viewmodels::processIndicator(actions_->sources(), actions_->blockList(), *row.processRef());
            trailingCluster(rect.right(), sparkline, indicator.buttonTitle);
            // For a row 500 wide starting at 0, right() is 499 and the icon ends at 35, so the
            // text starts at 44 and is 499 - 236 - 8 - 35 - 9 = 211 wide. The max keeps a very
            // narrow row from giving a negative width.
            g.text = QRect(g.icon.right() + 9, rect.top(), std::max(0, rect.right() - reserved - 8 - g.icon.right() - 9), rect.height());
            if (policyOf(row)) {
                // The name gives way before the badge does.
                const QString name = QString::fromStdString(row.processRef()->name());
                // One spare pixel, so that a name that just fits isn't elided.
                const int nameWidth = QFontMetrics(activity_fonts::title3(view_->font())).horizontalAdvance(name) + 1;
                // The badge follows the name directly, so the text shrinks to the name's own
                // width. In the 211 pixel example a long name is cut to 211 - 8 - 18 = 185, and
                // the badge then ends where the text area would have ended.
                g.text.setWidth(std::min(nameWidth, std::max(0, g.text.width() - 8 - kBadgeSize)));
                g.badge = QRect(g.text.left() + g.text.width() + 8, cy - kBadgeSize / 2, kBadgeSize, kBadgeSize);
            }
            break;
        }
        case Kind::ipFlow:
        case Kind::flow: {
            g.icon = QRect(rect.left(), cy - 8, 20, 16);
            const auto indicator =
                viewmodels::flowIndicator(actions_->sources(), actions_->blockList(), *row.flowRef(), row.processRef().get());
            // A connection row shows a sparkline only when it has a process. Its text ends at the
            // button, which was placed just before, so this call must come before the text
            // rectangle is set.
            trailingCluster(rect.right(), row.processRef() != nullptr, indicator.buttonTitle);
            g.text = QRect(g.icon.right() + 5, rect.top(), std::max(0, g.button.left() - kSpacing - g.icon.right() - 5), rect.height());
            break;
        }
        case Kind::ipHeader:
        case Kind::systemProcessesHeader: {
            const bool header = row.kind() == Kind::systemProcessesHeader;
            g.icon = header ? QRect(rect.left() + 6, cy - 15, 30, 30) : QRect(rect.left(), cy - 8, 20, 16);
            // Header rows have no status label, but the label's place is still computed so that
            // their sparkline lines up in the same column as the other rows'.
            g.label = QRect(rect.right() - grown(kLabelWidth), rect.top(), grown(kLabelWidth), rect.height());
            g.traffic = QRect(g.label.left() - kLabelInset - kTrafficWidth, cy - 12, kTrafficWidth, 24);
            g.text = QRect(g.icon.right() + (header ? 9 : 5), rect.top(), std::max(0, g.traffic.left() - kSpacing - g.icon.right() - 9),
                           rect.height());
            // Cleared once the sparkline is placed, so that no empty label area remains in the
            // geometry of a header row.
            g.label = {};
            break;
        }
    }
    return g;
}

// Names the part under pos, which must be in the same coordinates as rect. The button is tested
// first and so wins wherever rectangles overlap in a tight row. Only process and connection rows
// can answer button or label, and toolTip() relies on that when it dereferences the row's flow.
ActivityRowDelegate::Part ActivityRowDelegate::hitTest(const QRect& rect, const HierarchicalTableItem& row, const QPoint& pos) const {
    const Geometry g = geometry(rect, row);
    if (row.kind() == Kind::process || row.isConnection()) {
        if (g.button.contains(pos)) return Part::button;
    }
    if (g.badge.isValid() && g.badge.contains(pos)) return Part::policyBadge;
    if (g.traffic.isValid() && g.traffic.contains(pos)) return Part::traffic;
    if ((row.kind() == Kind::process || row.isConnection()) && g.label.contains(pos)) return Part::label;
    return Part::none;
}

// Null without a policy store, for rows other than processes, or when the store has no policy for
// the app's path. geometry() asks this each time, so the badge appears or goes with the next
// repaint after the store changes.
viewmodels::PolicyPtr ActivityRowDelegate::policyOf(const HierarchicalTableItem& row) const {
    auto* policies = view_->internetAccessPolicies();
    if (!policies || row.kind() != Kind::process) return nullptr;
    return policies->policy(row.processRef()->appPath());
}

QString ActivityRowDelegate::toolTip(const QRect& rect, const HierarchicalTableItem& row, const QPoint& pos) const {
    // Worked out only when the pointer is on the button or the label, the two parts whose text
    // comes from the indicator.
    auto indicator = [&] {
        return row.kind() == Kind::process
                   ? viewmodels::processIndicator(actions_->sources(), actions_->blockList(), *row.processRef())
                   : viewmodels::flowIndicator(actions_->sources(), actions_->blockList(), *row.flowRef(), row.processRef().get());
    };
    switch (hitTest(rect, row, pos)) {
        case Part::button: {
            const auto shown = indicator();
            // A disabled button isn't drawn, so it has no tooltip either. The empty string makes
            // helpEvent() hide any tooltip still showing.
            return shown.buttonEnabled ? shown.buttonTooltip : QString();
        }
        case Part::label: return indicator().labelTooltip;
        case Part::traffic: return viewmodels::trafficScope(row) ? QStringLiteral("Show Bandwidth") : QString();
        case Part::policyBadge: return QStringLiteral("View Internet Access Policy");
        case Part::none: break;
    }
    return {};
}

// Handles tooltips by row part instead of by the model's tooltip role, and leaves other help
// events to the base class. It returns true even without text, which marks the event as handled.
bool ActivityRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) {
    if (event->type() != QEvent::ToolTip) return QStyledItemDelegate::helpEvent(event, view, option, index);
    auto row = view_->treeModel()->itemAt(index);
    const QString text = row ? toolTip(option.rect, *row, event->pos()) : QString();
    if (text.isEmpty()) {
        QToolTip::hideText();
        return true;
    }
    // Host and list names come from outside: always shown as plain text.
    QToolTip::showText(event->globalPos(), Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal), view->viewport(), option.rect);
    return true;
}

// Returns the 30 pixel picture for an icon reference from a cache, as paint() asks for it on each
// repaint. The key joins kind, value and tint, so the same value under two kinds gives two
// entries.
QPixmap ActivityRowDelegate::iconFor(const cg::IconReference& reference) const {
    QString key = QString::number(static_cast<int>(reference.kind)) + QLatin1Char(':') + QString::fromStdString(reference.value);
    // Symbols and the generic app icon draw in the palette's colours: after a switch of
    // appearance each is another picture.
    const QColor tint = systemColor(SystemColor::secondaryLabel);
    key += QLatin1Char(':') + tint.name(QColor::HexArgb);
    auto it = icons_.find(key);
    if (it != icons_.end()) return *it;
    QPixmap pixmap;
    if (reference.kind == cg::IconReference::Kind::symbol) {
        pixmap = symbolPixmap(QString::fromStdString(reference.value), 30, tint);
    } else {
        pixmap = views::iconFor(reference).pixmap(30, 30);
    }
    icons_.insert(key, pixmap);
    return pixmap;
}

void ActivityRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    auto row = view_->treeModel()->itemAt(index);
    if (!row) return;
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    // The style should draw only the row's background and selection here. Text and icon are
    // cleared because this method draws its own, and the style's would lie underneath.
    opt.text.clear();
    opt.icon = QIcon();
    QStyle* style = view_->style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, view_);

    const bool selected = opt.state & QStyle::State_Selected;
    const QColor text = selected ? opt.palette.color(QPalette::HighlightedText) : systemColor(SystemColor::label);
    const QColor secondary = selected ? opt.palette.color(QPalette::HighlightedText) : systemColor(SystemColor::secondaryLabel);
    const QRect rect = opt.rect;
    // From opt.rect, the same rectangle the view gets from visualRect() when it tests a click.
    const Geometry g = geometry(rect, *row);
    const QFont base = opt.font;

    painter->save();
    auto drawText = [&](const QRect& r, const QString& s, const QFont& font, const QColor& color) {
        painter->setFont(font);
        painter->setPen(color);
        const QString elided = QFontMetrics(font).elidedText(s, Qt::ElideRight, r.width());
        painter->drawText(r, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, elided);
    };
    auto drawSymbol = [&](const QRect& r, const QString& name, int size, const QColor& color) {
        const QPixmap pm = symbolPixmap(name, size, color);
        // Centres the picture. QRect::center() rounds down, hence the + 1: a 14 pixel symbol in
        // the 20 pixel box from 0 to 19 has centre 9 and starts at 9 - 7 + 1 = 3, which leaves 3
        // pixels on both sides.
        painter->drawPixmap(QPoint(r.center().x() - size / 2 + 1, r.center().y() - size / 2 + 1), pm);
    };
    auto drawTraffic = [&](const QRect& r) {
        if (!monitor_ || !r.isValid()) return;
        const auto scope = viewmodels::trafficScope(*row);
        if (!scope) return;
        const auto snapshot = monitor_->sparkline(*scope, kSparklineBars, kSparklineSecondsPerBar);
        double flash = 0;
        if (auto* flashes = view_->trafficFlashes()) {
            const auto id = row->id();
            // The flash tracker learns of new traffic only from here, during painting. observe()
            // must come before intensity(), so that activity in this snapshot already counts in
            // this frame. The row's id is the key, so a flash stays with its row when the order
            // changes.
            flashes->observe(id, snapshot.lastActiveSecond);
            flash = flashes->intensity(id);
        }
        const QRectF area(r.left(), r.center().y() - kSparklineSize.height() / 2, kSparklineSize.width(), kSparklineSize.height());
        paintTrafficSparkline(*painter, area, snapshot, selected, flash, systemColor(SystemColor::label));
    };
    auto drawCluster = [&](const viewmodels::RowIndicator& indicator) {
        const bool hovered = view_->hoveredIndex() == index;
        // The button shows only on the row under the pointer, and only while it can be used. The
        // rest of the cluster is drawn on each row.
        if (hovered && indicator.buttonEnabled) {
            QStyleOptionButton button;
            button.rect = g.button;
            button.text = indicator.buttonTitle;
            button.state = QStyle::State_Enabled | QStyle::State_Raised;
            button.palette = opt.palette;
            button.fontMetrics = QFontMetrics(activity_fonts::body(base));
            painter->setFont(activity_fonts::body(base));
            style->drawControl(QStyle::CE_PushButton, &button, painter, view_);
        }
        drawTraffic(g.traffic);
        const auto look = viewmodels::statusLook(indicator.status);
        const QFont caption = activity_fonts::caption(base);
        const int wordWidth = QFontMetrics(caption).horizontalAdvance(look.word);
        const int symbolSize = look.largerSymbol ? 12 : 9;
        // The word ends at the label's right edge and the symbol sits 4 pixels before it. If the
        // label's right() is 498, a 40 pixel word starts at 458 and a 9 pixel symbol at 458 - 4 -
        // 9 = 445. Words of different length therefore move the symbol, not the right edge.
        const QRect wordRect(g.label.right() - wordWidth, g.label.top(), wordWidth + 1, g.label.height());
        const QRect symbolRect(wordRect.left() - 4 - symbolSize, g.label.center().y() - symbolSize / 2, symbolSize, symbolSize);
        painter->drawPixmap(symbolRect.topLeft(), symbolPixmap(look.symbol, symbolSize, tintColor(look.tint)));
        painter->setFont(caption);
        painter->setPen(secondary);
        painter->drawText(wordRect, Qt::AlignVCenter | Qt::AlignLeft, look.word);
    };

    switch (row->kind()) {
        case Kind::process: {
            const auto& p = *row->processRef();
            painter->drawPixmap(g.icon, iconFor(p.appIconImage()));
            drawText(g.text, QString::fromStdString(p.name()), activity_fonts::title3(base), text);
            if (g.badge.isValid()) {
                painter->drawPixmap(g.badge.center().x() - kBadgeSymbol / 2 + 1, g.badge.center().y() - kBadgeSymbol / 2 + 1,
                                    symbolPixmap(QStringLiteral("checkmark.shield.fill"), kBadgeSymbol, systemColor(SystemColor::green)));
            }
            drawCluster(viewmodels::processIndicator(actions_->sources(), actions_->blockList(), p));
            break;
        }
        case Kind::ipFlow:
        case Kind::flow: {
            const auto& f = *row->flowRef();
            drawSymbol(g.icon, QStringLiteral("network"), 14, text);
            drawText(g.text, QString::fromStdString(viewmodels::flowDestination(f)), activity_fonts::body(base), text);
            drawCluster(viewmodels::flowIndicator(actions_->sources(), actions_->blockList(), f, row->processRef().get()));
            break;
        }
        case Kind::ipHeader:
            drawSymbol(g.icon, QStringLiteral("network"), 14, text);
            drawText(g.text, QStringLiteral("IP Addresses"), activity_fonts::body(base), text);
            drawTraffic(g.traffic);
            break;
        case Kind::systemProcessesHeader:
            painter->drawPixmap(g.icon, iconFor(cg::IconReference{cg::IconReference::Kind::symbol, "gearshape.2.fill"}));
            drawText(g.text, QStringLiteral("System"), activity_fonts::title3(base), text);
            drawTraffic(g.traffic);
            break;
    }
    painter->restore();
}

// ---- view ----

ActivityTableView::ActivityTableView(viewmodels::ActivityTreeModel* model, viewmodels::ActivityTableActions* actions,
                                     services::TrafficMonitor* monitor, QWidget* parent, std::shared_ptr<cg::platform::Clock> clock)
    : QTreeView(parent), model_(model), actions_(actions) {
    // Must come first: the calls at the end of this constructor need both the model and the
    // selection model that setModel() creates.
    setModel(model);
    delegate_ = new ActivityRowDelegate(this, actions, monitor);
    flashes_ = new viewmodels::RowTrafficFlashes(std::move(clock), this);
    connect(flashes_, &viewmodels::RowTrafficFlashes::frameChanged, viewport(), qOverload<>(&QWidget::update));
    setItemDelegate(delegate_);
    header()->hide();
    // Lets the tree take one row's height for all instead of asking for each. The delegate's
    // sizeHint() keeps this true.
    setUniformRowHeights(true);
    setAlternatingRowColors(false);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A double click runs the row's primary action instead, see mouseDoubleClickEvent().
    setExpandsOnDoubleClick(false);
    // Without tracking, move events arrive only while a mouse button is down, and the hover button
    // would not appear.
    setMouseTracking(true);
    setFrameShape(QFrame::NoFrame);
    setAccessibleName(QStringLiteral("Details"));
    setViewportMargins(4, 0, 4, 0);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);

    auto* flows = &actions_->table();
    connect(this, &QTreeView::expanded, this, [this, flows](const QModelIndex& index) {
        // Only the user's own expanding and collapsing is stored. While applyModelExpansion()
        // runs, the same signals come from the model's state and must not be written back to it.
        if (!syncing_) flows->setExpanded(model_->rowIDAt(index), true);
    });
    connect(this, &QTreeView::collapsed, this, [this, flows](const QModelIndex& index) {
        if (!syncing_) flows->setExpanded(model_->rowIDAt(index), false);
    });
    connect(flows, &viewmodels::FlowListViewModel::expandedItemIDsChanged, this, &ActivityTableView::applyModelExpansion);
    connect(flows, &viewmodels::FlowListViewModel::selectionChanged, this, &ActivityTableView::applyModelSelection);
    // Connected after the tree model's own synchronize, so this runs on the rows it produced.
    connect(flows, &viewmodels::FlowListViewModel::filteredTableItemsUpdated, this, [this] {
        // The order matters: expansion decides which rows take up space, so the anchor can be
        // restored only after it.
        applyModelExpansion();
        applyModelSelection();
        restoreAnchor();
        viewport()->update();
    });
    // Both signals have the same signature and so fit in one list; the moved and layout signals
    // differ and are connected on their own. All of them fire before the change, while the old row
    // positions can still be read.
    for (auto signal : {&QAbstractItemModel::rowsAboutToBeInserted, &QAbstractItemModel::rowsAboutToBeRemoved}) {
        connect(model, signal, this, [this] { captureAnchor(); });
    }
    connect(model, &QAbstractItemModel::rowsAboutToBeMoved, this, [this] { captureAnchor(); });
    connect(model, &QAbstractItemModel::layoutAboutToBeChanged, this, [this] { captureAnchor(); });
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &ActivityTableView::updateScrollAway);
    // Each tick of the monitor repaints the visible rows, which is what moves the sparklines
    // along.
    if (monitor) connect(monitor, &services::TrafficMonitor::tickChanged, viewport(), qOverload<>(&QWidget::update));
    applyModelExpansion();
    applyModelSelection();
}

void ActivityTableView::setInternetAccessPolicies(viewmodels::InternetAccessPolicyStore* policies) {
    // Drops only the links from the old store to this viewport; other listeners of that store keep
    // theirs.
    if (policies_) disconnect(policies_, nullptr, viewport(), nullptr);
    policies_ = policies;
    if (policies_) connect(policies_, &viewmodels::InternetAccessPolicyStore::policyChanged, viewport(), qOverload<>(&QWidget::update));
    viewport()->update();
}

// Repaints the row the pointer left and the one it entered, so the button goes from one and
// appears on the other. The rectangles are widened by 1000 pixels to take in the indentation as
// well, and Qt clips them to the viewport.
void ActivityTableView::setHoveredIndex(const QModelIndex& index) {
    if (hovered_ == index) return;
    if (hovered_.isValid()) viewport()->update(visualRect(hovered_).adjusted(-1000, 0, 1000, 0));
    hovered_ = index;
    if (hovered_.isValid()) viewport()->update(visualRect(hovered_).adjusted(-1000, 0, 1000, 0));
}

// Makes the tree's expanded rows match the model's set. Ids without a row at present are skipped
// but stay in the set, so such a row opens again once it is back. As syncing_ blocks the
// write-back, the set doesn't change while the loop reads it.
void ActivityTableView::applyModelExpansion() {
    const auto& wanted = actions_->table().expandedItemIDs();
    syncing_ = true;
    // Collapse what the model no longer lists, expand what it lists.
    std::vector<QModelIndex> toCollapse;
    for (const auto& id : wanted) {
        const QModelIndex index = model_->indexForRowID(id);
        if (index.isValid() && !isExpanded(index)) expand(index);
    }
    // Expanded rows whose id the model dropped: walk the expanded rows of the top two levels.
    std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
        const int n = model_->rowCount(parent);
        for (int r = 0; r < n; ++r) {
            const QModelIndex index = model_->index(r, 0, parent);
            // Ends the walk of these siblings at the first connection row, which has nothing to
            // expand. This relies on rows that can expand standing before the connections under
            // the same parent.
            if (model_->kindAt(index) == Kind::flow || model_->kindAt(index) == Kind::ipFlow) break;
            if (!isExpanded(index)) continue;
            if (!wanted.count(model_->rowIDAt(index))) toCollapse.push_back(index);
            walk(index);
        }
    };
    walk({});
    for (const auto& index : toCollapse) collapse(index);
    syncing_ = false;
}

// Makes the view's selection match the model's. A selected id without a row is left out of the
// view but kept in the model: with A and B selected and B filtered out, only A is highlighted, and
// syncing_ keeps selectionChanged() from reducing the model's set to A.
void ActivityTableView::applyModelSelection() {
    const auto& wanted = actions_->table().selection();
    viewmodels::RowIDSet shown;
    for (const auto& index : selectionModel()->selectedRows()) shown.insert(model_->rowIDAt(index));
    // Nothing to do when both agree, which is also how the echo of the user's own selection ends.
    if (shown == wanted) return;
    QItemSelection selection;
    for (const auto& id : wanted) {
        const QModelIndex index = model_->indexForRowID(id);
        if (index.isValid()) selection.select(index, index);
    }
    syncing_ = true;
    selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    syncing_ = false;
}

// Sends a selection made in the view to the model as row ids. The base class runs first in any
// case, as it does the repainting.
void ActivityTableView::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) {
    QTreeView::selectionChanged(selected, deselected);
    if (syncing_) return;
    viewmodels::RowIDSet ids;
    for (const auto& index : selectionModel()->selectedRows()) ids.insert(model_->rowIDAt(index));
    syncing_ = true;
    actions_->table().setSelection(std::move(ids));
    syncing_ = false;
}

// Remembers the row at the top of the viewport and how far it is scrolled past the edge. At the
// top nothing is captured, so new rows can push in there. If one update brings several changes,
// the first capture stays, since it has the position the user saw.
void ActivityTableView::captureAnchor() {
    if (anchor_ || !awayFromTop_) return;
    const QModelIndex top = indexAt(QPoint(1, 1));
    if (!top.isValid()) return;
    anchor_ = std::make_pair(model_->rowIDAt(top), -visualRect(top).top());
}

void ActivityTableView::restoreAnchor() {
    if (!anchor_) return;
    const auto [id, offset] = *anchor_;
    // Released before the early return, so that an anchor whose row is gone doesn't block later
    // captures.
    anchor_.reset();
    const QModelIndex index = model_->indexForRowID(id);
    if (!index.isValid()) return;
    // QTreeView puts off its layout after model changes. Without this call, visualRect() and the
    // scroll range could still be those of the old rows.
    executeDelayedItemsLayout();
    // visualRect() is relative to the viewport, so adding verticalOffset() gives the row's place
    // in the content. A row that was at -10 has offset 10; if it is now at 300 with the view
    // scrolled to 500, the new value is 810 and the row is at -10 again.
    const int y = visualRect(index).top() + verticalOffset() + offset;
    verticalScrollBar()->setValue(y);
}

void ActivityTableView::updateScrollAway() {
    // The first 8 pixels still count as the top. The callback runs only when the answer flips, not
    // on each scroll step.
    const bool away = verticalScrollBar()->value() > 8;
    if (away == awayFromTop_) return;
    awayFromTop_ = away;
    if (onScrolledAwayChange) onScrolledAwayChange(away);
}

// Does nothing when the id has no row. scrollTo() opens collapsed parents of the row, and as
// syncing_ is not set, those expansions are stored in the model too.
void ActivityTableView::revealRow(const viewmodels::RowID& id) {
    const QModelIndex index = model_->indexForRowID(id);
    if (index.isValid()) scrollTo(index, QAbstractItemView::PositionAtCenter);
}

// The rows a menu at pos acts on. With A and B selected, a point on A gives both, while a point on
// C gives only C and leaves the selection alone. Empty when there is no row at pos.
viewmodels::RowIDSet ActivityTableView::menuRowIDs(const QPoint& pos) const {
    const QModelIndex index = indexAt(pos);
    if (!index.isValid()) return {};
    const auto id = model_->rowIDAt(index);
    const auto& selection = actions_->table().selection();
    if (selection.count(id)) return selection;
    return {id};
}

// Null when there are no entries, so callers must check. The menu belongs to parent, and the
// callers here also set it to delete itself on closing.
QMenu* ActivityTableView::buildContextMenu(const viewmodels::RowIDSet& ids, QWidget* parent) {
    const auto entries = actions_->contextMenu(ids);
    if (entries.empty()) return nullptr;
    auto* menu = new QMenu(parent);
    for (const auto& e : entries) {
        if (e.isSeparator) {
            menu->addSeparator();
            continue;
        }
        QColor tint = e.destructive ? systemColor(SystemColor::red) : QColor();
        QString title = e.title;
        // Names from outside never become mnemonics.
        title.replace(QLatin1Char('&'), QStringLiteral("&&"));
        QAction* action = menu->addAction(symbolIcon(e.symbol, tint), title);
        action->setEnabled(e.enabled);
        action->setData(e.actionID);
        const QString id = e.actionID;
        // Captures copies of the action id and the row ids, since the menu stays open after this
        // function returns. The action applies to the rows the menu was opened for, even if the
        // selection changes meanwhile.
        connect(action, &QAction::triggered, this, [this, id, ids] { actions_->perform(id, ids); });
    }
    return menu;
}

void ActivityTableView::contextMenuEvent(QContextMenuEvent* event) {
    // From the keyboard the menu is the current row's, wherever the pointer is.
    if (event->reason() == QContextMenuEvent::Keyboard) {
        showRowMenuAtCurrentRow();
        return;
    }
    const auto ids = menuRowIDs(viewport()->mapFrom(this, event->pos()));
    if (ids.empty()) return;
    QMenu* menu = buildContextMenu(ids, this);
    if (!menu) return;
    menu->setAttribute(Qt::WA_DeleteOnClose);
    rowMenu_ = menu;
    // popup() returns at once, unlike exec(), so the menu must outlive this call and is freed when
    // it closes.
    menu->popup(event->globalPos());
}

void ActivityTableView::showRowMenuAtCurrentRow() {
    const QModelIndex index = currentIndex();
    if (!index.isValid()) return;
    // Brings the row into the viewport first. The lookup through menuRowIDs() and the menu's
    // position both use its visual rectangle.
    scrollTo(index);
    const QRect row = visualRect(index);
    const auto ids = menuRowIDs(row.center());
    if (ids.empty()) return;
    QMenu* menu = buildContextMenu(ids, this);
    if (!menu) return;
    menu->setAttribute(Qt::WA_DeleteOnClose);
    rowMenu_ = menu;
    menu->popup(viewport()->mapToGlobal(QPoint(row.left() + 24, row.bottom())));
    // Highlights the first entry, so the arrow keys and Return work in the menu straight away.
    if (!menu->actions().isEmpty()) menu->setActiveAction(menu->actions().first());
}

void ActivityTableView::keyPressEvent(QKeyEvent* event) {
    auto& table = actions_->table();
    if (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier) {
        showRowMenuAtCurrentRow();
        return;
    }
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter: {
            // A connection has nothing to open: Return gives the keyboard its commands instead of
            // doing nothing a person could see.
            const auto current = currentIndex().isValid() ? model_->itemAt(currentIndex()) : std::nullopt;
            // With several rows selected Return goes to the primary action, even if the current
            // row is a connection.
            if (current && current->isConnection() && table.selection().size() <= 1) {
                showRowMenuAtCurrentRow();
                return;
            }
            actions_->performPrimaryAction(table.selection());
            return;
        }
        case Qt::Key_Delete:
        case Qt::Key_Backspace:
            // The key is consumed even when nothing is selected, and so doesn't reach the tree's
            // own key handling.
            if (!table.selection().empty()) table.deleteItems(table.selection());
            return;
        default: QTreeView::keyPressEvent(event);
    }
}

void ActivityTableView::mouseMoveEvent(QMouseEvent* event) {
    setHoveredIndex(indexAt(event->position().toPoint()));
    QTreeView::mouseMoveEvent(event);
}

void ActivityTableView::leaveEvent(QEvent* event) {
    setHoveredIndex({});
    QTreeView::leaveEvent(event);
}

// Handles the button, the policy badge and the sparkline on press. These cases return before the
// base class sees the event, so using them doesn't change the selection. Any other press, on the
// status label for example, selects as usual.
void ActivityTableView::mousePressEvent(QMouseEvent* event) {
    const QPoint pos = event->position().toPoint();
    const QModelIndex index = indexAt(pos);
    if (index.isValid() && event->button() == Qt::LeftButton) {
        if (auto row = model_->itemAt(index)) {
            const auto part = delegate_->hitTest(visualRect(index), *row, pos);
            if (part == ActivityRowDelegate::Part::button && (row->kind() == Kind::process || row->isConnection())) {
                actions_->performRowButton(*row);
                viewport()->update();
                return;
            }
            if (part == ActivityRowDelegate::Part::policyBadge) {
                if (auto policy = delegate_->policyOf(*row)) {
                    const QRect badge = delegate_->geometry(visualRect(index), *row).badge;
                    // The badge is in viewport coordinates and is mapped to the screen, where the
                    // policy popover is anchored.
                    presentInternetAccessPolicy(*policy, QRect(viewport()->mapToGlobal(badge.topLeft()), badge.size()), this);
                }
                return;
            }
            if (part == ActivityRowDelegate::Part::traffic && viewmodels::trafficScope(*row)) {
                if (onShowTrafficPopover) onShowTrafficPopover(*row);
                return;
            }
        }
    }
    QTreeView::mousePressEvent(event);
}

// Where a bandwidth popover can be anchored, in viewport coordinates. Empty for a row without a
// traffic scope. It holds only until the next scroll or layout change, so ask again rather than
// keep it.
QRect ActivityTableView::trafficButtonRect(const QModelIndex& index) const {
    const auto row = model_->itemAt(index);
    if (!row || !viewmodels::trafficScope(*row)) return {};
    return delegate_->geometry(visualRect(index), *row).traffic;
}

// Acts on the row under the pointer only, whatever else is selected. The base class isn't called,
// so its own double-click handling doesn't run.
void ActivityTableView::mouseDoubleClickEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    if (!index.isValid()) return;
    actions_->performPrimaryAction({model_->rowIDAt(index)});
}

}  // namespace brenvik::views
