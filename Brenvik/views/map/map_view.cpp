/*
 * Draws a Mercator world map that can be panned and zoomed, with arcs, markers and three control
 * buttons over it, and keeps its camera in step with a view model. Drags, the wheel, arrow keys
 * and animation frames end in setCamera, which clamps the camera, tells the model and asks for a
 * repaint; the buttons go through the model, and followModelPosition carries their moves back
 * here. paintEvent composes cached images: the land, the arcs over a copy of the land, and the
 * markers. Each is redrawn when its key, made of size, scale, colours and revision counters, no
 * longer matches, so code that changes arcs or markers must bump the matching counter. While a
 * zoom is under way the last sharp frame is stretched instead, with a small picture of the whole
 * world filling what it does not reach. Delayed work runs on the main queue and checks a QPointer
 * first, as the widget may be gone by then.
 */
#include "views/map/map_view.h"

#include <QEasingCurve>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "foundation/notification_names.h"
#include "views/common/symbol_icons.h"
#include "views/common/theme.h"
#include "views/map/world_outline.h"

namespace brenvik::views {

using viewmodels::GeoCoordinate;
using viewmodels::MapCamera;
using viewmodels::MapViewModel;
namespace geo = viewmodels::map_geometry;

namespace {

// The distance at which the world is exactly as wide as the widget's longer side; scale is
// inversely proportional to distance, so at 75,000,000 the world is two such sides across.
constexpr double kMaxDistance = 150'000'000;
// The scene is placed on whole device pixels: the world, however far zoomed in, stays within
// this many of them across.
constexpr double kLargestWorldPixels = 1 << 30;
// In seconds. highlightLevel plays four of these, one second in all, and startHighlight removes
// the run after 1000 ms: the two have to change together.
constexpr double kHalfPulse = 0.25;
constexpr int kControlSize = 30;
// How long after the last wheel step the camera counts as resting and the map is drawn sharp.
constexpr auto kZoomSettle = std::chrono::milliseconds(150);
// How far outside a part of the map an arc or a coast can still reach into it (half the arc's
// stroke and its antialiasing).
constexpr double kArcReach = 6;
// In logical pixels: drawArc uses it as it is, while paintArcs multiplies it by the pixel ratio
// because it strokes in device pixels. kArcReach has to stay above half of it.
constexpr double kArcWidth = 5;
// How far, in device pixels, the arcs drawn into the cached layers may stray from their lines:
// far less than a pixel, with a fraction of the points.
constexpr double kArcFlatness = 0.05;
// In logical pixels. A ring whose bounds end this close outside an area is still drawn there,
// since half the border line and its antialiasing can spill into it.
constexpr double kLandReach = 2;
// The whole world drawn small for zooming out: rows per step while the map rests, and the pause
// between steps.
constexpr int kOverviewBand = 16;
constexpr auto kOverviewPause = std::chrono::milliseconds(20);

// True when the box of a to b meets r; unlike QRectF::intersects it counts lines without width.
bool touches(QPointF a, QPointF b, const QRectF& r) {
    // The comparisons include equality, so a level stretch, whose box has no height, still counts.
    // It is a test of boxes: a slanting line may pass a corner of r without entering it and still
    // be accepted, which costs some drawing but loses nothing.
    return std::max(a.x(), b.x()) >= r.left() && std::min(a.x(), b.x()) <= r.right() &&
           std::max(a.y(), b.y()) >= r.top() && std::min(a.y(), b.y()) <= r.bottom();
}

bool touches(const QRectF& box, const QRectF& r) { return touches(box.topLeft(), box.bottomRight(), r); }

// Moves the pixels of `image` so that what was at p + delta is now at p; what comes into view is
// left for the caller to draw, and returned.
std::vector<QRect> scrollImage(QImage& image, QPoint delta) {
    // Needs |dx| below the width and |dy| below the height, which bringLayer checks: otherwise
    // `columns` would be negative and wrap to a huge byte count. With a width of 100 and delta (3,
    // 0), 97 columns move left by 3 and the strip from column 97, 3 wide, is returned.
    const int w = image.width(), h = image.height();
    const int dx = delta.x(), dy = delta.y();
    const qsizetype stride = image.bytesPerLine();
    uchar* bits = image.bits();
    const int rows = h - std::abs(dy);
    const int columns = w - std::abs(dx);
    const std::size_t bytes = static_cast<std::size_t>(columns) * 4;
    auto row = [&](int y) { return bits + static_cast<qsizetype>(y) * stride; };
    auto move = [&](int y) {
        std::memmove(row(y) + std::max(0, -dx) * 4, row(y + dy) + std::max(0, dx) * 4, bytes);
    };
    // The order of rows keeps a row from being overwritten before it is read. With dy positive
    // each row takes one from below, so the walk goes down; with dy negative it goes up: for 10
    // rows and dy = -2, row 9 takes row 7 first and row 2 takes row 0 last. Within one row source
    // and target can overlap, hence memmove.
    if (dy >= 0) {
        for (int y = 0; y < rows; ++y) move(y);
    } else {
        for (int y = h - 1; y >= h - rows; --y) move(y);
    }
    // After a slanting move the two strips share a corner, which is then painted twice. A painter
    // of these areas must therefore set their pixels afresh and not blend over what it finds.
    std::vector<QRect> exposed;
    if (dx > 0) exposed.emplace_back(w - dx, 0, dx, h);
    if (dx < 0) exposed.emplace_back(0, 0, -dx, h);
    if (dy > 0) exposed.emplace_back(0, h - dy, w, dy);
    if (dy < 0) exposed.emplace_back(0, 0, w, -dy);
    return exposed;
}

// Where the copy of the world `copy` widths to the right has its top left, in the device pixels
// of a layer whose top left is the world's device pixel `origin`, at `s` device pixels per world.
QPointF copyCorner(QPoint origin, double s, int copy) { return {copy * s - origin.x(), -static_cast<double>(origin.y())}; }

// From Mercator unit space to such a layer's logical pixels, for that copy.
QTransform unitTransform(QPoint origin, double ppu, qreal ratio, int copy) {
    // Qt applies the later call first, so a point is scaled and then moved. With origin x 500, ppu
    // 500, ratio 2 and copy 1, the corner is (1000 - 500) / 2 = 250, and unit x from 0 to 1 lands
    // on 250 to 750.
    QTransform t;
    const QPointF corner = copyCorner(origin, ppu * ratio, copy) / ratio;
    t.translate(corner.x(), corner.y());
    t.scale(ppu, ppu);
    return t;
}

// Both images must have the same layout of four bytes a pixel and contain `area`. QRect::bottom()
// is the last row inside the rectangle, so the loop includes it.
void copyPixels(QImage& to, const QImage& from, const QRect& area) {
    const std::size_t bytes = static_cast<std::size_t>(area.width()) * 4;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        std::memcpy(to.scanLine(y) + area.left() * 4, from.constScanLine(y) + area.left() * 4, bytes);
    }
}

// The points of `line` it takes to stay within `tolerance` of it (Douglas–Peucker).
QPolygonF simplified(const QPolygonF& line, double tolerance) {
    if (line.size() <= 2) return line;
    std::vector<char> keep(static_cast<std::size_t>(line.size()), 0);
    keep.front() = keep.back() = 1;
    // Stretches still to be checked, kept in a list rather than by recursion so that a long line
    // cannot exhaust the stack. The order they are taken in does not matter: each one only marks
    // points, and the result is gathered in line order at the end.
    std::vector<std::pair<qsizetype, qsizetype>> pending{{0, line.size() - 1}};
    while (!pending.empty()) {
        const auto [from, to] = pending.back();
        pending.pop_back();
        const QPointF a = line[from], d = line[to] - a;
        const double length = std::sqrt(d.x() * d.x() + d.y() * d.y());
        double worst = 0;
        qsizetype at = -1;
        for (qsizetype i = from + 1; i < to; ++i) {
            const QPointF v = line[i] - a;
            // The cross product over the length is the distance to the straight line through both
            // ends: for ends (0, 0) and (4, 0), the point (2, 1) gives 4 / 4 = 1. When the ends
            // coincide there is no such line, and the distance to that one point is taken instead.
            const double off = length > 0 ? std::abs(v.x() * d.y() - v.y() * d.x()) / length : std::sqrt(v.x() * v.x() + v.y() * v.y());
            if (off > worst) worst = off, at = i;
        }
        // `at` stays -1 when nothing lies between the ends or what does is exactly on the line.
        // Otherwise the farthest point is kept and both halves are checked again.
        if (at < 0 || worst <= tolerance) continue;
        keep[static_cast<std::size_t>(at)] = 1;
        pending.emplace_back(from, at);
        pending.emplace_back(at, to);
    }
    QPolygonF kept;
    for (qsizetype i = 0; i < line.size(); ++i) {
        if (keep[static_cast<std::size_t>(i)]) kept << line[i];
    }
    return kept;
}

// Level 0 is an arc at rest, as paintArcs draws it, and 1 the height of a pulse from
// highlightLevel. The opacity comes with the colour, so arcs are blended over the land.
QColor arcColor(double level) {
    const auto color = geo::arcColor(level);
    return QColor::fromRgbF(static_cast<float>(color.red), static_cast<float>(color.green), static_cast<float>(color.blue),
                            static_cast<float>(color.opacity));
}

const QString kLocalNetwork = QStringLiteral("Local Network");

// Inverse of mercatorUnit.
GeoCoordinate fromUnit(QPointF unit) {
    // The Mercator height of latitude 85, which is unit y 0; the equator is at 0.5 and latitude
    // -85 at 1. Unit y is not clamped here, as setCamera does that for the camera.
    const double maxY = std::log(std::tan(std::numbers::pi / 4 + 85.0 * std::numbers::pi / 360.0));
    const double y = maxY - unit.y() * 2 * maxY;
    const double lat = (2 * std::atan(std::exp(y)) - std::numbers::pi / 2) * 180 / std::numbers::pi;
    // Unit x may lie outside 0 to 1 after a pan or an animation across the antimeridian: 1.25
    // gives 270, which the loops below bring back to -90.
    double lon = unit.x() * 360.0 - 180.0;
    while (lon > 180) lon -= 360;
    while (lon < -180) lon += 360;
    return {lat, lon};
}

QToolButton* controlButton(const QString& symbol, const QString& tip, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setIcon(symbolIcon(symbol, Qt::white));
    button->setIconSize({14, 14});
    button->setFixedSize(kControlSize, kControlSize);
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    button->setAutoRaise(true);
    // Focus comes by Tab alone, so clicking a button leaves the keyboard with whatever had it,
    // such as the map and its arrow keys.
    button->setFocusPolicy(Qt::TabFocus);
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"
                                         "QToolButton:focus { border: 1px solid rgba(255,255,255,160); border-radius: 6px; }"));
    return button;
}

// The HUD background of the map's controls: dark, translucent, with a faint white outline.
class ControlBackground : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Drawn in by half the pen's width, so that the whole outline falls inside the widget and
        // is not cut at its edge.
        QRectF r = QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25);
        p.setPen(QPen(QColor(255, 255, 255, 51), 0.5));
        p.setBrush(QColor(30, 30, 32, 200));
        p.drawRoundedRect(r, 6, 6);
    }
};

}  // namespace

// Works without a model or region codes, each being tested before use. The map stays inactive
// until activate() finds it visible and large enough. `initialDistance` is the distance beyond
// which layoutMarkers turns names into dots.
MapView::MapView(MapViewModel* model, std::function<std::vector<std::string>()> regionCodes, double initialDistance,
                 QWidget* parent)
    : QWidget(parent), model_(model), regionCodes_(std::move(regionCodes)), initialDistance_(initialDistance) {
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(false);
    setAccessibleName(QStringLiteral("World map"));

    // The button is a child of its background, so placeControls moves the background and the
    // button goes with it.
    auto* recenterBackground = new ControlBackground(this);
    recenterBackground->setFixedSize(kControlSize, kControlSize);
    recenter_ = controlButton(QStringLiteral("location.fill"), QStringLiteral("Recenter"), recenterBackground);
    zoomGroup_ = new ControlBackground(this);
    auto* zoomLayout = new QVBoxLayout(zoomGroup_);
    zoomLayout->setContentsMargins(0, 0, 0, 0);
    zoomLayout->setSpacing(0);
    zoomIn_ = controlButton(QStringLiteral("plus"), QStringLiteral("Zoom In"), zoomGroup_);
    zoomOut_ = controlButton(QStringLiteral("minus"), QStringLiteral("Zoom Out"), zoomGroup_);
    auto* divider = new QWidget(zoomGroup_);
    divider->setFixedSize(20, 1);
    divider->setStyleSheet(QStringLiteral("background: rgba(255,255,255,77);"));
    zoomLayout->addWidget(zoomIn_, 0, Qt::AlignHCenter);
    zoomLayout->addWidget(divider, 0, Qt::AlignHCenter);
    zoomLayout->addWidget(zoomOut_, 0, Qt::AlignHCenter);
    zoomGroup_->setFixedSize(kControlSize, 2 * kControlSize + 1);
    recenter_->setObjectName(QStringLiteral("recenter"));
    zoomIn_->setObjectName(QStringLiteral("zoomIn"));
    zoomOut_->setObjectName(QStringLiteral("zoomOut"));

    connect(recenter_, &QToolButton::clicked, this, [this] {
        if (model_) model_->moveCamera(geo::kOrigin.latitude, geo::kOrigin.longitude, geo::kDefaultDistance,
                                       MapViewModel::CameraAnimation::spring);
    });
    connect(zoomIn_, &QToolButton::clicked, this, [this] {
        if (!model_) return;
        // Halves the distance without a lower limit of its own; setCamera raises it to
        // minimumDistance() when the move is carried out.
        double d = model_->currentDistance() * 0.5;
        if (d <= 0) d = 0;
        model_->setCameraDistance(d, MapViewModel::CameraAnimation::easeOut);
    });
    connect(zoomOut_, &QToolButton::clicked, this, [this] {
        if (!model_) return;
        model_->setCameraDistance(std::min(kMaxDistance, model_->currentDistance() * 2),
                                  MapViewModel::CameraAnimation::easeOut);
    });

    cameraAnimation_.setStartValue(0.0);
    cameraAnimation_.setEndValue(1.0);
    connect(&cameraAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        const double t = v.toDouble();
        // Both centres are compared in unit space so that the shorter way round is taken. From
        // longitude 170 to -170, x goes from 0.972 to 0.028; adding 1 to the target makes it
        // 1.028, a short step east instead of nearly the whole world west.
        const QPointF a = mercatorUnit(animationFrom_.center.latitude, animationFrom_.center.longitude);
        QPointF b = mercatorUnit(animationTo_.center.latitude, animationTo_.center.longitude);
        if (b.x() - a.x() > 0.5) b.rx() -= 1;
        if (a.x() - b.x() > 0.5) b.rx() += 1;
        const QPointF u = a + (b - a) * t;
        // The distance runs evenly in its logarithm, so each moment zooms by a like factor:
        // halfway between 1,000,000 and 4,000,000 is 2,000,000. The floor of 1 keeps the logarithm
        // finite.
        const double d = std::exp(std::log(std::max(1.0, animationFrom_.distance)) * (1 - t) +
                                  std::log(std::max(1.0, animationTo_.distance)) * t);
        // Not reported as a position: the model already holds the target, and writing each frame's
        // camera back would replace it.
        setCamera({fromUnit(u), d, 0, 0}, false);
    });
    // The last frames of a zoom were scaled: draw the resting map sharp.
    connect(&cameraAnimation_, &QVariantAnimation::finished, this, qOverload<>(&QWidget::update));

    pressFade_.setEasingCurve(QEasingCurve::OutCubic);
    connect(&pressFade_, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    connect(&pressFade_, &QVariantAnimation::finished, this, [this] {
        // This also fires when the fade in ends, while the marker is still held. Only with the
        // button up and the level back at 0 does the marker return to the cached layer, and the
        // new revision makes that layer draw it again.
        if (pressed_ || !pressedMarker_ || markerPressLevel() > 0) return;
        pressedMarker_.reset();
        ++markersRevision_;
        update();
    });

    highlightFrames_.setInterval(16);
    connect(&highlightFrames_, &QTimer::timeout, this, [this] {
        // Repaints before looking whether a pulse is left, so the frame after the last pulse shows
        // the arc at rest.
        update();
        if (highlights_.empty()) highlightFrames_.stop();
    });

    if (model_) {
        connect(model_, &MapViewModel::positionChanged, this, &MapView::followModelPosition);
        // Arcs and markers are both built from these two lists, so a change to either makes both
        // layers stale. The selection and the device icon below appear among the markers alone and
        // leave the arcs' layer as it is.
        for (auto signal : {&MapViewModel::displayedEndpointsChanged, &MapViewModel::displayedStaticEndpointsChanged}) {
            connect(model_, signal, this, [this] {
                ++arcsRevision_;
                ++markersRevision_;
                update();
            });
        }
        for (auto signal : {&MapViewModel::selectedEndpointNameChanged, &MapViewModel::deviceIconNameChanged}) {
            connect(model_, signal, this, [this] {
                ++markersRevision_;
                update();
            });
        }
        connect(model_, &MapViewModel::highlightRequested, this, &MapView::startHighlight);
    }
    // Rows were deleted: rebuild the map from what the table still lists.
    QPointer<MapView> self(this);
    flowsDeleted_ = cg::NotificationCenter::defaultCenter()->addObserver(
        cg::notifications::FlowsDeletedNotification, [self](const cg::Notification&) {
            // The widget is looked up inside the queued call, not before it, since it can be
            // destroyed between the notification and its turn on the queue.
            cg::platform::mainQueue()->async([self] {
                if (!self || !self->model_) return;
                self->model_->removeAllEndpoints();
                self->reload();
            });
        });
}

MapView::~MapView() {
    for (auto& [name, run] : highlights_) {
        if (run.end) run.end->cancel();
    }
    if (settle_) settle_->cancel();
    if (overviewStep_) overviewStep_->cancel();
}

bool MapView::isUsable() const { return width() > 1 && height() > 1; }

void MapView::reload() {
    if (model_ && regionCodes_) model_->loadEndpoints(regionCodes_());
}

// Called on every show and resize, and past its first line only when the map goes from inactive to
// usable. A widget shown before it has a size is thus activated by the resize that gives it one.
void MapView::activate() {
    if (active_ || !model_ || !isUsable() || !isVisible()) return;
    active_ = true;
    model_->setMapViewActive(true);
    emit mapActivated();
    model_->setPosition(geo::defaultCamera(), MapViewModel::CameraAnimation::none);
    // Reports the camera back, so the model ends up with the position as clamped to this widget's
    // size and not the plain default.
    setCamera(geo::defaultCamera(), true);
    reload();
}

void MapView::deactivate() {
    if (!active_) return;
    active_ = false;
    for (auto& [name, run] : highlights_) {
        if (run.end) run.end->cancel();
    }
    highlights_.clear();
    cameraAnimation_.stop();
    if (settle_) settle_->cancel();
    // Has to be emptied, not just cancelled: cameraMoving() takes a settle_ that is set as a sign
    // of movement, and the map would stay on stretched frames when shown again.
    settle_.reset();
    if (overviewStep_) overviewStep_->cancel();
    overviewStep_.reset();
    if (model_) model_->deactivate();
    emit mapDeactivated();
}

void MapView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    activate();
}

void MapView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    deactivate();
}

void MapView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeControls();
    // Collapsing to a point behaves like closing the map; growing again starts afresh.
    if (!isUsable()) {
        deactivate();
    } else {
        activate();
        // The nearest distance and the limits at the poles depend on the widget's size, so the
        // same camera is clamped anew.
        setCamera(camera_, false);
    }
}

void MapView::placeControls() {
    // In a widget of 800 by 600 the controls start at x = 750. The zoom group, 61 high, is at y =
    // 600 - 40 - 61 = 499, and the recenter button 8 above it at 461.
    const int right = width() - 20 - kControlSize;
    const int bottom = height() - 40;
    zoomGroup_->move(right, bottom - zoomGroup_->height());
    recenter_->parentWidget()->move(right, zoomGroup_->y() - 8 - kControlSize);
}

double MapView::minimumDistance() const {
    // Any distance above 0 may be asked for; the closest the map goes is where the world fills
    // the scene's pixel grid (about 140 m on a window 1,000 pixels wide).
    return std::max(1.0, std::max(width(), height()) * devicePixelRatioF() * kMaxDistance / kLargestWorldPixels);
}

double MapView::pixelsPerUnit() const {
    // The share of the world that spans the longer side. The lower bound on the distance holds
    // here too, since this can run before setCamera has clamped the camera. For 1,000 pixels at
    // ratio 2 and distance 70,000,000 the share is 0.4667, which gives 4285.7 device pixels,
    // rounded to 4286, or 2143 logical ones.
    const double visible = std::max(camera_.distance, minimumDistance()) / kMaxDistance;
    // A whole number of device pixels per world, so the copies of the world beside this one lie
    // on the pixel grid and a pan across the antimeridian scrolls like any other.
    const qreal ratio = devicePixelRatioF();
    return std::max(1.0, std::round(std::max(width(), height()) / visible * ratio)) / ratio;
}

// The device pixel of the world at the widget's top left: with a world of 2000 and a view of 1000
// pixels, centre x 0.1 gives 200 - 500 = -300, so copy 0 starts 300 pixels in. Whole pixels are
// what let bringLayer scroll a layer instead of redrawing it. The result fits an int because the
// world is held to kLargestWorldPixels and the centre to one world.
QPoint MapView::sceneOrigin() const {
    const qreal ratio = devicePixelRatioF();
    const double s = pixelsPerUnit() * ratio;
    const QSize device = size() * ratio;
    const QPointF c = unitCenter();
    return {static_cast<int>(std::lround(c.x() * s - device.width() / 2.0)),
            static_cast<int>(std::lround(c.y() * s - device.height() / 2.0))};
}

QPointF MapView::unitCenter() const { return mercatorUnit(camera_.center.latitude, camera_.center.longitude); }

// The single place that assigns camera_. It is stored first because pixelsPerUnit() and
// unitCenter() read it, and its distance is clamped before the scale is taken. `report` is true
// for moves made on the map by hand, and false for those that come from the model or from a
// resize.
void MapView::setCamera(const MapCamera& camera, bool report) {
    camera_ = camera;
    camera_.distance = std::clamp(camera_.distance, minimumDistance(), kMaxDistance);
    // Keep the poles' edge out of view when the world is taller than the widget.
    const double ppu = pixelsPerUnit();
    QPointF u = unitCenter();
    const double half = height() / 2.0 / ppu;
    // `half` is the share of the world from the centre to the top edge. At 500 pixels high and
    // 1000 a unit it is 0.25, so y stays within 0.25 to 0.75; from 0.5 on, the world is no taller
    // than the widget and is centred on the equator.
    u.setY(half >= 0.5 ? 0.5 : std::clamp(u.y(), half, 1 - half));
    // Brings x into 0 up to 1, so 1.03 becomes 0.03 and -0.1 becomes 0.9. However far the map is
    // panned round the world, sceneOrigin() stays in range.
    u.setX(u.x() - std::floor(u.x()));
    camera_.center = fromUnit(u);
    if (model_) {
        model_->setCurrentDistance(camera_.distance);
        model_->setCurrentCenter(camera_.center);
        model_->setCurrentHeading(0);
        model_->setCurrentPitch(0);
        if (report) model_->setPosition(camera_, MapViewModel::CameraAnimation::none);
    }
    update();
}

void MapView::followModelPosition() {
    if (!model_) return;
    const MapCamera target = model_->position();
    // Ends the round trip of a reported move: setCamera has stored the camera before it hands the
    // same one to the model, so the signal that comes back finds nothing to do.
    if (target == camera_) return;
    int duration = 0;
    switch (model_->positionAnimation()) {
        case MapViewModel::CameraAnimation::none: break;
        case MapViewModel::CameraAnimation::spring: duration = 900; break;
        case MapViewModel::CameraAnimation::fitSpring: duration = 650; break;
        case MapViewModel::CameraAnimation::easeOut: duration = 300; break;
    }
    cameraAnimation_.stop();
    if (duration == 0 || !isVisible()) {
        setCamera(target, false);
        return;
    }
    // Starts from the camera as it is now, so a new target during an animation continues from
    // where the map has got to.
    animationFrom_ = camera_;
    animationTo_ = target;
    cameraAnimation_.setDuration(duration);
    cameraAnimation_.setEasingCurve(QEasingCurve::OutCubic);
    cameraAnimation_.start();
}

QPointF MapView::project(GeoCoordinate c) const {
    // Gives logical pixels with the same origin and scale as the cached layers, so a marker sits
    // on its arc's end to the pixel. A place at x 0.05 seen from a centre at 0.95 is taken as
    // 1.05, just east of it, and not as nearly a world to the west.
    const QPointF center = unitCenter();
    QPointF u = mercatorUnit(c.latitude, c.longitude);
    // The copy of the world nearest the centre.
    if (u.x() - center.x() > 0.5) u.rx() -= 1;
    if (center.x() - u.x() > 0.5) u.rx() += 1;
    return unitTransform(sceneOrigin(), pixelsPerUnit(), devicePixelRatioF(), 0).map(u);
}

double MapView::highlightLevel(const std::string& name) const {
    auto it = highlights_.find(name);
    if (it == highlights_.end()) return 0;
    const double t = it->second.started.elapsed() / 1000.0;
    // Even halves rise and odd ones fall. At 0.3 s `half` is 1 and f is 0.2; the curve gives 0.36
    // there, so the level is 0.64. After the fourth half the level is 0, even if the run has not
    // been removed yet.
    const int half = static_cast<int>(t / kHalfPulse);
    const double f = std::fmod(t, kHalfPulse) / kHalfPulse;
    if (half >= 4) return 0;
    // Up with ease-in-out, down with ease-out, twice.
    return half % 2 == 0 ? QEasingCurve(QEasingCurve::InOutQuad).valueForProgress(f)
                         : 1 - QEasingCurve(QEasingCurve::OutQuad).valueForProgress(f);
}

void MapView::startHighlight(const QString& qname) {
    const std::string name = qname.toStdString();
    auto& run = highlights_[name];
    // Asking again for the same name starts its pulses over. The id guards the removal as well: a
    // call that belongs to an earlier run finds another id and leaves the newer run alone.
    if (run.end) run.end->cancel();
    run.id = nextRunID_++;
    run.started.start();
    const std::uint64_t id = run.id;
    QPointer<MapView> self(this);
    // Two pulses of two half-pulses; then the name's entries go.
    run.end = cg::platform::mainQueue()->asyncAfter(std::chrono::milliseconds(1000), [self, name, id] {
        if (!self) return;
        auto it = self->highlights_.find(name);
        if (it != self->highlights_.end() && it->second.id == id) self->highlights_.erase(it);
        self->update();
    });
    if (!highlightFrames_.isActive()) highlightFrames_.start();
    update();
}

void MapView::updateUnitArcs() {
    // Arcs are kept in unit space, which the camera does not affect, so they are rebuilt only
    // after arcsRevision_ has moved. The scale of 0 in a new entry matches no real one and makes
    // paintArcs simplify the line on first use.
    if (unitArcsRevision_ == arcsRevision_ || !model_) return;
    unitArcsRevision_ = arcsRevision_;
    unitArcs_.clear();
    auto add = [this](const MapViewModel::RenderableEndpoint& arc) {
        // The model's points jump from −180 to +180 where an arc crosses the antimeridian;
        // carried on past it, the arc runs on into the copy of the world beside this one.
        QPolygonF line;
        line.reserve(static_cast<qsizetype>(arc.polyline.size()));
        // The longitude before, as already carried on, so that the shift holds for the rest of the
        // line: 170, 175, -178 and -170 become 170, 175, 182 and 190. The first point is taken as
        // it is.
        double previous = 0;
        for (std::size_t i = 0; i < arc.polyline.size(); ++i) {
            double lon = arc.polyline[i].longitude;
            if (i > 0) {
                while (lon - previous > 180) lon -= 360;
                while (lon - previous < -180) lon += 360;
            }
            previous = lon;
            line << mercatorUnit(arc.polyline[i].latitude, lon);
        }
        const QRectF bounds = line.boundingRect();
        unitArcs_.push_back({arc.endpoint.locationName, std::move(line), bounds, {}, 0});
    };
    // Static endpoints come first and so lie underneath; layoutMarkers keeps the same order.
    for (const auto& e : model_->displayedStaticEndpoints()) add(e);
    for (const auto& e : model_->displayedEndpoints()) add(e);
}

void MapView::drawArc(QPainter& painter, const UnitArc& arc, double level, QPoint origin, double ppu, qreal ratio,
                      const QRectF& reach) const {
    QPen pen(arcColor(level), kArcWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    pen.setMiterLimit(10);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // Only the stretches that come within reach are stroked, cut at points outside it where
    // neither the cut nor its cap shows: a strip uncovered by a pan costs what it shows.
    QPolygonF run;
    for (int copy = -1; copy <= 1; ++copy) {
        const QTransform t = unitTransform(origin, ppu, ratio, copy);
        if (!touches(t.mapRect(arc.bounds), reach)) continue;
        const QPolygonF line = t.map(arc.line);
        // A run collects neighbouring segments that come within reach: if points 1 to 2 and 2 to 3
        // do and 3 to 4 does not, 1, 2 and 3 are drawn as one polyline. Drawing each segment by
        // itself would blend the translucent colour twice where their round ends overlap.
        for (qsizetype i = 0; i + 1 < line.size(); ++i) {
            if (touches(line[i], line[i + 1], reach)) {
                if (run.isEmpty()) run << line[i];
                run << line[i + 1];
            } else if (!run.isEmpty()) {
                painter.drawPolyline(run);
                run.clear();
            }
        }
        if (line.size() == 1 && reach.contains(line[0])) run << line[0];
        if (!run.isEmpty()) painter.drawPolyline(run);
        run.clear();
    }
}

// Works out every marker's place from the current camera and model, keeping nothing. Painting, hit
// tests and Tab order all use it, so they agree. The font set here has to match the one in
// paintMarker, or names would not fit their capsules.
std::vector<MapView::Marker> MapView::layoutMarkers() const {
    std::vector<Marker> markers;
    if (!model_) return markers;
    QFont font = this->font();
    font.setPointSizeF(13);
    font.setWeight(QFont::Medium);
    const QFontMetricsF metrics(font);
    const auto selected = model_->selectedEndpointName();
    auto add = [&](const MapViewModel::RenderableEndpoint& e, bool isStatic) {
        const QString name = QString::fromStdString(e.endpoint.locationName);
        const bool isSelected = selected && *selected == e.endpoint.locationName;
        bool showLabel = true, showCircle = false;
        // Seen from farther than the initial distance, an endpoint is reduced to a dot, unless it
        // is static or the local network. A selected one keeps its name in a capsule at any
        // distance.
        if (!isStatic && name != kLocalNetwork && camera_.distance > initialDistance_) {
            showLabel = false;
            showCircle = true;
        }
        Marker m;
        m.name = e.endpoint.locationName;
        m.selected = isSelected;
        const QPointF at = project({e.endpoint.latitude, e.endpoint.longitude});
        QSizeF capsule, dot;
        if (showLabel || isSelected) capsule = QSizeF(metrics.horizontalAdvance(name) + 24, metrics.height() + 10);
        if (showCircle && !isSelected) dot = QSizeF(20, 20);
        const double spacing = (!capsule.isEmpty() && !dot.isEmpty()) ? 6 : 0;
        const double total = capsule.height() + spacing + dot.height();
        // The shapes are centred on the place itself. A name 60 wide and 16 high gets a capsule of
        // 84 by 26, which starts 42 to the left and 13 above.
        double top = at.y() - total / 2;
        if (!capsule.isEmpty()) {
            m.capsule = QRectF(at.x() - capsule.width() / 2, top, capsule.width(), capsule.height());
            top += capsule.height() + spacing;
        }
        if (!dot.isEmpty()) m.dot = QRectF(at.x() - 10, top, 20, 20);
        markers.push_back(std::move(m));
    };
    for (const auto& e : model_->displayedStaticEndpoints()) add(e, true);
    for (const auto& e : model_->displayedEndpoints()) add(e, false);
    return markers;
}

// The result is empty both for an unknown name and for a marker shown as a dot; markerArea tells
// the two apart.
QRectF MapView::nameCapsule(const std::string& locationName) const {
    for (const auto& m : layoutMarkers()) {
        if (m.name == locationName) return m.capsule;
    }
    return {};
}

void MapView::paintMarker(QPainter& painter, const Marker& m, double pressed) const {
    const QColor slate = mapColor(MapColor::slate);
    if (!m.dot.isEmpty()) {
        painter.save();
        // A plain button dims while held.
        painter.setOpacity(1 - 0.4 * pressed);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 60));
        painter.drawEllipse(m.dot.translated(0, 2).adjusted(-1, -1, 1, 1));
        painter.setBrush(slate);
        painter.drawEllipse(m.dot);
        painter.restore();
    }
    if (!m.capsule.isEmpty()) {
        const double r = m.capsule.height() / 2;
        if (m.selected) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(systemColor(SystemColor::accent));
            painter.drawRoundedRect(m.capsule, r, r);
        } else {
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(28, 30, 34, 175));
            painter.drawRoundedRect(m.capsule, r, r);
            // White at 18 %, turning to the slate colour at 60 % while pressed.
            QColor fill = slate;
            fill.setAlphaF(0.6f);
            const QColor rest(255, 255, 255, 46);
            // `pressed` from 0 to 1 moves each channel in a straight line: alpha goes from 46 to
            // 153 and is 100 halfway.
            const auto mix = [&](int a, int b) { return static_cast<int>(std::lround(a + (b - a) * pressed)); };
            painter.setBrush(QColor(mix(rest.red(), fill.red()), mix(rest.green(), fill.green()), mix(rest.blue(), fill.blue()),
                                    mix(rest.alpha(), fill.alpha())));
            painter.drawRoundedRect(m.capsule, r, r);
            painter.setPen(QPen(QColor(255, 255, 255, 64), 1));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(m.capsule.adjusted(0.5, 0.5, -0.5, -0.5), r, r);
        }
        QFont font = this->font();
        font.setPointSizeF(13);
        font.setWeight(QFont::Medium);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(m.capsule, Qt::AlignCenter | Qt::TextSingleLine, QString::fromStdString(m.name));
    }
}

void MapView::drawMarker(QPainter& painter, const Marker& m) {
    // Each look is drawn once and copied to its places: a map full of markers redraws quickly
    // while it moves.
    constexpr double kMargin = 4;  // room for the dot's shadow and the capsule's outline
    // The marker is painted at the margin rather than at its place on the map, so the image serves
    // wherever it is needed. The key has to name whatever alters the look; the pixel ratio and
    // colours are not in it, and paintEvent empties the cache when those change.
    auto blit = [&](const QRectF& shape, const std::string& key, Marker local) {
        auto it = sprites_.find(key);
        if (it == sprites_.end()) {
            const qreal ratio = devicePixelRatioF();
            const QSizeF size = shape.size() + QSizeF(2 * kMargin, 2 * kMargin);
            QImage sprite(QSize(static_cast<int>(std::ceil(size.width() * ratio)), static_cast<int>(std::ceil(size.height() * ratio))),
                          QImage::Format_ARGB32_Premultiplied);
            sprite.setDevicePixelRatio(ratio);
            sprite.fill(Qt::transparent);
            QPainter p(&sprite);
            p.setRenderHint(QPainter::Antialiasing);
            paintMarker(p, local);
            it = sprites_.emplace(key, std::move(sprite)).first;
        }
        painter.drawImage(shape.topLeft() - QPointF(kMargin, kMargin), it->second);
    };
    if (!m.dot.isEmpty()) {
        Marker local;
        local.dot = QRectF(QPointF(kMargin, kMargin), m.dot.size());
        blit(m.dot, std::string("dot"), local);
    }
    if (!m.capsule.isEmpty()) {
        Marker local;
        local.name = m.name;
        local.selected = m.selected;
        local.capsule = QRectF(QPointF(kMargin, kMargin), m.capsule.size());
        // The prefix separates the two looks of one name, and also keeps a place that happens to
        // be called "dot" from getting the dot's image.
        blit(m.capsule, (m.selected ? "selected:" : "name:") + m.name, local);
    }
}

// What makes a cached image useless wherever the map stands. The origin is left out on purpose, as
// a moved layer can be scrolled. Callers add the revision and the pulsing arcs where their layer
// depends on them.
MapView::LayerKey MapView::layerKey() const {
    LayerKey key;
    key.size = size();
    key.pixelRatio = devicePixelRatioF();
    key.ppu = pixelsPerUnit();
    key.appearance = {mapColor(MapColor::sea).rgba(), mapColor(MapColor::land).rgba(), mapColor(MapColor::border).rgba(),
                      mapColor(MapColor::slate).rgba(), systemColor(SystemColor::accent).rgba()};
    return key;
}

void MapView::bringLayer(Layer& layer, const LayerKey& key, QPoint origin,
                         const std::function<void(QPainter&, const QRect&)>& paint) const {
    // There are three outcomes: the same key and origin keep the image, the same key with a nearby
    // origin scrolls it and paints the strips, and anything else makes a new image and paints it
    // whole. Areas are passed to `paint` in device pixels, while its painter works in logical
    // ones.
    std::vector<QRect> exposed;
    if (!layer.image.isNull() && layer.key == key) {
        if (layer.origin == origin) return;
        QPoint delta = origin - layer.origin;
        // The world repeats every `period` device pixels across.
        const int period = static_cast<int>(std::lround(key.ppu * key.pixelRatio));
        if (period > 0) {
            // Takes the shorter way round. With a period of 1000, going from origin 10 to 990
            // gives 980, which becomes -20: a scroll by 20 pixels where the plain difference might
            // exceed the image.
            delta.rx() %= period;
            if (delta.x() > period / 2) delta.rx() -= period;
            if (delta.x() < -period / 2) delta.rx() += period;
        }
        if (std::abs(delta.x()) < layer.image.width() && std::abs(delta.y()) < layer.image.height()) {
            exposed = scrollImage(layer.image, delta);
        }
    }
    // Also empty when the move comes to exactly a whole number of worlds, in which case the layer
    // is painted anew. The new image starts with undefined pixels, so `paint` has to set each one
    // of its area.
    if (exposed.empty()) {
        layer.image = QImage(key.size * key.pixelRatio, QImage::Format_ARGB32_Premultiplied);
        layer.image.setDevicePixelRatio(key.pixelRatio);
        exposed = {layer.image.rect()};
    }
    layer.key = key;
    layer.origin = origin;
    QPainter painter(&layer.image);
    painter.setRenderHint(QPainter::Antialiasing);
    for (const QRect& area : exposed) paint(painter, area);
}

void MapView::paintLand(QPainter& painter, QImage& image, const QRect& area, QPoint origin, double ppu, qreal ratio) const {
    // The clip made from this keeps the coast lines off the pixels beside the area. After a scroll
    // those already hold their lines, and drawing them twice would darken the antialiased edges.
    const QRectF logical(QPointF(area.topLeft()) / ratio, QSizeF(area.size()) / ratio);
    painter.save();
    painter.setClipRect(logical);
    QPen border(mapColor(MapColor::border), 0.8);
    // The outlines are in unit space and enlarged by the painter's transform; a pen that is not
    // cosmetic would be enlarged with them, to nearly the width of the world.
    border.setCosmetic(true);
    painter.setPen(border);
    painter.setBrush(Qt::NoBrush);
    const QRectF reach = logical.adjusted(-kLandReach, -kLandReach, kLandReach, kLandReach);
    // The sea and the land of every copy are filled (see LandFill), then the coasts and borders
    // drawn over them.
    const double s = ppu * ratio;
    // The fill writes to the image's memory directly and ignores the painter's clip, so its area
    // must lie inside the image.
    landFill_.begin(area & image.rect());
    std::array<QPainterPath, 3> outlines;
    for (int copy = -1; copy <= 1; ++copy) {
        const QTransform t = unitTransform(origin, ppu, ratio, copy);
        // Only the rings that reach this part: the odd-even fill inside it is unchanged, as a
        // ring that contains a point here reaches here.
        for (const auto& ring : WorldOutline::shared().rings()) {
            if (!touches(t.mapRect(ring.bounds), reach)) continue;
            landFill_.addRing(ring.points, s, copyCorner(origin, s, copy));
            outlines[static_cast<std::size_t>(copy + 1)].addPolygon(ring.points);
            outlines[static_cast<std::size_t>(copy + 1)].closeSubpath();
        }
    }
    // Sets every pixel of the area, so it has to follow the last addRing and come before the
    // outlines, which it would otherwise wipe out.
    landFill_.finish(image, mapColor(MapColor::land).rgba(), mapColor(MapColor::sea).rgba());
    for (int copy = -1; copy <= 1; ++copy) {
        const auto& outline = outlines[static_cast<std::size_t>(copy + 1)];
        if (outline.isEmpty()) continue;
        painter.setTransform(unitTransform(origin, ppu, ratio, copy));
        painter.drawPath(outline);
    }
    painter.restore();
}

void MapView::paintArcs(QImage& image, const QRect& area, QPoint origin, double ppu, qreal ratio,
                        const std::set<std::string>& pulsing) const {
    // Stroked straight into the layer (see ArcStroke), from lines with only the points they take
    // at this scale; a pulsing arc, drawn over the layers, is stroked by the painter.
    const QRgb color = qPremultiply(arcColor(0).rgba64()).toArgb32();
    const double width = kArcWidth * ratio;
    const double s = ppu * ratio;
    // One whole stroke width around the area, twice the half width by which an arc can spill into
    // it.
    const QRectF reach = QRectF(area).adjusted(-width, -width, width, width);
    QPolygonF line;
    for (const auto& arc : unitArcs_) {
        if (pulsing.contains(arc.name)) continue;
        for (int copy = -1; copy <= 1; ++copy) {
            const QPointF offset = copyCorner(origin, s, copy);
            const QRectF bounds(arc.bounds.topLeft() * s + offset, arc.bounds.size() * s);
            if (!touches(bounds, reach)) continue;
            // The simplified line depends on the scale alone, so a pan reuses it and a zoom makes
            // a new one. The tolerance is turned into unit space: with a world of 2000 device
            // pixels, 0.05 of a pixel is 0.000025. The overview has a scale of its own and
            // replaces this line when it is drawn.
            if (arc.flatScale != s) {
                arc.flat = simplified(arc.line, kArcFlatness / s);
                arc.flatScale = s;
            }
            line.resize(arc.flat.size());
            for (qsizetype i = 0; i < arc.flat.size(); ++i) line[i] = arc.flat[i] * s + offset;
            arcStroke_.stroke(image, area, line, width, color);
        }
    }
}

bool MapView::cameraMoving() const {
    // A drag does not count: it leaves the scale alone, so the sharp layers can simply scroll.
    // prepareOverview looks at pressed_ for that case.
    return cameraAnimation_.state() == QAbstractAnimation::Running || settle_ != nullptr;
}

void MapView::restartSettle() {
    // Each wheel step puts off the end of the zoom by the full interval, so a steady turn stays on
    // stretched frames until it stops.
    if (settle_) settle_->cancel();
    QPointer<MapView> self(this);
    settle_ = cg::platform::mainQueue()->asyncAfter(kZoomSettle, [self] {
        if (!self) return;
        // Emptied before the repaint is asked for, since paintEvent would otherwise still find the
        // camera moving and stretch the old frame again.
        self->settle_.reset();
        self->update();
    });
}

MapView::LayerKey MapView::overviewKey(const LayerKey& base) const {
    // Twice the widest view's scale, so it looks right down to half that distance, but at most
    // 2048 pixels square (16 MB). All arcs are in it: it is only seen for a moment, at the edges.
    LayerKey key = base;
    key.revision = model_ ? arcsRevision_ : 0;
    key.pulsing.clear();
    // A window 1,000 pixels wide at ratio 1 gets 2000 pixels. At ratio 2 it would want 4000, is
    // held to 2048, and so has 1024 logical pixels for the world.
    key.ppu = std::clamp(std::round(2 * std::max(width(), height()) * base.pixelRatio), 1.0, 2048.0) / base.pixelRatio;
    return key;
}

// Brings the whole world drawn small up to `key`: at once when `now`, else a band at a time
// from the main queue while the camera rests.
void MapView::prepareOverview(const LayerKey& key, bool now) {
    // A new key throws away the rows drawn so far, finished or not, and starts again from the top.
    if (overview_.image.isNull() || !(overview_.key == key)) {
        const int side = static_cast<int>(std::lround(key.ppu * key.pixelRatio));
        overview_.key = key;
        overview_.image = QImage(QSize(side, side), QImage::Format_ARGB32_Premultiplied);
        overview_.image.setDevicePixelRatio(key.pixelRatio);
        overviewRows_ = 0;
    }
    const int height = overview_.image.height();
    // overviewRows_ counts the rows already done, so each call goes on where the last one stopped,
    // whichever of the two ways it was called. At origin (0, 0) the image is exactly one world
    // across, and copy 0 fills it.
    auto paintRows = [this](int rows) {
        const int left = overview_.image.height() - overviewRows_;
        if (left <= 0) return;
        const QRect band(0, overviewRows_, overview_.image.width(), std::min(rows, left));
        QPainter p(&overview_.image);
        p.setRenderHint(QPainter::Antialiasing);
        paintLand(p, overview_.image, band, {}, overview_.key.ppu, overview_.key.pixelRatio);
        paintArcs(overview_.image, band, {}, overview_.key.ppu, overview_.key.pixelRatio, {});
        overviewRows_ += band.height();
    };
    if (now) {
        paintRows(height);
        return;
    }
    // A step that is already waiting is left to carry on, which keeps it to one chain of steps.
    // For 2000 rows that is 125 steps of 16 rows, at least 2.5 seconds of rest. While the map
    // moves a step paints nothing and just queues the next.
    if (overviewRows_ >= height || overviewStep_) return;
    QPointer<MapView> self(this);
    overviewStep_ = cg::platform::mainQueue()->asyncAfter(kOverviewPause, [self, paintRows] {
        if (!self) return;
        self->overviewStep_.reset();
        // Not while the map moves: its frames come first.
        if (!self->cameraMoving() && !self->pressed_) paintRows(kOverviewBand);
        self->prepareOverview(self->overview_.key, false);
    });
}

void MapView::paintScaled(QPainter& painter, const LayerKey& key, QPoint origin) {
    const qreal ratio = key.pixelRatio;
    const double s = key.ppu * ratio;
    const double sOld = arcs_.key.ppu * ratio;
    const double r = s / sOld;
    const QSize device = arcs_.image.size();
    // The copy of the last sharp frame nearest the view.
    const double oldCenter = (arcs_.origin.x() + device.width() / 2.0) / sOld;
    const double newCenter = (origin.x() + device.width() / 2.0) / s;
    const double k = std::round(newCenter - oldCenter);
    // The old origin is brought to the new scale before the new one is taken off: at twice the
    // scale, an old origin of 100 and a new one of 250 put the frame at 200 - 250 = -50 device
    // pixels.
    const QPointF at((arcs_.origin.x() * r - origin.x() + k * s) / ratio, (arcs_.origin.y() * r - origin.y()) / ratio);
    const QRectF scaled(at, QSizeF(arcs_.image.size()) / ratio * r);
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!scaled.contains(QRectF(rect()))) {
        // Zooming out uncovers what the last frame did not hold: the whole world, drawn small.
        prepareOverview(overviewKey(key), true);
        const double sOverview = overview_.key.ppu * ratio;
        painter.fillRect(rect(), mapColor(MapColor::sea));
        const double rOverview = s / sOverview;
        for (int copy = -1; copy <= 1; ++copy) {
            const QPointF corner = copyCorner(origin, s, copy) / ratio;
            const QRectF target(corner, QSizeF(overview_.image.size()) / ratio * rOverview);
            if (target.intersects(QRectF(rect()))) painter.drawImage(target, overview_.image);
        }
    }
    painter.drawImage(scaled, arcs_.image);
    painter.restore();
}

void MapView::paintEvent(QPaintEvent*) {
    if (!isUsable()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    // Only what changed is drawn again: the land when the zoom, size or appearance changes, the
    // arcs when they change too, the markers when they, the camera or the selection change; a
    // pan draws only the strip it uncovers. A pulsing arc is drawn over the cached layers in
    // each frame of its pulse.
    const LayerKey base = layerKey();
    const QPoint origin = sceneOrigin();
    const qreal ratio = base.pixelRatio;
    updateUnitArcs();
    LayerKey arcsKey = base;
    arcsKey.revision = model_ ? arcsRevision_ : 0;
    // A pulsing arc is part of the key because it is left out of the layer. The layer is thus
    // redrawn once when a pulse begins and once when it ends, and not for the frames between.
    for (const auto& [name, run] : highlights_) arcsKey.pulsing.insert(name);

    // The last frame's key with only its scale replaced: if it equals the wanted key, zoom is the
    // one difference and stretching gives the right picture. A change of size, colours, arcs or
    // pulses falls through to a proper redraw, even in mid-zoom.
    LayerKey scaledKey = arcs_.key;
    scaledKey.ppu = base.ppu;
    if (cameraMoving() && !arcs_.image.isNull() && arcs_.key.ppu != base.ppu && scaledKey == arcsKey) {
        paintScaled(painter, arcsKey, origin);
    } else {
        bringLayer(land_, base, origin, [&](QPainter& p, const QRect& area) {
            paintLand(p, land_.image, area, origin, base.ppu, ratio);
        });
        // The land layer is now at this origin: the arcs go over a copy of what it holds there.
        bringLayer(arcs_, arcsKey, origin, [&](QPainter&, const QRect& area) {
            copyPixels(arcs_.image, land_.image, area);
            paintArcs(arcs_.image, area, origin, base.ppu, ratio, arcsKey.pulsing);
        });
        painter.drawImage(QPointF(0, 0), arcs_.image);
        if (!cameraMoving()) prepareOverview(overviewKey(base), false);
    }
    if (!model_) return;

    const QRectF reach = QRectF(rect()).adjusted(-kArcReach, -kArcReach, kArcReach, kArcReach);
    for (const auto& arc : unitArcs_) {
        if (arcsKey.pulsing.contains(arc.name)) drawArc(painter, arc, highlightLevel(arc.name), origin, base.ppu, ratio, reach);
    }

    LayerKey markersKey = base;
    markersKey.revision = markersRevision_;
    // This layer is not scrolled: markers keep their size while the map moves beneath them, so any
    // new origin or scale lays them all out again, cheaply, from the cached sprites.
    if (markers_.image.isNull() || !(markers_.key == markersKey) || markers_.origin != origin) {
        markers_.key = markersKey;
        markers_.origin = origin;
        markers_.image = QImage(size() * ratio, QImage::Format_ARGB32_Premultiplied);
        markers_.image.setDevicePixelRatio(ratio);
        markers_.image.fill(Qt::transparent);
        if (spritesRatio_ != markersKey.pixelRatio || spritesAppearance_ != markersKey.appearance) {
            sprites_.clear();
            spritesRatio_ = markersKey.pixelRatio;
            spritesAppearance_ = markersKey.appearance;
        }
        QPainter markers(&markers_.image);
        markers.setRenderHint(QPainter::Antialiasing);
        for (const auto& m : layoutMarkers()) {
            // The pressed marker is left out here and painted further down at its current press
            // level, so its fade does not redraw the layer. With nothing pressed the optional is
            // empty, equals no name, and all are drawn.
            if (m.name != pressedMarker_) drawMarker(markers, m);
        }
        // This computer, at the origin.
        const QPointF here = project(geo::kOrigin);
        const QRectF circle(here.x() - 20, here.y() - 20, 40, 40);
        markers.setPen(Qt::NoPen);
        markers.setBrush(mapColor(MapColor::slate));
        markers.drawEllipse(circle);
        if (deviceSymbolName_ != model_->deviceIconName()) {
            deviceSymbolName_ = model_->deviceIconName();
            deviceSymbol_ = symbolPixmap(deviceSymbolName_, 22, Qt::black);
        }
        const QPixmap& symbol = deviceSymbol_;
        // A pixmap's width is in its own device pixels and has to be divided by its ratio before
        // it can centre the symbol in logical ones.
        markers.drawPixmap(QPointF(here.x() - symbol.width() / 2.0 / symbol.devicePixelRatio(),
                                   here.y() - symbol.height() / 2.0 / symbol.devicePixelRatio()),
                           symbol);
    }
    painter.drawImage(QPointF(0, 0), markers_.image);
    if (pressedMarker_) {
        for (const auto& m : layoutMarkers()) {
            if (m.name == *pressedMarker_) paintMarker(painter, m, markerPressLevel());
        }
    }
    if (const auto m = hasFocus() ? keyboardMarker() : std::nullopt) {
        // The focus ring of the marker Tab reached.
        painter.setPen(QPen(systemColor(SystemColor::accent), 2));
        painter.setBrush(Qt::NoBrush);
        if (!m->capsule.isEmpty()) {
            const QRectF ring = m->capsule.adjusted(-3, -3, 3, 3);
            painter.drawRoundedRect(ring, ring.height() / 2, ring.height() / 2);
        } else {
            painter.drawEllipse(m->dot.adjusted(-3, -3, 3, 3));
        }
    }
}

std::optional<MapView::Marker> MapView::markerAt(QPointF at) const {
    if (!model_) return std::nullopt;
    auto markers = layoutMarkers();
    // Markers drawn last lie on top: test them first.
    for (auto it = markers.rbegin(); it != markers.rend(); ++it) {
        // A dot is hit within its circle, 10 pixels from the centre, and a capsule within its
        // rectangle. An empty capsule contains no point, so each marker answers for the shape it
        // shows.
        const bool onDot = !it->dot.isEmpty() && QLineF(it->dot.center(), at).length() <= it->dot.width() / 2;
        if (it->capsule.contains(at) || onDot) return *it;
    }
    return std::nullopt;
}

std::optional<QRectF> MapView::markerArea(const std::string& locationName) const {
    if (!model_) return std::nullopt;
    for (const auto& m : layoutMarkers()) {
        if (m.name == locationName) return m.capsule.isEmpty() ? m.dot : m.capsule;
    }
    return std::nullopt;
}

double MapView::markerPressLevel() const {
    return pressedMarker_ ? pressFade_.currentValue().toDouble() : 0;
}

void MapView::fadeMarkerPress(bool pressed) {
    // Read before the animation is changed, so a quick release fades from the level reached and
    // does not jump. The time shrinks with the way left: from 0.4 to 0 takes 60 ms.
    const double from = markerPressLevel(), to = pressed ? 1 : 0;
    pressFade_.stop();
    pressFade_.setStartValue(from);
    pressFade_.setEndValue(to);
    pressFade_.setDuration(std::max(1, static_cast<int>(std::lround(150 * std::abs(to - from)))));
    pressFade_.start();
}

void MapView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    pressed_ = true;
    dragging_ = false;
    pressPosition_ = event->position().toPoint();
    // A drag is measured from this centre and not from the last move, so rounding does not add up
    // along the way.
    pressCenterUnit_ = unitCenter();
    setFocus(Qt::MouseFocusReason);
    if (const auto marker = markerAt(event->position())) {
        if (pressedMarker_ != marker->name) {
            // The new revision redraws the markers' layer without this marker, and with the one
            // held out of it before.
            pressedMarker_ = marker->name;
            ++markersRevision_;
        }
        fadeMarkerPress(true);
    }
}

void MapView::mouseMoveEvent(QMouseEvent* event) {
    if (!pressed_) return;
    const QPoint delta = event->position().toPoint() - pressPosition_;
    // Under 4 pixels of travel, across and down added together, it is still a click: (2, 1) is 3
    // and leaves the map where it is. Once a drag has begun, smaller distances count too.
    if (!dragging_ && delta.manhattanLength() < 4) return;
    if (!dragging_ && pressedMarker_) fadeMarkerPress(false);
    dragging_ = true;
    // A running animation would set its own camera on its next frame and pull the map from under
    // the pointer.
    cameraAnimation_.stop();
    const double ppu = pixelsPerUnit();
    const QPointF u = pressCenterUnit_ - QPointF(delta) / ppu;
    setCamera({fromUnit(u), camera_.distance, 0, 0}, true);
}

void MapView::mouseReleaseEvent(QMouseEvent* event) {
    if (!pressed_ || event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    pressed_ = false;
    if (pressedMarker_ && !dragging_) fadeMarkerPress(false);
    // The end of a drag selects nothing. Otherwise the marker under the pointer at release
    // decides, and a click beside the markers clears the selection.
    if (dragging_ || !model_) return;
    if (const auto marker = markerAt(event->position())) {
        model_->selectEndpoint(marker->name, marker->selected);
        return;
    }
    model_->clearEndpointSelection();
}

std::optional<MapView::Marker> MapView::keyboardMarker() const {
    // The name is kept rather than the marker, since places and shapes change with the camera. If
    // the endpoint is gone there is no marker, and so no focus ring and nothing to select.
    if (!keyboardMarker_) return std::nullopt;
    for (auto& m : layoutMarkers()) {
        if (m.name == *keyboardMarker_) return m;
    }
    return std::nullopt;
}

bool MapView::focusNextPrevChild(bool next) {
    // With the map focused, Tab walks the markers in view from west to east before the focus
    // moves on, so a keyboard reaches what a click selects.
    if (hasFocus() && model_) {
        const auto area = [](const Marker& m) { return m.capsule.isEmpty() ? m.dot : m.capsule; };
        std::vector<Marker> order;
        for (auto& m : layoutMarkers()) {
            if (area(m).intersects(QRectF(rect()))) order.push_back(std::move(m));
        }
        std::stable_sort(order.begin(), order.end(), [&](const Marker& a, const Marker& b) {
            const QPointF p = area(a).center(), q = area(b).center();
            return std::pair(p.x(), p.y()) < std::pair(q.x(), q.y());
        });
        // Not found when nothing is chosen yet or the chosen marker has left the view. Counting
        // then starts before the first or after the last: with three markers Tab gives -1 + 1 = 0
        // and Shift+Tab 3 - 1 = 2. Tab on the last gives 3, which is out of range, so the marker
        // is dropped and the focus moves on.
        const auto it = std::find_if(order.begin(), order.end(), [&](const Marker& m) { return m.name == keyboardMarker_; });
        const auto count = static_cast<std::ptrdiff_t>(order.size());
        const std::ptrdiff_t at = (it == order.end() ? (next ? -1 : count) : it - order.begin()) + (next ? 1 : -1);
        update();
        if (at >= 0 && at < count) {
            keyboardMarker_ = order[static_cast<std::size_t>(at)].name;
            return true;
        }
        keyboardMarker_.reset();
    }
    return QWidget::focusNextPrevChild(next);
}

void MapView::focusOutEvent(QFocusEvent* event) {
    // Forgotten when the focus leaves, so the next walk begins at an end again.
    keyboardMarker_.reset();
    update();
    QWidget::focusOutEvent(event);
}

void MapView::zoomBy(double factor) {
    // Stopped so that its next frame does not undo the step. The settle timer then makes
    // cameraMoving() true, and the coming frames are stretched until the wheel rests.
    cameraAnimation_.stop();
    restartSettle();
    setCamera({camera_.center, std::clamp(camera_.distance * factor, minimumDistance(), kMaxDistance), 0, 0}, true);
}

void MapView::wheelEvent(QWheelEvent* event) {
    // One notch of a common wheel is 120 units and multiplies the distance by 0.8, two by 0.64.
    // Finer devices send parts of a notch, which the power takes as they come. Purely sideways
    // scrolling gives 0 and is ignored.
    const double steps = event->angleDelta().y() / 120.0;
    if (steps == 0) return;
    // Zoom about the pointer: the point under it stays put.
    const QPointF before = event->position();
    const double ppu = pixelsPerUnit();
    const QPointF anchor = unitCenter() + (before - QPointF(width() / 2.0, height() / 2.0)) / ppu;
    zoomBy(std::pow(0.8, steps));
    // Read again after the zoom because clamping and rounding decide the real scale. With centre
    // 0.5, the pointer 100 pixels to its right and 1000 pixels a unit, the anchor is 0.6; at 1250
    // the centre becomes 0.6 - 0.08 = 0.52, and the anchor is again 100 pixels from it.
    const double ppu2 = pixelsPerUnit();
    const QPointF newCenter = anchor - (before - QPointF(width() / 2.0, height() / 2.0)) / ppu2;
    setCamera({fromUnit(newCenter), camera_.distance, 0, 0}, true);
    event->accept();
}

void MapView::keyPressEvent(QKeyEvent* event) {
    const double ppu = pixelsPerUnit();
    // Sixty logical pixels at any zoom, turned into unit space. The keys that do not pan return
    // from the switch, so setCamera below runs for the arrows alone; plus and minus press the
    // buttons and share their animation.
    const double step = 60 / ppu;
    QPointF u = unitCenter();
    switch (event->key()) {
        case Qt::Key_Plus:
        case Qt::Key_Equal: zoomIn_->click(); return;
        case Qt::Key_Minus: zoomOut_->click(); return;
        case Qt::Key_Left: u.rx() -= step; break;
        case Qt::Key_Right: u.rx() += step; break;
        case Qt::Key_Up: u.ry() -= step; break;
        case Qt::Key_Down: u.ry() += step; break;
        case Qt::Key_Escape:
            if (model_) model_->clearEndpointSelection();
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            if (const auto m = keyboardMarker(); m && model_) model_->selectEndpoint(m->name, m->selected);
            return;
        default: return QWidget::keyPressEvent(event);
    }
    setCamera({fromUnit(u), camera_.distance, 0, 0}, true);
}

}  // namespace brenvik::views
