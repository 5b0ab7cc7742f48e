#include "views/traffic/traffic_sparkline.h"

#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

#include "views/common/theme.h"

namespace brenvik::views {

void paintTrafficSparkline(QPainter& p, const QRectF& rect, const cg::TrafficSparklineSnapshot& snapshot,
                           bool onSelection, double f, const QColor& primary) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QColor base = onSelection ? QColor(Qt::white) : primary;
    const double track = (onSelection ? 0.25 : 0.09) + 0.14 * f;
    const double recent = std::min((onSelection ? 1.0 : 0.72) + 0.3 * f, 1.0);
    const double older = std::min((onSelection ? 0.8 : 0.42) + 0.5 * f, 1.0);
    if (f > 0) {
        QColor glow = primary;
        glow.setAlphaF(static_cast<float>(0.1 * f));
        p.setBrush(glow);
        p.drawRoundedRect(rect.adjusted(-2, -2, 2, 2), 3, 3);
    }
    const int n = static_cast<int>(snapshot.levels.size());
    const double h = rect.height();
    for (int i = 0; i < n; ++i) {
        const double x = rect.left() + 3.5 * i;
        QColor c = base;
        c.setAlphaF(static_cast<float>(track));
        p.setBrush(c);
        p.drawRoundedRect(QRectF(x, rect.top(), 2, h), 1, 1);
        const double level = snapshot.levels[static_cast<std::size_t>(i)];
        if (level > 0) {
            const double bh = std::max(level * h, 2.0);
            c = base;
            c.setAlphaF(static_cast<float>(i < n - snapshot.recentActiveBars ? older : recent));
            p.setBrush(c);
            p.drawRoundedRect(QRectF(x, rect.bottom() - bh, 2, bh), 1, 1);
        }
    }
    p.restore();
}

TrafficSparklineView::TrafficSparklineView(cg::TrafficScope scope, services::TrafficMonitor* monitor, QWidget* parent)
    : QWidget(parent), scope_(std::move(scope)), monitor_(monitor ? monitor : &services::TrafficMonitor::shared()) {
    setFixedSize(48, 16);
    setAccessibleName(QStringLiteral("Network activity"));
    // 0 → 1 in 0.07 s, held 0.12 s, back to 0 over 0.6 s.
    flash_.setDuration(790);
    flash_.setStartValue(0.0);
    flash_.setKeyValueAt(70.0 / 790, 1.0);
    flash_.setKeyValueAt(190.0 / 790, 1.0);
    flash_.setEndValue(0.0);
    connect(&flash_, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    if (monitor_) connect(monitor_, &services::TrafficMonitor::tickChanged, this, &TrafficSparklineView::evaluate);
    evaluate();
}

void TrafficSparklineView::setOnSelection(bool onSelection) {
    if (onSelection_ == onSelection) return;
    onSelection_ = onSelection;
    update();
}

void TrafficSparklineView::evaluate() {
    if (!monitor_) return;
    auto snapshot = monitor_->sparkline(scope_, kSparklineBars, kSparklineSecondsPerBar);
    if (trigger_.observe(snapshot.lastActiveSecond)) {
        ++flashCount_;
        flash_.stop();
        flash_.start();
    }
    if (snapshot == snapshot_) return;
    snapshot_ = std::move(snapshot);
    setAccessibleDescription(snapshot_.recentActiveBars < 1 ? QStringLiteral("Idle") : QStringLiteral("Active"));
    update();
}

void TrafficSparklineView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const double f = flash_.state() == QAbstractAnimation::Running ? flash_.currentValue().toDouble() : 0.0;
    const QRectF r((width() - kSparklineSize.width()) / 2, (height() - kSparklineSize.height()) / 2,
                   kSparklineSize.width(), kSparklineSize.height());
    paintTrafficSparkline(p, r, snapshot_, onSelection_, f, systemColor(SystemColor::label));
}

TrafficRowAccessory::TrafficRowAccessory(cg::TrafficScope scope, services::TrafficMonitor* monitor, QWidget* parent)
    : QAbstractButton(parent), sparkline_(new TrafficSparklineView(std::move(scope), monitor, this)) {
    setFixedSize(48, 24);
    sparkline_->move(0, 4);
    sparkline_->setAttribute(Qt::WA_TransparentForMouseEvents);
    setToolTip(QStringLiteral("Show Bandwidth"));
    setAccessibleName(QStringLiteral("Show Bandwidth"));
    setEnabled(false);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (action_) action_();
    });
}

void TrafficRowAccessory::setShowTrafficPopover(std::function<void()> action) {
    action_ = std::move(action);
    setEnabled(static_cast<bool>(action_));
}

}  // namespace brenvik::views
