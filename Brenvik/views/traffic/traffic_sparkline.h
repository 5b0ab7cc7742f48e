#pragma once
// The small live graph of one traffic scope in a table row (14 bars of 4 seconds, the newest
// on the right, flashing when new traffic arrives), the row's traffic button around it, and
// the painter the table's delegate uses for rows drawn without widgets.

#include <QAbstractButton>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>

#include "services/traffic_monitor.h"
#include "traffic/sparklines.h"
#include "viewmodels/traffic_presentation.h"

namespace brenvik::views {

inline constexpr int kSparklineBars = 14;
inline constexpr int kSparklineSecondsPerBar = 4;
inline constexpr QSizeF kSparklineSize{47.5, 16};

// Bars and tracks into `rect`; `flash` 0 … 1 is the flash's intensity.
void paintTrafficSparkline(QPainter& painter, const QRectF& rect, const cg::TrafficSparklineSnapshot& snapshot,
                           bool onSelection, double flash, const QColor& primary);

class TrafficSparklineView : public QWidget {
    Q_OBJECT

public:
    TrafficSparklineView(cg::TrafficScope scope, services::TrafficMonitor* monitor = nullptr, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {48, 16}; }
    void setOnSelection(bool onSelection);
    const cg::TrafficSparklineSnapshot& snapshot() const { return snapshot_; }
    int flashCount() const { return flashCount_; }
    // Reads the monitor again (on every tick).
    void evaluate();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    cg::TrafficScope scope_;
    QPointer<services::TrafficMonitor> monitor_;
    cg::TrafficSparklineSnapshot snapshot_ = cg::TrafficSparklineSnapshot::empty(kSparklineBars);
    viewmodels::traffic_presentation::SparklineFlashTrigger trigger_;
    QVariantAnimation flash_;
    int flashCount_ = 0;
    bool onSelection_ = false;
};

// A row's traffic button: the sparkline; pressing it runs the row's action (the table opens the
// row's bandwidth popover). Without an action it is disabled.
class TrafficRowAccessory : public QAbstractButton {
    Q_OBJECT

public:
    TrafficRowAccessory(cg::TrafficScope scope, services::TrafficMonitor* monitor = nullptr, QWidget* parent = nullptr);
    void setShowTrafficPopover(std::function<void()> action);
    QSize sizeHint() const override { return {48, 24}; }
    TrafficSparklineView* sparkline() const { return sparkline_; }

protected:
    void paintEvent(QPaintEvent*) override {}

private:
    TrafficSparklineView* sparkline_;
    std::function<void()> action_;
};

}  // namespace brenvik::views
