#include "netfilter/geoip_region_lookup.h"

#include <GeoIP.h>

#include <cctype>
#include <filesystem>

#include "netfilter/ip_address.h"

namespace brenvik::extension {

namespace {

GeoIP* openDatabase(const std::string& path) {
    std::error_code error;
    if (path.empty() || !std::filesystem::is_regular_file(path, error)) return nullptr;
    // Mapped rather than copied into the heap (10 MB for both, which the host held for good):
    // only the pages lookups walk become resident. Package upgrades rename a new file over the
    // old, so the mapping keeps the file it opened.
    GeoIP* db = GeoIP_open(path.c_str(), GEOIP_MMAP_CACHE | GEOIP_SILENCE);
    if (db != nullptr) GeoIP_set_charset(db, GEOIP_CHARSET_UTF8);
    return db;
}

// The address without brackets or a zone, in its canonical text; nothing when it is not one.
std::optional<IPAddress> addressOf(std::string text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    if (auto zone = text.find('%'); zone != std::string::npos) text.resize(zone);
    return IPAddress::parse(text);
}

bool isCountryCode(const char* code) {
    return code != nullptr && std::isupper(static_cast<unsigned char>(code[0])) &&
           std::isupper(static_cast<unsigned char>(code[1])) && code[2] == '\0';
}

}  // namespace

GeoIPRegionLookup::GeoIPRegionLookup(const std::string& ipv4Database, const std::string& ipv6Database)
    : v4_(openDatabase(ipv4Database)), v6_(openDatabase(ipv6Database)) {}

GeoIPRegionLookup::~GeoIPRegionLookup() {
    if (v4_ != nullptr) GeoIP_delete(v4_);
    if (v6_ != nullptr) GeoIP_delete(v6_);
}

std::optional<std::string> GeoIPRegionLookup::regionCodeForIP(const std::string& ip) {
    const auto address = addressOf(ip);
    if (!address) return std::nullopt;
    const std::string text = address->toString();
    std::lock_guard lock(mutex_);
    const char* code = nullptr;
    if (address->family == IPFamily::v4) {
        if (v4_ != nullptr) code = GeoIP_country_code_by_addr(v4_, text.c_str());
    } else if (v6_ != nullptr) {
        code = GeoIP_country_code_by_addr_v6(v6_, text.c_str());
    }
    // The databases answer "A1", "A2", "AP", "EU" and "--" for non-countries; only real codes count.
    if (!isCountryCode(code)) return std::nullopt;
    const std::string result(code);
    if (result == "A1" || result == "A2" || result == "AP" || result == "EU") return std::nullopt;
    return result;
}

}  // namespace brenvik::extension
