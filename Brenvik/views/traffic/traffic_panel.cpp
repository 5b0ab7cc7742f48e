/*
 * Shows live network rates, totals and a short history in a popup fed by a
 * NetworkMonitorViewModel. The panel builds its labels and chart once, then copies ready-made
 * texts from the model whenever usage or history changes. The chart keeps no samples: it repaints
 * on history changes and reads heights, raw values and ages from the model at that moment. Its own
 * state is just the hovered slot and pointer position for the upload or download half. Both
 * classes accept a null model and then show only their empty frame.
 */
#include "views/traffic/traffic_panel.h"

#include <QDateTime>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

#include "viewmodels/traffic_presentation.h"
#include "views/common/symbol_icons.h"
#include "views/common/theme.h"

namespace brenvik::views {

namespace {

// Height of one direction's half; it is also the y of the divider, which decides which half the
// pointer is in.
constexpr int kHalfHeight = 60;
constexpr int kInset = 8;
// Number of slots across the chart, for drawing as well as for hit testing, so both divide the
// width alike.
constexpr int kSamples = 40;

QColor withAlpha(QColor c, double a) {
    c.setAlphaF(static_cast<float>(a));
    return c;
}

// The label is created without a parent; it gets one when the layout holding it is joined to the
// panel's layout.
QLabel* symbolLabel(const QString& symbol, SystemColor color, int size) {
    auto* label = new QLabel;
    setSymbolPixmap(*label, symbol, size, color);
    return label;
}

QLabel* textLabel(int pointSize, QFont::Weight weight, bool secondary = false) {
    auto* label = new QLabel;
    // Plain text keeps Qt from reading a value as rich text when it happens to look like markup.
    label->setTextFormat(Qt::PlainText);
    QFont f = label->font();
    f.setPointSizeF(pointSize);
    f.setWeight(weight);
    label->setFont(f);
    if (secondary) {
        setPaletteColor(*label, QPalette::WindowText, SystemColor::secondaryLabel);
    }
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// Bars with the two outer corners rounded (top for upload, bottom for download).
QPainterPath roundedBar(const QRectF& r, double radius, bool top) {
    // Without this cap the corner curves of a very short bar would overlap. A bar 3 wide and 1
    // high with radius 1 gets 0.5, and one of zero height gets 0.
    const double rr = std::min(radius, std::min(r.width(), r.height()) / 2);
    QPainterPath p;
    if (top) {
        p.moveTo(r.bottomLeft());
        p.lineTo(r.left(), r.top() + rr);
        p.quadTo(r.topLeft(), QPointF(r.left() + rr, r.top()));
        p.lineTo(r.right() - rr, r.top());
        p.quadTo(r.topRight(), QPointF(r.right(), r.top() + rr));
        p.lineTo(r.bottomRight());
    } else {
        p.moveTo(r.topLeft());
        p.lineTo(r.left(), r.bottom() - rr);
        p.quadTo(r.bottomLeft(), QPointF(r.left() + rr, r.bottom()));
        p.lineTo(r.right() - rr, r.bottom());
        p.quadTo(r.bottomRight(), QPointF(r.right(), r.bottom() - rr));
        p.lineTo(r.topRight());
    }
    p.closeSubpath();
    return p;
}

}  // namespace

NetworkActivityChart::NetworkActivityChart(viewmodels::NetworkMonitorViewModel* model, QWidget* parent)
    : QWidget(parent), model_(model) {
    setMouseTracking(true);
    // 216 less two insets of 8 leaves 200 for 40 slots, so each slot is exactly 5 wide.
    setFixedSize(216, 2 * kHalfHeight);
    // QWidget::update is overloaded; qOverload<>() picks the one without arguments, which repaints
    // the whole chart.
    if (model_) connect(model_, &viewmodels::NetworkMonitorViewModel::historyChanged, this, qOverload<>(&QWidget::update));
}

// Stores the slot for one half and clears the other, so at most one tooltip is drawn. A pointer
// exactly on the divider, y 60, counts as download.
void NetworkActivityChart::hover(QPointF position) {
    const double plotWidth = width() - 2 * kInset;
    // The sample under the pointer, clamped to the chart's 40 slots.
    const int index = viewmodels::traffic_presentation::activityChartIndex(position.x() - kInset, plotWidth, kSamples);
    if (position.y() < kHalfHeight) {
        uploadLocation_ = position;
        hoveredUpload_ = index;
        hoveredDownload_.reset();
    } else {
        downloadLocation_ = position;
        hoveredDownload_ = index;
        hoveredUpload_.reset();
    }
    update();
}

QString NetworkActivityChart::timeLabel(int index) const {
    if (!model_ || index < 0) return {};
    // The sample's own age: the history fills from the left, so slot 39 is not always now.
    const auto age = model_->sampleAgeSeconds(static_cast<std::size_t>(index));
    // When the model has no age, one second per sample is assumed and the newest sample counts as
    // now: with 10 samples, index 9 is 0 seconds old and index 0 is 9. The index must lie within
    // the samples, which drawHover checks before it calls.
    const qint64 seconds = age ? *age : static_cast<qint64>(model_->rawUploads().size()) - 1 - index;
    return QDateTime::currentDateTime().addSecs(-seconds).toString(QStringLiteral("HH:mm:ss"));
}

void NetworkActivityChart::leave() {
    hoveredUpload_.reset();
    hoveredDownload_.reset();
    update();
}

void NetworkActivityChart::mouseMoveEvent(QMouseEvent* event) { hover(event->position()); }
void NetworkActivityChart::leaveEvent(QEvent*) { leave(); }

void NetworkActivityChart::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor label = systemColor(SystemColor::label);
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(label, 0.05));
    p.drawRoundedRect(QRectF(rect()), 6, 6);
    if (!model_) return;

    const double plotWidth = width() - 2 * kInset;
    const double slot = plotWidth / kSamples;
    // The scale is at least 1, so a history of zeros doesn't divide by zero.
    const double max = std::max<double>(1, static_cast<double>(model_->chartMaxDisplayValue()));
    const QColor up = systemColor(SystemColor::pink), down = systemColor(SystemColor::blue);
    // Turns a model height into a bar growing away from the divider. With max 100 a height of 25
    // gives 15 of the 60 available, and larger values stop at the chart's edge.
    auto barRect = [&](std::size_t i, std::int64_t h, bool top) {
        const double height = kHalfHeight * std::clamp(static_cast<double>(h) / max, 0.0, 1.0);
        // Centres a bar 3 wide in its slot of 5: slot 0 has its centre at 10.5, so the bar starts
        // at 9 and leaves a gap of 2 before the next.
        const double x = kInset + (i + 0.5) * slot - 1.5;
        return top ? QRectF(x, kHalfHeight - height, 3, height) : QRectF(x, kHalfHeight, 3, height);
    };
    const auto& ups = model_->uploadHeights();
    const auto& downs = model_->downloadHeights();
    // Every slot shows a faint stub on each side of the divider, under its bars: before the first
    // sample, or with no traffic, the chart reads as a chart instead of an empty box.
    const QColor stub = withAlpha(label, 0.18);
    for (std::size_t i = 0; i < kSamples; ++i) {
        // A height of 0 gives an empty rectangle on the divider, which adjusted() then stretches
        // by 2 outwards.
        p.fillRect(barRect(i, 0, true).adjusted(0, -2, 0, 0), stub);
        p.fillRect(barRect(i, 0, false).adjusted(0, 0, 0, 2), stub);
    }
    // A history shorter than 40 leaves the slots on the right with their stubs alone; entries
    // beyond the 40th are not drawn.
    for (std::size_t i = 0; i < ups.size() && i < kSamples; ++i) {
        p.fillPath(roundedBar(barRect(i, ups[i], true), 1, true), up);
    }
    for (std::size_t i = 0; i < downs.size() && i < kSamples; ++i) {
        p.fillPath(roundedBar(barRect(i, downs[i], false), 1, false), down);
    }
    // The divider between the halves.
    p.fillRect(QRectF(kInset, kHalfHeight - 0.5, width() - 2 * kInset, 1), withAlpha(label, 0.2));

    // Draws the marker line and the tooltip for one half. The texts are read from the model at
    // each paint, so a resting pointer shows new values as the history moves on.
    auto drawHover = [&](std::optional<int> index, bool top, QPointF location) {
        if (!index) return;
        const double x = kInset + (*index + 0.5) * slot;
        p.setPen(QPen(withAlpha(top ? up : down, 0.7), 2));
        p.drawLine(QPointF(x, top ? 0 : kHalfHeight), QPointF(x, top ? kHalfHeight : 2 * kHalfHeight));
        const auto& raws = model_->rawUploads();
        const auto& rawd = model_->rawDownloads();
        // The marker line is already drawn here, so a slot without a sample still responds to the
        // pointer but gets no tooltip. Both lists are checked because both values are shown,
        // whichever half is hovered.
        if (*index >= static_cast<int>(raws.size()) || *index >= static_cast<int>(rawd.size())) return;
        const QString time = timeLabel(*index);
        const QString upText = QStringLiteral("\u2191 ") + viewmodels::bandwidthText(raws[*index]);
        const QString downText = QStringLiteral("\u2193 ") + viewmodels::bandwidthText(rawd[*index]);
        QFont bold = font();
        bold.setPointSizeF(8);
        bold.setBold(true);
        const QFontMetricsF fm(font()), fb(bold);
        const double w = std::max({fb.horizontalAdvance(time), fm.horizontalAdvance(upText), fm.horizontalAdvance(downText)}) + 12;
        // Three text rows, two gaps of 4 and a margin of 6 above and below; the y steps further
        // down use the same numbers.
        const double h = fb.height() + 2 * fm.height() + 8 + 12;
        // The box starts 70 left of the pointer, moves to 5 right of it when that would leave the
        // chart, and is then held at the right edge. At x 40 it starts at 45; at x 200 a box 100
        // wide starts at 116 instead of 130.
        double left = location.x() - 70;
        if (left < 0) left = location.x() + 5;
        left = std::min(left, width() - w);
        // For uploads the box is centred 10 above the pointer but not above the chart; for
        // downloads it starts at the pointer and is pushed up to fit. With a height of 50, a
        // pointer at y 100 puts its top at 70.
        const double topY = top ? std::max(0.0, location.y() - 10 - h / 2) : std::min(location.y(), height() - h);
        const QRectF box(left, topY, w, h);
        const bool dark = isDarkAppearance();
        p.setPen(QPen(withAlpha(label, 0.2), 1));
        p.setBrush(dark ? QColor(0, 0, 0, 230) : QColor(255, 255, 255, 242));
        p.drawRoundedRect(box, 6, 6);
        double y = box.top() + 6;
        p.setFont(bold);
        p.setPen(label);
        p.drawText(QPointF(box.left() + 6, y + fb.ascent()), time);
        y += fb.height() + 4;
        p.setFont(font());
        p.setPen(up);
        p.drawText(QPointF(box.left() + 6, y + fm.ascent()), upText);
        y += fm.height() + 4;
        p.setPen(down);
        p.drawText(QPointF(box.left() + 6, y + fm.ascent()), downText);
    };
    drawHover(hoveredUpload_, true, uploadLocation_);
    drawHover(hoveredDownload_, false, downloadLocation_);
}

TrafficPanel::TrafficPanel(viewmodels::NetworkMonitorViewModel* model, QWidget* parent)
    : QWidget(parent, Qt::Popup), model_(model) {
    // Closing the popup only hides it, so the same panel can be opened again with popUpAt.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setAccessibleName(QStringLiteral("Network Traffic"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(8);

    auto column = [](QLabel* symbol, QLabel* text) {
        auto* row = new QHBoxLayout;
        row->setSpacing(6);
        row->addWidget(symbol);
        row->addWidget(text);
        return row;
    };
    upload_ = textLabel(13, QFont::Medium);
    download_ = textLabel(13, QFont::Medium);
    // Object names let the value labels be found with findChild.
    upload_->setObjectName(QStringLiteral("uploadRate"));
    download_->setObjectName(QStringLiteral("downloadRate"));
    auto* rates = new QHBoxLayout;
    rates->setSpacing(20);
    rates->addStretch();
    rates->addLayout(column(symbolLabel(QStringLiteral("arrow.up.circle.fill"), SystemColor::pink, 14), upload_));
    rates->addLayout(column(symbolLabel(QStringLiteral("arrow.down.circle.fill"), SystemColor::blue, 14), download_));
    rates->addStretch();
    layout->addSpacing(4);
    layout->addLayout(rates);

    chart_ = new NetworkActivityChart(model, this);
    layout->addWidget(chart_, 0, Qt::AlignHCenter);

    auto total = [](QLabel* value, const QString& caption) {
        auto* box = new QVBoxLayout;
        box->setSpacing(2);
        box->addWidget(value);
        auto* label = textLabel(9, QFont::Normal, true);
        label->setText(caption);
        box->addWidget(label);
        return box;
    };
    totalUpload_ = textLabel(12, QFont::Medium);
    totalDownload_ = textLabel(12, QFont::Medium);
    totalUpload_->setObjectName(QStringLiteral("totalUpload"));
    totalDownload_->setObjectName(QStringLiteral("totalDownload"));
    auto* totals = new QHBoxLayout;
    totals->setSpacing(20);
    totals->addStretch();
    totals->addLayout(total(totalUpload_, QStringLiteral("Total Upload")));
    totals->addLayout(total(totalDownload_, QStringLiteral("Total Download")));
    totals->addStretch();
    layout->addLayout(totals);
    // After the side margins of 16 this leaves 220, enough for the chart's fixed 216.
    setFixedWidth(252);

    if (model_) {
        // The labels follow both signals; the chart makes its own connection for repainting, so
        // refresh needn't touch it.
        connect(model_, &viewmodels::NetworkMonitorViewModel::networkUsageChanged, this, &TrafficPanel::refresh);
        connect(model_, &viewmodels::NetworkMonitorViewModel::historyChanged, this, &TrafficPanel::refresh);
    }
    // Fills the labels with the model's current state, since the signals report only later
    // changes.
    refresh();
}

void TrafficPanel::refresh() {
    if (!model_) return;
    upload_->setText(model_->uploadText());
    download_->setText(model_->downloadText());
    totalUpload_->setText(model_->totalUploadText());
    totalDownload_->setText(model_->totalDownloadText());
}

void TrafficPanel::popUpAt(QPoint globalPosition) {
    // The size has to be settled first, because centring, flipping and clamping all use it.
    adjustSize();
    QRect frame(globalPosition - QPoint(width() / 2, 0), size());
    // If no screen contains the point, the panel opens centred under it without any clamping.
    if (const QScreen* screen = QGuiApplication::screenAt(globalPosition)) {
        const QRect area = screen->availableGeometry();
        // Beside the pointer, flipped above it near the bottom of the screen.
        if (frame.bottom() > area.bottom()) frame.moveBottom(globalPosition.y() - 4);
        // The inner max keeps the upper bound from falling below the lower one, which std::clamp
        // doesn't allow, when the panel is larger than the screen area. On an area from 0 to 1919,
        // a panel 252 wide opened at x 1900 moves from 1774 to 1667.
        frame.moveLeft(std::clamp(frame.left(), area.left(), std::max(area.left(), area.right() - frame.width())));
        // Runs after the flip, so a panel too tall to fit above the pointer is brought back to the
        // top of the area.
        frame.moveTop(std::clamp(frame.top(), area.top(), std::max(area.top(), area.bottom() - frame.height())));
    }
    move(frame.topLeft());
    show();
    raise();
    activateWindow();
}

}  // namespace brenvik::views
