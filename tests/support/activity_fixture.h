#pragma once
// The one generator of activity databases for tests, screenshots and benchmarks: a realistic
// flow.sqlite (desktop apps, user programs, system programs and the system network process;
// hosts in many countries and US states; address-only connections; traffic history) of any
// size, written the way the filter host writes it, through the core's DatabaseService and
// traffic history. The same seed and options give the same file, byte for byte in content.
//
// Typical use:
//   auto fixture = cg::fixture::writeActivityDatabase(dir / "flow.sqlite", {.flowCount = 100000});
//   ... open the file in the app role, install fixture.blockRules into the rule services ...
//   cg::fixture::ActivityRecorder recorder(fixture);          // the filter host, for later rows
//   recorder.recordNewFlows(100, fixture.now + 5);

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/database_service.h"
#include "database/recent_blocked_entry.h"
#include "flow/rules.h"
#include "platform/dispatch.h"
#include "traffic/live_codec.h"

namespace cg::fixture {

// A program as the filter host records it.
struct FixtureProgram {
    std::string name;
    // Empty for the system network process.
    std::string executablePath;
    std::optional<std::string> bundleID;
    // Installed under /usr by the distribution: grouped under the table's system header, unless a
    // desktop entry launches it (a bundle id), as GNOME Software's does.
    bool isSystem = false;
    // The row id in the file; 0 until the program has a row.
    std::int64_t databaseID = 0;

    // The traffic key of the program (bundle id, else path, else the system network key).
    std::string trafficProcessKey() const;
    // A Process as the filter host builds it for recording (bundle id as given, not looked up).
    std::shared_ptr<Process> makeProcess(double createdAt) const;
};

// One connection of the file.
struct FixtureConnection {
    std::int64_t databaseID = 0;
    std::size_t programIndex = 0;
    std::optional<std::string> hostname;
    std::string ip;
    std::optional<std::string> regionCode;
    Flow::SocketProtocol socketProtocol = Flow::SocketProtocol::tcp;
    double createdAt = 0;
    std::int64_t bytesSent = 0;
    std::int64_t bytesReceived = 0;
};

struct ActivityFixtureOptions {
    std::uint64_t seed = 20240611;
    // Connection rows in the file (at least one per program while there are enough).
    std::int64_t flowCount = 400;
    // Wall time of the newest connection, seconds since 1970.
    double now = 1.7e9;
    // Connections are spread over this many seconds before `now`, most of them recent. The
    // default stays inside the table's 15-minute range.
    double spanSeconds = 600;
    // Desktop apps and user programs (up to 15) and system programs including the system network
    // process (up to 11), taken from a fixed catalogue in a mixed order.
    int appCount = 15;
    int systemProgramCount = 11;
    // Share of generated connections without a host name (listed under the address header).
    double addressOnlyShare = 0.08;
    // Minutes of traffic history before `now` (apps, the total, the busiest destinations); 0: none.
    int trafficHistoryMinutes = 180;
    // DNS entries for the well-known hosts.
    bool dnsEntries = true;
};

struct ActivityFixture {
    std::filesystem::path databasePath;
    ActivityFixtureOptions options;
    double now = 0;
    std::vector<FixtureProgram> programs;
    // Every connection row written, in id order.
    std::vector<FixtureConnection> connections;
    std::int64_t largestFlowID = 0;
    // Distinct region codes written, sorted ("DE", "US", "US-CA", ...).
    std::vector<std::string> regionCodes;
    // Rules that mark some of the rows blocked: wildcard and exact domains, an address, one
    // rule limited to one app, and one whole app (the last desktop app that has rows).
    std::vector<BlockRule> blockRules;
    // Approved apps and destinations.
    std::vector<AllowRule> allowRules;
    // What the filter host would list as recently blocked for the block rules, newest first.
    std::vector<RecentBlockedEntry> recentBlocked;

    const FixtureProgram* program(std::string_view name) const;
    // Connections of one program, in id order.
    std::vector<const FixtureConnection*> connectionsOf(std::string_view programName) const;
    // Whether a block rule of the fixture matches the connection (domain, wildcard, address, app,
    // app-limited domain); the expected mark of its row.
    bool isBlockedByFixtureRules(const FixtureConnection& connection) const;
    // One second of live traffic (a batch as the filter host broadcasts it) for `second`,
    // consistent with the programs and their busiest destinations.
    TrafficLiveBatch liveBatch(std::int64_t second) const;
};

// Writes a new file (replacing one that exists) and returns what it holds.
ActivityFixture writeActivityDatabase(const std::filesystem::path& databasePath, const ActivityFixtureOptions& options = {});

// The filter host's side of an existing fixture file, for tests and benchmarks that need rows to
// arrive, be deleted or be cleared while the app reads: recording goes through
// DatabaseService::insertRecords, deletes and clears through the filter host's handlers.
class ActivityRecorder {
public:
    explicit ActivityRecorder(ActivityFixture& fixture);
    ~ActivityRecorder();
    ActivityRecorder(const ActivityRecorder&) = delete;
    ActivityRecorder& operator=(const ActivityRecorder&) = delete;

    DatabaseService& service() { return *service_; }
    platform::ManualWallClock& wallClock() { return *wallClock_; }

    // Records one connection at `at` (the same host of the same program updates the existing
    // row, as the filter host does) and returns its row id; appended to the fixture.
    std::int64_t record(std::size_t programIndex, std::optional<std::string> hostname, std::string ip,
                        std::optional<std::string> regionCode, double at);
    // `count` connections to hosts the file does not have yet, of programs chosen by the seed,
    // at `at`. Returns their row ids.
    std::vector<std::int64_t> recordNewFlows(std::size_t count, double at, std::uint64_t seed = 7);
    // The filter host's answer to the app's delete request.
    void deleteProcessesAndFlows(const std::vector<std::int64_t>& processIDs, const std::vector<std::int64_t>& flowIDs);
    // The filter host's answer to a clear request; returns the completion's user info
    // ({"requestID", "succeeded"}).
    nlohmann::json clearAll(const std::string& requestID);

private:
    ActivityFixture& fixture_;
    std::shared_ptr<platform::ManualWallClock> wallClock_;
    std::shared_ptr<platform::ManualQueue> queue_;
    std::shared_ptr<DatabaseService> service_;
    nlohmann::json lastCompletion_;
    std::uint64_t generated_ = 0;
};

}  // namespace cg::fixture
