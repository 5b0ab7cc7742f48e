/*
 * Checks the records that describe where a connection goes and which process opened it. Building a
 * record through make cleans the input and derives an id, while decoding from JSON stores what it
 * reads, and the tests hold these two paths apart. The tables give each input with its expected
 * fields, and the rejection test changes one key of a valid object at a time.
 */
#include <gtest/gtest.h>

#include <vector>

#include "approval/interactive_connection_records.h"
#include "flow/process.h"

namespace cg {
namespace {

using nlohmann::json;

// The id joins host, port and protocol after they are cleaned. The IP stands in for a missing
// hostname, and an asterisk for a missing port.
TEST(InteractiveConnectionDestinationTest, ConstructorNormalisesAndBuildsTheId) {
    struct Case {
        std::optional<std::string> hostname;
        std::string ip;
        std::optional<std::string> country;
        std::optional<std::int64_t> port;
        std::string protocol;
        std::int64_t count;
        std::optional<std::string> wantHostname;
        std::string wantIP, wantProtocol, wantID;
        std::optional<std::string> wantCountry;
        std::int64_t wantCount;
    };
    // A blank hostname or country counts as absent, an empty IP becomes <unknown> and a blank
    // protocol becomes unknown. Port 0 is a value of its own and appears in the id as 0, not as an
    // asterisk. Counts of 0 and -5 are raised to 1. The country ß becomes SS because upper-casing
    // uses the full Unicode mapping, which can lengthen a text.
    const std::vector<Case> cases = {
        {"  WWW.Example.COM\n", "1.2.3.4", "de", 443, "TCP", 3, "www.example.com", "1.2.3.4", "tcp", "www.example.com:443:tcp", "DE", 3},
        {"   ", "", std::nullopt, std::nullopt, "udp", 1, std::nullopt, "<unknown>", "udp", "<unknown>:*:udp", std::nullopt, 1},
        {std::nullopt, "FE80::1", " ", 0, " ", 0, std::nullopt, "fe80::1", "unknown", "fe80::1:0:unknown", std::nullopt, 1},
        {"ÄPFEL.example", "1.1.1.1", "ß", std::nullopt, "udp", -5, "äpfel.example", "1.1.1.1", "udp", "äpfel.example:*:udp", "SS", 1},
    };
    for (const auto& c : cases) {
        auto d = InteractiveConnectionDestination::make(c.hostname, c.ip, c.country, c.port, c.protocol, c.count, 1, 2);
        EXPECT_EQ(d.hostname, c.wantHostname) << c.wantID;
        EXPECT_EQ(d.ip, c.wantIP);
        EXPECT_EQ(d.socketProtocol, c.wantProtocol);
        EXPECT_EQ(d.id, c.wantID);
        EXPECT_EQ(d.countryCode, c.wantCountry);
        EXPECT_EQ(d.requestCount, c.wantCount);
    }
}

TEST(InteractiveConnectionProcessSnapshotTest, KeyIsTheAppPathElseTheExecutableElseTheSystemProcess) {
    const std::string system = InteractiveConnectionProcessSnapshot::systemNetworkProcessID;
    struct Case {
        std::optional<std::string> appPath;
        std::string executablePath;
        std::string key;
    };
    // Both paths are trimmed before they are tested for being blank, so " /opt/Tool.app\n" still
    // wins over the executable path, and two blank paths end at the shared id for the system.
    const Case cases[] = {
        {" /opt/Tool.app\n", "/opt/Tool.app/bin/tool", "/opt/Tool.app"},
        {std::nullopt, " /usr/bin/curl\t", "/usr/bin/curl"},
        // A present but blank app path is no app path: the program keeps its own key.
        {"", "/usr/bin/curl", "/usr/bin/curl"},
        {" \n", " /usr/bin/wget ", "/usr/bin/wget"},
        {" ", " ", system},
        {std::nullopt, "", system},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(InteractiveConnectionProcessSnapshot::keyFor(c.appPath, c.executablePath), c.key)
            << c.appPath.value_or("<none>") << " | " << c.executablePath;
    }
}

TEST(InteractiveConnectionProcessSnapshotTest, SnapshotOfAProcessCopiesItsFieldsAsTheyStand) {
    struct Case {
        std::string executablePath;
        std::optional<std::int64_t> pid;
        std::string id;
        std::optional<std::string> appPath;
    };
    // The app path is cut out of the executable path at the .app directory. Only the id is
    // trimmed: " /usr/bin/curl " gives the id /usr/bin/curl, while the snapshot keeps the
    // executable path with its blanks.
    const Case cases[] = {
        {"/opt/Tool.app/Contents/MacOS/tool", 77, "/opt/Tool.app", "/opt/Tool.app"},
        {" /usr/bin/curl ", std::nullopt, "/usr/bin/curl", std::nullopt},
        {"", 5, InteractiveConnectionProcessSnapshot::systemNetworkProcessID, std::nullopt},
    };
    for (const auto& c : cases) {
        // The value 1000 comes back as the snapshot's uid. The pid is handed to make separately
        // and may be absent.
        Process process(1, "Tool", c.executablePath, 1000, 0, 0, 0);
        const auto snapshot = InteractiveConnectionProcessSnapshot::make(process, c.pid);
        // The bundle id is read from the same process object, so the test does not depend on what
        // it is for these paths.
        EXPECT_EQ(snapshot, (InteractiveConnectionProcessSnapshot{c.id, "Tool", process.bundleID(), c.appPath, c.executablePath,
                                                                   1000, c.pid}))
            << c.executablePath;
    }
}

TEST(InteractiveConnectionRecordsTest, JSONLeavesOutAbsentValuesAndRoundTrips) {
    InteractiveConnectionProcessSnapshot snapshot{"/usr/bin/curl", "curl", std::nullopt, std::nullopt, "/usr/bin/curl", 1000, std::nullopt};
    json encoded = snapshot.toJSON();
    EXPECT_EQ(encoded, json::parse(R"({"id":"/usr/bin/curl","name":"curl","executablePath":"/usr/bin/curl","uid":1000})"));
    EXPECT_EQ(InteractiveConnectionProcessSnapshot::fromJSON(encoded), snapshot);
    // An explicit null in an optional key decodes like a missing key, although the encoder leaves
    // such keys out.
    encoded["bundleID"] = nullptr;
    encoded["pid"] = nullptr;
    EXPECT_EQ(InteractiveConnectionProcessSnapshot::fromJSON(encoded), snapshot);

    auto destination = InteractiveConnectionDestination::make("a.example", "1.2.3.4", std::nullopt, 443, "tcp", 1, 10.5, 11.5);
    // Comparing the text also fixes the key order, which is alphabetical because nlohmann::json
    // keeps object keys sorted by default. The absent countryCode does not appear.
    EXPECT_EQ(destination.toJSON().dump(),
              R"({"firstSeenAt":10.5,"hostname":"a.example","id":"a.example:443:tcp","ip":"1.2.3.4","lastSeenAt":11.5,"port":443,"requestCount":1,"socketProtocol":"tcp"})");
    EXPECT_EQ(InteractiveConnectionDestination::fromJSON(destination.toJSON()), destination);
    // The description leaves out the protocol, which the id includes.
    EXPECT_EQ(destination.endpointDescription(), "a.example:443");
}

TEST(InteractiveConnectionRecordsTest, DecodingRejectsMissingRequiredKeysAndWrongTypes) {
    // These objects hold just the required keys. The undamaged forms are decoded first, since
    // otherwise the refusals further down would prove nothing.
    const json snapshot = json::parse(R"({"id":"i","name":"n","executablePath":"e","uid":1})");
    const json destination = json::parse(R"({"id":"i","ip":"1","socketProtocol":"tcp","requestCount":0,"firstSeenAt":1,"lastSeenAt":2})");
    EXPECT_TRUE(InteractiveConnectionProcessSnapshot::fromJSON(snapshot));
    // Decoding stores values as read: a count of 0 stays 0.
    EXPECT_EQ(InteractiveConnectionDestination::fromJSON(destination)->requestCount, 0);

    struct Change {
        bool isSnapshot;
        const char* key;
        json value;  // null removes the key
    };
    // A wrong type is refused even in keys that may be absent, such as pid, bundleID, port and
    // hostname. A pid of 1.5 fails because it is not an integer.
    const std::vector<Change> changes = {
        {true, "uid", nullptr},     {true, "uid", "1"},          {true, "pid", 1.5},          {true, "bundleID", 3},
        {true, "name", nullptr},    {false, "ip", nullptr},      {false, "requestCount", nullptr},
        {false, "port", "443"},     {false, "firstSeenAt", "1"}, {false, "hostname", false},
    };
    for (const auto& change : changes) {
        json object = change.isSnapshot ? snapshot : destination;
        // Null is the table's mark for removal, so a row cannot express a key that is present with
        // a null value.
        if (change.value.is_null()) {
            object.erase(change.key);
        } else {
            object[change.key] = change.value;
        }
        bool decoded = change.isSnapshot ? InteractiveConnectionProcessSnapshot::fromJSON(object).has_value()
                                         : InteractiveConnectionDestination::fromJSON(object).has_value();
        EXPECT_FALSE(decoded) << change.key << " " << change.value.dump();
    }
}

}  // namespace
}  // namespace cg
