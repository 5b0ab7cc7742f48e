#pragma once
// The real filter host in network namespaces made here, for the end-to-end cases and the load
// benchmark: a client namespace where the host filters, a server namespace beside it on a veth
// pair (IPv4 and IPv6), a private system bus, the host's folders, its settings written the way the
// app writes them, and the peer program as servers and clients. Needs root, ip, iptables and
// dbus-daemon; setUp says why when something is missing.

#include <sys/types.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "flow/connection_values.h"
#include "flow/rules.h"
#include "platform/bus.h"
#include "private_bus.h"
#include "temp_dir.h"

namespace brenvik::extension::testing {

namespace fs = std::filesystem;

inline constexpr const char* kServerAddress = "10.203.0.2";
inline constexpr const char* kClientAddress = "10.203.0.1";
inline constexpr const char* kServerAddress6 = "fd00:203::2";
inline constexpr const char* kClientAddress6 = "fd00:203::1";
// The stand-in for the adopted user: the bus daemon knows nobody.
inline constexpr uid_t kUser = 65534;

// Starts a program with its output appended to log; -1 when it cannot.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& log);
// Waits for it: its exit status, or 128 + the signal that ended it.
int wait(pid_t pid);
// Runs a program to its end; its output goes to the log.
int run(const std::vector<std::string>& args, const fs::path& log);
bool onPath(const std::string& tool);
std::string readAll(const fs::path& path);
// "key=value key=value" as a peer prints it.
std::map<std::string, long> keyValues(const std::string& line);
// Runs fn on a thread that lives in the named network namespace.
void inNetns(const std::string& name, const std::function<void()>& fn);

// A program whose first output line says it is ready; its output is read through a pipe.
class Peer {
public:
    explicit Peer(const std::vector<std::string>& args);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    // The next line it prints (blocks until it does or ends).
    std::string line();
    // Stops it and returns its last line.
    std::string stop();

private:
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
};

// Every notification heard on the bus, with a wait for the next that fits.
class Listener {
public:
    explicit Listener(std::shared_ptr<cg::platform::DistributedBus> bus) : bus_(std::move(bus)) {}
    void listen(std::string_view name);

    struct Heard {
        std::string name;
        nlohmann::json userInfo;
        cg::platform::BusSender sender;
        // Its place among everything heard: a wait for what answers it starts after it.
        std::size_t index = 0;
    };
    // The first notification from index `from` on that fits; nothing after the failsafe.
    std::optional<Heard> waitFor(std::string_view name, const std::function<bool(const Heard&)>& fits, std::size_t from = 0);
    std::size_t count();

private:
    std::shared_ptr<cg::platform::DistributedBus> bus_;
    std::vector<cg::platform::BusSubscription> subscriptions_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Heard> heard_;
};

class FilterHostSandbox {
public:
    struct Options {
        std::string hostProgram;
        std::string peerProgram;
        // The notifications the listener records.
        std::vector<std::string> listenTo;
        // With brenvik_seated_user_helper: the host runs where the stand-in user sits at the
        // console with a home of its own, so it adopts appFolder() when that user announces it.
        std::string seatedUserHelper = {};
    };

    explicit FilterHostSandbox(Options options);
    ~FilterHostSandbox();
    FilterHostSandbox(const FilterHostSandbox&) = delete;
    FilterHostSandbox& operator=(const FilterHostSandbox&) = delete;

    // Builds the namespaces, the bus and the folders, with filtering switched on. Empty when
    // ready; otherwise why not (the caller skips).
    std::string setUp();
    // Stops the host and the servers, removes the namespaces.
    void tearDown();

    // The host in the client namespace; returns once it asks for the app's folder (its rules and
    // queue are then in place).
    bool startHost(const std::vector<std::string>& moreEnvironment = {});
    // SIGTERM: its exit status; any other signal: ends it without waiting for a clean stop.
    int stopHost(int signal);
    bool hostRunning() const { return hostPid_ > 0; }
    pid_t hostPid() const { return hostPid_; }

    // Writes the settings the way the app does, into the host's folder. The host reads them at
    // start or when told (postAsUser in the tests).
    bool setSettings(bool blockListOn, const std::vector<cg::BlockRule>& rules, cg::ConnectionHandlingMode mode);

    // A command run in the client namespace, optionally as the unprivileged stand-in user.
    std::vector<std::string> inClient(std::vector<std::string> args, bool asNobody = false) const;
    // A peer server in the server namespace, ready when this returns.
    std::unique_ptr<Peer> startServer(std::vector<std::string> args);
    // A long-running peer in the client namespace (one that holds connections), ready when this returns.
    std::unique_ptr<Peer> startInClient(std::vector<std::string> args);
    // Runs a peer client in the client namespace; its summary line as numbers (empty on failure).
    std::map<std::string, long> client(std::vector<std::string> args, bool asNobody = false);

    std::string conntrackAccounting();
    std::size_t hostLogLines(const std::string& text);
    std::string rulesInClientNamespace();
    std::vector<std::string> statusNotes();

    const fs::path& base() const { return base_; }
    const fs::path& shared() const { return shared_; }
    const fs::path& home() const { return home_; }
    // The stand-in user's app folder, in the fixed form the host accepts.
    fs::path appFolder() const { return appHome_ / ".local/share/com.corvane.CorvaneGuard"; }
    const fs::path& commandLog() const { return log_; }
    fs::path hostLog() const { return base_ / "host.log"; }
    const std::string& clientNamespace() const { return client_; }
    const std::string& serverNamespace() const { return server_; }
    Listener& listener() { return *listener_; }
    const std::shared_ptr<cg::platform::DistributedBus>& bus() const { return testBus_; }
    const cg::testing::PrivateBus& privateBus() const { return *bus_; }

private:
    Options options_;
    cg::testing::TempDir temp_;
    fs::path base_, log_, shared_, home_, ownFolder_, appHome_;
    std::string client_, server_;
    std::vector<std::string> namespaces_;
    pid_t hostPid_ = -1;
    std::unique_ptr<cg::testing::PrivateBus> bus_;
    std::shared_ptr<cg::platform::DistributedBus> testBus_;
    std::unique_ptr<Listener> listener_;
    bool fileServiceSet_ = false;
};

}  // namespace brenvik::extension::testing
