#pragma once
// The world map: country outlines in Web Mercator, an arc from this computer to every region of
// the listed activity and to the two pseudo-locations, markers with names or dots, pan and zoom
// with the pointer, zoom and recentre buttons. Everything it shows comes from MapViewModel.

#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QTransform>
#include <QVariantAnimation>
#include <QWidget>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/notification_center.h"
#include "viewmodels/map_view_model.h"
#include "views/map/arc_stroke.h"
#include "views/map/land_fill.h"

class QToolButton;

namespace brenvik::views {

class MapView : public QWidget {
    Q_OBJECT

public:
    static constexpr double kDefaultInitialDistance = 15'000'000;

    // `regionCodes` gives the region codes of the rows the activity table lists; the map loads
    // their endpoints when it comes on screen and after rows were deleted.
    MapView(viewmodels::MapViewModel* model, std::function<std::vector<std::string>()> regionCodes,
            double initialDistance = kDefaultInitialDistance, QWidget* parent = nullptr);
    ~MapView() override;

    // The camera drawn right now (it follows the model's position, animated).
    const viewmodels::MapCamera& camera() const { return camera_; }
    double highlightLevel(const std::string& locationName) const;
    // Where a coordinate lands in the widget (the copy of the world nearest the centre).
    QPointF project(viewmodels::GeoCoordinate coordinate) const;
    // Where a marker lies now (its name capsule or else its dot), if it shows.
    std::optional<QRectF> markerArea(const std::string& locationName) const;
    // The marker the pointer holds down, drawn pressed by `markerPressLevel` (0 … 1, eased in
    // 0.15 s each way).
    const std::optional<std::string>& pressedMarker() const { return pressedMarker_; }
    double markerPressLevel() const;
    // Where a location's name capsule is drawn; empty when it shows none.
    QRectF nameCapsule(const std::string& locationName) const;

    QSize sizeHint() const override { return {800, 500}; }

signals:
    // Shown and hidden: the host hands the model to the activity table and takes it back.
    void mapActivated();
    void mapDeactivated();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    struct Marker {
        std::string name;
        QRectF capsule;  // empty when no name capsule
        QRectF dot;      // empty when no dot
        bool selected = false;
    };
    // What a cached layer was drawn for, apart from where: a layer whose key still holds is
    // scrolled when the camera only moved, and drawn afresh otherwise.
    struct LayerKey {
        QSize size;
        qreal pixelRatio = 0;
        double ppu = 0;
        std::array<QRgb, 5> appearance{};
        std::uint64_t revision = 0;
        std::set<std::string> pulsing;  // arcs drawn over the layer, not in it
        bool operator==(const LayerKey&) const = default;
    };
    struct Layer {
        QImage image;
        LayerKey key;
        QPoint origin;  // the world's device pixel at the layer's top left
    };
    struct HighlightRun {
        std::uint64_t id = 0;
        QElapsedTimer started;
        std::shared_ptr<cg::platform::WorkItem> end;
    };

    void activate();
    void deactivate();
    bool isUsable() const;
    double pixelsPerUnit() const;
    double minimumDistance() const;
    QPointF unitCenter() const;
    void setCamera(const viewmodels::MapCamera& camera, bool report);
    void followModelPosition();
    void zoomBy(double factor);
    void startHighlight(const QString& name);
    std::vector<Marker> layoutMarkers() const;
    std::optional<Marker> keyboardMarker() const;
    LayerKey layerKey() const;
    QPoint sceneOrigin() const;
    void bringLayer(Layer& layer, const LayerKey& key, QPoint origin,
                    const std::function<void(QPainter&, const QRect&)>& paint) const;
    void paintLand(QPainter& painter, QImage& image, const QRect& area, QPoint origin, double ppu, qreal ratio) const;
    void paintArcs(QImage& image, const QRect& area, QPoint origin, double ppu, qreal ratio,
                   const std::set<std::string>& pulsing) const;
    void paintScaled(QPainter& painter, const LayerKey& key, QPoint origin);
    LayerKey overviewKey(const LayerKey& base) const;
    void prepareOverview(const LayerKey& key, bool now);
    bool cameraMoving() const;
    void restartSettle();
    void updateUnitArcs();
    struct UnitArc;
    void drawArc(QPainter& painter, const UnitArc& arc, double highlightLevel, QPoint origin, double ppu,
                 qreal ratio, const QRectF& reach) const;
    void drawMarker(QPainter& painter, const Marker& marker);
    void paintMarker(QPainter& painter, const Marker& marker, double pressed = 0) const;
    std::optional<Marker> markerAt(QPointF point) const;
    void fadeMarkerPress(bool pressed);
    void placeControls();
    void reload();

    QPointer<viewmodels::MapViewModel> model_;
    std::function<std::vector<std::string>()> regionCodes_;
    double initialDistance_;
    viewmodels::MapCamera camera_ = viewmodels::map_geometry::defaultCamera();
    QVariantAnimation cameraAnimation_;
    viewmodels::MapCamera animationFrom_, animationTo_;
    bool active_ = false;
    std::map<std::string, HighlightRun> highlights_;
    // The marker Tab has reached, by location name; Return or Space selects it.
    std::optional<std::string> keyboardMarker_;
    std::uint64_t nextRunID_ = 1;
    QTimer highlightFrames_;
    QPoint pressPosition_;
    QPointF pressCenterUnit_;
    bool dragging_ = false;
    bool pressed_ = false;
    // Drawn over the markers' layer while pressed or fading back.
    std::optional<std::string> pressedMarker_;
    QVariantAnimation pressFade_;
    QToolButton* recenter_ = nullptr;
    QToolButton* zoomIn_ = nullptr;
    QToolButton* zoomOut_ = nullptr;
    QWidget* zoomGroup_ = nullptr;
    cg::ObserverToken flowsDeleted_;
    // Cached layers: the land, the land with the arcs that are not pulsing, the markers and this
    // computer. The first two follow the world (a pan scrolls them and draws the strip it
    // uncovers); the markers follow the camera. While the camera zooms in a gesture or an
    // animation, the land and arcs of the last sharp frame are scaled, over the whole world drawn
    // small for what they do not cover, and drawn sharp again once the camera rests.
    // The whole world is drawn a band of rows at a time while the map rests, so the first zoom
    // out after the arcs changed does not wait for it.
    Layer land_, arcs_, markers_, overview_;
    int overviewRows_ = 0;
    std::shared_ptr<cg::platform::WorkItem> settle_, overviewStep_;
    std::uint64_t arcsRevision_ = 1;
    std::uint64_t markersRevision_ = 1;
    // Each displayed arc (static ones first) in Mercator unit space, made continuous across
    // the antimeridian; rebuilt when the arcs change, not per frame.
    struct UnitArc {
        std::string name;
        QPolygonF line;
        QRectF bounds;
        // The line with the points it takes at `flatScale` device pixels per unit.
        mutable QPolygonF flat;
        mutable double flatScale = 0;
    };
    // Markers drawn once per look ("dot", "name:<name>", "selected:<name>"), for this pixel
    // ratio and appearance.
    std::map<std::string, QImage> sprites_;
    qreal spritesRatio_ = 0;
    std::array<QRgb, 5> spritesAppearance_{};
    std::vector<UnitArc> unitArcs_;
    mutable ArcStroke arcStroke_;
    mutable LandFill landFill_;
    std::uint64_t unitArcsRevision_ = 0;
    QString deviceSymbolName_;
    QPixmap deviceSymbol_;
};

}  // namespace brenvik::views
