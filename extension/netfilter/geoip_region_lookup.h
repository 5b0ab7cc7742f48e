#pragma once
// The country code of an address from the GeoIP country databases (IPv4 and IPv6). The filter
// host's region provider for the intake asks it.

#include <mutex>
#include <optional>
#include <string>

typedef struct GeoIPTag GeoIP;

namespace brenvik::extension {

class RegionLookup {
public:
    virtual ~RegionLookup() = default;
    // Two-letter country code; nothing for private, unknown or malformed addresses.
    virtual std::optional<std::string> regionCodeForIP(const std::string& ip) = 0;
};

class GeoIPRegionLookup final : public RegionLookup {
public:
    static constexpr const char* kIPv4Database = "/usr/share/GeoIP/GeoIP.dat";
    static constexpr const char* kIPv6Database = "/usr/share/GeoIP/GeoIPv6.dat";

    // A database that cannot be opened leaves that family without regions.
    explicit GeoIPRegionLookup(const std::string& ipv4Database = kIPv4Database,
                               const std::string& ipv6Database = kIPv6Database);
    ~GeoIPRegionLookup() override;
    GeoIPRegionLookup(const GeoIPRegionLookup&) = delete;
    GeoIPRegionLookup& operator=(const GeoIPRegionLookup&) = delete;

    std::optional<std::string> regionCodeForIP(const std::string& ip) override;
    bool hasIPv4() const { return v4_ != nullptr; }
    bool hasIPv6() const { return v6_ != nullptr; }

private:
    std::mutex mutex_;
    GeoIP* v4_ = nullptr;
    GeoIP* v6_ = nullptr;
};

}  // namespace brenvik::extension
