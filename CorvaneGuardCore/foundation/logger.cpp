#include "foundation/logger.h"

#include "foundation/app_config.h"
#include "foundation/file_service.h"

#include "automation/text.h"
#include "platform/bundles.h"
#include "platform/defaults.h"
#include "platform/log.h"

#include <atomic>
#include <chrono>
#include <limits>

namespace cg::detail {

namespace {
struct LogObject {
    const char* subsystem;
    const char* category;
};

constexpr LogObject kLogs[] = {
    {"com.corvane.CorvaneGuard", "app"},
    {"com.corvane.CorvaneGuard.NetworkExtension", "network-extension"},
    {"com.corvane.CorvaneGuard.ipgeo", "network-extension"},
};
}  // namespace

void writeEntry(int log, int level, std::string_view message) {
    using platform::LogLevel;
    static constexpr const char* kPrefix[] = {"🐞 ", "ℹ️ ", "❌ "};
    static constexpr LogLevel kLevel[] = {LogLevel::Debug, LogLevel::Info, LogLevel::Error};
    std::string text = kPrefix[level];
    // The filter host's lines carry program paths and names, hosts and ids that any user of the
    // computer chooses: none of them may start a line of its own, steer a terminal or hide in the
    // journal. The app's own log escapes the fields it takes from elsewhere where it writes them.
    if (platform::mainBundleIdentifier() == FileService::kNetworkExtensionBundleIdentifier) {
        text += automation::text::escapingControlCharacters(message);
    } else {
        text += message;
    }
    const auto& object = kLogs[log];
    platform::logWrite(object.subsystem, object.category, kLevel[level], text);
}

bool verboseRuntimeLoggingEnabled() {
    // Asked before every debug line, on the busiest paths: the defaults are read again at most
    // every second (a switch made by another process takes effect within it), and at once when
    // this process changed them.
    struct Cache {
        std::atomic<std::int64_t> checkedAt{std::numeric_limits<std::int64_t>::min()};
        std::atomic<std::uint64_t> generation{~0ull};
        std::atomic<bool> value{false};
    };
    static Cache cache;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const auto generation = platform::DefaultsStore::changeGeneration();
    const auto checkedAt = cache.checkedAt.load(std::memory_order_relaxed);
    if (generation == cache.generation.load(std::memory_order_relaxed) &&
        now - checkedAt < std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)).count()) {
        return cache.value.load(std::memory_order_relaxed);
    }
    const bool value = AppConfig::shared().verboseRuntimeLogging();
    cache.value.store(value, std::memory_order_relaxed);
    cache.generation.store(generation, std::memory_order_relaxed);
    cache.checkedAt.store(now, std::memory_order_relaxed);
    return value;
}

}  // namespace cg::detail
