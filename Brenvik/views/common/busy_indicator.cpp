/*
 * Draws a spinner and a sliding bar for a given phase, and supplies the timer that moves the phase
 * on. The paint functions keep no state: the caller passes the phase and repaints on each frame
 * signal. BusyIndicator joins the two, running its timer between its show and hide events.
 */
#include "views/common/busy_indicator.h"

#include <QPainter>

#include <cmath>

#include "views/common/theme.h"

namespace brenvik::views {

namespace {

constexpr int kFrameInterval = 33;  // ms, about 30 frames a second
// One tick adds 0.033, so a full turn takes about 30 ticks, close to a second.
constexpr double kPhaseStep = kFrameInterval / 1000.0;

}  // namespace

void paintSpinner(QPainter& painter, const QRectF& rect, const QColor& color, double phase) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, 1.5, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    // Qt counts angles anticlockwise; a spinner turns clockwise.
    const int start = static_cast<int>((90.0 - phase * 360.0) * 16);
    // Angles are in sixteenths of a degree. At phase 0.25 the start is (90 - 90) * 16 = 0, three
    // o'clock; the arc covers 270 degrees and leaves a quarter open. The inset is half the pen's
    // width, which keeps the stroke inside the rectangle.
    painter.drawArc(rect.adjusted(0.75, 0.75, -0.75, -0.75), start, -270 * 16);
    painter.restore();
}

void paintIndeterminateBar(QPainter& painter, const QRect& bar, const QColor& track, const QColor& fill, double phase) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(track);
    const qreal radius = bar.height() / 2.0;
    painter.drawRoundedRect(bar, radius, radius);
    // A block a third of the bar wide runs from beyond the left end to beyond the right end.
    const double block = bar.width() / 3.0;
    // For a bar 90 wide at 0 the block is 30: phase 0 puts it at -30, 0.5 at 30 and 1 at 90.
    const double left = bar.left() - block + phase * (bar.width() + block);
    const QRectF moving = QRectF(left, bar.top(), block, bar.height()).intersected(QRectF(bar));
    painter.setBrush(fill);
    if (!moving.isEmpty()) painter.drawRoundedRect(moving, radius, radius);
    painter.restore();
}

AnimationFrames::AnimationFrames(QObject* parent) : QObject(parent) {
    timer_.setInterval(kFrameInterval);
    connect(&timer_, &QTimer::timeout, this, [this] {
        // The remainder carries over: 0.99 + 0.033 goes on at 0.023, without a jump.
        phase_ = std::fmod(phase_ + kPhaseStep, 1.0);
        emit frame();
    });
}

void AnimationFrames::setRunning(bool running) {
    // Starting an active QTimer would restart its interval and delay the next frame.
    if (running == timer_.isActive()) return;
    if (running) {
        timer_.start();
    } else {
        timer_.stop();
    }
}

BusyIndicator::BusyIndicator(int size, QWidget* parent) : QWidget(parent) {
    setFixedSize(size, size);
    setAccessibleName(QStringLiteral("In progress"));
    connect(&frames_, &AnimationFrames::frame, this, qOverload<>(&QWidget::update));
}

void BusyIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintSpinner(painter, QRectF(rect()).adjusted(1, 1, -1, -1), systemColor(SystemColor::secondaryLabel), frames_.phase());
}

void BusyIndicator::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    frames_.setRunning(true);
}

void BusyIndicator::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    frames_.setRunning(false);
}

}  // namespace brenvik::views
