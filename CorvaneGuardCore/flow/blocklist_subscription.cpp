/*
 * Converts subscription records to and from JSON and makes and checks the ids that file names are
 * built from. Decoding is strict: small typed readers report a missing key or wrong type as false,
 * and the first failure drops the whole record, then the whole array. Dates count from 1970 in
 * memory and from 2001 in JSON, so encoder and decoder must shift by the same constant in opposite
 * directions.
 */
#include "flow/blocklist_subscription.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <random>

namespace cg {

namespace {

using nlohmann::json;

// The pointer refers into object, so it is good only while object lives unchanged. Null means the
// key is absent; a key holding JSON null still gives a pointer.
const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool readString(const json& object, const char* key, std::string& out) {
    const json* v = member(object, key);
    if (!v || !v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}

bool readBool(const json& object, const char* key, bool& out) {
    const json* v = member(object, key);
    if (!v || !v->is_boolean()) return false;
    out = v->get<bool>();
    return true;
}

// Takes integers only: 5.0 is a float and fails. out is untouched on failure.
bool readInt64(const json& object, const char* key, std::int64_t& out) {
    const json* v = member(object, key);
    if (!v) return false;
    // The parser stores non-negative integers as unsigned, so this branch sees ordinary counts.
    // The range check must precede the cast: 9223372036854775808 would otherwise turn negative.
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return false;
        out = static_cast<std::int64_t>(u);
        return true;
    }
    if (!v->is_number_integer()) return false;
    out = v->get<std::int64_t>();
    return true;
}

std::optional<BlocklistSubscription::Installed> installedFromJSON(const json& j) {
    if (!j.is_object()) return std::nullopt;
    BlocklistSubscription::Installed installed;
    if (!readString(j, "version", installed.version)) return std::nullopt;
    const json* date = member(j, "date");
    if (!date || !date->is_number()) return std::nullopt;
    // A stored 0 becomes 978307200, which is 2001-01-01 in 1970 seconds.
    installed.date = date->get<double>() + kSecondsFrom1970To2001;
    if (!readInt64(j, "entryCount", installed.entryCount)) return std::nullopt;
    if (!readInt64(j, "byteSize", installed.byteSize)) return std::nullopt;
    return installed;
}

// Always fills all count bytes: getrandom may return fewer than asked or be interrupted, so the
// loop continues from done.
void fillRandom(unsigned char* bytes, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::getrandom(bytes + done, count - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // After any other error, random_device supplies the bytes still missing.
    if (done < count) {
        std::random_device device;
        for (; done < count; ++done) bytes[done] = static_cast<unsigned char>(device());
    }
}

}  // namespace

// With neither "/" nor "." allowed, an id cannot name another directory or add an extension. Upper
// case fails too.
bool BlocklistSubscription::isValidID(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (unsigned char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string BlocklistSubscription::makeCustomID() {
    std::array<unsigned char, 4> bytes{};
    fillRandom(bytes.data(), bytes.size());
    static constexpr char hex[] = "0123456789abcdef";
    std::string id = "custom-";
    // High half first: byte 0x3f appends "3", then "f". Four bytes give 15 characters with the
    // prefix, which isValidID accepts.
    for (unsigned char b : bytes) {
        id.push_back(hex[b >> 4]);
        id.push_back(hex[b & 0xF]);
    }
    return id;
}

nlohmann::json BlocklistSubscription::toJSON() const {
    json j = json::object();
    j["id"] = id;
    j["name"] = name;
    if (customURL) j["customURL"] = *customURL;
    j["isEnabled"] = isEnabled;
    j["matchSubdomains"] = matchSubdomains;
    if (installed) {
        j["installed"] = json{{"version", installed->version},
                              {"date", installed->date - kSecondsFrom1970To2001},
                              {"entryCount", installed->entryCount},
                              {"byteSize", installed->byteSize}};
    }
    return j;
}

std::optional<BlocklistSubscription> BlocklistSubscription::fromJSON(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    BlocklistSubscription s;
    if (!readString(j, "id", s.id)) return std::nullopt;
    if (!readString(j, "name", s.name)) return std::nullopt;
    if (!readBool(j, "isEnabled", s.isEnabled)) return std::nullopt;
    if (!readBool(j, "matchSubdomains", s.matchSubdomains)) return std::nullopt;
    // A null address counts as absent, leaving a list that isCustom() reports as not custom.
    if (const json* url = member(j, "customURL"); url && !url->is_null()) {
        // An address that is not text, or empty text, is no address.
        if (!url->is_string() || url->get_ref<const std::string&>().empty()) return std::nullopt;
        s.customURL = url->get<std::string>();
    }
    // Absent or null means nothing is installed, but a malformed entry fails the whole record.
    if (const json* inst = member(j, "installed"); inst && !inst->is_null()) {
        s.installed = installedFromJSON(*inst);
        if (!s.installed) return std::nullopt;
    }
    return s;
}

nlohmann::json BlocklistSubscription::arrayToJSON(const std::vector<BlocklistSubscription>& subscriptions) {
    json array = json::array();
    for (const auto& s : subscriptions) array.push_back(s.toJSON());
    return array;
}

// An empty array gives an empty list, which callers can tell from the absent result of a failed
// decode.
std::optional<std::vector<BlocklistSubscription>> BlocklistSubscription::arrayFromJSON(const nlohmann::json& json) {
    if (!json.is_array()) return std::nullopt;
    std::vector<BlocklistSubscription> result;
    result.reserve(json.size());
    for (const auto& element : json) {
        auto s = fromJSON(element);
        if (!s) return std::nullopt;
        result.push_back(std::move(*s));
    }
    return result;
}

}  // namespace cg
