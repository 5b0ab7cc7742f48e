/*
 * Answers which app-scoped rule domain, if any, covers a flow of a given process. Inserting files
 * a domain under each path of its scope, split into exact texts and wildcard patterns. A lookup
 * takes the process's paths to their domain sets, then tries the flow's host name, IP and any
 * embedded IPv4 text there. Nothing here locks, so an index must be filled before other threads
 * read it.
 */
#include "flow/app_scoped_domain_index.h"

#include <arpa/inet.h>

namespace cg {

std::optional<std::string_view> mappedIPv4Address(std::string_view ip) {
    static constexpr std::string_view prefix = "::ffff:";
    // The prefix is 7 characters and the longest dotted IPv4 text 15, so a text of 8 to 22
    // characters passes. The upper bound also keeps the copy below within its 16 bytes, terminator
    // included.
    if (ip.size() <= prefix.size() || ip.size() > prefix.size() + 15) return std::nullopt;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = ip[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != prefix[i]) return std::nullopt;
    }
    const std::string_view v4 = ip.substr(prefix.size());
    if (v4.find('.') == std::string_view::npos) return std::nullopt;
    char terminated[16] = {};
    v4.copy(terminated, v4.size());
    in_addr address;
    if (inet_pton(AF_INET, terminated, &address) != 1) return std::nullopt;
    return v4;
}

void AppScopedDomainIndex::Domains::insert(std::string_view domain) {
    std::string normal = RuleDomainNormalizer::normalized(domain);
    // A pattern that is refused falls through to the exact set, so normal must still be intact
    // after the append.
    if (WildcardRegex::isWildcard(domain) && patterns_.append(normal, std::string(domain))) return;
    exact_.insert(std::move(normal));
}

std::optional<std::string> AppScopedDomainIndex::Domains::matchingDomain(const Flow& flow) const {
    const auto& hostname = flow.hostname();
    const std::string& ip = flow.ip();
    const auto v4 = mappedIPv4Address(ip);
    if (!exact_.empty()) {
        if (hostname && exact_.contains(*hostname)) return *hostname;
        if (exact_.contains(ip)) return ip;
        if (v4 && exact_.contains(*v4)) return std::string(*v4);
    }
    if (patterns_.empty()) return std::nullopt;
    std::optional<std::string_view> hit;
    if (hostname) {
        hit = v4 ? patterns_.firstMatch({*hostname, ip, *v4}) : patterns_.firstMatch({*hostname, ip});
    } else {
        hit = v4 ? patterns_.firstMatch({ip, *v4}) : patterns_.firstMatch({ip});
    }
    if (hit) return std::string(*hit);
    return std::nullopt;
}

AppScopedDomainIndex::AppScopedDomainIndex(const std::vector<std::pair<std::string, RuleAppScope>>& entries) {
    for (const auto& [domain, scope] : entries) insert(domain, scope);
}

void AppScopedDomainIndex::insert(std::string_view domain, const RuleAppScope& scope) {
    // A scope with both paths files the domain twice, and either path alone is then enough to
    // match.
    if (!scope.executablePath.empty()) {
        auto it = byExecutablePath_.find(std::string_view(scope.executablePath));
        if (it == byExecutablePath_.end()) it = byExecutablePath_.emplace(scope.executablePath, Domains{}).first;
        it->second.insert(domain);
    }
    if (scope.appPath) {
        auto it = byAppPath_.find(std::string_view(*scope.appPath));
        if (it == byAppPath_.end()) it = byAppPath_.emplace(*scope.appPath, Domains{}).first;
        it->second.insert(domain);
    }
}

std::optional<std::string> AppScopedDomainIndex::matchingDomain(const Flow& flow, const Process& process) const {
    if (!byExecutablePath_.empty()) {
        const auto it = byExecutablePath_.find(process.blockRuleExecutablePath());
        if (it != byExecutablePath_.end()) {
            // A miss here does not end the search: the app path may hold other domains.
            if (auto hit = it->second.matchingDomain(flow)) return hit;
        }
    }
    if (!byAppPath_.empty() && process.appPath()) {
        const auto it = byAppPath_.find(std::string_view(*process.appPath()));
        if (it != byAppPath_.end()) {
            if (auto hit = it->second.matchingDomain(flow)) return hit;
        }
    }
    return std::nullopt;
}

}  // namespace cg
