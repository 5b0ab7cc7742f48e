#pragma once
// Opens the bandwidth popover beside a row of the activity table and closes it again: a second
// press on the same row's button closes it, and a press within 0.35 s of its closing (the same
// press that closed it by clicking outside) opens nothing.

#include <QModelIndex>
#include <QObject>
#include <QRect>
#include <QPointer>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

#include "platform/dispatch.h"

class QAbstractItemView;
class QWidget;

namespace brenvik::views {

class TrafficPopoverPresenter : public QObject {
    Q_OBJECT

public:
    static constexpr auto kReopenGuard = std::chrono::milliseconds(350);

    static TrafficPopoverPresenter& shared();
    explicit TrafficPopoverPresenter(std::shared_ptr<cg::platform::Clock> clock = nullptr, QObject* parent = nullptr);
    ~TrafficPopoverPresenter() override;

    // `index` is the row's index in `view`; an invalid one falls back to the view's current row.
    // `control` is the row's button that asked, in the viewport's coordinates: the popover opens
    // beside it (empty: beside the row's visible part). `content` builds the popover only when it
    // is really about to show.
    void togglePopover(const QVariant& rowID, QAbstractItemView* view, const QModelIndex& index,
                       const std::function<QWidget*()>& content, const QRect& control = {});

    // Where a popover of `size` goes within `area` (all global coordinates): right of the row's
    // visible part, else left of the row's button, else below or above the button; beside the
    // row it is centred on the row. Then it is moved inside `area`.
    static QRect placeBeside(const QRect& row, const QRect& button, const QSize& size, const QRect& area);

    const std::optional<QVariant>& presentedRowID() const { return presentedRowID_; }
    QWidget* popover() const { return popover_; }
    std::function<void(const std::optional<QVariant>&)> onPresentedRowChange;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct LastClose {
        QVariant rowID;
        cg::platform::TimePoint at;
    };
    std::shared_ptr<cg::platform::Clock> clock_;
    QPointer<QWidget> popover_;
    std::optional<QVariant> presentedRowID_;
    std::optional<LastClose> lastClose_;
};

}  // namespace brenvik::views
