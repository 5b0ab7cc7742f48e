#include <gtest/gtest.h>

#include "netfilter/geoip_region_lookup.h"

namespace brenvik::extension {
namespace {

TEST(GeoIPRegionLookup, CountryCodesForPublicAddressesOnly) {
    GeoIPRegionLookup lookup;
    if (!lookup.hasIPv4() || !lookup.hasIPv6()) GTEST_SKIP() << "GeoIP country databases not installed";
    struct Case {
        const char* ip;
        std::optional<std::string> code;
    };
    for (const auto& c : std::vector<Case>{{"8.8.8.8", "US"},
                                           {"[2001:4860:4860::8888]", "US"},
                                           {"10.1.2.3", std::nullopt},
                                           {"127.0.0.1", std::nullopt},
                                           {"not an address", std::nullopt},
                                           {"", std::nullopt}}) {
        EXPECT_EQ(lookup.regionCodeForIP(c.ip), c.code) << c.ip;
    }
    GeoIPRegionLookup missing("/nonexistent/GeoIP.dat", "");
    EXPECT_FALSE(missing.regionCodeForIP("8.8.8.8"));
}

}  // namespace
}  // namespace brenvik::extension
