#pragma once
// Where the DNS cache keeps its DNS observations across restarts: the activity database's DNS
// observation store in the filter host, a fake in tests.

#include <memory>
#include <vector>

#include "database/dns_stored_observation.h"

namespace cg {

class DNSObservationSink {
public:
    virtual ~DNSObservationSink() = default;
    // Writes one DNS answer's observations; failures are the store's to log.
    virtual void storeDNSObservations(const std::vector<DNSStoredObservation>& observations) = 0;
    // Observations whose expiry lies after now. Throws when the store cannot be read.
    virtual std::vector<DNSStoredObservation> fetchUnexpiredDNSObservations(double now) = 0;
    // Drops observations expired at now; failures are the store's to log.
    virtual void purgeExpiredDNSObservations(double now) = 0;
};

// The store the shared cache writes through. The host (or the database layer) installs the
// database's store at start-up; until then the shared cache keeps its mappings in memory only.
void setSharedDNSObservationSink(std::shared_ptr<DNSObservationSink> sink);
std::shared_ptr<DNSObservationSink> sharedDNSObservationSink();

}  // namespace cg
