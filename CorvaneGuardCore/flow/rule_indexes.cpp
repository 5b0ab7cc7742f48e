#include "flow/rule_indexes.h"

#include <arpa/inet.h>

namespace cg {

namespace {
bool isAddress(std::string_view text) {
    // The longest address text, with room for its end.
    char terminated[INET6_ADDRSTRLEN + 1] = {};
    if (text.size() >= sizeof terminated) return false;
    text.copy(terminated, text.size());
    unsigned char buffer[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, terminated, buffer) == 1 || inet_pton(AF_INET6, terminated, buffer) == 1;
}
}  // namespace

void RuleIndexes::add(const detail::RuleFields& rule, std::vector<std::pair<std::string, RuleAppScope>>& scoped) {
    if (rule.domain && rule.appScope()) {
        scoped.emplace_back(*rule.domain, *rule.appScope());
        return;
    }
    if (rule.domain) {
        // Patterns compile from the normal form, as every other comparison of rule domains does,
        // so blanks or a trailing dot in the stored text change nothing. The normal form is
        // almost always the rule's own text, which the indexes then refer to.
        const std::string normal = RuleDomainNormalizer::normalized(*rule.domain);
        const char* text = normal == *rule.domain ? rule.domain.block() : normalForms_.emplace_back(normal).block();
        bool filed = false;
        if (WildcardRegex::isWildcard(*rule.domain)) filed = domainPatterns.appendBorrowed(text, rule.domain.block());
        namesHosts = namesHosts || filed || !isAddress(OptionalText::view(text));
        if (!filed) domains.insert(text);
    }
    if (rule.executablePath() && !rule.executablePath()->empty()) executablePaths.insert(*rule.executablePath());
    if (rule.appPath() && !rule.appPath()->empty()) appPaths.insert(*rule.appPath());
}

std::optional<std::string> RuleIndexes::matchingDestination(const Flow& flow) const {
    const auto& hostname = flow.hostname();
    const std::string& ip = flow.ip();
    const auto v4 = mappedIPv4Address(ip);
    if (!domains.empty()) {
        if (hostname && domains.contains(*hostname)) return *hostname;
        if (domains.contains(ip)) return ip;
        if (v4 && domains.contains(*v4)) return std::string(*v4);
    }
    if (domainPatterns.empty()) return std::nullopt;
    if (hostname) {
        if (const auto hit = domainPatterns.firstMatch({*hostname})) return std::string(*hit);
    }
    const auto hit = v4 ? domainPatterns.firstMatch({ip, *v4}) : domainPatterns.firstMatch({ip});
    if (hit) return std::string(*hit);
    return std::nullopt;
}

std::optional<std::string> RuleIndexes::matchingApplication(const Process& process) const {
    const std::string_view executable = process.blockRuleExecutablePath();
    if (executablePaths.contains(executable)) return std::string(executable);
    const auto& appPath = process.appPath();
    if (appPath && !appPath->empty() && appPaths.contains(*appPath)) return *appPath;
    return std::nullopt;
}

}  // namespace cg
