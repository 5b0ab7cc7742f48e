#pragma once
// The three system logs of the core. Entries read "ℹ️ <message>", "❌ <message>" and
// "🐞 <message>"; debug entries are written, and their text built, only while verbose runtime
// logging is on. In the filter host, control and invisible characters of a message are written
// as visible escapes ("\n", "\u{1B}"), so every entry of it is one line.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace cg {

namespace detail {
void writeEntry(int log, int level, std::string_view message);
bool verboseRuntimeLoggingEnabled();

template <typename F>
std::string messageOf(F&& f) {
    if constexpr (std::is_invocable_v<F>) {
        return std::string(std::forward<F>(f)());
    } else {
        return std::string(std::forward<F>(f));
    }
}
}  // namespace detail

template <int Log>
class BasicLogger {
public:
    // Each takes the message text or a callable that produces it.
    template <typename F>
    static void info(F&& message) {
        detail::writeEntry(Log, 1, detail::messageOf(std::forward<F>(message)));
    }
    template <typename F>
    static void error(F&& message) {
        detail::writeEntry(Log, 2, detail::messageOf(std::forward<F>(message)));
    }
    template <typename F>
    static void debug(F&& message) {
        if (!isVerboseEnabled()) return;
        detail::writeEntry(Log, 0, detail::messageOf(std::forward<F>(message)));
    }
    static bool isVerboseEnabled() { return detail::verboseRuntimeLoggingEnabled(); }
};

// Subsystem "com.corvane.CorvaneGuard", category "app".
using Logger = BasicLogger<0>;
// Subsystem "com.corvane.CorvaneGuard.NetworkExtension", category "network-extension".
using NELogger = BasicLogger<1>;
// Subsystem "com.corvane.CorvaneGuard.ipgeo", category "network-extension".
using IPGeoLogger = BasicLogger<2>;

}  // namespace cg
