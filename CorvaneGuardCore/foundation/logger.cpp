#include "foundation/logger.h"

#include "foundation/app_config.h"
#include "platform/log.h"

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
    text += message;
    const auto& object = kLogs[log];
    platform::logWrite(object.subsystem, object.category, kLevel[level], text);
}

bool verboseRuntimeLoggingEnabled() {
    // Read at every call so that switching it on takes effect without a restart.
    return AppConfig::shared().verboseRuntimeLogging();
}

}  // namespace cg::detail
