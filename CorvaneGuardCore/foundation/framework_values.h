#pragma once
// Fixed values of the core's services and formats, gathered by owning type so that every
// component takes the same numbers and queue labels. Sizes are bytes, times seconds.

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/dispatch.h"

namespace cg::framework_values {

// Linux threads have no quality-of-service class; it is kept to say which work may yield.
enum class QualityOfService { unspecified, background, utility };
enum class QueueKind { serial, concurrent };

struct QueueSpec {
    std::string_view label;
    QualityOfService qualityOfService;
    QueueKind kind;
};

// The services' private queues.
namespace queues {
inline constexpr QueueSpec blocklistServiceReload{"com.corvane.corvaneguardcore.blocklists", QualityOfService::unspecified, QueueKind::serial};
inline constexpr QueueSpec dnsCachingService{"com.corvane.guard.dns", QualityOfService::background, QueueKind::serial};
inline constexpr QueueSpec recentBlockedServiceState{"com.corvane.Brenvik.recent-blocked", QualityOfService::unspecified, QueueKind::serial};
inline constexpr QueueSpec trafficRecorder{"com.corvane.Brenvik.traffic", QualityOfService::utility, QueueKind::serial};
inline constexpr QueueSpec automationHTTPServer{"com.corvane.brenvik.automation-server", QualityOfService::unspecified, QueueKind::serial};
inline constexpr QueueSpec codeSignatureInfoCache{"com.corvane.corvaneguardcore.code-signature-info-cache", QualityOfService::unspecified, QueueKind::serial};
inline constexpr QueueSpec internetAccessPolicyLookup{"com.corvane.corvaneguardcore.internet-access-policy-lookup", QualityOfService::utility, QueueKind::concurrent};
inline constexpr QueueSpec all[] = {blocklistServiceReload, dnsCachingService, recentBlockedServiceState, trafficRecorder,
                                    automationHTTPServer, codeSignatureInfoCache, internetAccessPolicyLookup};
}  // namespace queues

// A SerialQueue, or a ConcurrentQueue with a pool sized to the machine.
std::shared_ptr<platform::Queue> makeQueue(const QueueSpec& spec,
                                           std::shared_ptr<platform::Clock> clock = platform::SystemClock::shared());

// Blocklist engine.
struct BlocklistFileHeader {
    static constexpr std::uint32_t maxMetadataLength = 65536;
    static constexpr std::uint32_t matchSubdomainsFlag = 1;  // bit 0 of the flags
};
struct BlocklistCompiler {
    static constexpr int headerLinesLeft = 60;
};
struct BlocklistLineParser {
    static constexpr std::size_t scratchReserve = 256;
    static constexpr std::size_t cStringReserve = 64;
};

// Hostname discovery.
struct TLSClientHelloParser {
    static constexpr std::size_t defaultMaximumBytes = 65536;
    static constexpr std::size_t maximumRecordPayloadBytes = 18432;
    static constexpr int maximumRecordCount = 32;
};
struct QUICInitialClientHelloParser {
    static constexpr std::uint32_t version1 = 1;
    static constexpr int maximumPacketCount = 16;
    static constexpr int maximumCryptoFragmentCount = 32;
};
struct HostnameInspectionAccumulator {
    static constexpr std::size_t defaultMaximumBytes = 65536;
};

// Activity database and history.
struct DatabaseService {
    static constexpr std::int64_t proactiveMaxFlowRows = 300000;
    static constexpr std::int64_t walCheckpointThresholdBytes = 67108864;  // 64 MiB
};
struct RecentBlockedService {
    static constexpr bool isRecordingEnabled = true;
};

// Traffic accounting.
struct TrafficChartPeriod {
    static constexpr int liveSlotCount = 60;
};
struct TrafficLiveCodec {
    static constexpr std::uint8_t version = 1;
};

// Automation protocol.
struct AutomationProtocol {
    static constexpr int version = 1;
};
struct AutomationClient {
    static constexpr double launchTimeout = 30.0;
    static constexpr double startupTimeout = 10.0;
};
struct AutomationHTTPServer {
    static constexpr std::size_t maxBodySize = 1048576;
    static constexpr double requestTimeout = 30.0;
    static constexpr int maxConnections = 32;
};

// System integration.
struct NetworkExtensionService {
    static constexpr std::string_view extensionIdentifier = "com.corvane.CorvaneGuard.NetworkExtension";
};
struct NetworkExtensionHealthEvaluator {
    static constexpr double gracePeriod = 20.0;
};

// Rule import and configuration transfer.
struct BrenvikConfiguration {
    static constexpr int currentVersion = 1;
};

}  // namespace cg::framework_values
