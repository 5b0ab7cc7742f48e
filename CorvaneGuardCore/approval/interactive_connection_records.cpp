/*
 * Turns a live process and raw connection details into the two plain values, and converts both to
 * and from JSON. The make functions settle the ids: an app is keyed by its path, a destination by
 * host, port and protocol. The fromJSON functions take the other way in: they check the types and
 * the presence of members through the strict readers, then keep what was read without normalising
 * it again.
 */
#include "approval/interactive_connection_records.h"

#include "approval/json_fields.h"
#include "approval/text_case.h"
#include "flow/process.h"

namespace cg {

using nlohmann::json;
using namespace approval_json;

// The candidates are tried in order and each is judged after trimming, so the key is never blank.
// With an app path of two spaces and an executable path of "/usr/bin/curl", the first test yields
// an empty key and the result is "/usr/bin/curl".
std::string InteractiveConnectionProcessSnapshot::keyFor(const std::optional<std::string>& appPath,
                                                         std::string_view executablePath) {
    if (appPath) {
        if (auto key = approval_text::trimmed(*appPath); !key.empty()) return key;
    }
    if (auto key = approval_text::trimmed(executablePath); !key.empty()) return key;
    return systemNetworkProcessID;
}

InteractiveConnectionProcessSnapshot InteractiveConnectionProcessSnapshot::make(const Process& process,
                                                                                std::optional<std::int64_t> pid) {
    // The initialiser is positional, so the values must stay in the order of the struct's fields.
    // Several neighbours are strings or optional strings, and swapping two of them would still
    // compile. Only the id is trimmed here; both paths are passed on as the process reports them.
    return InteractiveConnectionProcessSnapshot{keyFor(process.appPath(), process.executablePath()),
                                                process.name(),
                                                process.bundleID(),
                                                process.appPath(),
                                                process.executablePath(),
                                                process.uid(),
                                                pid};
}

json InteractiveConnectionProcessSnapshot::toJSON() const {
    json out = json::object();
    out["id"] = id;
    out["name"] = name;
    if (bundleID) out["bundleID"] = *bundleID;
    if (appPath) out["appPath"] = *appPath;
    out["executablePath"] = executablePath;
    out["uid"] = uid;
    if (pid) out["pid"] = *pid;
    return out;
}

std::optional<InteractiveConnectionProcessSnapshot> InteractiveConnectionProcessSnapshot::fromJSON(const json& object) {
    if (!object.is_object()) return std::nullopt;
    std::optional<std::string> id, name, bundleID, appPath, executablePath;
    std::optional<std::int64_t> uid, pid;
    // A failed read means a member of the wrong type, and that rejects the record even when the
    // member is optional. Missing members pass this step and are dealt with by the next check.
    if (!readString(object, "id", id) || !readString(object, "name", name) || !readString(object, "bundleID", bundleID) ||
        !readString(object, "appPath", appPath) || !readString(object, "executablePath", executablePath) ||
        !readInteger(object, "uid", uid) || !readInteger(object, "pid", pid)) {
        return std::nullopt;
    }
    // The readers report missing and null alike as empty, so required members have to be tested
    // separately. This also makes the dereferences below valid.
    if (!id || !name || !executablePath || !uid) return std::nullopt;
    return InteractiveConnectionProcessSnapshot{*id, *name, bundleID, appPath, *executablePath, *uid, pid};
}

InteractiveConnectionDestination InteractiveConnectionDestination::make(const std::optional<std::string>& hostname,
                                                                        const std::string& ip,
                                                                        const std::optional<std::string>& countryCode,
                                                                        std::optional<std::int64_t> port,
                                                                        const std::string& socketProtocol,
                                                                        std::int64_t requestCount, double firstSeenAt,
                                                                        double lastSeenAt) {
    InteractiveConnectionDestination d;
    if (hostname) {
        std::string h = approval_text::lowercased(approval_text::trimmed(*hostname));
        // A blank host name is left absent rather than stored empty, so that displayName and the
        // id fall back to the address.
        if (!h.empty()) d.hostname = std::move(h);
    }
    std::string address = approval_text::lowercased(approval_text::trimmed(ip));
    d.ip = address.empty() ? "<unknown>" : address;
    if (countryCode) {
        std::string c = approval_text::uppercased(approval_text::trimmed(*countryCode));
        if (!c.empty()) d.countryCode = std::move(c);
    }
    d.port = port;
    std::string protocol = approval_text::lowercased(approval_text::trimmed(socketProtocol));
    d.socketProtocol = protocol.empty() ? "unknown" : protocol;
    // The count includes the request that created the record, so zero and negative values are
    // raised to 1.
    d.requestCount = requestCount < 1 ? 1 : requestCount;
    d.firstSeenAt = firstSeenAt;
    d.lastSeenAt = lastSeenAt;
    std::string host = d.hostname ? *d.hostname : (address.empty() ? "<unknown>" : address);
    d.id = host + ":" + (port ? std::to_string(*port) : std::string("*")) + ":" + d.socketProtocol;
    return d;
}

std::string InteractiveConnectionDestination::endpointDescription() const {
    std::string out = displayName();
    if (port) out += ":" + std::to_string(*port);
    return out;
}

// The members written without a condition are exactly those that fromJSON requires; a new required
// field has to be added in both places.
json InteractiveConnectionDestination::toJSON() const {
    json out = json::object();
    out["id"] = id;
    if (hostname) out["hostname"] = *hostname;
    out["ip"] = ip;
    if (countryCode) out["countryCode"] = *countryCode;
    if (port) out["port"] = *port;
    out["socketProtocol"] = socketProtocol;
    out["requestCount"] = requestCount;
    out["firstSeenAt"] = firstSeenAt;
    out["lastSeenAt"] = lastSeenAt;
    return out;
}

std::optional<InteractiveConnectionDestination> InteractiveConnectionDestination::fromJSON(const json& object) {
    if (!object.is_object()) return std::nullopt;
    std::optional<std::string> id, hostname, ip, countryCode, socketProtocol;
    std::optional<std::int64_t> port, requestCount;
    std::optional<double> firstSeenAt, lastSeenAt;
    if (!readString(object, "id", id) || !readString(object, "hostname", hostname) || !readString(object, "ip", ip) ||
        !readString(object, "countryCode", countryCode) || !readInteger(object, "port", port) ||
        !readString(object, "socketProtocol", socketProtocol) || !readInteger(object, "requestCount", requestCount) ||
        !readNumber(object, "firstSeenAt", firstSeenAt) || !readNumber(object, "lastSeenAt", lastSeenAt)) {
        return std::nullopt;
    }
    if (!id || !ip || !socketProtocol || !requestCount || !firstSeenAt || !lastSeenAt) return std::nullopt;
    // The fields are filled directly instead of through make, so the id is not rebuilt and a
    // request count of 0 stays 0.
    InteractiveConnectionDestination d;
    d.id = *id;
    d.hostname = hostname;
    d.ip = *ip;
    d.countryCode = countryCode;
    d.port = port;
    d.socketProtocol = *socketProtocol;
    d.requestCount = *requestCount;
    d.firstSeenAt = *firstSeenAt;
    d.lastSeenAt = *lastSeenAt;
    return d;
}

}  // namespace cg
