// brenvik-extension: the filter host. A root daemon that takes every new connection from the
// netfilter queue, asks the core's extension role for its verdict, records what it saw, and
// serves the app over the system bus.

#include <unistd.h>

#ifdef BRENVIK_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string_view>
#include <thread>

#include "approval/prompt_service.h"
#include "database/database_service.h"
#include "database/recent_blocked_service.h"
#include "extension_role.h"
#include "filter_manager.h"
#include "foundation/distributed_notification_center.h"
#include "foundation/file_service.h"
#include "foundation/logger.h"
#include "foundation/notification_names.h"
#include "host_loop.h"
#include "hostname/dnscache/dns_caching_service.h"
#include "intake/flow_pool_service.h"
#include "intake_connection_decider.h"
#include "netfilter/bpf_socket_owners.h"
#include "netfilter/command_runner.h"
#include "netfilter/conntrack_monitor.h"
#include "netfilter/dns_answer_sink.h"
#include "netfilter/flow_engine.h"
#include "netfilter/geoip_region_lookup.h"
#include "netfilter/nfqueue_packet_queue.h"
#include "netfilter/rule_installer.h"
#include "netfilter/sock_diag_owner_resolver.h"
#include "platform/bundles.h"
#include "platform/procfs.h"
#include "traffic/traffic_meter.h"

namespace ext = brenvik::extension;

namespace {

int fail(const std::string& message) {
    std::fprintf(stderr, "brenvik-extension: %s\n", message.c_str());
    cg::NELogger::error(message);
    return 1;
}

// Connections the host tracks at once. Under a stream of short connections the kernel reports
// their ends seconds late, and a table of 65,536 filled up and held over 100 MB; a full table
// forgets decided connections, whose bytes the conntrack monitor still counts.
constexpr std::size_t kConnectionTableSize = 16384;

// The engine's limits, with the connection table's size from BRENVIK_CONNECTION_TABLE_SIZE
// when set (tests and small machines), and the kernel's own UDP timeout when it is shorter.
ext::FlowEngineLimits engineLimits() {
    ext::FlowEngineLimits limits;
    limits.maximumConnections = kConnectionTableSize;
    if (const char* size = std::getenv("BRENVIK_CONNECTION_TABLE_SIZE")) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(size, &end, 10);
        if (end && *end == '\0' && value >= 16 && value <= (1ul << 24)) {
            limits.maximumConnections = value;
        } else {
            cg::NELogger::error(std::string("Ignoring BRENVIK_CONNECTION_TABLE_SIZE=") + size + " (a number from 16 on)");
        }
    }
    std::ifstream timeout("/proc/sys/net/netfilter/nf_conntrack_udp_timeout");
    double seconds = 0;
    if (timeout >> seconds && seconds > 0) limits.udpFlowEndSeconds = std::min(limits.udpFlowEndSeconds, seconds);
    return limits;
}

// The kernel drops new packets the queue cannot take (their senders retry); each new stretch of
// drops is logged, with the count so far.
void watchKernelDrops(const std::shared_ptr<ext::HostLoop>& loop, const ext::NetfilterPacketQueueSet& queue,
                      std::shared_ptr<std::uint64_t> reported = std::make_shared<std::uint64_t>(0)) {
    if (auto drops = queue.kernelDrops()) {
        const auto total = drops->queueFull + drops->socketFull;
        if (total > *reported) {
            cg::NELogger::error("[Filter] the kernel dropped " + std::to_string(total - *reported) +
                                " new packets the host could not take in time (" + std::to_string(total) + " so far)");
        }
        *reported = total;
    }
    loop->asyncAfter(std::chrono::seconds(10), [loop, &queue, reported] { watchKernelDrops(loop, queue, reported); });
}

// New connections are spread over this many queues, each with its receiving thread: one per
// CPU, at most 8. The kernel's work behind each verdict (carrying the packet on, on a local
// path the receiver's handshake too) runs on the thread that gives it, so it spreads with them:
// one queue per CPU passed a quarter more TCP connections than one per two CPUs.
std::uint16_t packetQueueCount() {
    return static_cast<std::uint16_t>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
}

// The allocator's per-thread caches may hold 32 MB in all by default; under load the host's
// thirty-odd threads kept 6-8 MB there. A few MB keep the packet threads fast.
void boundAllocatorCaches() {
#ifdef BRENVIK_TCMALLOC
    MallocExtension::instance()->SetNumericProperty("tcmalloc.max_total_thread_cache_bytes", std::size_t{4} << 20);
#endif
}

// Memory freed after a burst (a flood's waiting records, its connections) stays in the
// allocator's page heap, which returns next to nothing to the system by itself: the host kept a
// flood's peak for good (9 MB free there after one). What lies free there beyond a few MB goes
// back, looked at every 2 s.
void returnFreedMemory(const std::shared_ptr<ext::HostLoop>& loop) {
#ifdef BRENVIK_TCMALLOC
    std::size_t free = 0;
    if (MallocExtension::instance()->GetNumericProperty("tcmalloc.pageheap_free_bytes", &free) && free > (std::size_t{4} << 20)) {
        MallocExtension::instance()->ReleaseFreeMemory();
    }
    loop->asyncAfter(std::chrono::seconds(2), [loop] { returnFreedMemory(loop); });
#else
    (void)loop;
#endif
}

}  // namespace

int main() {
    boundAllocatorCaches();
    cg::platform::setMainBundleIdentifier(std::string(cg::FileService::kNetworkExtensionBundleIdentifier));
    // First, before any thread exists: the loop blocks the termination signals for all of them.
    auto loop = std::make_shared<ext::HostLoop>();
    cg::platform::setMainQueue(loop);
    cg::platform::markCurrentThreadAsMain();

    if (::geteuid() != 0) {
        return fail("must run as root: it installs netfilter rules and reads the sockets of every user");
    }

    std::string error;
    auto bus = cg::platform::connectSystemBus(true, &error);
    if (!bus || !bus->dbusConnection()) {
        return fail("cannot own com.corvane.CorvaneGuard.NetworkExtension on the system bus: " + error);
    }
    cg::DistributedNotificationCenter::Options centerOptions;
    centerOptions.role = cg::ProcessRole::filterHost;
    centerOptions.adoptedUserUid = [] { return cg::DistributedNotificationCenter::adoptedUserUidFromFileService(); };
    auto center = std::make_shared<cg::DistributedNotificationCenter>(bus, centerOptions);
    cg::DistributedNotificationCenter::setDefaultCenter(center);
    cg::NELogger::info("Filter host starting");

    ext::ExtensionRole role({bus, center, loop});
    role.start();

    ext::FilterSettings settings;
    settings.queueCount = packetQueueCount();
    ext::GeoIPRegionLookup regions;
    auto regionDelegate = std::make_shared<ext::RegionDelegate>(regions);
    auto& pool = cg::FlowPoolService::shared();
    pool.setDelegate(regionDelegate);

    // The engine and the approval channel need each other; the channel reaches the engine
    // once it exists.
    std::shared_ptr<ext::FlowEngine> engine;
    auto approvalQueue = std::make_shared<cg::platform::SerialQueue>("com.corvane.CorvaneGuard.approval");
    auto approvals = ext::ApprovalChannel::create(
        {&cg::InteractiveConnectionPromptService::shared(), approvalQueue, center,
         [&engine](const cg::InteractiveConnectionDecision& decision) {
             if (engine) engine->applyInteractiveDecision(decision);
         },
         cg::NotificationCenter::defaultCenter()});
    ext::IntakeConnectionDecider decider({&pool, approvals, [](const cg::RecentBlockedEntry& entry) {
                                              cg::RecentBlockedEventReporter::report(entry);
                                          }});

    ext::NetfilterPacketQueueSet queue(settings.queueNumber, settings.queueCount);
    // The resets the host sends a blocked connection's far end carry the mark that ends
    // inspection, with which the rules let a packet pass unqueued.
    queue.setOwnPacketMark(settings.inspectDoneMark);
    ext::SockDiagSocketTable sockets;
    cg::platform::ProcFs procfs;
    // Owners recorded by the BPF program; where it cannot run, the processes of the socket's uid
    // under /proc are searched instead (slower), and the log and the status say so once.
    // BRENVIK_SOCKET_OWNERS=proc takes the /proc road on a machine that could run the program
    // (benchmarks of that road).
    std::string noBPF;
    std::shared_ptr<ext::BPFSocketOwners> recordedOwners;
    if (const char* road = std::getenv("BRENVIK_SOCKET_OWNERS"); road && std::string_view(road) == "proc") {
        noBPF = "BRENVIK_SOCKET_OWNERS=proc";
    } else {
        recordedOwners = ext::BPFSocketOwners::start(procfs, noBPF);
    }
    std::optional<std::string> ownersNote;
    if (recordedOwners) {
        cg::NELogger::info("[Filter] socket owners are recorded by the BPF program");
    } else {
        ownersNote = "Programs are matched to their connections through /proc, which is slower: " + noBPF + ".";
        cg::NELogger::error("[Filter] " + *ownersNote);
    }
    ext::SockDiagOwnerResolver owners(sockets, procfs, recordedOwners);
    ext::DNSCacheAnswerSink dnsAnswers(cg::DNSCachingService::shared());
    auto workers = std::make_shared<cg::platform::ConcurrentQueue>("com.corvane.CorvaneGuard.flow-engine", 4);
    const auto limits = engineLimits();
    // A flow the meter counts is a connection of the table: it never needs more.
    cg::TrafficMeter::shared().setMaxTrackedFlows(limits.maximumConnections);
    engine = std::make_shared<ext::FlowEngine>(queue, owners, decider, dnsAnswers, workers, cg::platform::SystemClock::shared(),
                                               settings, limits);

    if (!queue.start([&engine](ext::QueuedPacket packet) { engine->handlePacket(std::move(packet)); })) {
        role.stop();
        return fail("cannot bind netfilter queues " + std::to_string(settings.queueNumber) + " to " +
                    std::to_string(settings.queueNumber + settings.queueCount - 1) +
                    " (is another filter host running, or is nfnetlink_queue unavailable?)");
    }
    engine->start();
    watchKernelDrops(loop, queue);
    returnFreedMemory(loop);

    ext::IntakeFlowReportSink reports(pool);
    ext::ConntrackMonitor monitor([&engine](const ext::FiveTuple& tuple) { return engine->socketFlowFor(tuple); }, reports,
                                  cg::TrafficMeter::shared(), cg::platform::WallClock::system(),
                                  [&engine](const ext::FiveTuple& tuple, const std::shared_ptr<const cg::SocketFlow>& flow) {
                                      engine->connectionClosed(tuple, flow);
                                  },
                                  limits.maximumConnections);
    ext::NetfilterConntrackSource conntrack;
    if (!conntrack.start([&monitor](const ext::ConntrackSample& sample) { monitor.observe(sample); })) {
        cg::NELogger::error("Cannot listen to conntrack: connections are filtered but their bytes are not counted");
    }

    ext::SpawnCommandRunner runner;
    auto files = cg::FileService::shared();
    ext::RuleInstaller rules(runner, settings, ext::RuleInstaller::kConntrackAccountingPath,
                             files->shareAppFolder() / ext::RuleInstaller::kOriginalAccountingFileName);
    ext::FilterManagerObject manager({bus->dbusConnection(),
                                      std::make_shared<ext::FilterConfigurationStore>(files->shareAppFolder() /
                                                                                      ext::FilterConfigurationStore::kFileName),
                                      ext::makePolkitAuthority(*bus->dbusConnection()),
                                      [&rules](bool enabled) {
                                          if (enabled) return rules.install();
                                          rules.remove();
                                          return true;
                                      },
                                      loop, BRENVIK_BUILD_NUMBER, BRENVIK_SHORT_VERSION, cg::platform::SystemClock::shared()});
    if (ownersNote) manager.setStatusNote("owners", ownersNote);
    cg::DatabaseService::shared()->setDamagedFileHandler([&manager](const std::filesystem::path& aside) {
        manager.setStatusNote("database", "The activity database was damaged: it was moved aside to " + aside.string() +
                                              " and a new one was started.");
    });
    // Also clears what a crashed run left behind when the filter is off.
    if (!manager.applyStoredConfiguration()) {
        cg::DatabaseService::shared()->setDamagedFileHandler(nullptr);
        conntrack.stop();
        engine->stop();
        queue.stop();
        engine.reset();
        role.stop();
        return fail("cannot install the filtering rules (see the log for the iptables output)");
    }

    // Ready: the app answers with its folder.
    center->post(cg::notifications::RequestExchangeDataFromNetworkExtensionNotification);
    cg::NELogger::info(std::string("Filter host running, filtering ") + (manager.configuration().enabled ? "on" : "off"));

    int signal = loop->run();
    cg::NELogger::info("Filter host stopping on signal " + std::to_string(signal));
    cg::DatabaseService::shared()->setDamagedFileHandler(nullptr);
    // Rules first, so nothing new is queued while the rest winds down.
    rules.remove();
    conntrack.stop();
    engine->stop();
    queue.stop();
    // Gone before what it decides with: its last decisions may still run on the workers, and
    // the decider, the owner lookup and the queue below it would be destroyed under them (a stop
    // right after a load aborted on a pure virtual call).
    engine.reset();
    workers.reset();
    role.stop();
    return 0;
}
