/*
 * Holds the map's endpoints, region filter, selected name and camera, and derives from them the
 * lists the map draws. Notifications and direct calls change that state on the main queue; region
 * lookups and list rebuilds run on the work queue with copies and bring their results back to the
 * main queue. Each change of endpoints, filter or selection starts a rebuild, and only the newest
 * rebuild may publish. Camera requests are kept apart from the current camera values.
 */
#include "viewmodels/map_view_model.h"

#include <QPointer>

#include <cmath>
#include <fstream>

#include "foundation/notification_names.h"

namespace brenvik::viewmodels {

using services::MapEndpointModel;

namespace {

// NaN equals nothing, itself included, so a setter given NaN stores and announces it each time.
bool sameNumber(double a, double b) { return !std::isnan(a) && !std::isnan(b) && a == b; }

// The list of text under `key`, or nothing when the key is missing or holds something else.
std::optional<std::vector<std::string>> stringList(const nlohmann::json& userInfo, const char* key) {
    if (!userInfo.is_object()) return std::nullopt;
    auto it = userInfo.find(key);
    if (it == userInfo.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& v : *it) {
        // One element that is not text voids the whole list: ["DE", 5] gives nothing rather than
        // ["DE"].
        if (!v.is_string()) return std::nullopt;
        out.push_back(v.get<std::string>());
    }
    return out;
}

// Laptops (DMI chassis types portable, laptop, notebook, sub-notebook, convertible, detachable)
// get the laptop marker, everything else the desktop one; unreadable keeps the laptop.
QString deviceIconFor(const std::string& chassisTypePath) {
    std::ifstream in(chassisTypePath);
    int type = 0;
    if (chassisTypePath.empty() || !(in >> type)) return QStringLiteral("macbook.gen1");
    switch (type) {
        case 8: case 9: case 10: case 14: case 31: case 32:
            return QStringLiteral("macbook.gen1");
        default:
            return QStringLiteral("macmini");
    }
}

// Each arc has 129 points from the default 128 segments, so this is called from the work queue.
std::vector<MapViewModel::RenderableEndpoint> renderable(const std::vector<MapEndpointModel>& endpoints) {
    std::vector<MapViewModel::RenderableEndpoint> out;
    out.reserve(endpoints.size());
    for (const auto& e : endpoints) {
        out.push_back({e, map_geometry::arcPolyline(map_geometry::kOrigin, {e.latitude, e.longitude})});
    }
    return out;
}

}  // namespace

MapViewModel::MapViewModel() : MapViewModel(Dependencies{}) {}

MapViewModel::MapViewModel(Dependencies dependencies, QObject* parent)
    : MapActivity(parent), deps_(std::move(dependencies)), staticEndpoints_(MapEndpointModel::staticEndpoints()) {
    if (!deps_.center) deps_.center = cg::NotificationCenter::defaultCenter();
    if (!deps_.workQueue) deps_.workQueue = std::make_shared<cg::platform::ConcurrentQueue>("com.corvane.Brenvik.map", 2);
    deviceIconName_ = deviceIconFor(deps_.chassisTypePath);

    // Handlers run on the main queue and hold the model weakly.
    QPointer<MapViewModel> self(this);
    // Wraps a member function as an observer. The user info is copied because the handler runs
    // later, after the notification call may have returned, and the model is tested for existence
    // only once on the main queue.
    auto onMain = [self](void (MapViewModel::*handler)(const nlohmann::json&)) {
        return [self, handler](const cg::Notification& n) {
            auto userInfo = n.userInfo;
            cg::platform::mainQueue()->async([self, handler, userInfo] {
                if (self) (self.data()->*handler)(userInfo);
            });
        };
    };
    observers_.push_back(deps_.center->addObserver(cg::notifications::MapSelectionChangedNotification,
                                                   onMain(&MapViewModel::handleMapSelectionChanged)));
    observers_.push_back(deps_.center->addObserver(cg::notifications::NewRegionCodesAvailableNotification,
                                                   onMain(&MapViewModel::handleNewRegionCodes)));
    observers_.push_back(deps_.center->addObserver(cg::notifications::TimeIntervalChangedNotification,
                                                   onMain(&MapViewModel::handleTimeIntervalChanged)));
    // Gets the static endpoints onto the map before any region code has arrived.
    updateDisplayedEndpoints();
}

MapViewModel::~MapViewModel() = default;

void MapViewModel::setCurrentDistance(double distance) {
    if (sameNumber(currentDistance_, distance)) return;
    currentDistance_ = distance;
    emit currentDistanceChanged();
}

// Unlike the neighbouring setters this one does not compare, so an equal centre is announced too.
void MapViewModel::setCurrentCenter(GeoCoordinate center) {
    currentCenter_ = center;
    emit currentCenterChanged();
}

void MapViewModel::setCurrentHeading(double heading) {
    if (sameNumber(currentHeading_, heading)) return;
    currentHeading_ = heading;
    emit currentHeadingChanged();
}

void MapViewModel::setCurrentPitch(double pitch) {
    if (sameNumber(currentPitch_, pitch)) return;
    currentPitch_ = pitch;
    emit currentPitchChanged();
}

// The animation is not part of the comparison: asking for the same camera with another animation
// changes nothing and emits nothing.
void MapViewModel::setPosition(const MapCamera& camera, CameraAnimation animation) {
    const bool same = sameNumber(camera.center.latitude, position_.center.latitude) &&
                      sameNumber(camera.center.longitude, position_.center.longitude) &&
                      sameNumber(camera.distance, position_.distance) && sameNumber(camera.heading, position_.heading) &&
                      sameNumber(camera.pitch, position_.pitch);
    if (same) return;
    position_ = camera;
    positionAnimation_ = animation;
    emit positionChanged();
}

void MapViewModel::setMapViewActive(bool active) {
    if (isMapViewActive_ == active) return;
    isMapViewActive_ = active;
    emit isMapViewActiveChanged();
}

void MapViewModel::moveCamera(double latitude, double longitude, double distance, CameraAnimation animation) {
    setPosition({{latitude, longitude}, distance, 0, 0}, animation);
}

// Builds on the current centre, heading and pitch rather than on the last requested position, so a
// change of distance does not pull the map back to an earlier place. moveCamera, in contrast,
// resets heading and pitch to 0.
void MapViewModel::setCameraDistance(double distance, CameraAnimation animation) {
    setPosition({currentCenter_, distance, currentHeading_, currentPitch_}, animation);
}

// With force the signal goes out even for equal contents; the rebuild runs either way. The
// comparison has to come before the move, which empties the argument.
void MapViewModel::setEndpoints(std::map<std::string, MapEndpointModel> endpoints, bool force) {
    const bool changed = force || endpoints != endpoints_;
    endpoints_ = std::move(endpoints);
    if (changed) emit endpointsChanged();
    updateDisplayedEndpoints();
}

void MapViewModel::setFilter(std::set<std::string> filter, bool force) {
    const bool changed = force || filter != filter_;
    filter_ = std::move(filter);
    if (changed) emit selectedRegionCodesFilterChanged();
    updateDisplayedEndpoints();
}

void MapViewModel::setSelectedName(std::optional<std::string> name) {
    const bool changed = name != selectedName_;
    selectedName_ = std::move(name);
    if (changed) emit selectedEndpointNameChanged();
    updateDisplayedEndpoints();
}

void MapViewModel::loadEndpoints(const std::vector<std::string>& regionCodes) {
    std::set<std::string> unique;
    for (const auto& code : regionCodes) {
        if (!code.empty()) unique.insert(code);
    }
    if (unique.empty()) return;
    addEndpoints({unique.begin(), unique.end()}, false);
}

// Collects from a process's flows and, where present, its ips list. Header rows contribute all
// their processes, and rows of other kinds are skipped. The set makes the result sorted and free
// of duplicates.
std::vector<std::string> MapViewModel::regionCodesOf(const HierarchicalTableItem::List& rows) {
    std::set<std::string> codes;
    auto collect = [&codes](const ProcessPtr& process) {
        if (!process) return;
        for (const auto& flow : process->flows()) {
            if (flow && flow->regionCode()) codes.insert(*flow->regionCode());
        }
        if (process->ips()) {
            for (const auto& flow : *process->ips()) {
                if (flow && flow->regionCode()) codes.insert(*flow->regionCode());
            }
        }
    };
    for (const auto& row : rows) {
        if (row.kind() == HierarchicalTableItem::Kind::systemProcessesHeader) {
            for (const auto& process : row.processes()) collect(process);
        } else if (row.kind() == HierarchicalTableItem::Kind::process) {
            collect(row.processRef());
        }
    }
    return {codes.begin(), codes.end()};
}

void MapViewModel::loadEndpoints(const FlowListViewModel& table) { loadEndpoints(regionCodesOf(table.tableItems())); }

void MapViewModel::addEndpoints(std::vector<std::string> codes, bool highlight) {
    QPointer<MapViewModel> self(this);
    // Raised here on the caller's side and lowered when the result lands on the main queue, so it
    // counts work still under way, rebuilds included.
    ++pending_;
    deps_.workQueue->async([self, codes = std::move(codes), highlight] {
        std::vector<MapEndpointModel> found;
        for (const auto& code : codes) {
            // Codes the lookup does not know are dropped silently.
            if (auto e = MapEndpointModel::lookup(code)) found.push_back(std::move(*e));
        }
        cg::platform::mainQueue()->async([self, found = std::move(found), highlight] {
            if (!self) return;
            --self->pending_;
            // Merged into the endpoints of the moment, so overlapping additions lose nothing.
            auto merged = self->endpoints_;
            std::vector<std::string> names;
            std::set<std::string> seen;
            for (const auto& e : found) {
                merged[e.regionCode] = e;
                // Two codes with the same location name are both merged but ask for one highlight.
                if (highlight && seen.insert(e.locationName).second) names.push_back(e.locationName);
            }
            // The endpoints are stored before the highlight requests go out. The displayed lists
            // follow later, because their rebuild needs another trip through both queues.
            self->setEndpoints(std::move(merged), false);
            for (const auto& name : names) {
                // A slot of the previous signal may have destroyed the model.
                if (!self) return;
                emit self->highlightRequested(QString::fromStdString(name));
            }
        });
    });
}

void MapViewModel::updateDisplayedEndpoints() {
    const std::uint64_t generation = ++rebuildGeneration_;
    QPointer<MapViewModel> self(this);
    ++pending_;
    // The state is captured by value, so the worker does not touch members that the main thread
    // may be changing.
    deps_.workQueue->async([self, generation, endpoints = endpoints_, filter = filter_, selected = selectedName_,
                            statics = staticEndpoints_] {
        std::vector<MapEndpointModel> candidates;
        std::set<std::string> names;
        for (const auto& [code, e] : endpoints) {
            // An empty filter lets every region through. Filtering comes before the name is
            // claimed: if two codes share a name and only the second is in the filter, the first
            // must not use the name up.
            if (!filter.empty() && !filter.count(e.regionCode)) continue;
            // One marker per location name; the first code in map order represents it.
            if (!names.insert(e.locationName).second) continue;
            if (selected && e.locationName != *selected) continue;
            candidates.push_back(e);
        }
        std::vector<MapEndpointModel> staticCandidates;
        // The region filter does not apply to static endpoints. Without a selection all of them
        // stay, otherwise the first one with the selected name.
        if (!selected) {
            staticCandidates = statics;
        } else {
            for (const auto& e : statics) {
                if (e.locationName == *selected) {
                    staticCandidates.push_back(e);
                    break;
                }
            }
        }
        auto displayed = renderable(candidates);
        auto displayedStatic = renderable(staticCandidates);
        cg::platform::mainQueue()->async([self, generation, displayed = std::move(displayed),
                                          displayedStatic = std::move(displayedStatic)]() mutable {
            if (!self) return;
            // Lowered before the generation test, so that overtaken rebuilds are counted off as
            // well.
            --self->pending_;
            // Only the newest rebuild lands: the lists shown follow the latest state.
            if (generation != self->rebuildGeneration_) return;
            self->displayed_ = std::move(displayed);
            emit self->displayedEndpointsChanged();
            // The first signal may have led to the model's destruction. Its listeners also still
            // see the previous static list, which is replaced only afterwards.
            if (!self) return;
            self->displayedStatic_ = std::move(displayedStatic);
            emit self->displayedStaticEndpointsChanged();
        });
    });
}

// Gives every loaded code behind a name, whereas the map shows one marker for it. The region
// filter is not consulted.
std::vector<std::string> MapViewModel::postedCodesFor(const std::string& locationName) const {
    std::vector<std::string> codes;
    for (const auto& [code, e] : endpoints_) {
        if (e.locationName == locationName) codes.push_back(e.regionCode);
    }
    return codes;
}

// Works as a toggle: choosing the endpoint that is already selected clears the selection, even if
// the caller passes false.
void MapViewModel::selectEndpoint(const std::string& locationName, bool isSelected) {
    if (isSelected || (selectedName_ && *selectedName_ == locationName)) {
        clearEndpointSelection();
        return;
    }
    // Stored before the post, so observers that read the model see the new selection.
    setSelectedName(locationName);
    nlohmann::json codes = postedCodesFor(locationName);
    deps_.center->post(cg::notifications::MapEndpointSelectedNotification, {}, {{"regionCodes", codes}});
}

void MapViewModel::clearEndpointSelection() {
    // Without a selection nothing is reset or posted, so repeated calls do not move the camera
    // again.
    if (!selectedName_) return;
    setSelectedName(std::nullopt);
    setFilter({}, true);
    moveCamera(map_geometry::kOrigin.latitude, map_geometry::kOrigin.longitude, map_geometry::kDefaultDistance,
               CameraAnimation::spring);
    // An empty array tells observers that the selection is gone.
    deps_.center->post(cg::notifications::MapEndpointSelectedNotification, {}, {{"regionCodes", nlohmann::json::array()}});
}

void MapViewModel::removeAllEndpoints() { setEndpoints({}, true); }

// Resets quietly, with no notification posted and the camera left alone. Three of these calls
// start a rebuild, and only the last one's result is published.
void MapViewModel::deactivate() {
    setMapViewActive(false);
    setEndpoints({}, true);
    setSelectedName(std::nullopt);
    setFilter({}, true);
}

void MapViewModel::focusCamera(const std::vector<std::string>& codes) {
    auto home = [this] {
        moveCamera(map_geometry::kOrigin.latitude, map_geometry::kOrigin.longitude, map_geometry::kDefaultDistance,
                   CameraAnimation::spring);
    };
    if (codes.empty()) return home();
    std::vector<MapEndpointModel> collected;
    for (const auto& code : codes) {
        // A code whose lookup has not landed yet is not found here and does not influence the
        // frame.
        auto it = endpoints_.find(code);
        if (it != endpoints_.end()) collected.push_back(it->second);
    }
    for (const auto& e : staticEndpoints_) {
        if (std::find(codes.begin(), codes.end(), e.regionCode) != codes.end()) collected.push_back(e);
    }
    // Codes that match nothing lead to the default camera, just like an empty list.
    if (collected.empty()) return home();
    // Two endpoints classified as Europe give one region and the close distance; one in Europe and
    // one in Asia give two, and the camera distance grows with their span.
    std::set<GeographicRegion> regions;
    for (const auto& e : collected) regions.insert(map_geometry::classify({e.latitude, e.longitude}));
    setPosition(map_geometry::fitCamera(collected, regions.size() > 1), CameraAnimation::fitSpring);
}

void MapViewModel::handleNewRegionCodes(const nlohmann::json& userInfo) {
    if (auto codes = stringList(userInfo, "regionCodes")) addEndpoints(std::move(*codes), true);
}

void MapViewModel::handleTimeIntervalChanged(const nlohmann::json& userInfo) {
    // The old endpoints go even when the notification carries no usable list; the new ones then
    // arrive without highlights.
    removeAllEndpoints();
    if (auto codes = stringList(userInfo, "regionCodes")) addEndpoints(std::move(*codes), false);
}

void MapViewModel::handleMapSelectionChanged(const nlohmann::json& userInfo) {
    // A missing or malformed list counts as an empty selection, which removes the filter and sends
    // the camera home.
    auto codes = stringList(userInfo, "selectedRegionCodes").value_or(std::vector<std::string>{});
    setFilter({codes.begin(), codes.end()}, false);
    focusCamera(codes);
}

}  // namespace brenvik::viewmodels
