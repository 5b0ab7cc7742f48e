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

TrafficPopoverPresenter::~TrafficPopoverPresenter() {
    if (popover_) popover_->removeEventFilter(this);
}

void TrafficPopoverPresenter::togglePopover(const QVariant& rowID, QAbstractItemView* view, const QModelIndex& index,
                                            const std::function<QWidget*()>& content) {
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
    // To the right of the row's visible part, centred on it, kept on the screen.
    const QPoint anchor = view->viewport()->mapToGlobal(QPoint(target.right(), target.center().y()));
    QRect frame(QPoint(anchor.x() + 4, anchor.y() - widget->height() / 2), widget->size());
    if (const QScreen* screen = QGuiApplication::screenAt(anchor)) {
        const QRect area = screen->availableGeometry();
        if (frame.right() > area.right()) frame.moveRight(view->viewport()->mapToGlobal(target.topLeft()).x() - 4);
        frame.moveLeft(std::clamp(frame.left(), area.left(), std::max(area.left(), area.right() - frame.width())));
        frame.moveTop(std::clamp(frame.top(), area.top(), std::max(area.top(), area.bottom() - frame.height())));
    }
    widget->move(frame.topLeft());
    widget->installEventFilter(this);
    popover_ = widget;
    presentedRowID_ = rowID;
    widget->show();
    if (onPresentedRowChange) onPresentedRowChange(presentedRowID_);
}

bool TrafficPopoverPresenter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Hide && watched == popover_) {
        if (presentedRowID_) lastClose_ = LastClose{*presentedRowID_, clock_->now()};
        popover_->removeEventFilter(this);
        popover_ = nullptr;
        presentedRowID_.reset();
        if (onPresentedRowChange) onPresentedRowChange(std::nullopt);
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace brenvik::views
