/*
 * Checks the lookup that turns a region code into a named map position. A table of codes runs
 * through MapEndpointModel::lookup and the whole model is compared, so a changed name, coordinate
 * or letter case fails the row. The other tests cover equality with NaN, the fixed endpoint list
 * and lookups made at once from several threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>
#include <vector>

#include "services/map_endpoint_model.h"

namespace brenvik::services {
namespace {

TEST(MapEndpointModelTest, CountriesStatesAndPseudoRegions) {
    struct Case {
        const char* code;
        std::optional<MapEndpointModel> expected;
    };
    // The same two letters can name a country or a state: DE gives Germany, US-DE gives Delaware,
    // and DC without its US- prefix gives nothing. Lower-case input must come back with an
    // upper-case code.
    const Case cases[] = {
        // Two-letter codes are countries, as the filter host's GeoIP lookup writes them.
        {"DE", MapEndpointModel{"DE", "Germany", 51.165691, 10.451526}},
        {"CA", MapEndpointModel{"CA", "Canada", 56.130366, -106.346771}},
        {"de", MapEndpointModel{"DE", "Germany", 51.165691, 10.451526}},
        {"us", MapEndpointModel{"US", "United States", 39.828175, -98.5795}},
        {"US", MapEndpointModel{"US", "United States", 39.828175, -98.5795}},
        {"GB", MapEndpointModel{"GB", "United Kingdom", 54.702354, -3.276575}},
        // States are ISO 3166-2 codes.
        {"US-CA", MapEndpointModel{"US-CA", "California", 36.116203, -119.681564}},
        {"us-de", MapEndpointModel{"US-DE", "Delaware", 39.318523, -75.507141}},
        {"US-DC", MapEndpointModel{"US-DC", "District of Columbia", 38.897438, -77.026817}},
        {"LCL", MapEndpointModel{"LCL", "Local Network", 10.0, -30.0}},
        {"lcl", MapEndpointModel{"LCL", "Local Network", 10.0, -30.0}},
        // A relay the filter host never reports has no place on the map.
        {"PRL", std::nullopt},
        // Nothing for codes in no table.
        {"XX", std::nullopt},
        {"", std::nullopt},
        {"USA", std::nullopt},
        {"U", std::nullopt},
        {"DC", std::nullopt},
        {"US-", std::nullopt},
        {"US-XX", std::nullopt},
        {"US-CAL", std::nullopt},
        {"DE-BY", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MapEndpointModel::lookup(c.code), c.expected) << c.code;
}

TEST(MapEndpointModelTest, EqualityTreatsNaNAsUnequalAndStaticEndpointsAreOrdered) {
    // NaN differs from itself, so a model holding one is unequal even to its own object.
    const MapEndpointModel nan{"X", "X", std::nan(""), 0};
    EXPECT_FALSE(nan == nan);
    const auto& fixed = MapEndpointModel::staticEndpoints();
    ASSERT_EQ(fixed.size(), 1u);
    EXPECT_EQ(fixed[0].regionCode, "LCL");
}

TEST(MapEndpointModelTest, FirstLookupsFromManyThreadsAgree) {
    std::vector<std::future<std::optional<MapEndpointModel>>> results;
    for (int i = 0; i < 8; ++i) {
        // The async policy forces a separate thread, where the default one may defer the call
        // until get() and run it on this thread. Odd i asks in lower case, even i in upper case.
        results.push_back(std::async(std::launch::async, [i] { return MapEndpointModel::lookup(i % 2 ? "us-wa" : "US-WA"); }));
    }
    for (auto& r : results) EXPECT_EQ(r.get(), (MapEndpointModel{"US-WA", "Washington", 47.400902, -121.490494}));
}

}  // namespace
}  // namespace brenvik::services
