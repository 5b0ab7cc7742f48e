// The process's DNS cache and the store it writes through.

#include <mutex>
#include <stdexcept>

#include "foundation/app_config.h"
#include "hostname/dnscache/dns_caching_service.h"

namespace cg {

namespace {

// A function-local static is constructed on first use, so the mutex is ready even when called
// during another file's static initialization.
std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

// Hands out a reference to the one shared slot; callers must hold sinkMutex while they read or
// assign through it.
std::shared_ptr<DNSObservationSink>& installedSink() {
    static std::shared_ptr<DNSObservationSink> sink;
    return sink;
}

// Forwards to whatever store is installed when the call happens, so the shared cache may be
// created before the database is opened.
class InstalledSink final : public DNSObservationSink {
public:
    void storeDNSObservations(const std::vector<DNSStoredObservation>& observations) override {
        // The local shared_ptr keeps the store alive for the whole call even if another one is
        // installed meanwhile, and sinkMutex is already released when the store runs. With nothing
        // installed the observations are dropped.
        if (auto sink = sharedDNSObservationSink()) sink->storeDNSObservations(observations);
    }
    std::vector<DNSStoredObservation> fetchUnexpiredDNSObservations(double now) override {
        auto sink = sharedDNSObservationSink();
        // Throwing makes loadCacheFromDatabase log the absent store and stop, instead of reporting
        // a warm-up with zero rows.
        if (!sink) throw std::runtime_error("no DNS observation store is installed");
        return sink->fetchUnexpiredDNSObservations(now);
    }
    void purgeExpiredDNSObservations(double now) override {
        if (auto sink = sharedDNSObservationSink()) sink->purgeExpiredDNSObservations(now);
    }
};

}  // namespace

void setSharedDNSObservationSink(std::shared_ptr<DNSObservationSink> sink) {
    std::lock_guard<std::mutex> guard(sinkMutex());
    installedSink() = std::move(sink);
}

std::shared_ptr<DNSObservationSink> sharedDNSObservationSink() {
    std::lock_guard<std::mutex> guard(sinkMutex());
    return installedSink();
}

std::unique_ptr<DNSCachingService> DNSCachingService::makeShared() {
    auto wall = platform::WallClock::system();
    return std::make_unique<DNSCachingService>(
        [wall] { return wall->secondsSince1970(); }, std::nullopt, std::make_shared<InstalledSink>(), nullptr, [] {
            // Runs on every limits() call, so the values are never captured once and kept.
            auto& config = AppConfig::shared();
            return DNSCacheLimits::fromPreferences(config.dnsCacheMaxEntries(), config.dnsCacheTTLSeconds());
        });
}

DNSCachingService& DNSCachingService::shared() {
    // Built by the first caller; the language makes concurrent first calls wait for that one
    // construction.
    static const std::unique_ptr<DNSCachingService> instance = makeShared();
    return *instance;
}

}  // namespace cg
