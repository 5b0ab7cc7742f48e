#pragma once
// Where the world map puts a region: a fixed point and a display name per region code.
//
// The filter host writes GeoIP country codes, so a two-letter code is a country ("DE" is
// Germany, "CA" is Canada). A United States state is written as its ISO 3166-2 code ("US-CA",
// "us-de") and found in the state table. The three-letter pseudo-region LCL stands for traffic
// without a geographic place; there is no relay pseudo-region, as the filter host never
// reports one.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik::services {

struct MapEndpointModel {
    // Upper-cased ("DE", "US-CA", "LCL").
    std::string regionCode;
    std::string locationName;
    double latitude = 0;
    double longitude = 0;

    const std::string& id() const { return regionCode; }
    // Coordinates compare numerically: NaN is never equal.
    bool operator==(const MapEndpointModel&) const = default;

    // The endpoint of a region code, or nothing for an empty or unknown code. Pure; the tables
    // are built once, safely from any thread.
    static std::optional<MapEndpointModel> lookup(std::string_view regionCode);
    // The pseudo-regions the map always lists: Local Network.
    static const std::vector<MapEndpointModel>& staticEndpoints();
};

}  // namespace brenvik::services
