#pragma once
// The computer's bandwidth, read from /proc/net/dev once a second: bytes sent and received
// per second over every interface but loopback, and the totals since the monitor started.
//
// Interface counters can wrap (32-bit counters of older drivers) or start again from zero (an
// interface that went down and came back, a driver reload). A wrap counts the bytes across it;
// a reset counts nothing for that second, so a restarted interface never shows as a burst.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch.h"

namespace brenvik::services {

struct Bandwidth {
    std::int64_t upload = 0;
    std::int64_t download = 0;
    bool operator==(const Bandwidth&) const = default;
};

struct NetworkUsage {
    Bandwidth bandwidth;  // bytes per second
    Bandwidth total;      // bytes since the monitor started
    bool operator==(const NetworkUsage&) const = default;
};

struct InterfaceCounters {
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
    bool operator==(const InterfaceCounters&) const = default;
};

// The rows of /proc/net/dev by interface name, loopback left out. Lines that do not parse are
// skipped.
std::map<std::string, InterfaceCounters> parseProcNetDev(std::string_view text);

// Bytes a counter moved from `previous` to `current`, across a 32-bit wrap; nothing for a reset.
std::uint64_t counterDelta(std::uint64_t previous, std::uint64_t current);

// Turns successive readings into per-second rates and running totals.
class BandwidthMeter {
public:
    // `elapsedSeconds` since the previous reading; the first reading only sets the baseline.
    std::optional<NetworkUsage> add(const std::map<std::string, InterfaceCounters>& reading, double elapsedSeconds);

private:
    std::optional<std::map<std::string, InterfaceCounters>> previous_;
    std::uint64_t totalSent_ = 0;
    std::uint64_t totalReceived_ = 0;
};

class NetworkMonitorService {
public:
    struct Dependencies {
        // The text of /proc/net/dev; null: read the file. Empty text skips the second.
        std::function<std::string()> read;
        // Null: the steady clock of the main queue's host.
        std::shared_ptr<cg::platform::Clock> clock;
    };

    using Delegate = std::function<void(const NetworkUsage&)>;

    static NetworkMonitorService& shared();
    NetworkMonitorService();
    explicit NetworkMonitorService(Dependencies dependencies);
    ~NetworkMonitorService();

    void setDelegate(Delegate delegate) { delegate_ = std::move(delegate); }
    // Takes the baseline and samples once a second on the main queue.
    void start();
    void terminate();
    bool isRunning() const { return timer_ != nullptr; }
    // One sample now; public for tests, which drive the timer through virtual time.
    void sample();

private:
    void schedule();

    Dependencies deps_;
    Delegate delegate_;
    BandwidthMeter meter_;
    std::optional<cg::platform::TimePoint> lastSample_;
    std::shared_ptr<cg::platform::WorkItem> timer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brenvik::services
