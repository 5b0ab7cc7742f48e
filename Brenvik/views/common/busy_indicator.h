#pragma once
// Progress without a known end, drawn with QPainter: a spinning arc and a bar with a block
// sliding along it. Both are drawn at a phase from 0 to 1; whoever shows them steps the phase
// with a frame timer that runs only while something is in progress, so a long download or
// check is seen to be working.

#include <QTimer>
#include <QWidget>

class QPainter;

namespace brenvik::views {

void paintSpinner(QPainter& painter, const QRectF& rect, const QColor& color, double phase);
void paintIndeterminateBar(QPainter& painter, const QRect& bar, const QColor& track, const QColor& fill, double phase);

// Steps a phase from 0 to 1 once a second while started.
class AnimationFrames : public QObject {
    Q_OBJECT
public:
    explicit AnimationFrames(QObject* parent = nullptr);
    // Starting a running animation or stopping a stopped one changes nothing.
    void setRunning(bool running);
    bool isRunning() const { return timer_.isActive(); }
    double phase() const { return phase_; }

signals:
    void frame();

private:
    QTimer timer_;
    double phase_ = 0;
};

// A small spinner that turns while it is shown.
class BusyIndicator : public QWidget {
    Q_OBJECT
public:
    explicit BusyIndicator(int size, QWidget* parent = nullptr);
    const AnimationFrames& frames() const { return frames_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    AnimationFrames frames_;
};

}  // namespace brenvik::views
