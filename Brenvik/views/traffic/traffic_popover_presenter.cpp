/*
 * Shows one popover at a time beside a row of an item view and tracks it until it is hidden.
 * togglePopover() decides whether to close, ignore or open, has placeBeside() choose the spot, and
 * records the popover and its row. Unless the popover is being replaced, its hide event reaches
 * eventFilter(), which clears that state, notes the time and calls onPresentedRowChange. The noted
 * time lets the next togglePopover() ignore a press that comes too soon.
 */
#include "views/traffic/traffic_popover_presenter.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace brenvik::views {

TrafficPopoverPresenter& TrafficPopoverPresenter::shared() {
    static auto* presenter = new TrafficPopoverPresenter();
    return *presenter;
}

TrafficPopoverPresenter::TrafficPopoverPresenter(std::shared_ptr<cg::platform::Clock> clock, QObject* parent)
    : QObject(parent), clock_(clock ? std::move(clock) : cg::platform::SystemClock::shared()) {}

// The popover is owned by the view's window, not by the presenter, and may outlive it.
TrafficPopoverPresenter::~TrafficPopoverPresenter() {
    if (popover_) popover_->removeEventFilter(this);
}

QRect TrafficPopoverPresenter::placeBeside(const QRect& row, const QRect& button, const QSize& size, const QRect& area) {
    constexpr int kGap = 4;
    const int w = size.width(), h = size.height();
    // With a popover larger than the area, high falls below low; std::max keeps std::clamp valid
    // and the result is low, so the top or left edge stays in view.
    const auto within = [](int value, int low, int high) { return std::clamp(value, low, std::max(low, high)); };
    const int besideTop = within(row.center().y() - h / 2, area.top(), area.bottom() + 1 - h);
    const int underLeft = within(button.center().x() - w / 2, area.left(), area.right() + 1 - w);
    QRect frame;
    // QRect::right() is the last pixel inside, hence the + 1 below. A row ending at 899, a popover
    // 480 wide and an area ending at 1919 give 1383, which fits, so it starts at 904; a row ending
    // at 1599 gives 2083, and the left side is tried.
    if (row.right() + kGap + w <= area.right()) {
        frame = QRect(row.right() + 1 + kGap, besideTop, w, h);
    } else if (button.left() - kGap - w >= area.left()) {
        frame = QRect(button.left() - kGap - w, besideTop, w, h);
    } else if (button.bottom() + kGap + h <= area.bottom()) {
        frame = QRect(underLeft, button.bottom() + 1 + kGap, w, h);
    } else if (button.top() - kGap - h >= area.top()) {
        frame = QRect(underLeft, button.top() - kGap - h, w, h);
    } else {
        // No room anywhere: beside the button on its wider side, over the screen's edge.
        const bool right = area.right() - button.right() >= button.left() - area.left();
        frame = QRect(right ? button.right() + 1 + kGap : button.left() - kGap - w, besideTop, w, h);
    }
    frame.moveLeft(within(frame.left(), area.left(), area.right() + 1 - w));
    frame.moveTop(within(frame.top(), area.top(), area.bottom() + 1 - h));
    return frame;
}

void TrafficPopoverPresenter::togglePopover(const QVariant& rowID, QAbstractItemView* view, const QModelIndex& index,
                                            const std::function<QWidget*()>& content, const QRect& control) {
    if (presentedRowID_ && *presentedRowID_ == rowID && popover_ && popover_->isVisible()) {
        popover_->close();  // reported through the hide, like a dismissal
        return;
    }
    if (lastClose_ && lastClose_->rowID == rowID && clock_->now() - lastClose_->at < kReopenGuard) return;
    if (!view || !view->viewport()) return;
    QModelIndex row = index.isValid() ? index : view->currentIndex();
    if (!row.isValid()) return;
    const QRect target = view->visualRect(row).intersected(view->viewport()->rect());
    if (target.isEmpty()) return;  // scrolled out of sight
    // When the row leaves no room on its right, the popover goes beside the button that asked:
    // the row's start may be the screen's edge.
    const QRect shownControl = control.intersected(target);
    const QRect button = shownControl.isEmpty() ? target : shownControl;

    if (popover_) {
        // The old popover's close is not reported: it is no longer the current one.
        popover_->removeEventFilter(this);
        popover_->close();
    }
    QWidget* widget = content ? content() : nullptr;
    if (!widget) return;
    widget->setParent(view->window(), Qt::Popup);
    widget->setAttribute(Qt::WA_DeleteOnClose);
    widget->adjustSize();
    const auto global = [&](const QRect& r) { return QRect(view->viewport()->mapToGlobal(r.topLeft()), r.size()); };
    // The screen of the row's middle: its right end may lie just past the screen's edge.
    const QScreen* screen = QGuiApplication::screenAt(global(target).center());
    if (!screen) screen = view->screen();
    // Without a screen the area is exactly the popover's size, so the final clamping in
    // placeBeside() puts it at the row's top right corner whichever side was chosen.
    const QRect area = screen ? screen->availableGeometry() : QRect(global(target).topRight(), widget->size());
    widget->move(placeBeside(global(target), global(button), widget->size(), area).topLeft());
    widget->installEventFilter(this);
    // Both are set before show(), so a hide that follows at once is already recognised by
    // eventFilter().
    popover_ = widget;
    presentedRowID_ = rowID;
    widget->show();
    if (onPresentedRowChange) onPresentedRowChange(presentedRowID_);
}

bool TrafficPopoverPresenter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Hide && watched == popover_) {
        // The row is copied first because presentedRowID_ is cleared below; the state is cleared
        // before the callback, which therefore sees no popover.
        if (presentedRowID_) lastClose_ = LastClose{*presentedRowID_, clock_->now()};
        popover_->removeEventFilter(this);
        popover_ = nullptr;
        presentedRowID_.reset();
        if (onPresentedRowChange) onPresentedRowChange(std::nullopt);
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace brenvik::views
