/*
 * Turns connection requests, alerts, decisions and the payloads that carry them into JSON and
 * back, and folds repeated requests into one alert. An alert starts from one request in
 * fromRequest() and grows in merge(), which widens its time span, adds up the counts and updates
 * or appends a destination. Decoding is all or nothing: a required field that is missing or does
 * not read, or one bad element of a list, makes the whole object nullopt. An alert's token is left
 * out of its JSON, so a decoded alert gets a new one.
 */
#include "approval/interactive_connection_alerts.h"

#include <algorithm>

#include "approval/json_fields.h"
#include "approval/text_case.h"

namespace cg {

using nlohmann::json;
using namespace approval_json;

namespace {

// The limits are tested before adding, because signed overflow is undefined behaviour. With a =
// INT64_MAX - 1 and b = 3, a is above INT64_MAX - 3, so the result stays at INT64_MAX.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > INT64_MAX - b) return INT64_MAX;
    if (b < 0 && a < INT64_MIN - b) return INT64_MIN;
    return a + b;
}

// Oldest first, then by display name; entries equal in both keep their order, so sorting again
// does not shuffle them.
void sortDestinations(std::vector<InteractiveConnectionDestination>& destinations) {
    std::stable_sort(destinations.begin(), destinations.end(), [](const auto& a, const auto& b) {
        if (a.firstSeenAt != b.firstSeenAt) return a.firstSeenAt < b.firstSeenAt;
        return approval_text::localizedCaseInsensitiveLess(a.displayName(), b.displayName());
    });
}

// There are three outcomes: an absent key gives true with out empty, a good id gives true with out
// set, and a text that is not a UUID gives false. A caller that needs the id must therefore test
// out as well as the result.
bool readUUID(const json& object, const char* key, std::optional<UUID>& out) {
    std::optional<std::string> text;
    if (!readString(object, key, text)) return false;
    if (!text) {
        out.reset();
        return true;
    }
    out = UUID::fromString(*text);
    return out.has_value();
}

}  // namespace

json InteractiveConnectionRequest::toJSON() const { return {{"process", process.toJSON()}, {"destination", destination.toJSON()}}; }

std::optional<InteractiveConnectionRequest> InteractiveConnectionRequest::fromJSON(const json& object) {
    // The keys are checked first because the const operator[] used below has undefined behaviour
    // on a missing key.
    if (!object.is_object() || !object.contains("process") || !object.contains("destination")) return std::nullopt;
    auto process = InteractiveConnectionProcessSnapshot::fromJSON(object["process"]);
    auto destination = InteractiveConnectionDestination::fromJSON(object["destination"]);
    if (!process || !destination) return std::nullopt;
    return InteractiveConnectionRequest{std::move(*process), std::move(*destination)};
}

// The count is raised to at least 1, so 0 or -5 becomes 1. The times are taken as given, and the
// destinations are not sorted here.
InteractiveConnectionAlert InteractiveConnectionAlert::make(std::string id, std::string authorizationToken,
                                                            InteractiveConnectionProcessSnapshot process,
                                                            std::vector<InteractiveConnectionDestination> destinations,
                                                            std::int64_t requestCount, double firstSeenAt, double lastSeenAt) {
    return {std::move(id),           std::move(authorizationToken), std::move(process), std::move(destinations),
            std::max<std::int64_t>(requestCount, 1), firstSeenAt, lastSeenAt};
}

// The alert takes the process's id as its own, so requests from the same process id lead to the
// same alert id. The token is random and differs between two alerts made from one request.
InteractiveConnectionAlert InteractiveConnectionAlert::fromRequest(const InteractiveConnectionRequest& request) {
    const auto& d = request.destination;
    return {request.process.id, UUID::random().uuidString(), request.process, {d},
            std::max<std::int64_t>(d.requestCount, 1), d.firstSeenAt, d.lastSeenAt};
}

// The request's process is not looked at, so the caller must pick the alert it belongs to; the id,
// token and process snapshot stay as they were. For example, an alert with count 2 seen from 100
// to 200, merged with a request of count 0 seen from 90 to 150, ends with count 3 seen from 90 to
// 200.
void InteractiveConnectionAlert::merge(const InteractiveConnectionRequest& request) {
    const auto& d = request.destination;
    std::int64_t n = std::max<std::int64_t>(d.requestCount, 1);
    requestCount = saturatingAdd(requestCount, n);
    if (d.firstSeenAt < firstSeenAt) firstSeenAt = d.firstSeenAt;
    if (!(d.lastSeenAt < lastSeenAt)) lastSeenAt = d.lastSeenAt;
    auto known = std::find_if(destinations.begin(), destinations.end(), [&](const auto& e) { return e.id == d.id; });
    if (known != destinations.end()) {
        known->requestCount = saturatingAdd(known->requestCount, n);
        known->firstSeenAt = std::min(known->firstSeenAt, d.firstSeenAt);
        known->lastSeenAt = std::max(known->lastSeenAt, d.lastSeenAt);
        // A country code is only filled in when none is known; a later, different one does not
        // replace it.
        if (!known->countryCode) known->countryCode = d.countryCode;
    } else {
        destinations.push_back(d);
    }
    // Needed after an update as well as after an append, since the merge can move a known
    // destination's firstSeenAt earlier and so change its place.
    sortDestinations(destinations);
}

json InteractiveConnectionAlert::toJSON() const {
    json list = json::array();
    for (const auto& d : destinations) list.push_back(d.toJSON());
    return {{"id", id},
            {"process", process.toJSON()},
            {"destinations", std::move(list)},
            {"requestCount", requestCount},
            {"firstSeenAt", firstSeenAt},
            {"lastSeenAt", lastSeenAt}};
}

std::optional<InteractiveConnectionAlert> InteractiveConnectionAlert::fromJSON(const json& object) {
    if (!object.is_object()) return std::nullopt;
    std::optional<std::string> id;
    std::optional<std::int64_t> count;
    std::optional<double> first, last;
    if (!readString(object, "id", id) || !readInteger(object, "requestCount", count) ||
        !readNumber(object, "firstSeenAt", first) || !readNumber(object, "lastSeenAt", last)) {
        return std::nullopt;
    }
    // The read calls also succeed when a key is absent and then leave the value empty, so required
    // fields need this second test.
    if (!id || !count || !first || !last) return std::nullopt;
    auto processIt = object.find("process");
    auto destinationsIt = object.find("destinations");
    // The destinations key must hold an array, but an empty one is accepted.
    if (processIt == object.end() || destinationsIt == object.end() || !destinationsIt->is_array()) return std::nullopt;
    auto process = InteractiveConnectionProcessSnapshot::fromJSON(*processIt);
    if (!process) return std::nullopt;
    std::vector<InteractiveConnectionDestination> destinations;
    for (const auto& element : *destinationsIt) {
        auto d = InteractiveConnectionDestination::fromJSON(element);
        // One bad destination rejects the whole alert, so an alert is not shown with part of its
        // destinations missing.
        if (!d) return std::nullopt;
        destinations.push_back(std::move(*d));
    }
    // The token is made here and not read from the object, so decoding the same text twice gives
    // two different tokens. Going through make() also raises a count below 1.
    return make(std::move(*id), UUID::random().uuidString(), std::move(*process), std::move(destinations), *count, *first,
                *last);
}

// These texts are the JSON form, and the FromRaw functions below must accept exactly the same
// words for a value to survive a round trip. A value other than the one tested gets the second
// word, so a new enumerator needs its own case in both directions. The views point at string
// literals and stay valid.
std::string_view rawValue(InteractiveConnectionDecisionAction v) {
    return v == InteractiveConnectionDecisionAction::allow ? "allow" : "block";
}
std::string_view rawValue(InteractiveConnectionDecisionScope v) {
    return v == InteractiveConnectionDecisionScope::application ? "application" : "destination";
}
std::string_view rawValue(InteractiveConnectionDecisionAcknowledgementResult v) {
    return v == InteractiveConnectionDecisionAcknowledgementResult::applied ? "applied" : "rejected";
}
// The match is exact and case-sensitive: "Allow" gives nullopt, and the decision that holds it is
// then rejected as a whole.
std::optional<InteractiveConnectionDecisionAction> decisionActionFromRaw(std::string_view raw) {
    if (raw == "allow") return InteractiveConnectionDecisionAction::allow;
    if (raw == "block") return InteractiveConnectionDecisionAction::block;
    return std::nullopt;
}
std::optional<InteractiveConnectionDecisionScope> decisionScopeFromRaw(std::string_view raw) {
    if (raw == "application") return InteractiveConnectionDecisionScope::application;
    if (raw == "destination") return InteractiveConnectionDecisionScope::destination;
    return std::nullopt;
}
std::optional<InteractiveConnectionDecisionAcknowledgementResult> acknowledgementResultFromRaw(std::string_view raw) {
    if (raw == "applied") return InteractiveConnectionDecisionAcknowledgementResult::applied;
    if (raw == "rejected") return InteractiveConnectionDecisionAcknowledgementResult::rejected;
    return std::nullopt;
}

json InteractiveConnectionDecision::toJSON() const {
    json out = {{"id", id.uuidString()},
                {"alertID", alertID},
                {"action", rawValue(action)},
                {"scope", rawValue(scope)},
                {"process", process.toJSON()},
                {"createdAt", createdAt}};
    // Optional fields are left out when empty and not written as null, and fromJSON() reads an
    // absent key as empty again.
    if (destinationID) out["destinationID"] = *destinationID;
    if (destination) out["destination"] = destination->toJSON();
    if (origin) out["origin"] = *origin;
    return out;
}

// The decision store uses this as its test of a file entry: an entry that gives nullopt here is
// kept in the file as raw text. Keys that are not named below are ignored.
std::optional<InteractiveConnectionDecision> InteractiveConnectionDecision::fromJSON(const json& object) {
    if (!object.is_object()) return std::nullopt;
    std::optional<UUID> id;
    std::optional<std::string> alertID, destinationID, action, scope, origin;
    std::optional<double> createdAt;
    if (!readUUID(object, "id", id) || !readString(object, "alertID", alertID) ||
        !readString(object, "destinationID", destinationID) || !readString(object, "action", action) ||
        !readString(object, "scope", scope) || !readString(object, "origin", origin) ||
        !readNumber(object, "createdAt", createdAt)) {
        return std::nullopt;
    }
    // destinationID and origin are not in this test because a decision may lack them. The scope is
    // not checked against the destination fields either.
    if (!id || !alertID || !action || !scope || !createdAt) return std::nullopt;
    auto a = decisionActionFromRaw(*action);
    auto s = decisionScopeFromRaw(*scope);
    auto processIt = object.find("process");
    if (!a || !s || processIt == object.end()) return std::nullopt;
    auto process = InteractiveConnectionProcessSnapshot::fromJSON(*processIt);
    if (!process) return std::nullopt;
    std::optional<InteractiveConnectionDestination> destination;
    // An absent key and an explicit null both mean no destination. A destination that is present
    // but does not decode rejects the decision, so a damaged one is not mistaken for none.
    if (auto it = object.find("destination"); it != object.end() && !it->is_null()) {
        destination = InteractiveConnectionDestination::fromJSON(*it);
        if (!destination) return std::nullopt;
    }
    return InteractiveConnectionDecision{*id, std::move(*alertID), std::move(destinationID), *a, *s, std::move(*process),
                                         std::move(destination), *createdAt, std::move(origin)};
}

json InteractiveConnectionDecisionPayload::toJSON() const { return {{"decision", decision.toJSON()}}; }

std::optional<InteractiveConnectionDecisionPayload> InteractiveConnectionDecisionPayload::fromJSON(const json& object) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find("decision");
    // Only a missing key is caught here; a null or any other value that is not an object is
    // refused by the decision's own fromJSON().
    if (it == object.end()) return std::nullopt;
    auto decision = InteractiveConnectionDecision::fromJSON(*it);
    if (!decision) return std::nullopt;
    return InteractiveConnectionDecisionPayload{std::move(*decision)};
}

json InteractiveConnectionDecisionBatchPayload::toJSON() const {
    json list = json::array();
    for (const auto& d : decisions) list.push_back(d.toJSON());
    return {{"id", id.uuidString()}, {"decisions", std::move(list)}};
}

// A batch with three decisions of which one is bad decodes to nothing, not to the two good ones,
// so its id always stands for the full list that was sent. An empty array is a valid batch.
std::optional<InteractiveConnectionDecisionBatchPayload> InteractiveConnectionDecisionBatchPayload::fromJSON(const json& object) {
    if (!object.is_object()) return std::nullopt;
    std::optional<UUID> id;
    if (!readUUID(object, "id", id) || !id) return std::nullopt;
    auto it = object.find("decisions");
    if (it == object.end() || !it->is_array()) return std::nullopt;
    InteractiveConnectionDecisionBatchPayload batch{*id, {}};
    for (const auto& element : *it) {
        auto d = InteractiveConnectionDecision::fromJSON(element);
        if (!d) return std::nullopt;
        batch.decisions.push_back(std::move(*d));
    }
    return batch;
}

json InteractiveConnectionDecisionAcknowledgement::toJSON() const {
    return {{"decisionID", decisionID.uuidString()}, {"result", rawValue(result)}};
}

std::optional<InteractiveConnectionDecisionAcknowledgement> InteractiveConnectionDecisionAcknowledgement::fromJSON(
    const json& object) {
    if (!object.is_object()) return std::nullopt;
    std::optional<UUID> id;
    std::optional<std::string> result;
    // The two read calls pass when a key is absent; the tests of id and result at the end are what
    // reject that case.
    if (!readUUID(object, "decisionID", id) || !readString(object, "result", result) || !id || !result) return std::nullopt;
    auto r = acknowledgementResultFromRaw(*result);
    if (!r) return std::nullopt;
    return InteractiveConnectionDecisionAcknowledgement{*id, *r};
}

InteractiveConnectionAlertSnapshotPayload InteractiveConnectionAlertSnapshotPayload::make(
    std::vector<InteractiveConnectionAlert> alerts, std::int64_t totalPendingAlertCount) {
    // Counted before the return, since the braces are evaluated from left to right and the vector
    // is already moved from when the total is worked out. With 5 alerts, a total of 3 becomes 5
    // and a total of 12 stays 12.
    auto carried = static_cast<std::int64_t>(alerts.size());
    return {std::move(alerts), std::max(totalPendingAlertCount, carried)};
}

json InteractiveConnectionAlertSnapshotPayload::toJSON() const {
    json list = json::array();
    for (const auto& a : alerts) list.push_back(a.toJSON());
    return {{"alerts", std::move(list)}, {"totalPendingAlertCount", totalPendingAlertCount}};
}

namespace {
// Shared by the object form and the bare array form. One alert that does not decode fails the
// list, and each decoded alert gets a new token.
std::optional<std::vector<InteractiveConnectionAlert>> decodeAlerts(const json& array) {
    if (!array.is_array()) return std::nullopt;
    std::vector<InteractiveConnectionAlert> alerts;
    for (const auto& element : array) {
        auto a = InteractiveConnectionAlert::fromJSON(element);
        if (!a) return std::nullopt;
        alerts.push_back(std::move(*a));
    }
    return alerts;
}
}  // namespace

std::optional<InteractiveConnectionAlertSnapshotPayload> InteractiveConnectionAlertSnapshotPayload::fromJSON(const json& object) {
    if (!object.is_object()) return std::nullopt;
    std::optional<std::int64_t> total;
    // In the object form the total is required and is not worked out from the alerts; only the
    // bare array form below does that.
    if (!readInteger(object, "totalPendingAlertCount", total) || !total) return std::nullopt;
    auto it = object.find("alerts");
    if (it == object.end()) return std::nullopt;
    auto alerts = decodeAlerts(*it);
    if (!alerts) return std::nullopt;
    return InteractiveConnectionAlertSnapshotPayload{std::move(*alerts), *total};
}

// Takes two forms: a bare array of alerts, or the object that toJSON() writes. Text that is not
// JSON gives nullopt without throwing, and a number or string falls through to fromJSON(), which
// refuses it.
std::optional<InteractiveConnectionAlertSnapshotPayload> InteractiveConnectionAlertSnapshotPayload::fromAlertsJSONText(
    std::string_view text) {
    auto parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    if (parsed.is_array()) {
        auto alerts = decodeAlerts(parsed);
        if (!alerts) return std::nullopt;
        // A bare array has no total of its own, so its length serves: [] gives no alerts and a
        // total of 0. The length is taken before the vector is moved into the payload.
        auto count = static_cast<std::int64_t>(alerts->size());
        return InteractiveConnectionAlertSnapshotPayload{std::move(*alerts), count};
    }
    return fromJSON(parsed);
}

// Everything goes on one line, with non-ASCII text left unescaped. Invalid UTF-8 becomes the
// replacement character, so a string with broken bytes does not make this throw.
std::string approvalJSONText(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace cg
