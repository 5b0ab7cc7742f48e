#pragma once
// The world map's model: the regions the listed activity reaches, the camera, the user's
// region filter and selected endpoint, and the arcs drawn for them. Fed by local
// notifications from the activity table; announces the map's selection back to it.

#include <QObject>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/notification_center.h"
#include "platform/dispatch.h"
#include "services/map_endpoint_model.h"
#include "viewmodels/flow_list_view_model.h"
#include "viewmodels/map_geometry.h"

namespace brenvik::viewmodels {

class MapViewModel : public MapActivity {
    Q_OBJECT

public:
    struct RenderableEndpoint {
        services::MapEndpointModel endpoint;
        std::vector<GeoCoordinate> polyline;
        const std::string& id() const { return endpoint.locationName; }
        bool operator==(const RenderableEndpoint&) const = default;
    };

    // How the view should move to a new `position`.
    enum class CameraAnimation { none, spring, fitSpring, easeOut };

    struct Dependencies {
        // Null: the process's default center.
        std::shared_ptr<cg::NotificationCenter> center;
        // Where region lookups and arc geometry run; null: a small pool of our own.
        std::shared_ptr<cg::platform::Queue> workQueue;
        // The kind of computer the origin marker shows; empty: read from the firmware tables.
        std::string chassisTypePath = "/sys/class/dmi/id/chassis_type";
    };

    static constexpr double kHighlightDuration = 0.5;
    static constexpr double kFadeInDuration = 0.6;
    static constexpr double kFadeOutDuration = 0.6;

    MapViewModel();
    explicit MapViewModel(Dependencies dependencies, QObject* parent = nullptr);
    ~MapViewModel() override;

    GeoCoordinate originCoordinate() const { return map_geometry::kOrigin; }
    const QString& deviceIconName() const { return deviceIconName_; }
    const MapCamera& position() const { return position_; }
    CameraAnimation positionAnimation() const { return positionAnimation_; }
    double currentDistance() const { return currentDistance_; }
    GeoCoordinate currentCenter() const { return currentCenter_; }
    double currentHeading() const { return currentHeading_; }
    double currentPitch() const { return currentPitch_; }
    bool isMapViewActive() const override { return isMapViewActive_; }
    const std::set<std::string>& selectedRegionCodesFilter() const { return filter_; }
    const std::optional<std::string>& selectedEndpointName() const { return selectedName_; }
    const std::vector<RenderableEndpoint>& displayedEndpoints() const { return displayed_; }
    const std::vector<RenderableEndpoint>& displayedStaticEndpoints() const { return displayedStatic_; }
    const std::map<std::string, services::MapEndpointModel>& endpoints() const { return endpoints_; }
    const std::vector<services::MapEndpointModel>& staticEndpoints() const { return staticEndpoints_; }

    // The view's camera reports (every frame of a pan or zoom).
    void setCurrentDistance(double distance);
    void setCurrentCenter(GeoCoordinate center);
    void setCurrentHeading(double heading);
    void setCurrentPitch(double pitch);
    // The view's side of the two-way camera binding: no animation.
    void setPosition(const MapCamera& camera, CameraAnimation animation = CameraAnimation::none);
    void setMapViewActive(bool active);

    // The region codes of the listed activity (the table model collects them from its rows);
    // their endpoints are added off the main thread, without a highlight.
    void loadEndpoints(const std::vector<std::string>& regionCodes);
    // The same for what the activity table lists: the region codes of every connection of its
    // process rows and of the processes under its system header.
    void loadEndpoints(const FlowListViewModel& table);
    static std::vector<std::string> regionCodesOf(const HierarchicalTableItem::List& rows);
    void removeAllEndpoints();
    void selectEndpoint(const std::string& locationName, bool isSelected);
    void clearEndpointSelection();
    void moveCamera(double latitude, double longitude, double distance,
                    CameraAnimation animation = CameraAnimation::spring);
    void setCameraDistance(double distance, CameraAnimation animation = CameraAnimation::easeOut);
    void deactivate();

    // Notification handlers (public so tests can call them without a center).
    void handleNewRegionCodes(const nlohmann::json& userInfo);
    void handleTimeIntervalChanged(const nlohmann::json& userInfo);
    void handleMapSelectionChanged(const nlohmann::json& userInfo);

    // Whether background work (lookups, rebuilds) is still under way; for tests and benches.
    int pendingWork() const { return pending_; }

signals:
    void deviceIconNameChanged();
    void positionChanged();
    void currentDistanceChanged();
    void currentCenterChanged();
    void currentHeadingChanged();
    void currentPitchChanged();
    void isMapViewActiveChanged();
    void selectedRegionCodesFilterChanged();
    void selectedEndpointNameChanged();
    void displayedEndpointsChanged();
    void displayedStaticEndpointsChanged();
    void endpointsChanged();
    // The highlight subject: a location name whose arc should pulse.
    void highlightRequested(const QString& locationName);

private:
    void addEndpoints(std::vector<std::string> codes, bool highlight);
    void focusCamera(const std::vector<std::string>& codes);
    void updateDisplayedEndpoints();
    void setEndpoints(std::map<std::string, services::MapEndpointModel> endpoints, bool force);
    void setFilter(std::set<std::string> filter, bool force);
    void setSelectedName(std::optional<std::string> name);
    std::vector<std::string> postedCodesFor(const std::string& locationName) const;

    Dependencies deps_;
    QString deviceIconName_ = QStringLiteral("macbook.gen1");
    MapCamera position_ = map_geometry::defaultCamera();
    CameraAnimation positionAnimation_ = CameraAnimation::none;
    double currentDistance_ = map_geometry::kDefaultDistance;
    GeoCoordinate currentCenter_ = map_geometry::kOrigin;
    double currentHeading_ = 0;
    double currentPitch_ = 0;
    bool isMapViewActive_ = false;
    std::set<std::string> filter_;
    std::optional<std::string> selectedName_;
    std::vector<RenderableEndpoint> displayed_;
    std::vector<RenderableEndpoint> displayedStatic_;
    std::map<std::string, services::MapEndpointModel> endpoints_;
    std::vector<services::MapEndpointModel> staticEndpoints_;
    std::uint64_t rebuildGeneration_ = 0;
    int pending_ = 0;
    std::vector<cg::ObserverToken> observers_;
};

}  // namespace brenvik::viewmodels
