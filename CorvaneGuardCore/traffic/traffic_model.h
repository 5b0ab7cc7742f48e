#pragma once
// The keys and counters every traffic component shares: the meter, the recorder, the live
// batches, the live store and the history tables all derive keys the same way, so one app's
// traffic is never split across two keys.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cg {

inline constexpr std::string_view kSystemNetworkProcessKey = "corvaneguard://system-network-process";

// Saturating unsigned addition: byte sums stop at the largest value instead of wrapping.
constexpr std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = a + b;
    return sum < a ? UINT64_MAX : sum;
}

// Replaces bytes that are not valid UTF-8 with U+FFFD. Linux paths can hold any bytes; keys
// are made valid where they are first built so no batch or row becomes undecodable.
std::string makeValidUTF8(std::string_view text);
bool isValidUTF8(std::string_view text);

struct TrafficCounter {
    std::uint64_t bytesOut = 0;
    std::uint64_t bytesIn = 0;

    static constexpr TrafficCounter zero() { return {}; }
    constexpr bool isZero() const { return bytesOut == 0 && bytesIn == 0; }
    constexpr std::uint64_t total() const { return saturatingAdd(bytesOut, bytesIn); }
    constexpr TrafficCounter& operator+=(const TrafficCounter& o) {
        bytesOut = saturatingAdd(bytesOut, o.bytesOut);
        bytesIn = saturatingAdd(bytesIn, o.bytesIn);
        return *this;
    }
    friend constexpr TrafficCounter operator+(TrafficCounter a, const TrafficCounter& b) { return a += b; }
    bool operator==(const TrafficCounter&) const = default;
};

struct TrafficSubject {
    enum class Kind : std::uint8_t { total = 0, app = 1, domain = 2, ip = 3 };
    static std::optional<Kind> kindFromRaw(std::uint64_t raw);

    Kind kind = Kind::total;
    std::string processKey;
    std::string destination;

    bool isDestination() const { return kind == Kind::domain || kind == Kind::ip; }
    bool operator==(const TrafficSubject&) const = default;

    static TrafficSubject total() { return {}; }
    static TrafficSubject app(std::string processKey) { return {Kind::app, std::move(processKey), {}}; }
    // The bundle id when present and not empty; else the executable path when it is not blank;
    // else the system network process key.
    static std::string processKeyFor(const std::optional<std::string>& bundleID, const std::string& executablePath);
    // Kind domain with the hostname when one is present and not empty, else kind ip with the IP.
    static TrafficSubject destinationFor(std::string processKey, const std::optional<std::string>& hostname,
                                      std::string ip);
};

class Flow;

// The destination subject of a flow under the given process key.
TrafficSubject trafficSubject(const Flow& flow, std::string processKey);

struct TrafficSubjectHash {
    std::size_t operator()(const TrafficSubject& s) const noexcept;
};

struct TrafficMinuteKey {
    TrafficSubject subject;
    std::int64_t minuteStart = 0;
    bool operator==(const TrafficMinuteKey&) const = default;
};

struct TrafficMinuteKeyHash {
    std::size_t operator()(const TrafficMinuteKey& k) const noexcept;
};

enum class TrafficBreakdownKind { apps, destinations, ipAddresses };

// What a chart, popover or tool asks about.
class TrafficScope {
public:
    struct Total {
        bool operator==(const Total&) const = default;
    };
    struct App {
        std::string processKey;
        bool operator==(const App&) const = default;
    };
    struct Destination {
        std::string processKey;
        std::string destination;
        bool operator==(const Destination&) const = default;
    };
    struct IPAddresses {
        std::string processKey;
        bool operator==(const IPAddresses&) const = default;
    };
    struct Apps {
        std::vector<std::string> processKeys;
        bool operator==(const Apps&) const = default;
    };
    using Value = std::variant<Total, App, Destination, IPAddresses, Apps>;

    TrafficScope() = default;
    static TrafficScope total() { return TrafficScope(Total{}); }
    static TrafficScope app(std::string processKey) { return TrafficScope(App{std::move(processKey)}); }
    static TrafficScope destination(std::string processKey, std::string destination) {
        return TrafficScope(Destination{std::move(processKey), std::move(destination)});
    }
    static TrafficScope ipAddresses(std::string processKey) { return TrafficScope(IPAddresses{std::move(processKey)}); }
    // Deduplicated and sorted, so the same keys in any order give equal scopes.
    static TrafficScope apps(std::vector<std::string> processKeys);
    // The scope that shows a subject: a domain or ip subject opens its single destination.
    static TrafficScope subject(const TrafficSubject& s);
    // destination(processKey:destination:) with the subject's two texts, whatever its kind.
    static TrafficScope destination(const TrafficSubject& s);

    std::optional<TrafficBreakdownKind> breakdownKind() const;
    const Value& value() const { return value_; }
    bool operator==(const TrafficScope&) const = default;

private:
    explicit TrafficScope(Value v) : value_(std::move(v)) {}
    Value value_;
};

struct TrafficBreakdownItem {
    TrafficSubject subject;
    TrafficCounter counter;

    const TrafficSubject& id() const { return subject; }
    TrafficScope scope() const { return TrafficScope::subject(subject); }
    bool operator==(const TrafficBreakdownItem&) const = default;

    // Non-zero items, largest total first; ties by destination followed by process key.
    static std::vector<TrafficBreakdownItem> ranked(std::vector<TrafficBreakdownItem> items, long long limit);
};

}  // namespace cg
