/*
 * Turns the text of /proc/net/dev into upload and download rates and running totals. Each sample
 * passes from the reader through parseProcNetDev into the meter, which compares the counters with
 * those of the previous reading, and the usage then goes to the delegate. The meter remembers the
 * last reading and the service remembers its time, so a rate covers exactly the span between two
 * successful reads. The timer fires once per arming, so each tick samples and then arms the next.
 */
#include "services/network_monitor_service.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace brenvik::services {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::string readProcNetDev() {
    std::ifstream in("/proc/net/dev");
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

constexpr std::uint64_t kWrap32 = 1ull << 32;

}  // namespace

std::map<std::string, InterfaceCounters> parseProcNetDev(std::string_view text) {
    std::map<std::string, InterfaceCounters> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack a newline; clearing the text then ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;  // the two header lines
        auto name = trim(line.substr(0, colon));
        if (name.empty() || name == "lo") continue;
        std::vector<std::uint64_t> fields;
        std::string_view rest = line.substr(colon + 1);
        while (fields.size() < 9) {
            // from_chars does not skip leading blanks, so the padding before each column has to go
            // first.
            rest = trim(rest);
            if (rest.empty()) break;
            std::uint64_t v = 0;
            auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
            if (ec != std::errc()) break;
            fields.push_back(v);
            rest.remove_prefix(static_cast<std::size_t>(ptr - rest.data()));
        }
        // Received bytes are the first column, sent bytes the ninth.
        if (fields.size() < 9) continue;
        out[std::string(name)] = {fields[0], fields[8]};
    }
    return out;
}

std::uint64_t counterDelta(std::uint64_t previous, std::uint64_t current) {
    if (current >= previous) return current - previous;
    // Went down: a 32-bit counter that wrapped, when it was in its upper half and the bytes
    // across the wrap are fewer than half its range; anything else is a reset.
    if (previous < kWrap32 && previous >= kWrap32 / 2) {
        // From 4294967000 to 500 the counter moved 296 + 500 = 796 bytes. From 3000000000 to
        // 1000000000 it would be 2294967296, over half the range, so that counts as a reset.
        const std::uint64_t across = kWrap32 - previous + current;
        if (across < kWrap32 / 2) return across;
    }
    return 0;
}

std::optional<NetworkUsage> BandwidthMeter::add(const std::map<std::string, InterfaceCounters>& reading,
                                                double elapsedSeconds) {
    if (!previous_) {
        previous_ = reading;
        return std::nullopt;
    }
    std::uint64_t sent = 0, received = 0;
    for (const auto& [name, counters] : reading) {
        auto it = previous_->find(name);
        if (it == previous_->end()) continue;  // a new interface starts with its baseline
        sent += counterDelta(it->second.sent, counters.sent);
        received += counterDelta(it->second.received, counters.received);
    }
    // The whole map is replaced, so an interface missing from one reading loses its baseline and
    // counts as new when it returns.
    previous_ = reading;
    // An unsigned sum that overflows comes out smaller than its operand; the total then sticks at
    // the maximum.
    auto clampAdd = [](std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; };
    totalSent_ = clampAdd(totalSent_, sent);
    totalReceived_ = clampAdd(totalReceived_, received);
    const double seconds = elapsedSeconds > 0 ? elapsedSeconds : 1.0;
    auto toSigned = [](double v) {
        // Casting a double beyond the int64 range is undefined, so the bound sits just below 2^63,
        // about 9.22e18.
        return v >= 9.2e18 ? INT64_MAX : static_cast<std::int64_t>(v);
    };
    auto toSignedTotal = [](std::uint64_t v) {
        return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
    };
    NetworkUsage usage;
    usage.bandwidth = {toSigned(static_cast<double>(sent) / seconds), toSigned(static_cast<double>(received) / seconds)};
    usage.total = {toSignedTotal(totalSent_), toSignedTotal(totalReceived_)};
    return usage;
}

NetworkMonitorService& NetworkMonitorService::shared() {
    static auto* instance = new NetworkMonitorService();
    return *instance;
}

NetworkMonitorService::NetworkMonitorService() : NetworkMonitorService(Dependencies{}) {}

NetworkMonitorService::NetworkMonitorService(Dependencies dependencies) : deps_(std::move(dependencies)) {
    if (!deps_.read) deps_.read = readProcNetDev;
    if (!deps_.clock) deps_.clock = cg::platform::SystemClock::shared();
}

NetworkMonitorService::~NetworkMonitorService() {
    *alive_ = false;
    terminate();
}

void NetworkMonitorService::start() {
    if (timer_) return;
    sample();
    schedule();
}

// The meter and the time of the last sample stay, so the first sample after a restart covers the
// whole pause.
void NetworkMonitorService::terminate() {
    if (timer_) timer_->cancel();
    timer_.reset();
}

void NetworkMonitorService::schedule() {
    std::weak_ptr<bool> alive = alive_;
    timer_ = cg::platform::mainQueue()->asyncAfter(std::chrono::seconds(1), [this, alive] {
        // The weak pointer is tested first because timer_ may be read only while the service
        // exists; a null timer_ means terminate has run.
        if (!alive.lock() || !timer_) return;
        sample();
        schedule();
    });
}

void NetworkMonitorService::sample() {
    const auto text = deps_.read();
    // Returning before lastSample_ moves keeps the rate right: after one skipped second, the next
    // sample divides two seconds of bytes by two.
    if (text.empty()) return;
    const auto now = deps_.clock->now();
    double elapsed = 1.0;
    if (lastSample_) elapsed = std::chrono::duration<double>(now - *lastSample_).count();
    lastSample_ = now;
    if (auto usage = meter_.add(parseProcNetDev(text), elapsed); usage && delegate_) delegate_(*usage);
}

}  // namespace brenvik::services
