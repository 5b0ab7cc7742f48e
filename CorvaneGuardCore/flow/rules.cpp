/*
 * Builds, compares, names, searches and stores the allow and block rules, as well as the app
 * scopes that narrow a domain rule to one application. The constructors and the JSON readers fill
 * the same shared fields, and target() and targetHash() reduce these to the identity by which
 * RuleListAddition finds duplicates. Domains stay as they were given in the rule and in its JSON;
 * their normal form is worked out each time a comparison needs it. The JSON readers report a
 * failure by returning nothing or false, with the reason written to the error string if the caller
 * passed one.
 */
#include "flow/rules.h"

#include <array>
#include <cstdint>

#include "foundation/app_icon_service.h"
#include "hostname/detail/text.h"
#include "hostname/domain_entry.h"

namespace cg {

namespace {

using nlohmann::json;

std::string lowercased(std::string_view text) { return hostname_detail::lowercasedOrASCII(text); }

bool containsWildcard(std::string_view text) { return text.find_first_of("*?") != std::string_view::npos; }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

void fail(std::string* error, std::string message) {
    if (error) *error = std::move(message);
}

// Reads an optional string key: absent and null are nothing, any other type fails.
template <typename Optional>
bool readOptionalString(const json& object, const char* key, Optional& out, std::string* error) {
    // When the key is absent or null, out keeps whatever it held, so a caller that needs "nothing"
    // for an absent key has to pass an empty optional.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) {
        fail(error, std::string("\"") + key + "\" is not a string");
        return false;
    }
    out = it->get<std::string>();
    return true;
}

IconReference symbol(const char* name) { return IconReference{IconReference::Kind::symbol, name}; }

// The result depends on the order of the calls: the same text as executable path or as app path
// gives a different seed. Code that must produce equal hashes therefore has to feed its fields in
// the same order.
std::size_t combine(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2));
}

// Absent text gets a fixed value of its own instead of the hash of an empty string, because an
// absent path and an empty one are different targets.
std::size_t hashOptional(const std::optional<std::string>& text) {
    return text ? std::hash<std::string>{}(*text) : 0x51ED270B27ULL;
}

// The normal form of a name already written in it, as a view of the text itself: lower-case
// ASCII letters, digits and ". - _ * ?", with a character that no IPv4 address holds (an IPv6
// address needs a ":"). Empty when the text needs the full normalisation. Imported lists are
// nearly all such names, and each is normalised several times on its way into the lists.
std::string_view plainNormalForm(std::string_view domain) {
    // 1: a character of an IPv4 address, 2: a character only names hold, 0: anything else.
    static constexpr auto kinds = [] {
        std::array<std::uint8_t, 256> table{};
        for (int c = '0'; c <= '9'; ++c) table[c] = 1;
        table['.'] = 1;
        for (int c = 'a'; c <= 'z'; ++c) table[c] = 2;
        for (const char c : {'-', '_', '*', '?'}) table[static_cast<unsigned char>(c)] = 2;
        return table;
    }();
    std::uint8_t seen = 0;
    for (const char c : domain) {
        // The cast matters where char is signed: a byte of a UTF-8 letter would otherwise be a
        // negative index. As an unsigned value it finds a 0 in the table, and the text goes to the
        // full normalisation.
        const std::uint8_t kind = kinds[static_cast<unsigned char>(c)];
        if (kind == 0) return {};
        seen |= kind;
    }
    if (!(seen & 2)) return {};
    if (domain.size() >= 2 && domain.back() == '.') domain.remove_suffix(1);
    // The view points into the caller's text, so it is usable only while that text lives and stays
    // unchanged.
    return domain;
}

}  // namespace

std::string RuleDomainNormalizer::normalized(std::string_view domain) {
    // An empty view means "not decided here", never "the normal form is empty", which is why empty
    // input also reaches DomainEntry.
    if (const std::string_view plain = plainNormalForm(domain); !plain.empty()) return std::string(plain);
    return DomainEntry::normalForm(domain);
}

// MARK: RuleAppScope

RuleAppScope::RuleAppScope(std::string executablePath, std::optional<std::string> appPath)
    : executablePath(std::move(executablePath)) {
    // A blank app path is stored as none, so that two scopes without a real app path can't count
    // as the same app through it. The parameter hides the member of the same name, hence this-> in
    // the assignment.
    if (appPath) {
        const std::string_view trimmed = hostname_detail::trimWhitespaceAndNewlines(*appPath);
        if (!trimmed.empty()) this->appPath = std::string(trimmed);
    }
}

RuleAppScope::RuleAppScope(const Process& process)
    : RuleAppScope(std::string(process.blockRuleExecutablePath()), process.appPath()) {}

RuleAppScope RuleAppScope::fromSnapshot(std::string_view snapshotID, std::string_view snapshotExecutablePath,
                                        const std::optional<std::string>& snapshotAppPath) {
    std::string_view executable = hostname_detail::trimWhitespaceAndNewlines(snapshotExecutablePath);
    // A blank path would leave the scope with no executable to match by, so the snapshot's ID
    // takes its place.
    if (executable.empty()) executable = snapshotID;
    return RuleAppScope(std::string(executable), snapshotAppPath);
}

// One shared path is enough, so this is not an equivalence: a scope can be the same app as a
// second by executable and the second the same as a third by app path, while the first and third
// share nothing. Don't use it as the equality behind a hash or a sort.
bool RuleAppScope::isSameApp(const RuleAppScope& other) const {
    if (!executablePath.empty() && executablePath == other.executablePath) return true;
    return appPath && other.appPath && *appPath == *other.appPath;
}

// The same two tests as isSameApp, with the process in place of the other scope. An empty
// executable path is skipped so that it can't match a process whose own key is empty.
bool RuleAppScope::matches(const Process& process) const {
    if (!executablePath.empty() && executablePath == process.blockRuleExecutablePath()) return true;
    return appPath && process.appPath() && *appPath == *process.appPath();
}

std::string RuleAppScope::appName() const {
    if (executablePath == Process::systemNetworkProcessBlockIdentifier) {
        return std::string(Process::systemNetworkProcessName);
    }
    // The app path is preferred because it names the application, where the executable may be a
    // helper inside it.
    return Process::displayName(0, appPath ? *appPath : executablePath);
}

IconReference RuleAppScope::appIconImage() const {
    if (executablePath == Process::systemNetworkProcessBlockIdentifier) return symbol("network");
    return AppIconService::shared().getAppIcon(appPath ? *appPath : executablePath);
}

json RuleAppScope::toJSON() const {
    json out = json::object();
    out["executablePath"] = executablePath;
    if (appPath) out["appPath"] = *appPath;
    return out;
}

std::optional<RuleAppScope> RuleAppScope::fromJSON(const json& object, std::string* error) {
    if (!object.is_object()) {
        fail(error, "\"appScope\" is not an object");
        return std::nullopt;
    }
    const auto executable = object.find("executablePath");
    if (executable == object.end() || !executable->is_string()) {
        fail(error, "\"appScope\" has no \"executablePath\" string");
        return std::nullopt;
    }
    // Starts from an empty scope and fills its fields directly, since the constructor that takes
    // the paths would trim the app path.
    RuleAppScope scope;
    scope.executablePath = executable->get<std::string>();
    // Decoded values are taken unchanged, an empty app path included.
    if (!readOptionalString(object, "appPath", scope.appPath, error)) return std::nullopt;
    return scope;
}

// MARK: Shared rule fields

namespace detail {

RuleFields::RuleFields(std::optional<std::string> domain, std::optional<std::string> executablePath,
                       std::optional<std::string> appPath, std::optional<RuleAppScope> appScope)
    : domain(std::move(domain)) {
    // Must come before the details are built below, which moves the executable path away. An app
    // path given by the caller wins over the derived one.
    if (!appPath && executablePath) appPath = Process::getAppBundlePath(*executablePath);
    // A scope only narrows a domain, so a rule without a domain drops it.
    if (!this->domain) appScope.reset();
    // A rule with a domain alone gets no RuleDetails, which keeps the entries of a long domain
    // list small.
    if (executablePath || appPath || appScope) {
        details_.emplace(RuleDetails{std::move(executablePath), std::move(appPath), std::move(appScope), std::nullopt});
    }
}

RuleFields::RuleFields(const Flow& flow, const Process* limitedTo)
    : domain(flow.hostname() ? *flow.hostname() : flow.ip()) {
    if (limitedTo) setAppScope(RuleAppScope(*limitedTo));
}

RuleFields::RuleFields(const Process& process) {
    std::string executable(process.blockRuleExecutablePath());
    // The app path is derived while executable still holds its text; the next line moves it out.
    auto app = process.appPath() ? process.appPath() : Process::getAppBundlePath(executable);
    details_.emplace(RuleDetails{std::move(executable), std::move(app), std::nullopt, std::nullopt});
}

bool RuleFields::isWildcardDomain() const { return domain && containsWildcard(*domain); }

// Only the domain is normalised, so "example.com." and "example.com" are one target, while paths
// are compared exactly as stored.
RuleTarget RuleFields::target() const {
    return RuleTarget{domain ? std::optional<std::string>(RuleDomainNormalizer::normalized(*domain)) : std::nullopt,
                      executablePath(), appPath(), appScope()};
}

// Yields the same value as std::hash of target(), without copying the paths and scope into a
// RuleTarget. The starting seed is the value hashOptional gives an absent domain, and a
// string_view hashes like the string of the same text. Any change to the fields, their order or
// the constants has to be made in both places, or equal rules land in different hash groups and
// RuleListAddition takes duplicates for new.
std::size_t RuleFields::targetHash() const {
    std::size_t seed = 0x51ED270B27ULL;
    if (domain) {
        const std::string_view plain = plainNormalForm(*domain);
        seed = plain.empty() ? std::hash<std::string>{}(RuleDomainNormalizer::normalized(*domain))
                             : std::hash<std::string_view>{}(plain);
    }
    const RuleDetails& more = details();
    seed = combine(seed, hashOptional(more.executablePath));
    seed = combine(seed, hashOptional(more.appPath));
    return combine(seed, more.appScope ? std::hash<RuleAppScope>{}(*more.appScope) : 0x7A11ULL);
}

// Leaves out untilQuitSince, which BlockRule::toJSON adds itself. Absent fields are omitted
// instead of written as null.
json RuleFields::fieldsToJSON() const {
    json out = json::object();
    out["id"] = id.uuidString();
    if (domain) out["domain"] = *domain;
    const RuleDetails& more = details();
    if (more.executablePath) out["executablePath"] = *more.executablePath;
    if (more.appPath) out["appPath"] = *more.appPath;
    if (more.appScope) out["appScope"] = more.appScope->toJSON();
    return out;
}

// The id and domain are stored as they are read, so a failure further on leaves the rule partly
// filled. Both fromJSON functions read into a fresh rule and discard it on failure.
bool RuleFields::fieldsFromJSON(const json& object, std::string* error) {
    if (!object.is_object()) {
        fail(error, "the rule is not an object");
        return false;
    }
    const auto idValue = object.find("id");
    if (idValue == object.end() || !idValue->is_string()) {
        fail(error, "the rule has no \"id\" string");
        return false;
    }
    const auto parsed = UUID::fromString(idValue->get_ref<const std::string&>());
    if (!parsed) {
        fail(error, "\"id\" is not a UUID");
        return false;
    }
    id = *parsed;
    if (!readOptionalString(object, "domain", domain, error)) return false;
    RuleDetails more;
    if (!readOptionalString(object, "executablePath", more.executablePath, error)) return false;
    if (!readOptionalString(object, "appPath", more.appPath, error)) return false;
    // An absent or null scope means the rule covers every app. A malformed one fails the whole
    // rule, because dropping it would widen the rule from one app to all.
    if (const auto scope = object.find("appScope"); scope != object.end() && !scope->is_null()) {
        more.appScope = RuleAppScope::fromJSON(*scope, error);
        if (!more.appScope) return false;
    }
    // Records written before app paths were kept get theirs from the executable path.
    if (!more.appPath && more.executablePath) more.appPath = Process::getAppBundlePath(*more.executablePath);
    changeDetails([&](RuleDetails& details) {
        // These fields don't include the "until quit" time, so it is carried over before the
        // details are replaced as a whole.
        more.untilQuitSince = details.untilQuitSince;
        details = std::move(more);
    });
    return true;
}

}  // namespace detail

// MARK: AllowRule

std::string AllowRule::appName() const {
    const auto& path = executablePath() ? executablePath() : appPath();
    if (!path || path->empty()) return "<unknown>";
    return Process::displayName(0, *path);
}

IconReference AllowRule::appIconImage() const {
    // Prefers the app path, the reverse of appName, which names the rule by its executable first.
    const auto& path = appPath() ? appPath() : executablePath();
    if (!path) return symbol("app.dashed");
    return AppIconService::shared().getAppIcon(*path);
}

json AllowRule::toJSON() const { return fieldsToJSON(); }

std::optional<AllowRule> AllowRule::fromJSON(const json& object, std::string* error) {
    AllowRule rule;
    if (!rule.fieldsFromJSON(object, error)) return std::nullopt;
    return rule;
}

// MARK: BlockRule

bool BlockRule::isWildcardExecutablePath() const { return executablePath() && containsWildcard(*executablePath()); }

bool BlockRule::isWildcardAppPath() const { return appPath() && containsWildcard(*appPath()); }

bool BlockRule::isSystemNetworkProcessRule() const {
    return executablePath() && *executablePath() == Process::systemNetworkProcessBlockIdentifier;
}

std::string BlockRule::appName() const {
    if (!executablePath()) return "<unknown>";
    // Tested before the path is used for a display name, because this identifier stands for the
    // system's network process and not for a file.
    if (isSystemNetworkProcessRule()) return std::string(Process::systemNetworkProcessName);
    if (executablePath()->empty()) return "<unknown>";
    return Process::displayName(0, *executablePath());
}

std::optional<std::string> BlockRule::displayExecutablePath() const {
    if (isSystemNetworkProcessRule()) return std::string(Process::systemNetworkProcessName);
    return executablePath();
}

IconReference BlockRule::appIconImage() const {
    if (!executablePath()) return symbol("app.dashed");
    if (isSystemNetworkProcessRule()) return symbol("network");
    // Looks for the bundle that holds the executable and falls back to the executable itself when
    // there is none.
    return AppIconService::shared().getAppIcon(Process::getAppBundlePath(*executablePath()).value_or(*executablePath()));
}

bool BlockRule::matchesSearch(std::string_view text) const {
    const std::string query = lowercased(hostname_detail::trimWhitespaceAndNewlines(text));
    // A blank query matches no rule, although an empty string is found in any text. A caller that
    // wants the whole list for a blank search has to handle that itself.
    if (query.empty()) return false;
    // A domain rule is decided entirely in this branch, by its domain and then its scope's paths
    // and app name. The name comes last, as it can differ from what the paths contain.
    if (domain) {
        if (contains(lowercased(*domain), query)) return true;
        const auto& scope = appScope();
        if (!scope) return false;
        if (contains(lowercased(scope->executablePath), query)) return true;
        if (scope->appPath && contains(lowercased(*scope->appPath), query)) return true;
        return contains(lowercased(scope->appName()), query);
    }
    if (!executablePath()) return false;
    if (contains(lowercased(*executablePath()), query)) return true;
    if (appPath() && contains(lowercased(*appPath()), query)) return true;
    return contains(lowercased(appName()), query);
}

json BlockRule::toJSON() const {
    json out = fieldsToJSON();
    // Written only when set: the presence of the value, not its size, is what makes a rule
    // temporary, so a stored 0 still counts as "until quit".
    if (untilQuitSince()) out["untilQuitSince"] = *untilQuitSince();
    return out;
}

std::optional<BlockRule> BlockRule::fromJSON(const json& object, std::string* error) {
    BlockRule rule;
    if (!rule.fieldsFromJSON(object, error)) return std::nullopt;
    if (const auto since = object.find("untilQuitSince"); since != object.end() && !since->is_null()) {
        if (!since->is_number()) {
            fail(error, "\"untilQuitSince\" is not a number");
            return std::nullopt;
        }
        rule.setUntilQuitSince(since->get<double>());
    }
    return rule;
}

}  // namespace cg

std::size_t std::hash<cg::RuleAppScope>::operator()(const cg::RuleAppScope& scope) const noexcept {
    // The helpers have internal linkage, so this definition has to stay in the same source file as
    // they do.
    return cg::combine(std::hash<std::string>{}(scope.executablePath), cg::hashOptional(scope.appPath));
}

// The counterpart of RuleFields::targetHash. It expects a domain already in normal form, as
// target() supplies it.
std::size_t std::hash<cg::RuleTarget>::operator()(const cg::RuleTarget& target) const noexcept {
    std::size_t seed = cg::hashOptional(target.domain);
    seed = cg::combine(seed, cg::hashOptional(target.executablePath));
    seed = cg::combine(seed, cg::hashOptional(target.appPath));
    seed = cg::combine(seed, target.appScope ? std::hash<cg::RuleAppScope>{}(*target.appScope) : 0x7A11ULL);
    return seed;
}
