#pragma once
// Byte counts of connections from conntrack with accounting: every sample of a connection's
// totals becomes a flow report with the increase since the previous one, and the totals go to
// the traffic meter. Conntrack raises no event when only the counters move, so the source
// also lists the table now and then.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "foundation/intrusive_order.h"
#include "intake/socket_flow.h"
#include "netfilter/flow_report_sink.h"
#include "netfilter/ip_address.h"
#include "platform/dispatch.h"
#include "traffic/traffic_meter.h"

struct nfct_handle;

namespace brenvik::extension {

// One reading of a connection; tuple in the direction of its first packet.
struct ConntrackSample {
    FiveTuple tuple;
    std::uint64_t originalBytes = 0;
    std::uint64_t replyBytes = 0;
    bool destroyed = false;
    // The kernel's id of the conntrack entry; tells a new connection on the same tuple from the
    // one before it. 0 when unknown.
    std::uint32_t id = 0;
    // The connection's birth: it ties the connection to its flow and reports nothing yet.
    bool born = false;
};

class ConntrackSource {
public:
    using Handler = std::function<void(const ConntrackSample&)>;
    virtual ~ConntrackSource() = default;
    // Delivers new and destroy events, and a listing of the table every pollInterval, on a
    // thread of its own until stop.
    virtual bool start(Handler handler) = 0;
    virtual void stop() = 0;
};

class ConntrackMonitor {
public:
    using FlowLookup = std::function<std::shared_ptr<const cg::SocketFlow>(const FiveTuple&)>;
    // The connection on the tuple ended; flow: the one the ended entry was seen with (the engine
    // forgets its connection only when it is that one), or null for one not of ours.
    using ClosedHandler = std::function<void(const FiveTuple&, const std::shared_ptr<const cg::SocketFlow>&)>;

    ConntrackMonitor(FlowLookup lookup, FlowReportSink& reports, cg::TrafficMeter& meter,
                     std::shared_ptr<cg::platform::WallClock> wallClock, ClosedHandler closed = nullptr,
                     std::size_t maximumConnections = 65536);

    // One sample; any thread.
    void observe(const ConntrackSample& sample);
    std::size_t trackedCount() const;

private:
    struct Totals;
    using Entry = std::pair<const FiveTuple, Totals>;
    struct Totals {
        std::uint64_t original = 0;
        std::uint64_t reply = 0;
        std::uint32_t id = 0;
        // The connection's flow, kept so that its bytes still count after the engine forgot it
        // or moved on to a newer connection on the same tuple.
        std::shared_ptr<const cg::SocketFlow> flow;
        // Its place in the order of samples.
        cg::OrderLinks<Entry> sampled;
    };
    struct SampleLinks {
        cg::OrderLinks<Entry>& operator()(Entry& entry) const { return entry.second.sampled; }
    };
    static bool sameConnection(const Totals& seen, const ConntrackSample& sample);
    FlowLookup lookup_;
    FlowReportSink& reports_;
    cg::TrafficMeter& meter_;
    std::shared_ptr<cg::platform::WallClock> wallClock_;
    ClosedHandler closed_;
    const std::size_t maximumConnections_;
    mutable cg::platform::AdaptiveMutex mutex_;
    std::unordered_map<FiveTuple, Totals, FiveTupleHash> totals_;
    // Tracked connections, least recently sampled first: a full table forgets that one only,
    // since a connection whose totals are forgotten would count its whole total again.
    cg::IntrusiveOrder<Entry, SampleLinks> bySample_;
};

// Conntrack over libnetfilter_conntrack: new and destroy events, plus a table listing.
class NetfilterConntrackSource final : public ConntrackSource {
public:
    explicit NetfilterConntrackSource(std::chrono::milliseconds pollInterval = std::chrono::seconds(2));
    ~NetfilterConntrackSource() override;
    bool start(Handler handler) override;
    void stop() override;

private:
    struct ReceivedEvents;
    void run();
    // Hands every event waiting on the socket to the handler, many per receive; false with errno
    // set when a receive failed (ENOBUFS: the socket overflowed and events were lost).
    bool drainEvents(ReceivedEvents& received);
    std::chrono::milliseconds pollInterval_;
    Handler handler_;
    ::nfct_handle* events_ = nullptr;
    int wakeFD_ = -1;
    std::thread thread_;
    std::atomic<bool> running_{false};
};

}  // namespace brenvik::extension
