/*
 * Draws the rows of a rule list model and turns clicks and keys on them into signals. Small layout
 * functions compute the rectangles inside a row; painting, hit testing and tooltips share them, so
 * a control reacts where it is drawn. The widget changes no rule itself: it emits what the user
 * asked for, and the selection can be set from outside through setSelectedItems. Two flags,
 * syncing_ and changingRows_, keep selection changes that are not the user's from being reported.
 * Model changes also decide whether the animation frames for busy rows run.
 */
#include "views/rules/rule_list_widget.h"

#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QToolTip>

#include <algorithm>
#include <cmath>

#include "views/common/busy_indicator.h"
#include "views/common/app_icon.h"
#include "views/common/symbol_icons.h"
#include "views/common/text_styles.h"
#include "views/common/theme.h"

namespace brenvik::views {

namespace {

using Kind = viewmodels::RuleListRow::Kind;
using Status = viewmodels::BlocklistRowPresentation::Status;

// Sizes in logical pixels, used for drawing and for hit testing alike.
constexpr int kMargin = 8;
constexpr int kSwitchWidth = 28;
constexpr int kSwitchHeight = 16;
constexpr int kMenuButton = 18;

QString q(const std::string& text) { return QString::fromStdString(text); }

// The parts of one blocklist row, in the same coordinates as the row rectangle they are computed
// from.
struct BlocklistLayout {
    QRect icon;
    QRect name;
    QRect status;
    QRect menu;
    QRect toggle;
};

// Works inwards from the right edge: the switch, the menu button, then the text in what remains
// beside the icon. For a row at x 0 and 400 wide, right() is 399, so the switch starts at 399 - 8
// - 28 = 363 and the menu button at 337; the text runs from 36 for 293 pixels.
BlocklistLayout layoutBlocklist(const QRect& r) {
    BlocklistLayout l;
    l.toggle = QRect(r.right() - kMargin - kSwitchWidth, r.center().y() - kSwitchHeight / 2, kSwitchWidth, kSwitchHeight);
    l.menu = QRect(l.toggle.left() - 8 - kMenuButton, r.center().y() - kMenuButton / 2, kMenuButton, kMenuButton);
    l.icon = QRect(r.left() + kMargin, r.center().y() - 10, 20, 20);
    const int textLeft = l.icon.right() + 9;
    const int textRight = l.menu.left() - 8;
    // The two lines take pixels 5 to 23 and 23 to 39 of the 44 that sizeHint gives this kind of
    // row.
    l.name = QRect(textLeft, r.top() + 5, textRight - textLeft, 18);
    l.status = QRect(textLeft, r.top() + 23, textRight - textLeft, 16);
    return l;
}

// A failed list's status line: the warning symbol, the message as wide as it reads whole (as far
// as the line allows), then "Retry". Widths are rounded up: a message given its width rounded
// down was elided by its last letters at any row width.
struct FailedStatusLayout {
    QRect message;
    // Also the click target: hitTest answers Hit::retry for this rectangle only.
    QRect retry;
};

// "Retry" keeps its full width and the message gets at most the rest. With a status line from 36,
// 293 wide, and "Retry" 30 wide, the room is 329 - 52 - 6 - 30 = 241. A message 100.2 wide gets
// 101 and "Retry" follows at 159; one 300 wide is held to 241 and elided when painted.
FailedStatusLayout layoutFailedStatus(const viewmodels::BlocklistRowPresentation& row, const QRect& status) {
    const QFontMetricsF caption(textFont(TextStyle::caption));
    const int retryWidth = static_cast<int>(std::ceil(caption.horizontalAdvance(QStringLiteral("Retry"))));
    const int messageLeft = status.left() + 16;
    // QRect::right() is the last pixel inside, one less than left plus width, hence the + 1. On a
    // very narrow row the room stops at 0 instead of turning negative.
    const int room = std::max(0, status.right() + 1 - messageLeft - 6 - retryWidth);
    const int width = std::min(room, static_cast<int>(std::ceil(caption.horizontalAdvance(q(row.statusText)))));
    FailedStatusLayout l;
    l.message = QRect(messageLeft, status.top(), width, status.height());
    l.retry = QRect(l.message.right() + 1 + 6, status.top(), retryWidth, status.height());
    return l;
}

// Measured by the layout and drawn by the paint: one text for both.
const QString& untilQuitText() {
    static const QString text = QStringLiteral("Until it quits");
    return text;
}

// Parts the row does not have stay default rectangles. Those are empty and contain no point, so
// paint and helpEvent need no further check on the row.
struct GroupHeaderLayout {
    QRect icon;
    QRect badge;       // empty without domains
    QRect untilQuit;   // the clock and its label; empty unless the rule lasts until the app quits
    int textRight = 0;  // where the name and path must end
};

// The variable right moves left past each part placed: first the badge, then the clock label, then
// the text. In a row 400 wide it starts at 391; a badge 30 wide begins at 361 and moves it to 353,
// and a label 80 wide then begins at 353 - 80 - 15 = 258 and leaves the text ending at 250.
GroupHeaderLayout layoutGroupHeader(const viewmodels::RuleListRow& row, const QRect& r) {
    GroupHeaderLayout l;
    const QRect content = r.adjusted(kMargin, 0, -kMargin, 0);
    l.icon = QRect(content.left(), r.center().y() - 10, 20, 20);
    int right = content.right();
    if (row.domainCount >= 1) {
        // The 14 extra pixels are 7 on each side of the count, which paint centres. The font must
        // be the one paint uses for the badge, or the count would not fit its shape.
        const int width = QFontMetrics(textFont(TextStyle::caption, QFont::DemiBold)).horizontalAdvance(q(row.countText)) + 14;
        l.badge = QRect(right - width, r.center().y() - 8, width, 16);
        right = l.badge.left() - 8;
    }
    if (row.isUntilQuit) {
        const int width = QFontMetrics(textFont(TextStyle::caption)).horizontalAdvance(untilQuitText());
        // The 15 pixels hold the 12 pixel clock and a gap of 3; paint shifts the label by the same
        // 15.
        l.untilQuit = QRect(right - width - 15, r.top(), width + 15, r.height());
        right = l.untilQuit.left() - 8;
    }
    l.textRight = right;
    return l;
}

// The area of the link in a section heading, as tall as the row so that it is easier to hit than
// the text alone. The text and font here must match those paint uses, or the drawn link and its
// click area drift apart.
QRect browseRect(const QRect& r) {
    const QFontMetrics callout(textFont(TextStyle::callout));
    const int width = callout.horizontalAdvance(QStringLiteral("Browse Ready-Made Lists…"));
    return QRect(r.right() - kMargin - width, r.top(), width, r.height());
}

// A name without a symbol leaves its place empty. The pixmap is made at the longer side and fitted
// into rect, so a rectangle that is not square would distort it.
void drawSymbol(QPainter& p, const QString& name, const QRect& rect, const QColor& color) {
    if (!hasSymbol(name)) return;
    p.drawPixmap(rect, symbolPixmap(name, std::max(rect.width(), rect.height()), color));
}

void drawSwitch(QPainter& p, const QRect& rect, bool on, const QColor& accent) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(on ? accent : systemColor(SystemColor::tertiaryLabel));
    p.drawRoundedRect(rect, rect.height() / 2.0, rect.height() / 2.0);
    // In a switch 28 by 16 the knob is 12 wide. Off, it starts 2 pixels from the left; on, it
    // starts at 27 - 12 - 1 = 14 and ends at 25, which leaves the same 2 pixels on the right.
    const int knob = rect.height() - 4;
    const QRect knobRect(on ? rect.right() - knob - 1 : rect.left() + 2, rect.top() + 2, knob, knob);
    p.setBrush(Qt::white);
    p.drawEllipse(knobRect);
    p.restore();
}

}  // namespace

// The height depends on the kind of row, not on its text, so the layouts can count on it. The
// unchecked cast needs the index to come straight from a RuleListModel; a proxy model in between
// would break this, paint and helpEvent.
QSize RuleListDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto& row = static_cast<const viewmodels::RuleListModel*>(index.model())->row(index.row());
    int height = 24;
    switch (row.kind) {
        case Kind::spacer: height = 6; break;
        // Without the link a heading has 8 pixels of space above it, which paint skips: 34 - 8
        // leaves 26 for the title.
        case Kind::sectionHeader: height = row.hasBrowseAction ? 28 : 34; break;
        // Two lines: the prompt wraps at the screen's narrower widths.
        case Kind::blocklistPrompt: height = 44; break;
        case Kind::blocklist: height = 44; break;
        case Kind::groupHeader: height = 30; break;
        default: height = 24; break;
    }
    return QSize(option.rect.width(), height);
}

// One outer save and restore encloses the whole row. The cases below leave fonts and pens changed
// and end with break, not return, so that the final restore runs and the next row starts from a
// clean painter.
void RuleListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto& row = static_cast<const viewmodels::RuleListModel*>(index.model())->row(index.row());
    QPainter& p = *painter;
    p.save();
    // Part of the saved painter state, so it fades everything drawn for this row, icons included.
    if (dimmed_) p.setOpacity(0.5);
    const bool selected = option.state & QStyle::State_Selected;
    const QRect r = option.rect;
    // A row without a tag stands for no item, so it shows no highlight even if Qt has it selected.
    if (selected && row.tag) {
        p.save();
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(dimmed_ ? systemColor(SystemColor::gray) : option.palette.color(QPalette::Highlight));
        p.drawRoundedRect(r.adjusted(2, 1, -2, -1), 5, 5);
        p.restore();
    }
    if (row.tag && (option.state & QStyle::State_HasFocus)) {
        // Where the keyboard is: a ring around the row, drawn over its selection too.
        p.save();
        p.setRenderHint(QPainter::Antialiasing);
        // On a selected row the ring takes the text colour, as the accent could vanish against the
        // highlight.
        p.setPen(QPen(selected ? option.palette.color(QPalette::HighlightedText) : systemColor(SystemColor::accent), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(r).adjusted(3, 2, -3, -2), 5, 5);
        p.restore();
    }
    const QColor text = selected && row.tag ? option.palette.color(QPalette::HighlightedText) : option.palette.color(QPalette::Text);
    // On the highlight the secondary text takes the main text colour, because the grey label
    // colour could become hard to read there.
    const QColor secondary = selected && row.tag ? text : systemColor(SystemColor::secondaryLabel);
    const QColor accent = dimmed_ ? systemColor(SystemColor::gray) : systemColor(SystemColor::accent);

    switch (row.kind) {
        case Kind::spacer: break;
        case Kind::sectionHeader: {
            const QRect content = row.hasBrowseAction ? r : r.adjusted(0, 8, 0, 0);
            p.setFont(textFont(TextStyle::subheadline, QFont::DemiBold));
            p.setPen(systemColor(SystemColor::secondaryLabel));
            p.drawText(content.adjusted(kMargin, 0, -kMargin, 0), Qt::AlignVCenter | Qt::AlignLeft, q(row.title));
            if (row.hasBrowseAction) {
                p.setFont(textFont(TextStyle::callout));
                p.setPen(accent);
                p.drawText(browseRect(r), Qt::AlignVCenter | Qt::AlignRight, QStringLiteral("Browse Ready-Made Lists…"));
                if (option.state & QStyle::State_HasFocus) {
                    // The link is the heading's only control: it shows where the keyboard is.
                    p.save();
                    p.setRenderHint(QPainter::Antialiasing);
                    p.setPen(QPen(systemColor(SystemColor::accent), 1.5));
                    p.setBrush(Qt::NoBrush);
                    p.drawRoundedRect(QRectF(browseRect(r)).adjusted(-4, 3, 3, -3), 4, 4);
                    p.restore();
                }
            }
            break;
        }
        case Kind::blocklistPrompt:
            p.setFont(textFont(TextStyle::callout));
            p.setPen(systemColor(SystemColor::secondaryLabel));
            p.drawText(r.adjusted(kMargin + 2, 0, -kMargin, -4), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextWordWrap, q(row.title));
            break;
        case Kind::blocklist: {
            // The model must fill blocklist for each row of this kind: it is read without a check
            // here, in hitTest and in the key handling.
            const auto& b = *row.blocklist;
            const auto l = layoutBlocklist(r);
            // The icon follows isActive while the switch below follows isEnabled, so a list can be
            // switched on and still show a grey icon.
            const QColor iconColor = b.isActive ? (selected ? Qt::white : accent) : systemColor(SystemColor::secondaryLabel);
            drawSymbol(p, b.isCustom ? QStringLiteral("link") : QStringLiteral("shield.lefthalf.filled"), l.icon.adjusted(2, 2, -2, -2),
                       iconColor);
            // Name first; the category label gives way.
            QFont headline = textFont(TextStyle::headline);
            p.setFont(headline);
            p.setPen(text);
            const QFontMetrics hm(headline);
            const QString name = hm.elidedText(q(b.name), Qt::ElideRight, l.name.width());
            p.drawText(l.name, Qt::AlignVCenter | Qt::AlignLeft, name);
            // Measured from the name as drawn, after eliding. A name that fills its rectangle puts
            // this point beyond the right edge, and the clamp below then gives the label a width
            // of 0.
            const int labelLeft = l.name.left() + hm.horizontalAdvance(name) + 6;
            p.setFont(textFont(TextStyle::caption));
            p.setPen(secondary);
            const QRect label(labelLeft, l.name.top(), std::max(0, l.name.right() - labelLeft), l.name.height());
            p.drawText(label, Qt::AlignVCenter | Qt::AlignLeft,
                       QFontMetrics(p.font()).elidedText(q(b.categoryLabel), Qt::ElideRight, label.width()));

            QRect status = l.status;
            const QFontMetrics cm(textFont(TextStyle::caption));
            if (b.status == Status::downloading || b.status == Status::compiling) {
                // While compiling this rectangle is not drawn; its 12 pixels only reserve room for
                // the spinner, which is 10 wide.
                const QRect bar(status.left(), status.center().y() - 2, b.status == Status::downloading ? 90 : 12, 4);
                p.save();
                p.setRenderHint(QPainter::Antialiasing);
                p.setPen(Qt::NoPen);
                if (b.status == Status::downloading && b.progress) {
                    p.setBrush(systemColor(SystemColor::separator));
                    p.drawRoundedRect(bar, 2, 2);
                    p.setBrush(accent);
                    // Half done fills 45 of the 90 pixels. At 0.01 the product truncates to 0, so
                    // at least 4 pixels are filled, which is what two rounded ends of radius 2
                    // need.
                    const int width = static_cast<int>(bar.width() * *b.progress);
                    p.drawRoundedRect(QRect(bar.left(), bar.top(), std::max(width, 4), bar.height()), 2, 2);
                } else if (b.status == Status::downloading) {
                    // The phase is the one the widget last passed to setAnimationPhase; without
                    // new frames the bar would stand still.
                    paintIndeterminateBar(p, bar, systemColor(SystemColor::separator), accent, animationPhase_);
                } else {
                    paintSpinner(p, QRectF(status.left(), status.center().y() - 5, 10, 10), secondary, animationPhase_);
                }
                p.restore();
                // setLeft moves only the left edge, so the rectangle gets narrower and the text is
                // elided to the room that is left. The text starts 96 pixels in after a download
                // bar and 18 after the spinner.
                status.setLeft(bar.right() + 7);
            }
            if (b.status == Status::failed) {
                const QColor red = systemColor(SystemColor::red);
                drawSymbol(p, QStringLiteral("exclamationmark.triangle.fill"), QRect(status.left(), status.center().y() - 6, 12, 12), red);
                // Here status still equals l.status, since only downloading and compiling have
                // moved it so far. hitTest passes l.status and therefore finds "Retry" exactly
                // where it is drawn; a shift for failed rows would have to be made in both places.
                const auto failed = layoutFailedStatus(b, status);
                p.setFont(textFont(TextStyle::caption));
                p.setPen(red);
                p.drawText(failed.message, Qt::AlignVCenter | Qt::AlignLeft,
                           cm.elidedText(q(b.statusText), Qt::ElideRight, failed.message.width()));
                p.setPen(accent);
                p.drawText(failed.retry, Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("Retry"));
            } else {
                if (b.status == Status::installedOutdated) {
                    drawSymbol(p, QStringLiteral("exclamationmark.triangle.fill"), QRect(status.left(), status.center().y() - 6, 12, 12),
                               systemColor(SystemColor::orange));
                    // Makes room for the 12 pixel symbol and a gap of 4.
                    status.setLeft(status.left() + 16);
                }
                p.setFont(textFont(TextStyle::caption));
                p.setPen(secondary);
                p.drawText(status, Qt::AlignVCenter | Qt::AlignLeft, cm.elidedText(q(b.statusText), Qt::ElideRight, status.width()));
            }
            drawSymbol(p, QStringLiteral("ellipsis.circle"), l.menu, secondary);
            drawSwitch(p, l.toggle, b.isEnabled, accent);
            break;
        }
        case Kind::groupHeader: {
            const auto l = layoutGroupHeader(row, r);
            const QRect& icon = l.icon;
            if (row.isEveryApp) {
                drawSymbol(p, QStringLiteral("globe"), icon.adjusted(2, 2, -2, -2), selected && row.tag ? text : accent);
            } else {
                iconFor(row.icon).paint(&p, icon);
            }
            if (!l.badge.isEmpty()) {
                p.save();
                p.setRenderHint(QPainter::Antialiasing);
                p.setPen(Qt::NoPen);
                // The same colour at 18 percent opacity lets the row's background through, so the
                // badge suits plain and highlighted rows.
                QColor fill = secondary;
                fill.setAlphaF(0.18);
                p.setBrush(fill);
                p.drawRoundedRect(l.badge, 8, 8);
                p.restore();
                p.setFont(textFont(TextStyle::caption, QFont::DemiBold));
                p.setPen(secondary);
                p.drawText(l.badge, Qt::AlignCenter, q(row.countText));
            }
            if (!l.untilQuit.isEmpty()) {
                p.setFont(textFont(TextStyle::caption));
                drawSymbol(p, QStringLiteral("clock"), QRect(l.untilQuit.left(), r.center().y() - 6, 12, 12), secondary);
                p.setPen(secondary);
                p.drawText(l.untilQuit.adjusted(15, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, untilQuitText());
            }
            const int right = l.textRight;
            const int textLeft = icon.right() + 9;
            QFont headline = textFont(TextStyle::headline);
            const QFontMetrics hm(headline);
            const QString name = hm.elidedText(q(row.title), Qt::ElideRight, std::max(0, right - textLeft));
            p.setFont(headline);
            p.setPen(text);
            p.drawText(QRect(textLeft, r.top(), right - textLeft, r.height()), Qt::AlignVCenter | Qt::AlignLeft, name);
            if (!row.subtitle.empty()) {
                // The title is served first and the path gets what it leaves, possibly nothing.
                // Eliding the path in the middle keeps both its start and its last part readable.
                const int pathLeft = textLeft + hm.horizontalAdvance(name) + 8;
                p.setFont(textFont(TextStyle::caption));
                p.setPen(secondary);
                const int width = std::max(0, right - pathLeft);
                p.drawText(QRect(pathLeft, r.top(), width, r.height()), Qt::AlignVCenter | Qt::AlignLeft,
                           QFontMetrics(p.font()).elidedText(q(row.subtitle), Qt::ElideMiddle, width));
            }
            break;
        }
        case Kind::domainRule:
        case Kind::appRule:
        case Kind::undefinedRule: {
            // Rule rows are indented by childIndent so that they read as belonging to the group
            // heading above them.
            const QRect content = r.adjusted(kMargin + childIndent, 0, -kMargin, 0);
            const QRect icon(content.left(), r.center().y() - 7, 14, 14);
            QString symbol = row.kind == Kind::domainRule ? QStringLiteral("network")
                             : row.kind == Kind::appRule  ? QStringLiteral("app")
                                                          : QStringLiteral("questionmark.circle");
            drawSymbol(p, symbol, icon, row.kind == Kind::domainRule ? (selected ? text : accent) : secondary);
            const int textLeft = content.left() + 22;
            int right = content.right();
            p.setFont(textFont(TextStyle::body));
            // These metrics keep the body font they were made with; the switch to the caption font
            // below does not affect them.
            const QFontMetrics bm(p.font());
            if (!row.usedByText.empty()) {
                p.setFont(textFont(TextStyle::caption));
                const QFontMetrics cm(p.font());
                // The used-by text may take at most half the line, so the title keeps at least
                // about the other half. With textLeft 38 and right 391 the limit is 176 pixels; a
                // shorter text takes only its own width.
                const int room = std::max(0, (right - textLeft) / 2);
                const QString used = cm.elidedText(q(row.usedByText), Qt::ElideRight, room);
                const int width = cm.horizontalAdvance(used);
                p.setPen(secondary);
                p.drawText(QRect(right - width, r.top(), width, r.height()), Qt::AlignVCenter | Qt::AlignLeft, used);
                right -= width + 8;
                // Back to the body font, in which the title is measured and drawn.
                p.setFont(textFont(TextStyle::body));
            }
            p.setPen(row.kind == Kind::undefinedRule ? secondary : text);
            const auto elide = row.kind == Kind::appRule ? Qt::ElideMiddle : Qt::ElideRight;
            p.drawText(QRect(textLeft, r.top(), right - textLeft, r.height()), Qt::AlignVCenter | Qt::AlignLeft,
                       bm.elidedText(q(row.title), elide, std::max(0, right - textLeft)));
            break;
        }
    }
    p.restore();
}

// Tells which control of a row lies under a point. rowRect and point must use the same
// coordinates, those of the viewport in this code. Hit::none means the row itself, so the click
// goes on to the normal selection.
RuleListDelegate::Hit RuleListDelegate::hitTest(const viewmodels::RuleListRow& row, const QRect& rowRect, const QPoint& point) const {
    if (row.kind == Kind::sectionHeader && row.hasBrowseAction && browseRect(rowRect).contains(point)) return Hit::browse;
    if (row.kind != Kind::blocklist) return Hit::none;
    const auto l = layoutBlocklist(rowRect);
    // The areas are a little larger than the drawn controls. Switch and menu button are 8 pixels
    // apart and each grows by 3 towards the other, so 2 pixels remain between them and the order
    // of these tests does not matter.
    if (l.toggle.adjusted(-3, -4, 3, 4).contains(point)) return Hit::blocklistSwitch;
    if (l.menu.adjusted(-3, -3, 3, 3).contains(point)) return Hit::blocklistMenu;
    // "Retry" is drawn only for a failed list, so the same place on another row must not react.
    if (row.blocklist->status == Status::failed && layoutFailedStatus(*row.blocklist, l.status).retry.contains(point)) return Hit::retry;
    return Hit::none;
}

bool RuleListDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) {
    if (event->type() == QEvent::ToolTip && index.isValid()) {
        const auto& row = static_cast<const viewmodels::RuleListModel*>(index.model())->row(index.row());
        // The drawn parts that have help texts of their own; elsewhere the row's.
        auto show = [&](const QString& text, const QRect& area) {
            // Qt hides the tip once the pointer leaves the area, so moving from one part to the
            // next brings up that part's own text. The area is given in viewport coordinates,
            // hence the viewport as the widget.
            QToolTip::showText(event->globalPos(), text, view->viewport(), area);
            return true;
        };
        if (hitTest(row, option.rect, event->pos()) == Hit::blocklistMenu) {
            return show(QStringLiteral("More actions for this blocklist"), layoutBlocklist(option.rect).menu);
        }
        if (row.kind == Kind::groupHeader) {
            const auto l = layoutGroupHeader(row, option.rect);
            if (l.badge.contains(event->pos())) return show(q(row.countHelp), l.badge);
            if (l.untilQuit.contains(event->pos())) {
                return show(QStringLiteral("Block Until Quit: Brenvik removes this rule when the app quits"), l.untilQuit);
            }
        }
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

RuleListWidget::RuleListWidget(viewmodels::RuleListModel& model, QWidget* parent)
    : QListView(parent), model_(model), delegate_(new RuleListDelegate(this)) {
    // Rows the model rebuilds leave Qt's selection as they go and as they come. That is no
    // choice of the user's: the screen keeps its selection and shows it again on the new rows.
    // Connected before the selection model exists, so the flag is up before it acts.
    connect(&model_, &QAbstractItemModel::rowsAboutToBeRemoved, this, [this] { changingRows_ = true; });
    connect(&model_, &QAbstractItemModel::rowsAboutToBeInserted, this, [this] { changingRows_ = true; });
    setModel(&model_);
    // Connected after setModel, because slots run in the order they were connected: Qt's own
    // handling of the finished change comes first, and only then does the flag drop.
    connect(&model_, &QAbstractItemModel::rowsRemoved, this, [this] { changingRows_ = false; });
    connect(&model_, &QAbstractItemModel::rowsInserted, this, [this] { changingRows_ = false; });
    setItemDelegate(delegate_);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    // With this policy Qt emits customContextMenuRequested, which the handler below turns into the
    // list's own signal.
    setContextMenuPolicy(Qt::CustomContextMenu);
    setMouseTracking(true);
    viewport()->setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
    frames_ = new AnimationFrames(this);
    connect(frames_, &AnimationFrames::frame, this, [this] {
        // The delegate only stores the phase; nothing moves until the viewport is repainted.
        delegate_->setAnimationPhase(frames_->phase());
        viewport()->update();
    });
    connect(&model_, &QAbstractItemModel::modelReset, this, &RuleListWidget::followProgress);
    connect(&model_, &QAbstractItemModel::layoutChanged, this, &RuleListWidget::followProgress);
    connect(&model_, &QAbstractItemModel::rowsInserted, this, &RuleListWidget::followProgress);
    connect(&model_, &QAbstractItemModel::rowsRemoved, this, &RuleListWidget::followProgress);
    connect(&model_, &QAbstractItemModel::dataChanged, this, &RuleListWidget::followProgress);
    // The model may already hold a busy row, for which no change signal would come. frames_ must
    // exist by now.
    followProgress();
    connect(this, &QWidget::customContextMenuRequested, this, [this](const QPoint& position) {
        const QModelIndex index = indexAt(position);
        if (!index.isValid()) return;
        const auto& row = model_.row(index.row());
        if (!row.tag) return;
        auto items = selectedItems();
        // A click inside the selection acts on all of it, a click outside only on the row clicked.
        // With A and B selected, B gives both and C gives C alone.
        if (!items.count(*row.tag)) items = {*row.tag};
        emit contextMenuRequested(items, viewport()->mapToGlobal(position));
    });
}

bool RuleListWidget::isAnimatingProgress() const { return frames_->isRunning(); }

// Looks through all rows after each model change, so one busy list is enough to keep the frames
// running and they stop when the last one is done. A download at a known 0.4 does not count; a
// compiling list does.
void RuleListWidget::followProgress() {
    // Only progress without a known end moves by itself; a known fraction moves with the model.
    const auto& rows = model_.rows();
    const bool busy = std::any_of(rows.begin(), rows.end(), [](const viewmodels::RuleListRow& row) {
        return row.blocklist && (row.blocklist->status == Status::compiling ||
                                 (row.blocklist->status == Status::downloading && !row.blocklist->progress));
    });
    frames_->setRunning(busy);
}

// Rows without a tag are left out, so the result can be empty while Qt still has rows selected.
// The items come in the set's order, which need not be the order on screen.
std::set<viewmodels::BlockListItem> RuleListWidget::selectedItems() const {
    std::set<viewmodels::BlockListItem> items;
    for (const auto& index : selectionModel()->selectedRows()) {
        const auto& row = model_.row(index.row());
        if (row.tag) items.insert(*row.tag);
    }
    return items;
}

// Replaces the selection without emitting itemsSelected: Qt calls selectionChanged during the
// select call, while syncing_ is still up. An empty set clears the selection.
void RuleListWidget::setSelectedItems(const std::set<viewmodels::BlockListItem>& items) {
    syncing_ = true;
    QItemSelection selection;
    for (const auto& item : items) {
        const int row = model_.rowOf(item);
        // An item the model has no row for is passed over, and the rest are still selected.
        if (row >= 0) selection.select(model_.index(row), model_.index(row));
    }
    // One call for the whole selection, so there is no half-built state in between.
    selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    syncing_ = false;
}

void RuleListWidget::scrollToRow(int row, bool animated) {
    (void)animated;  // Qt scrolls at once; the position is what matters.
    // Any row outside 0 to rowCount() - 1 is ignored, including the negative number rowOf gives
    // for an item that is not there.
    if (row < 0 || row >= model_.rowCount()) return;
    scrollTo(model_.index(row), QAbstractItemView::PositionAtCenter);
}

void RuleListWidget::setDimmed(bool dimmed) {
    delegate_->setDimmed(dimmed);
    // The delegate is no widget and cannot repaint itself, so the rows have to be redrawn from
    // here.
    viewport()->update();
}

void RuleListWidget::focusInEvent(QFocusEvent* event) {
    QListView::focusInEvent(event);
    // Focus that comes by a click or from code leaves the current row alone.
    if (event->reason() != Qt::TabFocusReason && event->reason() != Qt::BacktabFocusReason) return;
    const QModelIndex current = currentIndex();
    if (current.isValid() && (model_.flags(current) & Qt::ItemIsSelectable)) return;
    // Reached by Tab the list put the keyboard on its first row, a heading no arrow could select
    // from: it lands on the selected row, else on the first one it can act on.
    const auto selected = selectedItems();
    if (!selected.empty()) {
        // NoUpdate moves the keyboard position only, so a selection of several rows stays whole.
        selectionModel()->setCurrentIndex(model_.index(model_.rowOf(*selected.begin())), QItemSelectionModel::NoUpdate);
        return;
    }
    for (int row = 0; row < model_.rowCount(); ++row) {
        if (!(model_.flags(model_.index(row)) & Qt::ItemIsSelectable)) continue;
        // Nothing was selected, so this row is selected as well, and that is reported through
        // itemsSelected like a choice of the user's.
        selectionModel()->setCurrentIndex(model_.index(row), QItemSelectionModel::ClearAndSelect);
        return;
    }
}

// Delete works on the whole selection, Space and Enter on the current row, which can be a heading
// that is not selected. Keys not used here go on to QListView, which keeps arrows and type-ahead
// working.
void RuleListWidget::keyPressEvent(QKeyEvent* event) {
    const QModelIndex current = currentIndex();
    if ((event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) && event->modifiers() == Qt::NoModifier) {
        const auto items = selectedItems();
        if (!items.empty()) emit deleteRequested(items);
        // The key is used up even when nothing is selected.
        return;
    }
    const bool space = event->key() == Qt::Key_Space && event->modifiers() == Qt::NoModifier;
    const bool enter = (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier;
    if (current.isValid() && (space || enter)) {
        const auto& row = model_.row(current.row());
        // The link has no widget of its own, so the keyboard reaches it through its heading row.
        if (row.kind == Kind::sectionHeader && row.hasBrowseAction) {
            emit browseClicked();
            return;
        }
        if (space && row.kind == Kind::blocklist) {
            // Sends the state wanted, not the present one; the drawn switch turns only when the
            // model's row changes.
            emit blocklistSwitchClicked(row.blocklist->id, !row.blocklist->isEnabled);
            return;
        }
        // Enter does the work of the "Retry" link. On a list that has not failed it falls through
        // to QListView.
        if (enter && row.kind == Kind::blocklist && row.blocklist->status == Status::failed) {
            emit retryClicked(row.blocklist->id);
            return;
        }
    }
    QListView::keyPressEvent(event);
}

void RuleListWidget::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) {
    QListView::selectionChanged(selected, deselected);
    // Sends the full selection, not the difference. It stays quiet while setSelectedItems runs and
    // while the model inserts or removes rows; without that, a rebuild of the rows would look as
    // if the user had cleared the selection.
    if (!syncing_ && !changingRows_) emit itemsSelected(selectedItems());
}

// Controls are tested before QListView sees the press. A hit returns early, so using a switch or
// menu button changes neither the selection nor the current row. Other buttons go straight to the
// base class.
void RuleListWidget::mousePressEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->pos());
    if (index.isValid() && event->button() == Qt::LeftButton) {
        const auto& row = model_.row(index.row());
        const auto hit = delegate_->hitTest(row, visualRect(index), event->pos());
        // Empty for rows without a blocklist. Those can only give Hit::browse or Hit::none, so an
        // empty id is not sent.
        const std::string id = row.blocklist ? row.blocklist->id : std::string();
        switch (hit) {
            case RuleListDelegate::Hit::browse: emit browseClicked(); return;
            case RuleListDelegate::Hit::blocklistMenu: emit blocklistMenuClicked(id, viewport()->mapToGlobal(event->pos())); return;
            case RuleListDelegate::Hit::blocklistSwitch: emit blocklistSwitchClicked(id, !row.blocklist->isEnabled); return;
            case RuleListDelegate::Hit::retry: emit retryClicked(id); return;
            case RuleListDelegate::Hit::none: break;
        }
    }
    QListView::mousePressEvent(event);
}

}  // namespace brenvik::views
