#pragma once
// One persisted hostname-to-address observation, the unit between the DNS cache and the
// activity database. Times are seconds since 1970.

#include <string>

namespace cg {

struct DNSStoredObservation {
    std::string hostname;
    std::string ipAddress;
    double observedAt = 0;
    double expiresAt = 0;

    bool operator==(const DNSStoredObservation&) const = default;
};

}  // namespace cg
